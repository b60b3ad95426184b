#pragma once
// The leaderboard routes of the simulated platform: one page of a leaderboard's ranks at
//   GET /vexil/v2.0/rank/<leaderboard id>?page_index=<i>&page_size=<n>[&user_id=<u>]
// (the id as it travels, percent-encoded). Answers, by default:
//   200 {"code":0,"value":{"total_count":<entries>,"list":[<page i (from 1) of n entries>]}}, each
//   entry {"user_id":"<member number as text>","score":s,"rank":r,"user_name":..,"profile_image":..};
//   with user_id the user's own entry is put first when it is not on the page
//   page_index or page_size missing, 0 or not a number: 200 {"code":400,"value":null}
//   without "Authorization: Bearer <token>": 401 {"code":401}
// A test scripts other answers with setScript (every request of this service).
//
//   auto ranks = sim::LeaderboardRoutes::install(platform);
//   ranks->addLeaderboard("weekly", {{1001, 50, 1, "Ann", ""}, {1002, 40, 2, "Bob", ""}});
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"

namespace sim {

class LeaderboardRoutes {
public:
    struct Entry {
        std::uint64_t memberNo = 0;
        std::int64_t score = 0;
        std::int64_t rank = 0;
        std::string userName;      // UTF-8
        std::string profileImage;  // UTF-8
    };

    // The returned object may be dropped: the routes keep what they need.
    static std::shared_ptr<LeaderboardRoutes> install(PlatformService& service);

    // Adds (or replaces) the route of one leaderboard with its entries in rank order.
    void addLeaderboard(const std::string& leaderboardId, std::vector<Entry> entries);

    // While set, every request of this service is answered by script; an empty function returns to
    // the default answers.
    void setScript(RouteHandler script);

    // The path of a leaderboard's route, as the client sends it.
    static std::string path(const std::string& leaderboardId);

    struct State;

private:
    explicit LeaderboardRoutes(PlatformService& service);
    PlatformService& service_;
    std::shared_ptr<State> state_;
};

}  // namespace sim
