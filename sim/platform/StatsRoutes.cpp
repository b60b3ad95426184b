/*
 * Serves GET and POST for each added stat out of one State, which a mutex guards and the
 * registered handlers share with the StatsRoutes object. A handler looks at the script first, then
 * at the bearer token, and only then at the store. It reads State anew at each request, so
 * scripts, delays and stats set later reach routes that are already registered. The
 * PlatformService is held by reference and must outlive every call of addStat.
 */
#include "sim/platform/StatsRoutes.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <utility>

namespace sim {

struct StatsRoutes::State {
    std::string gameId;
    mutable std::mutex mutex;
    std::map<std::pair<std::uint64_t, std::string>, Stat> stats;
    // Same keys as stats. A missing entry reads as 0, so the first write of a stat is always
    // stored.
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> storedArrival;  // of the write stored last
    RouteHandler script;
    std::chrono::milliseconds delay{0};
};

namespace {

// Bytes from 0x80 up pass through as they are, so UTF-8 stays UTF-8. The loop variable is unsigned
// because such a byte, taken as a negative char, would count as below 0x20 and be escaped.
std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The size test asks for at least one character after the seven of "Bearer ". Which token it is
// plays no part.
bool authorised(const RecordedRequest& request) {
    const auto value = request.header("Authorization");
    return value && value->size() > 7 && value->compare(0, 7, "Bearer ") == 0;
}

}  // namespace

StatsRoutes::StatsRoutes(PlatformService& service, std::string gameId)
    : service_(service), gameId_(std::move(gameId)), state_(std::make_shared<State>()) {
    // Copied from gameId_ because the parameter has been moved from by now. The handlers read this
    // copy, since the object may be gone when they run.
    state_->gameId = gameId_;
}

std::shared_ptr<StatsRoutes> StatsRoutes::install(PlatformService& service, std::string gameId) {
    // make_shared can't reach the private constructor, hence the plain new.
    return std::shared_ptr<StatsRoutes>(new StatsRoutes(service, std::move(gameId)));
}

std::string StatsRoutes::encodePath(const std::string& text) {
    // '%' is not in the list, so "50%" becomes "50%25" and text that is already encoded gets
    // encoded again. '/', '?' and '#' stay as they are, also inside a stat id.
    static const std::string kept =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
    std::string out;
    for (unsigned char c : text) {
        if (kept.find(static_cast<char>(c)) != std::string::npos) {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string StatsRoutes::path(std::uint64_t memberNo, const std::string& statId) const {
    return encodePath("/stats/v2.0/service/" + gameId_ + "/member/" + std::to_string(memberNo) + "/" + statId);
}

void StatsRoutes::addStat(std::uint64_t memberNo, const std::string& statId) { addStat(memberNo, statId, Stat()); }

void StatsRoutes::addStat(std::uint64_t memberNo, const std::string& statId, Stat initial) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stats[{memberNo, statId}] = initial;
        // Forgetting the last arrival lets the next write after a reset be stored, whatever its
        // arrival number.
        state_->storedArrival.erase({memberNo, statId});
    }
    // The handlers capture this pointer and never the object itself, which keeps State alive for
    // as long as a route exists.
    const std::shared_ptr<State> state = state_;
    const std::string routePath = path(memberNo, statId);

    service_.route("GET", routePath, [state, memberNo, statId](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->script) {
            // Copied and called without the lock: the mutex is not recursive, so a script that
            // calls stat() or setScript() would otherwise deadlock, and a slow one would hold up
            // the other requests.
            RouteHandler script = state->script;
            lock.unlock();
            return script(request);
        }
        if (!authorised(request)) return Reply::json(401, R"({"code":401})");
        const Stat stat = state->stats[{memberNo, statId}];
        Reply reply = Reply::json(200, "{\"code\":0,\"value\":{\"stats_full_id\":{\"service_id\":" +
                                           jsonText(state->gameId) + ",\"stats_id\":" + jsonText(statId) +
                                           "},\"member_no\":" + std::to_string(memberNo) +
                                           ",\"current_value\":" + std::to_string(stat.currentValue) +
                                           ",\"updated_at\":" + std::to_string(stat.updatedAt) + "}}");
        // Only this answer is delayed; the 401 above returns before the delay is set.
        reply.delay = state->delay;
        return reply;
    });

    service_.route("POST", routePath, [state, memberNo, statId](const RecordedRequest& request) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->script) {
            RouteHandler script = state->script;
            lock.unlock();
            return script(request);
        }
        if (!authorised(request)) return Reply::json(401, R"({"code":401})");
        // At most ten digits, so stoll can't overflow a long long. The range check below then
        // narrows it to 32 bits: 2147483648 matches here but is still answered with 4000.
        static const std::regex body(R"(^\s*\{\s*"value"\s*:\s*(-?[0-9]{1,10})\s*\}\s*$)");
        std::smatch match;
        if (!std::regex_match(request.body, match, body)) return Reply::json(200, R"({"code":4000,"value":null})");
        const long long value = std::stoll(match[1].str());
        if (value < -2147483648LL || value > 2147483647LL) return Reply::json(200, R"({"code":4000,"value":null})");
        Stat& stat = state->stats[{memberNo, statId}];
        std::uint64_t& storedArrival = state->storedArrival[{memberNo, statId}];
        // With 5 stored last, a write of arrival 3 leaves the stat alone and gets the stored value
        // back with "updated":false. An equal arrival counts as current.
        const bool current = request.arrival >= storedArrival;
        if (current) {
            stat.currentValue = value;
            // Moves on by a second per stored write instead of reading a clock, so a test can
            // predict it: 1700000000000 becomes 1700000001000 after the first write.
            stat.updatedAt += 1000;
            storedArrival = request.arrival;
        }
        Reply reply = Reply::json(200, "{\"code\":0,\"value\":{\"current_value\":" +
                                           std::to_string(stat.currentValue) + ",\"updated\":" +
                                           (current ? "true" : "false") + ",\"error_message\":\"\"}}");
        reply.delay = state->delay;
        return reply;
    });
}

std::optional<StatsRoutes::Stat> StatsRoutes::stat(std::uint64_t memberNo, const std::string& statId) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->stats.find({memberNo, statId});
    // Looked up with find, as operator[] would add the stat being asked for.
    if (found == state_->stats.end()) return std::nullopt;
    return found->second;
}

void StatsRoutes::setAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->delay = delay;
}

void StatsRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A request that has already copied the old script still finishes with it.
    state_->script = std::move(script);
}

}  // namespace sim
