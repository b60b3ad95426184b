/*
 * Scripts the simulated stats and leaderboard services so that their answers hang, lag or take
 * effect late, and tallies what the game was told meanwhile. The scripts capture what they need by
 * value or by shared pointer, so they can go on serving requests after the call that installed
 * them has returned. The write tallies come from the platform's record of requests, while the
 * answer tallies come from the Recorder that the callbacks fill. The pumping helpers drive
 * OrlixPC_RunCallback, directly or through pumpUntil, until a count is reached or time runs out.
 */
#include "OutageSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "sim/platform/LeaderboardRoutes.h"
#include "sim/platform/StatsRoutes.h"

namespace outage_test {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string statAnswer(const std::string& statId) {
    return R"({"code":0,"value":{"stats_full_id":{"service_id":"mygame","stats_id":")" + statId +
           R"("},"member_no":1001,"current_value":7,"updated_at":1700000000000}})";
}

std::string rankAnswer() {
    return R"({"code":0,"value":{"total_count":1,"list":[{"user_id":"1001","score":50,"rank":1,)"
           R"("user_name":"player","profile_image":""}]}})";
}

namespace {

// The stat id at the end of a stats path.
std::string statIdOf(const sim::RecordedRequest& request) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
    return request.path.substr(request.path.rfind('/') + 1);
}

}  // namespace

void hangStats(Platform& platform, const std::shared_ptr<sim::Hold>& hold) {
    // The script holds its own reference to the hold, which therefore outlives the caller's if the
    // caller lets go first.
    platform.stats->setScript([hold](const sim::RecordedRequest& request) {
        return sim::Reply::held(hold, sim::Reply::json(200, statAnswer(statIdOf(request))));
    });
}

void hangRanks(Platform& platform, const std::shared_ptr<sim::Hold>& hold) {
    platform.leaderboards->setScript([hold](const sim::RecordedRequest&) {
        return sim::Reply::held(hold, sim::Reply::json(200, rankAnswer()));
    });
}

void sendEventsToUnknownName(Platform& platform) {
    platform.stats->addStat(Platform::kMemberNo, kStat);
    // Port and path are those of the running simulated service, so the address differs from it
    // only in the host name.
    platform.setLogAddress("http://" + std::string(kUnknownLogName) + ":" +
                           std::to_string(platform.service().httpPort()) + Platform::kLogPath);
}

void slowStats(Platform& platform, std::chrono::milliseconds delay) {
    platform.stats->setScript([delay](const sim::RecordedRequest& request) {
        sim::Reply reply = sim::Reply::json(200, statAnswer(statIdOf(request)));
        reply.delay = delay;
        return reply;
    });
}

std::vector<int> writesReceived(Platform& platform, const std::string& statId) {
    const std::string path = platform.stats->path(Platform::kMemberNo, statId);
    std::vector<std::pair<std::uint64_t, int>> writes;
    for (const auto& request : platform.requestsTo(path)) {
        // Reads of the stat use the same path and would otherwise be counted as writes.
        if (request.method != "POST") continue;
        // The value is taken as the number after the first colon: a body {"value":12} gives 12, as
        // atoi stops at the brace. A body without a colon gives -1, and text that is no number
        // gives 0.
        const std::size_t colon = request.body.find(':');
        writes.emplace_back(request.arrival,
                            colon == std::string::npos ? -1 : std::atoi(request.body.c_str() + colon + 1));
    }
    // Pairs compare by arrival first, which puts the values in arrival order whatever order the
    // requests were recorded in.
    std::sort(writes.begin(), writes.end());
    std::vector<int> values;
    for (const auto& write : writes) values.push_back(write.second);
    return values;
}

bool rising(const std::vector<int>& values) {
    // Searches for the first neighbours that do not rise: {1, 3, 7} has none and passes, {1, 3, 3}
    // fails on the equal pair. An empty list or a single value passes.
    return std::adjacent_find(values.begin(), values.end(), [](int a, int b) { return a >= b; }) ==
           values.end();
}

// Shared by the LateStatService and its script, so a request still being handled keeps it alive
// after the service object is gone. The mutex guards every member but slowReads, which is set
// before the script is installed and only read afterwards.
struct LateStatService::State {
    std::mutex mutex;
    std::mt19937 random;
    std::uniform_int_distribution<int> delay;
    bool slowReads = false;
    std::map<std::string, int> values;
    std::map<std::string, std::vector<int>> applied;
    // Writes that have arrived but not yet taken effect; mostAtOnce is the highest this has been.
    int working = 0;
    int mostAtOnce = 0;
};

LateStatService::LateStatService(Platform& platform, int least, int most, unsigned seed, bool slowReads)
    : state_(std::make_shared<State>()) {
    auto state = state_;
    state->random.seed(seed);
    state->delay = std::uniform_int_distribution<int>(least, most);
    state->slowReads = slowReads;
    platform.stats->setScript([state](const sim::RecordedRequest& request) {
        const std::string statId = statIdOf(request);
        std::chrono::milliseconds wait{};
        const bool write = request.method == "POST";
        {
            // The generator and the distribution change with each draw, so the draw needs the
            // lock. The lock ends with this block, before the wait: sleeping under it would make
            // writes take turns and hide any overlap.
            std::lock_guard<std::mutex> lock(state->mutex);
            wait = std::chrono::milliseconds(state->delay(state->random));
            if (write) state->mostAtOnce = std::max(state->mostAtOnce, ++state->working);
        }
        if (!write) {
            // The wait comes before the lock and the lookup, so a slow read answers the value in
            // effect at its end, not at its arrival.
            if (state->slowReads) std::this_thread::sleep_for(wait);
            std::lock_guard<std::mutex> lock(state->mutex);
            // Looking up a stat that was never written adds it with 0, the same answer value()
            // gives for an unknown stat.
            return sim::Reply::json(
                200, R"({"code":0,"value":{"stats_full_id":{"service_id":"mygame","stats_id":")" + statId +
                         R"("},"member_no":1001,"current_value":)" + std::to_string(state->values[statId]) +
                         R"(,"updated_at":1700000000000}})");
        }
        const std::size_t colon = request.body.find(':');
        const int value = colon == std::string::npos ? -1 : std::atoi(request.body.c_str() + colon + 1);
        std::this_thread::sleep_for(wait);
        std::lock_guard<std::mutex> lock(state->mutex);
        // Stored and listed under one lock, so the last entry of applied is the current value. If
        // 5 arrives and then 6, with waits of 80 and 20 ms, applied becomes {6, 5} and the value
        // ends at 5.
        state->values[statId] = value;
        state->applied[statId].push_back(value);
        --state->working;
        return sim::Reply::json(200, R"({"code":0,"value":{"current_value":)" + std::to_string(value) +
                                         R"(,"updated":true,"error_message":""}})");
    });
}

int LateStatService::value(const std::string& statId) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->values.find(statId);
    return found == state_->values.end() ? 0 : found->second;
}

std::vector<int> LateStatService::applied(const std::string& statId) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->applied.find(statId);
    return found == state_->applied.end() ? std::vector<int>{} : found->second;
}

int LateStatService::mostAtOnce() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->mostAtOnce;
}

Outcomes outcomesOf(const std::string& call, int functionType) {
    // One snapshot serves both tallies, so they describe the same moment.
    const exports_test::Received received = Recorder::instance().snapshot();
    Outcomes outcomes;
    for (const auto& c : received.calls) outcomes.answered += c == call ? 1 : 0;
    for (const auto& e : received.errors) outcomes.failed += e.functionType == functionType ? 1 : 0;
    return outcomes;
}

std::size_t playFrames(std::chrono::milliseconds played, const std::function<void()>& frame) {
    std::size_t frames = 0;
    const auto start = Clock::now();
    // Frames are due at fixed steps from the start, so a slow one does not shift the rest. After a
    // first frame of 40 ms the next two run without sleeping, their due times being past, and the
    // fourth waits for 50 ms. With quick frames, 100 ms gives 6 of them.
    for (auto next = start; Clock::now() < start + played; ++frames) {
        frame();
        OrlixPC_RunCallback();
        next += kFrame;
        std::this_thread::sleep_until(next);
    }
    return frames;
}

bool pumpUntilStatsEnded(std::size_t calls) {
    // Failures count as ended too, so a GetStat answered by OnError does not hold this up until
    // the deadline.
    return exports_test::pumpUntil([&] { return statOutcomes().total() >= calls; }, 60s);
}

double initAndTime(const OrlixPCConfig& config, std::chrono::milliseconds deadline) {
    const OrlixPCCallback table = exports_test::fullCallbacks();
    // Completions are compared with this earlier count, so one recorded before this call cannot
    // end the wait.
    const std::size_t completions = Recorder::instance().count("OnInitComplete");
    // Taken before OrlixPC_Init, so time spent inside the call itself is part of the result.
    const auto start = Clock::now();
    if (OrlixPC_Init(&config, &table) != 0) {
        ADD_FAILURE() << "OrlixPC_Init refused the configuration";
        return 0;
    }
    exports_test::pumpUntil(
        [&] {
            return Recorder::instance().count("OnInitComplete") > completions ||
                   OrlixPC_GetInitState() == ORLIX_PC_INIT_STATE_FAILED;
        },
        deadline);
    return secondsSince(start);
}

void figures(const std::string& line) {
    std::printf("[ figures  ] %s\n", line.c_str());
    // Output that goes to a pipe is buffered in blocks; without the flush, a child that crashed
    // would lose the line.
    std::fflush(stdout);
}

}  // namespace outage_test
