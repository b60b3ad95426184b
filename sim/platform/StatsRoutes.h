#pragma once
// The stats routes of the simulated platform: one stat per route, read with GET and set with POST at
//   /stats/v2.0/service/<game id>/member/<member number>/<stat id>
// (the stat id as it travels, percent-encoded). Answers, by default:
//   GET  200 {"code":0,"value":{"stats_full_id":{"service_id":<game id>,"stats_id":<stat id>},
//             "member_no":<n>,"current_value":<v>,"updated_at":<ms>}}
//   POST with body {"value":<v>}: stores v and answers 200 {"code":0,"value":{"current_value":<v>,
//             "updated":true,"error_message":""}}; any other body: 200 {"code":4000,"value":null}.
//             Writes of a stat apply in the order they began to arrive (RecordedRequest::arrival), as
//             a service that orders what it receives: one that began before the write stored last
//             changes nothing and answers the stored value with "updated":false. That is the
//             service's own rule for writes that overlap (two processes of one player, say); the
//             library sends a stat's writes one at a time, each once the one before was answered.
//   without "Authorization: Bearer <token>": 401 {"code":401}
// A test scripts other answers with setScript (every stats request) or through the stored values.
//
//   auto stats = sim::StatsRoutes::install(platform, "mygame");
//   stats->addStat(1001, "kills", sim::StatsRoutes::Stat{7});
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/platform/PlatformService.h"

namespace sim {

class StatsRoutes {
public:
    struct Stat {
        std::int64_t currentValue = 0;
        std::int64_t updatedAt = 1700000000000;  // milliseconds since 1970
    };

    // Routes of one game in this service. The returned object may be dropped: the routes keep what
    // they need.
    static std::shared_ptr<StatsRoutes> install(PlatformService& service, std::string gameId);

    // Adds (or resets) the routes of one stat of one member, starting at a value of 0 or initial.
    void addStat(std::uint64_t memberNo, const std::string& statId);
    void addStat(std::uint64_t memberNo, const std::string& statId, Stat initial);
    // The stored value; nothing when the stat was never added.
    std::optional<Stat> stat(std::uint64_t memberNo, const std::string& statId) const;

    // While set, every stats request of this game is answered by script (the store is left alone);
    // an empty function returns to the default answers.
    void setScript(RouteHandler script);
    // The default answers go out this long after their requests arrived (a POST stores its value on
    // arrival): a slow service that keeps its store.
    void setAnswerDelay(std::chrono::milliseconds delay);

    // The path of a stat's routes, as the client sends it.
    std::string path(std::uint64_t memberNo, const std::string& statId) const;
    // Percent-encodes what a URI may not hold as it is (space, non-ASCII, '%', '"', ...).
    static std::string encodePath(const std::string& text);

    struct State;

private:
    StatsRoutes(PlatformService& service, std::string gameId);
    PlatformService& service_;
    std::string gameId_;
    std::shared_ptr<State> state_;
};

}  // namespace sim
