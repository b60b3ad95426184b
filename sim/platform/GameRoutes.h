#pragma once
// The play-time log route of the simulated platform: POST /game/v2.0/setgamelog with the query keys
// game_id, play_time and transaction_id and the bearer token. Answers, by default:
//   200 {"code":0,"value":{"game_name":"Sample","genre":"RPG","game_no":7,"play_time":<sum>,
//        "last_play_date":1700000000000,"game_id":<game_id>}}   where <sum> is every minute taken
//   401 {"code":401}                                             without a bearer token
//   200 {"code":4000,"value":null}                               without a numeric play_time
// The service takes a report once per transaction id, as the real one does: a report sent again under
// an id it already took is answered as before and adds nothing (a report without an id counts each
// time; nothing tells two of them apart).
// A test scripts other answers in one of two ways: setScript answers instead of the service (which
// takes nothing then); setAnswerAfterTaking lets the service take the report as by default and
// changes only what reaches the client, as a gateway in front of it or a faulty front end does.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sim/platform/PlatformService.h"

namespace sim {

class GameRoutes {
public:
    static constexpr const char* kPath = "/game/v2.0/setgamelog";

    // What the client gets for a report the service handled as by default; `taken` is the service's
    // own answer (taken or refused as above).
    using AnswerAfterTaking = std::function<Reply(const RecordedRequest& request, Reply taken)>;

    // The returned object may be dropped: the route keeps what it needs.
    static std::shared_ptr<GameRoutes> install(PlatformService& service);

    // Every minute the service took, each transaction id counted once.
    std::int64_t totalMinutes() const;
    // The minutes of every report the service took, by transaction id (as first taken).
    std::map<std::string, std::int64_t> takenReports() const;
    // While set, every play-time request is answered by script; an empty function returns to the default.
    void setScript(RouteHandler script);
    // While set (and no script is), every report is taken as by default and answered by answer; an
    // empty function returns to the service's own answer.
    void setAnswerAfterTaking(AnswerAfterTaking answer);

    struct State;

private:
    explicit GameRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace sim
