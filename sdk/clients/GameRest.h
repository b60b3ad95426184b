#pragma once
// The play-time log service over REST: POST host + "/game/v2.0/setgamelog?game_id=<id>&play_time=<min>
// &transaction_id=<id>" with an empty body and the bearer token. A report is a write: the service
// adds its minutes up, so it is never sent twice (a connection of its own, never a kept one that
// could turn out closed and have it sent again); it reaches the service at most once.
//
// Every answer is judged once (ReportVerdict, GameService.h), for both ways of sending: an accepted
// answer runs the success closure when it carries a usable record and no closure otherwise; any other
// runs the error closure with the record every service makes of it (ServiceAnswer.h).
//
// Make it with std::make_shared: the request's handler holds the client shared.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/GameService.h"

namespace web::json {
class value;
}

namespace sdk {

class GameRest : public GameService, public std::enable_shared_from_this<GameRest> {
public:
    GameRest() = default;
    using GameService::SetPlaytime;

    bool SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                     const std::string& transactionId, const std::string& accessToken, SetPlaytimeCallback onSuccess,
                     ErrorClosure onError) override;
    void SetPlaytimeAsync(const std::string& host, const std::string& gameId, std::int32_t playTime,
                          const std::string& transactionId, const std::string& accessToken,
                          SetPlaytimeCallback onSuccess, PlaytimeErrorClosure onError,
                          AnsweredClosure onAnswered) override;

    // The handler of one request, given that request's closures; answers the verdict. Never throws.
    ReportVerdict SetPlaytimeResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                      const SetPlaytimeCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // A copy of the answer's "value" object in, the record out. Throws on a text member of another type.
    static InternalPlaytime _parseSetPlaytime(const web::json::value& payload);

private:
    // The request's URL and options, the same for both ways of sending it.
    static std::string _playtimeUrl(const std::string& host, const std::string& gameId, std::int32_t playTime,
                                    const std::string& transactionId);
    static RequestOptions _playtimeOptions(const std::string& accessToken);

    Restful restful_;
};

}  // namespace sdk
