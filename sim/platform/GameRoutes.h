#pragma once
// The play-time log route of the simulated platform: POST /game/v2.0/setgamelog with the query keys
// game_id, play_time and transaction_id and the bearer token. Answers, by default:
//   200 {"code":0,"value":{"game_name":"Sample","genre":"RPG","game_no":7,"play_time":<sum>,
//        "last_play_date":1700000000000,"game_id":<game_id>}}   where <sum> is every minute reported
//   401 {"code":401}                                             without a bearer token
//   200 {"code":4000,"value":null}                               without a numeric play_time
// A test scripts other answers with setScript (the sum is then left alone).
#include <cstdint>
#include <memory>
#include <utility>
#include <string>

#include "sim/platform/PlatformService.h"

namespace sim {

class GameRoutes {
public:
    static constexpr const char* kPath = "/game/v2.0/setgamelog";

    // The returned object may be dropped: the route keeps what it needs.
    static std::shared_ptr<GameRoutes> install(PlatformService& service);

    // Every minute the default answer accepted.
    std::int64_t totalMinutes() const;
    // While set, every play-time request is answered by script; an empty function returns to the default.
    void setScript(RouteHandler script);

    struct State;

private:
    explicit GameRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace sim
