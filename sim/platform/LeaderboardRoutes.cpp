/*
 * Serves pages of leaderboards held in memory, one GET route per board. addLeaderboard stores the
 * entries and registers a handler that looks them up by id at request time; a script, if set,
 * answers before the token and paging checks. Handlers and the object share one State under one
 * mutex. addLeaderboard calls the service, which must therefore still exist at that point.
 */
#include "sim/platform/LeaderboardRoutes.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "sim/platform/StatsRoutes.h"

namespace sim {

struct LeaderboardRoutes::State {
    std::mutex mutex;
    // Keyed by the id as given, not by its encoded path.
    std::map<std::string, std::vector<Entry>> boards;
    RouteHandler script;
};

namespace {

// An empty token is refused: the value must be longer than the seven characters of "Bearer ".
bool authorised(const RecordedRequest& request) {
    const auto value = request.header("Authorization");
    return value && value->size() > 7 && value->compare(0, 7, "Bearer ") == 0;
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            // Six characters and the terminating null fit in the eight bytes.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A positive decimal query value, or 0.
unsigned long long positive(const RecordedRequest& request, const std::string& name) {
    const auto found = request.params.find(name);
    // Ten digits fit in unsigned long long, so std::stoull below cannot go out of range; a sign or
    // a space gives 0 like any other non-digit.
    if (found == request.params.end() || found->second.empty() || found->second.size() > 10) return 0;
    for (char c : found->second) {
        if (c < '0' || c > '9') return 0;
    }
    return std::stoull(found->second);
}

std::string entryJson(const LeaderboardRoutes::Entry& e) {
    return "{\"user_id\":\"" + std::to_string(e.memberNo) + "\",\"score\":" + std::to_string(e.score) +
           ",\"rank\":" + std::to_string(e.rank) + ",\"user_name\":" + jsonText(e.userName) +
           ",\"profile_image\":" + jsonText(e.profileImage) + "}";
}

}  // namespace

LeaderboardRoutes::LeaderboardRoutes(PlatformService& service)
    : service_(service), state_(std::make_shared<State>()) {}

std::shared_ptr<LeaderboardRoutes> LeaderboardRoutes::install(PlatformService& service) {
    return std::shared_ptr<LeaderboardRoutes>(new LeaderboardRoutes(service));
}

std::string LeaderboardRoutes::path(const std::string& leaderboardId) {
    return StatsRoutes::encodePath("/vexil/v2.0/rank/" + leaderboardId);
}

void LeaderboardRoutes::addLeaderboard(const std::string& leaderboardId, std::vector<Entry> entries) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Stored before the route is registered, so its first request finds the entries. The lock
        // ends before the service is called.
        state_->boards[leaderboardId] = std::move(entries);
    }
    const std::shared_ptr<State> state = state_;
    service_.route("GET", path(leaderboardId), [state, leaderboardId](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->script) {
            RouteHandler script = state->script;
            lock.unlock();
            return script(request);
        }
        if (!authorised(request)) return Reply::json(401, R"({"code":401})");
        const unsigned long long index = positive(request, "page_index");
        const unsigned long long size = positive(request, "page_size");
        if (index == 0 || size == 0) return Reply::json(200, R"({"code":400,"value":null})");
        // A reference into the map, so the lock stays held until the answer is built; adding the
        // board again could otherwise replace the entries being read.
        const std::vector<Entry>& entries = state->boards[leaderboardId];

        std::string list;
        bool userOnPage = false;
        const auto user = request.params.find("user_id");
        // Page 2 of size 2 starts at index 2 and covers 2 and 3; a page just past the end leaves
        // the list empty.
        const unsigned long long first = (index - 1) * size;
        for (unsigned long long i = first; i < entries.size() && i < first + size; ++i) {
            if (!list.empty()) list += ",";
            list += entryJson(entries[i]);
            if (user != request.params.end() && std::to_string(entries[i].memberNo) == user->second) userOnPage = true;
        }
        if (user != request.params.end() && !userOnPage) {
            for (const Entry& e : entries) {
                // With members 1001 and 1002, page_index=2, page_size=1 and user_id=1001 give the
                // list 1001, 1002: one entry more than the page size. An unknown user adds
                // nothing.
                if (std::to_string(e.memberNo) == user->second) list = entryJson(e) + (list.empty() ? "" : ",") + list;
            }
        }
        return Reply::json(200, "{\"code\":0,\"value\":{\"total_count\":" + std::to_string(entries.size()) +
                                    ",\"list\":[" + list + "]}}");
    });
}

void LeaderboardRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

}  // namespace sim
