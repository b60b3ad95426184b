#include "sdk/clients/GameRest.h"

#include <cpprest/json.h>

#include <utility>

#include "sdk/log/Log.h"
#include "sdk/http/PayloadReader.h"

namespace sdk {
namespace {

constexpr ServiceClient kGameClient{"GameRest", "game", ORLIX_PC_RESULT_GAME_HTTP_ERROR,
                                    ORLIX_PC_RESULT_GAME_RESPONSE_ERROR};
constexpr ServiceOperation kSetPlaytime =
    valueObjectOperation(&kGameClient, ORLIX_PC_FUNC_INTERNAL_SET_PLAYTIME, "- parseSetPlaytime");

}  // namespace

std::string GameRest::_playtimeUrl(const std::string& host, const std::string& gameId, std::int32_t playTime,
                                  const std::string& transactionId) {
    // Each text is encoded as one value, so none can end its value and start another parameter.
    const std::string url = host + "/game/v2.0/setgamelog?game_id=" + Restful::encodeComponent(gameId) +
                            "&play_time=" + std::to_string(playTime) +
                            "&transaction_id=" + Restful::encodeComponent(transactionId);
    LOG_DEBUG << "    URL: " << url;
    return url;
}

RequestOptions GameRest::_playtimeOptions(const std::string& accessToken) {
    RequestOptions options = serviceRequestOptions(ServiceQueue::playTime, 1, accessToken);
    // A write: never resent (see the header).
    options.resendable = false;
    return options;
}

bool GameRest::SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                           const std::string& transactionId, const std::string& accessToken,
                           SetPlaytimeCallback onSuccess, ErrorClosure onError) {
    restful_.RequestSync(_playtimeUrl(host, gameId, playTime, transactionId), _playtimeOptions(accessToken),
                         [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                             const HttpResponse& response, std::exception_ptr failure) {
                             self->SetPlaytimeResponse(response, failure, onSuccess, onError);
                         });
    return true;
}

void GameRest::SetPlaytimeAsync(const std::string& host, const std::string& gameId, std::int32_t playTime,
                                const std::string& transactionId, const std::string& accessToken,
                                SetPlaytimeCallback onSuccess, PlaytimeErrorClosure onError,
                                std::function<void()> onAnswered) {
    restful_.Request(_playtimeUrl(host, gameId, playTime, transactionId), _playtimeOptions(accessToken),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError),
                      onAnswered = std::move(onAnswered)](const HttpResponse& response, std::exception_ptr failure) {
                         const ReportReach reach = _reachOf(failure);
                         const ErrorClosure withReach = [&onError, reach](OrlixPCError error) {
                             if (onError) onError(error, reach);
                         };
                         self->SetPlaytimeResponse(response, failure, onSuccess, withReach);
                         if (onAnswered) onAnswered();
                     });
}

ReportReach GameRest::_reachOf(const std::exception_ptr& failure) noexcept {
    return failure && Restful::wasNeverSent(failure) ? ReportReach::never : ReportReach::perhaps;
}

void GameRest::SetPlaytimeResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                   const SetPlaytimeCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(kSetPlaytime, response, failure, ServiceAnswer::recordParser(onSuccess, &_parseSetPlaytime),
                          onError);
}

InternalPlaytime GameRest::_parseSetPlaytime(const web::json::value& payload) {
    const PayloadReader reader(payload);
    InternalPlaytime record;
    record.game_name = reader.wideText("game_name");
    record.genre = reader.wideText("genre");
    record.game_no = reader.int64("game_no");
    record.play_time = reader.int32("play_time");
    record.last_play_date = reader.int64("last_play_date");
    record.game_id = reader.wideText("game_id");
    LOG_DEBUG << "    <InternalPlaytime> game_name : " << record.game_name << ", genre : " << record.genre
              << ", game_no : " << record.game_no << ", play_time : " << record.play_time
              << ", last_play_date : " << record.last_play_date << ", game_id : " << record.game_id;
    return record;
}

}  // namespace sdk
