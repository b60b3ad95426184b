// The service task end to end: a stat request from the task through the stats client to the simulated
// platform and back, through the core's real callback queue and pump into a game callback table, with
// the remote events posted to the simulated log route.
#include "sdk/services/HttpTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sdk/state/CallbackQueue.h"
#include "sdk/core/Core.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/OrlixLogRest.h"
#include "sdk/http/Restful.h"
#include "sdk/state/Provider.h"
#include "sdk/clients/StatsRest.h"
#include "sim/platform/StatsRoutes.h"
#include "support/Endpoints.h"
#include "support/ServiceTaskTest.h"
#include "support/SimPlatform.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using orlix::test::EventJournal;
using orlix::test::LogCapture;
using Sev = sdk::log::Severity;

// The member whose stats are requested; it appears in the request path as "/member/1001/".
constexpr std::uint64_t kMember = 1001;

// ---- the game: a callback table recording what reaches it ----------------------------------------

struct Delivered {
    std::string kind;  // "stat", "value" or "error"
    std::wstring serviceId;
    std::string statId;
    // Shared by both kinds of success: the value of a stat that was read, or the value after one
    // was set.
    std::int32_t currentValue = 0;
    std::uint64_t memberNo = 0;
    std::uint64_t updatedAt = 0;
    bool updated = false;
    // The text from OnSetStat. A failure's message stays in error.message instead.
    std::string errorMessage;
    OrlixPCError error{};
    // Filled in by add(), so a test can check that the callback ran on the thread that pumped.
    std::thread::id thread;
};

// Guards g_delivered and nothing else. The hook below is set and called without it, so it has to
// be set on the pumping thread while no pump is running.
std::mutex g_gameMutex;
// Global because the callbacks are plain functions without a context argument. It outlives each
// test, which is why SetUp empties it.
std::vector<Delivered> g_delivered;
// Runs inside OnGetStat after the stat was recorded (on the pumping thread); empty by default.
std::function<void(const std::string& statId)> g_onStatHook;

// The callbacks pass through here, so the thread id is taken in one place, on the thread that runs
// the callback.
void add(Delivered d) {
    d.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(g_gameMutex);
    g_delivered.push_back(std::move(d));
}
// Returns a copy, so a caller can walk through the result without holding the lock.
std::vector<Delivered> delivered() {
    std::lock_guard<std::mutex> lock(g_gameMutex);
    return g_delivered;
}

void onError(OrlixPCError error) {
    Delivered d;
    d.kind = "error";
    d.error = error;
    add(d);
}
// Records nothing, so starting a core is not counted by pumpUntil().
void onInitComplete() {}
// Both ids are copied into strings during the call, because the record's own texts are freed once
// it has been delivered.
void onGetStat(OrlixPCStat stat) {
    Delivered d;
    d.kind = "stat";
    d.serviceId = stat.statFullId.serviceId;
    d.statId = stat.statFullId.statId;
    d.currentValue = stat.currentValue;
    d.memberNo = stat.memberNo;
    d.updatedAt = stat.updatedAt;
    add(d);
    // add() has released the mutex by now. The hook can therefore call delivered() or shut the
    // core down without locking the same mutex twice.
    if (g_onStatHook) g_onStatHook(stat.statFullId.statId);
}
void onSetStat(OrlixPCStatValue value) {
    Delivered d;
    d.kind = "value";
    d.currentValue = value.currentValue;
    d.updated = value.updated;
    d.errorMessage = value.errorMessage;
    add(d);
}

// ---- the stats service as the task sees it: the real client, each result re-made so that its freeing
// is counted per stat id ------------------------------------------------------------------------------

class FreeCounter {
public:
    // Called on whichever thread destroys a result: the pumping thread after a delivery, or a
    // worker when an answer is dropped. A new id starts at 0, so its first release makes it 1.
    void freed(const std::string& statId) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[statId];
    }
    // Uses find() rather than operator[], which would insert an entry and cannot be used in a
    // const method. An id that was never freed counts as 0.
    int count(const std::string& statId) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = counts_.find(statId);
        return found == counts_.end() ? 0 : found->second;
    }
    // Adds up the releases of all ids, so a record freed twice shows as one too many here as well
    // as in count().
    int total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& entry : counts_) n += entry.second;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

// Stands between the task and the real client. Requests and errors pass straight through, while
// each successful result is replaced by a copy whose deleter reports to the counter. The tests can
// then see when a record is freed and how often.
class CountingStats : public sdk::StatsService {
public:
    CountingStats(std::shared_ptr<sdk::StatsRest> inner, std::shared_ptr<FreeCounter> counter)
        : inner_(std::move(inner)), counter_(std::move(counter)) {}

    bool GetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo, const std::string& statId,
                 const std::string& accessToken, GetStatCallback onSuccess, sdk::ErrorClosure onError) override {
        // The lambda holds the callback and the counter by value, so an answer that arrives after
        // this object is gone can still be counted.
        return inner_->GetStat(
            host, gameId, memberNo, statId, accessToken,
            [onSuccess, counter = counter_](bool flag, sdk::StatResult result) {
                const OrlixPCStat& s = result.get();
                // The id is kept as a string of its own, because the deleter needs it after the
                // record's texts have been freed.
                const std::string id = s.statFullId.statId;
                // The plain copy still shares its text pointers with the original. The next two
                // lines give it texts of its own; otherwise both results would free the same
                // memory.
                OrlixPCStat copy = s;
                copy.statFullId.serviceId = wcsdup(s.statFullId.serviceId);
                copy.statFullId.statId = strdup(s.statFullId.statId);
                // The texts are freed before the release is counted, so a test that sees the count
                // reach 1 knows that they are gone.
                onSuccess(flag, sdk::StatResult(copy, [counter, id](OrlixPCStat& r) {
                              sdk::freeStatTexts(r);
                              counter->freed(id);
                          }));
            },
            std::move(onError));
    }
    // Works like GetStat, except that the id to count under is taken from the call. A stat is
    // counted under the id in its answer, a set value under the id that was asked for.
    bool SetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo, const std::string& statId,
                 std::int32_t value, const std::string& accessToken, SetStatCallback onSuccess,
                 sdk::ErrorClosure onError) override {
        return inner_->SetStat(
            host, gameId, memberNo, statId, value, accessToken,
            [onSuccess, counter = counter_, statId](bool flag, sdk::StatValueResult result) {
                OrlixPCStatValue copy = result.get();
                // As with the stat, the copy needs its own text, since the original result frees
                // its text when this lambda ends.
                copy.errorMessage = strdup(result.get().errorMessage);
                onSuccess(flag, sdk::StatValueResult(copy, [counter, statId](OrlixPCStatValue& r) {
                              sdk::freeStatValueTexts(r);
                              // The prefix keeps reads and writes of the same stat apart: a
                              // SetStat on "kills" is counted under "set:kills".
                              counter->freed("set:" + statId);
                          }));
            },
            std::move(onError));
    }

    // Forwarded so that the task meets the real client's rules for ids; the test on refused URLs
    // depends on it.
    bool refusesUrl(const std::string& host, const std::string& gameId,
                    const std::string& statId) const noexcept override {
        return inner_->refusesUrl(host, gameId, statId);
    }

private:
    std::shared_ptr<sdk::StatsRest> inner_;
    std::shared_ptr<FreeCounter> counter_;
};

// Checks the condition before the clock, so one that already holds returns at once whatever the
// timeout. It then polls every 2 ms and answers false once the deadline has passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Fixture that joins a real stats client, a real remote log and a core around the task, with the
// simulated platform behind both. The process-wide provider slots are filled for each test and put
// back in TearDown.
class HttpTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_gameMutex);
            g_delivered.clear();
        }
        g_onStatHook = nullptr;
        platform = orlix::test::startPlatform();
        stats = sim::StatsRoutes::install(*platform, "mygame");
        // The stored stat that a plain GetStat returns: current value 7, and the second number as
        // updatedAt.
        stats->addStat(kMember, "kills", sim::StatsRoutes::Stat{7, 1700000000000});
        // Remote events go to the same platform as the stat requests, so both appear in
        // platform->requests() and have to be told apart by path.
        platform->route("POST", "/std_orlix", [](const sim::RecordedRequest&) { return sim::Reply::json(200, "{}"); });

        auto feed = std::make_shared<sdk::OrlixLogFeed>();
        feed->setField(sdk::OrlixLogFeed::log_source_type, "pc_sdk");
        remote = std::make_shared<sdk::OrlixLogRest>();
        remote->setFeed(feed);
        remote->SetEnable(true);
        remote->SetHost(platform->httpUrl() + "/std_orlix");
        // The journal wraps the real remote log: each event is noted on its way and still posted.
        // Tests can therefore look at the moment of sending as well as at the body that arrived.
        journal = std::make_shared<EventJournal>(remote);
        // The slot is shared by the whole process, so its former content is remembered for
        // TearDown.
        previousRemote = sdk::Provider<sdk::RemoteLogService>::get();
        sdk::Provider<sdk::RemoteLogService>::set(journal);

        // The table has to be complete before startCore(), which passes it to the core's
        // constructor.
        table.OnError = onError;
        table.OnInitComplete = onInitComplete;
        table.OnGetStat = onGetStat;
        table.OnSetStat = onSetStat;
        startCore();
    }

    void TearDown() override {
        // The hook may refer to local variables of the test body, which no longer exist at this
        // point, so it goes before anything else happens.
        g_onStatHook = nullptr;
        // Some tests have already dropped their core, hence the check. The core is closed before
        // the platform stops, so answers released by the stop find a library that has been shut
        // down.
        if (core) core->UnInit();
        core.reset();
        task.reset();
        rest.reset();
        platform->stop();  // every request still open is answered (or failed) now
        // The condition is never true, so this is a plain pause of 100 ms. It gives the handlers
        // of late answers time to finish before the provider slots change.
        waitUntil([] { return false; }, 100ms);
        // A core leaves its queue in the provider slot; whatever a late answer put there goes with it.
        sdk::Provider<sdk::CallbackQueue>::set(nullptr);
        // Put back last, since a late handler may still use the journal during the pause above.
        sdk::Provider<sdk::RemoteLogService>::set(previousRemote);
    }

    // Also called by a test in mid-course to start a second core. The client, the counter and the
    // task are all replaced then, so a test that still needs the old counter must copy the pointer
    // first.
    void startCore() {
        core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), table, nullptr);
        rest = std::make_shared<sdk::StatsRest>();
        freed = std::make_shared<FreeCounter>();
        // The stats service is the first argument. The other nine services stay null, as these
        // tests use none of them.
        task = std::make_shared<sdk::HttpTask>(std::make_shared<CountingStats>(rest, freed), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr);
        // The task is added before InitTask(), so that it is among the tasks the core initialises.
        core->AddTask(task);
        ASSERT_EQ(core->InitTask(), 0);
        // Later requests carry this token as "Bearer tok-123", which the first stat test checks in
        // the header.
        sdk::Provider<sdk::InternalToken>::get()->update([](sdk::InternalToken& t) { t.accessToken = "tok-123"; });
    }

    // Pumps on this thread (the game's) until count callbacks arrived.
    bool pumpUntil(std::size_t count) {
        // Each round pumps first and then counts. The count is the total since the list was last
        // emptied, and more than asked for also ends the wait, so the tests check the exact size
        // themselves.
        return waitUntil([&] {
            core->RunCallback();
            return delivered().size() >= count;
        });
    }

    // The remote events of that type that reached the simulated log route, as posted.
    std::vector<std::string> postedEvents(const std::string& type) {
        std::vector<std::string> bodies;
        for (const auto& r : platform->requests()) {
            // The closing quote belongs to the search text: "pcsdk.onstat" must not match a longer
            // type that starts the same way.
            if (r.path == "/std_orlix" && r.body.find("\"action_type\":\"" + type + "\"") != std::string::npos) {
                bodies.push_back(r.body);
            }
        }
        return bodies;
    }

    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<sim::StatsRoutes> stats;
    std::shared_ptr<sdk::OrlixLogRest> remote;
    std::shared_ptr<EventJournal> journal;
    std::shared_ptr<sdk::RemoteLogService> previousRemote;
    // Value-initialised, so the callbacks that SetUp does not assign are null.
    OrlixPCCallback table{};
    std::shared_ptr<sdk::Core> core;
    std::shared_ptr<sdk::StatsRest> rest;
    std::shared_ptr<FreeCounter> freed;
    std::shared_ptr<sdk::HttpTask> task;
};

TEST_F(HttpTaskTest, IsATaskThatAnswersZeroAndIsFoundByItsClass) {
    // Called on the task directly. The three operations answer 0 and leave the task registered, as
    // the lookup below shows.
    EXPECT_EQ(task->Init(), 0);
    EXPECT_EQ(task->UnInit(), 0);
    EXPECT_EQ(task->RunCallback(), 0);
    EXPECT_EQ(core->getTask<sdk::HttpTask>(), task);

    sdk::HttpTask empty(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Without a stats service both operations answer the same code, as the return value of the
    // call.
    EXPECT_EQ(empty.GetStat(platform->httpUrl(), "mygame", kMember, "kills"), ORLIX_PC_RESULT_STAT_TASK_MISSING);
    EXPECT_EQ(empty.SetStat(platform->httpUrl(), "mygame", kMember, "kills", 1), ORLIX_PC_RESULT_STAT_TASK_MISSING);
}

TEST_F(HttpTaskTest, AStatReachesOnGetStatThroughThePumpAfterItsEvent) {
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "kills"), 0);

    // Handled on a worker: the event is sent with the queue still empty, then the job is queued; the
    // game hears nothing until it pumps.
    ASSERT_TRUE(waitUntil([&] { return !journal->events().empty(); }));
    // A second wait is needed because a successful answer sends its event first; the journal can
    // be filled while the job is not yet in the queue.
    ASSERT_TRUE(waitUntil([&] { return !sdk::Provider<sdk::CallbackQueue>::get()->empty(); }));
    EXPECT_TRUE(delivered().empty());
    const auto events = journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onstat");
    EXPECT_TRUE(events[0].params.empty());
    // The flag tells whether the queue held a job when the event was sent. For a success it must
    // be false, for a failure true.
    EXPECT_FALSE(events[0].queueHeldAJob) << "the event goes before the job is queued";

    ASSERT_EQ(core->RunCallback(), 0);
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "stat");
    // The answer was handled on a worker, but the callback has to run on the thread that called
    // RunCallback().
    EXPECT_EQ(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(got[0].serviceId, L"mygame");
    EXPECT_EQ(got[0].statId, "kills");
    EXPECT_EQ(got[0].currentValue, 7);
    EXPECT_EQ(got[0].memberNo, kMember);
    EXPECT_EQ(got[0].updatedAt, 1700000000000u);

    // The stat request is the first one recorded, because its event cannot be posted before the
    // answer has come back.
    const auto request = platform->requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/stats/v2.0/service/mygame/member/1001/kills");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");

    // The journal notes the event before the post has reached the platform, so the posted body
    // needs a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return postedEvents("pcsdk.onstat").size() == 1; }));
    EXPECT_NE(postedEvents("pcsdk.onstat")[0].find(R"("action_info":{"action_param":{},"action_type":"pcsdk.onstat"})"),
              std::string::npos)
        << postedEvents("pcsdk.onstat")[0];
}

// The request reads its session's access token when the transport makes it: a renewal in between is
// what it carries, and a session installed in between lends it nothing.
TEST_F(HttpTaskTest, ARequestCarriesItsSessionsTokenAsTheTransportMakesIt) {
    // Once the transport's thread runs, a batch holds what is handed over until it ends.
    std::promise<void> running;
    sdk::Restful::runInOrder([&running] { running.set_value(); });
    running.get_future().wait();

    const auto session = sdk::Provider<sdk::InternalToken>::get();
    // Puts the original session back even when an assertion leaves the test early. Otherwise the
    // foreign token would stay in the slot for the tests that follow.
    struct Restore {
        std::shared_ptr<sdk::Guarded<sdk::InternalToken>> session;
        ~Restore() { sdk::Provider<sdk::InternalToken>::set(session); }
    } restore{session};
    {
        // The batch lasts until the closing brace. The call returns 0 inside it while the request
        // itself is still held back, which leaves room for the two changes below.
        const sdk::Restful::HandOverBatch held;
        ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "kills"), 0);
        // Changes the session object the call was made under. The header "Bearer tok-renewed"
        // shows that the token was read after this line and not when GetStat was called.
        session->update([](sdk::InternalToken& t) { t.accessToken = "tok-renewed"; });
        sdk::InternalToken other;
        other.accessToken = "tok-of-another-session";
        // Replaces the whole session in the slot. The request must stay with the session object it
        // started from, so this token may not appear in its header.
        sdk::Provider<sdk::InternalToken>::set(std::make_shared<sdk::Guarded<sdk::InternalToken>>(other));
    }
    // Pumping has to wait until the batch has ended, since no answer can come while the request is
    // held.
    ASSERT_TRUE(pumpUntil(1));
    EXPECT_EQ(delivered().at(0).kind, "stat");
    EXPECT_EQ(platform->requests().at(0).header("Authorization"), "Bearer tok-renewed");
}

// The game id and the stat id each stand in the URL's path as one segment: one that cannot ('/', '?',
// '#', '%', "." or "..", or what the transport refuses) makes the call throw its refusal, and nothing
// is sent; the request made after them is the only one.
TEST_F(HttpTaskTest, AStatUrlRefusedForItsIdsLeavesTheCallAndNothingIsSent) {
    // The four calls vary the operation and the place of the bad character: '#' in the game id,
    // '[' and '#' in the stat id, and a '/' that would add a further path segment.
    EXPECT_THROW(task->SetStat(platform->httpUrl(), "my#game", kMember, "kills", 1), std::invalid_argument);
    EXPECT_THROW(task->GetStat(platform->httpUrl(), "mygame", kMember, "a[b"), std::invalid_argument);
    EXPECT_THROW(task->GetStat(platform->httpUrl(), "mygame", kMember, "kills#x"), std::invalid_argument);
    EXPECT_THROW(task->SetStat(platform->httpUrl(), "mygame", kMember, "kills/..", 1), std::invalid_argument);
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "kills"), 0);
    ASSERT_TRUE(pumpUntil(1));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "stat");
    std::vector<std::string> paths;
    for (const auto& r : platform->requests()) {
        // The delivered stat also posts its event to the platform, so that path is left out before
        // the stat requests are compared.
        if (r.path != "/std_orlix") paths.push_back(r.path);
    }
    EXPECT_EQ(paths, std::vector<std::string>{"/stats/v2.0/service/mygame/member/1001/kills"});
}

TEST_F(HttpTaskTest, ASetStatReachesOnSetStatAfterItsEvent) {
    // Takes the https address, so this round trip covers the encrypted transport, and the negative
    // value shows that the sign survives both directions.
    ASSERT_EQ(task->SetStat(platform->httpsUrl(), "mygame", kMember, "kills", -7), 0);
    ASSERT_TRUE(pumpUntil(1));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "value");
    EXPECT_EQ(got[0].currentValue, -7);
    EXPECT_TRUE(got[0].updated);
    EXPECT_EQ(got[0].errorMessage, "");
    EXPECT_EQ(platform->requests().at(0).body, R"({"value":-7})");
    // Looks at the value the simulated service now holds, which shows that the write took effect
    // there and was not just echoed.
    EXPECT_EQ(stats->stat(kMember, "kills")->currentValue, -7);

    const auto events = journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onsetstat");
    // A set value follows the order of a read one: first the event, then the job.
    EXPECT_FALSE(events[0].queueHeldAJob);
    ASSERT_TRUE(waitUntil([&] { return postedEvents("pcsdk.onsetstat").size() == 1; }));
}

// Every kind of failure reaches OnError once through the pump, and "pcsdk.onerror" follows the job.
TEST_F(HttpTaskTest, EveryFailureIsDeliveredAsOnErrorFollowedByItsEvent) {
    // Two hosts that never give an HTTP answer. They live outside the loop because the last two
    // rows use their addresses.
    orlix::test::ClosedPort closed;
    orlix::test::SilentEndpoint silent;
    // Written raw: the server would otherwise add a content type of its own.
    const std::string goodBody = R"({"code":0,"value":{"current_value":1}})";
    // The body would be accepted with its header in place, so the missing content type is the one
    // thing that can make this row fail. The length is computed from the body to keep the message
    // well formed.
    const auto noContentType = sim::Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(goodBody.size()) +
                                               "\r\nConnection: close\r\n\r\n" + goodBody);
    constexpr const char* kHttp = "Stats call api http(s) error";
    constexpr const char* kResponse = "Stats call api response error";
    constexpr const char* kException = "StatsRest exception";
    const struct {
        const char* name;
        bool set;
        // Left empty in the two rows with a host of their own, where the platform is not asked.
        sim::Reply reply;
        std::string host;  // empty: the simulated platform
        // 255 stands for an HTTP status other than success, 256 for an answer that was read but
        // whose envelope, code or payload is not usable, and 900 for an exception on the way.
        int result;
        const char* message;
        // The HTTP status with 255 and 0 with 900. With 256 it is the service's code, such as
        // 1001, or 0 where there is no usable one. A code too large for an int is capped:
        // 9007199254740993 becomes 2147483647.
        int external;
    } rows[] = {
        {"HTTP status", false, sim::Reply::json(404, "{}"), "", 255, kHttp, 404},
        {"HTTP status (set)", true, sim::Reply::text(503, "busy"), "", 255, kHttp, 503},
        {"bad envelope", false, sim::Reply::json(200, R"({"code":"0","value":{}})"), "", 256, kResponse, 0},
        {"service code", true, sim::Reply::json(200, R"({"code":1001,"value":{}})"), "", 256, kResponse, 1001},
        {"bad payload", false, sim::Reply::json(200, R"({"code":0,"value":[]})"), "", 256, kResponse, 0},
        {"payload null", true, sim::Reply::json(200, R"({"code":0,"value":null})"), "", 256, kResponse, 0},
        {"no payload", false, sim::Reply::json(200, R"({"code":0})"), "", 256, kResponse, 0},
        {"wrong types", false, sim::Reply::json(200, R"({"code":0,"value":{"stats_full_id":"k"}})"), "", 900, kException, 0},
        {"huge numbers", false, sim::Reply::json(200, R"({"code":9007199254740993,"value":{}})"), "", 256, kResponse,
         2147483647},
        {"invalid UTF-8", true, sim::Reply::json(200, "{\"code\":0,\"value\":{\"error_message\":\"\xC0\xAF\"}}"), "",
         900, kException, 0},
        {"no content type", false, noContentType, "", 900, kException, 0},
        {"not JSON", true, sim::Reply::json(200, "OK"), "", 900, kException, 0},
        {"refused", false, sim::Reply{}, closed.url(), 900, kException, 0},
        {"time-out", true, sim::Reply{}, silent.url(), 900, kException, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(g_gameMutex);
            g_delivered.clear();
        }
        // Journal, recorded requests and deliveries are all emptied for each row, as each is
        // expected to hold exactly one matching entry afterwards.
        journal->clear();
        platform->clearRequests();
        // The reply is copied into the script, which replaces the one from the row before.
        stats->setScript([reply = row.reply](const sim::RecordedRequest&) { return reply; });
        const std::string host = row.host.empty() ? platform->httpUrl() : row.host;
        ASSERT_EQ(row.set ? task->SetStat(host, "mygame", kMember, "kills", 3)
                          : task->GetStat(host, "mygame", kMember, "kills"),
                  0);
        // Not pumping meanwhile: the emptiness of the queue at the event is what shows the order.
        ASSERT_TRUE(waitUntil([&] { return !journal->events().empty(); }));
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(delivered().empty());
        // One pump is enough: a failure queues its job before it sends the event, and the event
        // has already been seen.
        ASSERT_EQ(core->RunCallback(), 0);
        const auto got = delivered();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].kind, "error");
        // The function type names the operation, 4 for GetStat and 5 for SetStat, even when the
        // request never reached a server.
        EXPECT_EQ(got[0].error.functionType, row.set ? 5 : 4);
        EXPECT_EQ(got[0].error.result, row.result);
        EXPECT_STREQ(got[0].error.message, row.message);
        EXPECT_EQ(got[0].error.externalError, row.external);

        const auto events = journal->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "pcsdk.onerror");
        // The reverse of a success, where the event goes out while the queue is still empty.
        EXPECT_TRUE(events[0].queueHeldAJob) << "the job is queued before the event is sent";
        const std::map<std::string, std::string> params = {
            {"error_type", std::to_string(row.result)},
            {"error_func", row.set ? "ORLIX_PC_SET_STAT" : "ORLIX_PC_GET_STAT"},
            {"error_msg", row.message},
            {"error_external", std::to_string(row.external)},
        };
        EXPECT_EQ(events[0].params, params);
        ASSERT_TRUE(waitUntil([&] { return postedEvents("pcsdk.onerror").size() == 1; }));
        const std::string posted = postedEvents("pcsdk.onerror")[0];
        // The parameters are posted in alphabetical order of their keys: error_external,
        // error_func, error_msg, error_type. The expected text has to follow that order to be
        // found.
        const std::string expected = std::string(R"("action_param":{"error_external":")") +
                                     std::to_string(row.external) + R"(","error_func":")" +
                                     (row.set ? "ORLIX_PC_SET_STAT" : "ORLIX_PC_GET_STAT") + R"(","error_msg":")" +
                                     row.message + R"(","error_type":")" + std::to_string(row.result) + R"("})";
        EXPECT_NE(posted.find(expected), std::string::npos) << posted;
    }
}

TEST_F(HttpTaskTest, OverlappingRequestsEachGetTheirOwnAnswer) {
    stats->addStat(kMember, "slow", sim::StatsRoutes::Stat{1});
    stats->addStat(kMember, "fast", sim::StatsRoutes::Stat{2});
    stats->setScript([](const sim::RecordedRequest& r) {
        // The write is answered first and separately, because its path also contains "fast" and
        // its payload has a different shape.
        if (r.method == "POST") return sim::Reply::json(200, R"({"code":0,"value":{"current_value":5,"updated":true}})");
        const bool slow = r.path.find("/slow") != std::string::npos;
        auto reply = sim::Reply::json(200, std::string(R"({"code":0,"value":{"stats_full_id":{"stats_id":")") +
                                               (slow ? "slow" : "fast") + R"("},"current_value":)" + (slow ? "1" : "2") +
                                               "}}");
        if (slow) reply.delay = 300ms;
        return reply;
    });
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "slow"), 0);
    // The slow request must be at the platform before the others start, so that they are answered
    // during its 300 ms delay.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "fast"), 0);
    ASSERT_EQ(task->SetStat(platform->httpUrl(), "mygame", kMember, "fast", 5), 0);
    ASSERT_TRUE(pumpUntil(3));
    // Three results have arrived. The pause and the extra pump would bring out a fourth, which the
    // comparison below would catch.
    std::this_thread::sleep_for(50ms);
    core->RunCallback();

    std::map<std::string, int> seen;
    for (const auto& d : delivered()) {
        // Joins id and value, so a mix-up shows: if the fast request got the slow answer's value,
        // the key would read "fast=1".
        if (d.kind == "stat") seen[d.statId + "=" + std::to_string(d.currentValue)]++;
        if (d.kind == "value") seen["set=" + std::to_string(d.currentValue)]++;
        if (d.kind == "error") seen["error"]++;
    }
    EXPECT_EQ(seen, (std::map<std::string, int>{{"fast=2", 1}, {"slow=1", 1}, {"set=5", 1}}));
}

TEST_F(HttpTaskTest, UnInitDiscardsQueuedResultsWithoutCallingTheGame) {
    LogCapture log(Sev::debug);
    stats->addStat(kMember, "gone");
    // One failure, one set value and one stat, so that both kinds of result record and a queued
    // error are waiting at the shutdown. The stat answers with the id "k", not with the requested
    // "kills".
    stats->setScript([](const sim::RecordedRequest& r) {
        if (r.path.find("/gone") != std::string::npos) return sim::Reply::json(404, "{}");
        if (r.method == "POST") return sim::Reply::json(200, R"({"code":0,"value":{"error_message":"kept"}})");
        return sim::Reply::json(200, R"({"code":0,"value":{"stats_full_id":{"service_id":"s","stats_id":"k"}}})");
    });
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "kills"), 0);
    ASSERT_EQ(task->SetStat(platform->httpUrl(), "mygame", kMember, "kills", 1), 0);
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "gone"), 0);
    // The successes are queued after their events, so their log lines are what proves that they
    // are in the queue. The failure is queued before its event, so the third journal entry is
    // enough for it.
    ASSERT_TRUE(waitUntil([&] {
        return log.has(Sev::debug, "    GetStat callback push queue") &&
               log.has(Sev::debug, "    SetStat callback push queue") && journal->events().size() == 3;
    })) << log.all();

    // The three results (with their texts) are freed unrun; the sanitizer build checks each once.
    EXPECT_EQ(freed->total(), 0) << "queued results are held until delivered or discarded";
    EXPECT_EQ(core->UnInit(), 0);
    EXPECT_TRUE(core->getCallbackQueue()->empty());
    EXPECT_EQ(sdk::Provider<sdk::CallbackQueue>::get(), nullptr) << "late answers find no queue";
    // The read is counted under the id from its answer, the write under the id from the call. One
    // release each shows that nothing was leaked or freed twice.
    EXPECT_EQ(freed->count("k"), 1);
    EXPECT_EQ(freed->count("set:kills"), 1);
    // Pumping a core that has been shut down must not bring back any of the discarded results.
    core->RunCallback();
    EXPECT_TRUE(delivered().empty());
}

TEST_F(HttpTaskTest, AnAnswerAfterUnInitReachesNoGameAndNoLaterCore) {
    LogCapture log(Sev::debug);
    stats->addStat(kMember, "late");
    stats->addStat(kMember, "late-error");
    stats->setScript([](const sim::RecordedRequest& r) {
        auto reply = r.path.find("/late-error") != std::string::npos
                         ? sim::Reply::json(500, "{}")
                         : sim::Reply::json(200, R"({"code":0,"value":{"current_value":1}})");
        // Both answers are held for 300 ms, a success and a failure, because the two take
        // different paths through the handler and log different lines.
        reply.delay = 300ms;
        return reply;
    });
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "late"), 0);
    ASSERT_EQ(task->SetStat(platform->httpUrl(), "mygame", kMember, "late-error", 1), 0);
    // Both requests have arrived before the shutdown, so what follows concerns answers and not
    // requests that were never made.
    ASSERT_TRUE(platform->waitForRequests(2, 5s));

    // Shut down and initialise again while both answers are on their way; only the handlers still
    // hold the old client.
    std::weak_ptr<sdk::StatsRest> oldClient = rest;
    EXPECT_EQ(core->UnInit(), 0);
    core.reset();
    task.reset();
    // With the task, its wrapping service and this pointer gone, the fixture no longer owns the
    // old client.
    rest.reset();
    // The new core offers a queue of its own. The late answers belong to the old one and must not
    // end up here.
    startCore();

    ASSERT_TRUE(waitUntil([&] {
        return log.has(Sev::debug, "    GetStat answer dropped: the library was shut down") &&
               log.has(Sev::debug, "    ORLIX_PC_SET_STAT error dropped: the library was shut down");
    })) << log.all();
    // Several pumps of the new core give a misplaced answer ample chance to reach the game, which
    // uses the same callback table.
    for (int i = 0; i < 10; ++i) core->RunCallback();
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(journal->events().empty()) << "no event for an answer nobody waits for";
    // Waits, since a handler lets go of the client some time after it has written its log line.
    EXPECT_TRUE(waitUntil([&] { return oldClient.expired(); }));
}

TEST_F(HttpTaskTest, AnAnswerAfterUnInitWithoutANewCoreIsNeverRun) {
    LogCapture log(Sev::debug);
    stats->setScript([](const sim::RecordedRequest&) {
        // The answer's id differs from the requested "kills", so the count under "late" can come
        // from this answer alone.
        auto reply = sim::Reply::json(200, R"({"code":0,"value":{"stats_full_id":{"stats_id":"late"}}})");
        reply.delay = 200ms;
        return reply;
    });
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "kills"), 0);
    // The request has to be at the platform first; then its answer is the one thing outstanding
    // when the core goes away.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    EXPECT_EQ(core->UnInit(), 0);
    core.reset();
    task.reset();
    rest.reset();
    // The answer arrives with no core left to pump it: it is dropped, not parked in a dead queue, and
    // its record is freed then (nobody would ever free it from a queue no one pumps).
    const auto counter = freed;
    ASSERT_TRUE(waitUntil([&] { return counter->count("late") == 1; })) << log.all();
    EXPECT_TRUE(log.has(Sev::debug, "    GetStat answer dropped: the library was shut down")) << log.all();
    EXPECT_FALSE(log.has(Sev::debug, "    GetStat callback push queue"));
    EXPECT_TRUE(journal->events().empty()) << "no event for an answer nobody waits for";
    // A total of one shows that the dropped record was freed a single time and that no other
    // record was made.
    EXPECT_EQ(counter->total(), 1);
}

// A game callback shuts the library down from inside the pump while another answer is being handled
// on a worker: the pump's own hold keeps the queue reachable, but the queue is closed, so that answer
// is freed unrun, announces nothing and never reaches the game.
TEST_F(HttpTaskTest, AnUnInitInsideThePumpStopsAnAnswerArrivingMeanwhile) {
    LogCapture log(Sev::debug);
    stats->addStat(kMember, "first");
    stats->addStat(kMember, "second");
    // The second answer waits at the server until the game's callback lets it go.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the script, where it can be waited on by more than one
    // request.
    std::shared_future<void> opened = gate->get_future().share();
    stats->setScript([opened](const sim::RecordedRequest& r) {
        const bool second = r.path.find("/second") != std::string::npos;
        // The wait is limited to 10 s, so a test that fails before it opens the gate does not
        // block the server for good.
        if (second) opened.wait_for(10s);
        return sim::Reply::json(200, std::string(R"({"code":0,"value":{"stats_full_id":{"stats_id":")") +
                                         (second ? "second" : "first") + R"("},"current_value":1}})");
    });
    // "second" goes out first and is known to be waiting at the platform before "first" is
    // requested, so its answer is outstanding when the callback for "first" runs.
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "second"), 0);
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "first"), 0);

    const auto counter = freed;
    bool secondFreedInside = false;
    // Captures locals by reference, which holds because the pump that runs it is called from this
    // test body.
    g_onStatHook = [&](const std::string& statId) {
        if (statId != "first") return;
        // The order matters: the library is shut down before the gate opens, so the second answer
        // is bound to find the queue closed.
        EXPECT_EQ(core->UnInit(), 0);
        gate->set_value();
        // Still inside the pump: the second answer is handled now and must be dropped.
        secondFreedInside = waitUntil([&] { return counter->count("second") == 1; });
    };
    // Runs the whole scene: the pump delivers "first", whose hook shuts down, opens the gate and
    // waits before control comes back here.
    ASSERT_TRUE(pumpUntil(1));
    EXPECT_TRUE(secondFreedInside) << log.all();
    for (int i = 0; i < 5; ++i) core->RunCallback();

    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].statId, "first");
    // The first record was being delivered during the shutdown, so it must be freed once by its
    // delivery and not again with the discarded queue.
    EXPECT_EQ(counter->count("first"), 1);
    EXPECT_EQ(counter->count("second"), 1);
    // The record is freed when the queue refuses it; the handler logs the drop just after.
    EXPECT_TRUE(waitUntil([&] { return log.has(Sev::debug, "    GetStat answer dropped: the library was shut down"); }))
        << log.all();
    std::vector<std::string> types;
    for (const auto& e : journal->events()) types.push_back(e.type);
    EXPECT_EQ(types, std::vector<std::string>{"pcsdk.onstat"}) << "only the delivered answer is announced";
}

TEST_F(HttpTaskTest, AnswersStillReachTheGameWhileTheRemoteLogIsOff) {
    // Turns off the real remote log behind the journal, so events are no longer posted while the
    // task goes on as before.
    remote->SetEnable(false);
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "kills"), 0);
    stats->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(404, "{}"); });
    ASSERT_EQ(task->GetStat(platform->httpUrl(), "mygame", kMember, "kills"), 0);
    ASSERT_TRUE(pumpUntil(2));
    // Gives a post that should not have been sent time to reach the platform before its absence is
    // checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(postedEvents("pcsdk.onstat").empty());
    EXPECT_TRUE(postedEvents("pcsdk.onerror").empty());
    // Both calls end in a callback, so the results do not depend on the remote log being enabled.
    EXPECT_EQ(delivered().size(), 2u);
}

}  // namespace
