/*
 * Sends play-time reports and decides from each answer whether the service took the minutes.
 * SetPlaytime blocks until the answer is handled and SetPlaytimeAsync does not, but both build the
 * same URL and options and pass the answer through the same two steps. First judgePlaytimeAnswer
 * settles the verdict, the record and the error without running a closure; then handle runs the
 * closure that fits. Because the verdict is fixed first, neither an unusable record nor a throwing
 * closure can change it.
 */
#include "sdk/clients/GameRest.h"

#include <cpprest/json.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "sdk/base/Utf8.h"
#include "sdk/http/CheckedNumber.h"
#include "sdk/http/PayloadReader.h"
#include "sdk/log/Log.h"

namespace sdk {
namespace {

constexpr ServiceClient kGameClient{"GameRest", "game", ORLIX_PC_RESULT_GAME_HTTP_ERROR,
                                    ORLIX_PC_RESULT_GAME_RESPONSE_ERROR};
constexpr ServiceOperation kSetPlaytime =
    valueObjectOperation(&kGameClient, ORLIX_PC_FUNC_INTERNAL_SET_PLAYTIME, "- parseSetPlaytime");

// An answer judged once: its verdict (GameService.h), for an accepted one its "value" member when it is
// an object, and for any other the record every service makes of a failure (ServiceAnswer.h's table).
struct Judged {
    // Starts as unknown, the verdict that claims nothing, until a check below proves more.
    ReportVerdict verdict = ReportVerdict::unknown;
    // Also empty for an accepted answer whose "value" is missing or no object; acceptance does not
    // depend on it.
    std::optional<web::json::value> record;
    // Filled in only for a verdict other than accepted; handle reads it only then.
    OrlixPCError error{};
};

// Checks run from the outside in: transport failure, HTTP status, UTF-8, the envelope's code, and
// last the record. Each check that fails settles the verdict and returns, so later steps may rely
// on the earlier ones. For example, a 404 is refused with external code 404, a 503 is unknown with
// 503, and a 200 whose code is the expected one is accepted.
Judged judgePlaytimeAnswer(const HttpResponse& response, const std::exception_ptr& failure) noexcept {
    Judged out;
    // Sets verdict and error together, so that a verdict other than accepted comes with its
    // matching error.
    const auto failed = [&](ReportVerdict verdict, int result, int external) {
        out.verdict = verdict;
        out.error = ServiceAnswer::error(kSetPlaytime, result, external);
    };
    try {
        if (failure) {
            try {
                // An exception_ptr cannot be inspected directly; rethrowing it is how its message
                // is reached for the log.
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                LOG_ERROR << "    " << kGameClient.restName << " exception: " << e.what();
            } catch (...) {
                LOG_ERROR << "    " << kGameClient.restName << " exception ";
            }
            // Only a request that never left proves that the service lacks the minutes. Any other
            // transport failure stays unknown, because the service adds reports up and a report
            // wrongly taken for unsent could be counted twice.
            failed(Restful::wasNeverSent(failure) ? ReportVerdict::neverSent : ReportVerdict::unknown,
                   ORLIX_PC_RESULT_EXCEPTION, 0);
            return out;
        }
        LOG_DEBUG << "    -" << kGameClient.logWord << " rest: response is " << response.status;
        // A 4xx refuses the report; a 5xx may come from a gateway after the service took it, and other
        // statuses tell nothing.
        const bool refusal = response.status >= 400 && response.status < 500;
        // Redirects and other statuses outside 2xx and 4xx land here as unknown: a 302, say, is no
        // refusal. The status goes along as the external code.
        if (response.status < 200 || response.status >= 300) {
            failed(refusal ? ReportVerdict::refused : ReportVerdict::unknown, kGameClient.httpErrorCode,
                   response.status);
            return out;
        }
        // Only a code read from a well-formed envelope tells what the service did.
        if (!Util::isValidUtf8(response.body)) throw std::runtime_error("response body is not valid UTF-8");
        // Throws on malformed JSON; the catch below then makes the verdict unknown, as the service
        // may still have taken the report.
        web::json::value envelope = web::json::value::parse(response.body);
        const std::optional<long long> code = ServiceAnswer::integerCode(envelope, kSetPlaytime.codeKey);
        if (!code) {
            LOG_DEBUG << "    response code is null ";
            failed(ReportVerdict::unknown, kGameClient.responseErrorCode, 0);
            return out;
        }
        // A readable but different code is the service's own refusal, unlike a missing code above,
        // which leaves the outcome open. The code is passed on as the external code, narrowed from
        // 64 bits to int.
        if (*code != kSetPlaytime.expectedCode) {
            LOG_DEBUG << "    " << kSetPlaytime.codeKey << " " << *code;
            failed(ReportVerdict::refused, kGameClient.responseErrorCode,
                   saturatingCast<int>(static_cast<std::int64_t>(*code)));
            return out;
        }
        // Set before the record is touched: if reading the record throws, the catch blocks see
        // accepted and leave it so.
        out.verdict = ReportVerdict::accepted;
        // The has_field test must come first, since at() throws for a member that is not there.
        if (envelope.has_field(kSetPlaytime.valueKey) && envelope.at(kSetPlaytime.valueKey).is_object()) {
            out.record = std::move(envelope.at(kSetPlaytime.valueKey));
        }
    } catch (const std::exception& e) {
        // An answer that cannot be read tells nothing (an accepted one stays accepted, without its record).
        if (out.verdict != ReportVerdict::accepted) {
            failed(ReportVerdict::unknown, ORLIX_PC_RESULT_EXCEPTION, 0);
            // Logging may itself throw, and an exception leaving this noexcept function would end
            // the process.
            try {
                LOG_ERROR << "    " << kGameClient.restName << " exception: " << e.what();
            } catch (...) {
            }
        }
    } catch (...) {
        if (out.verdict != ReportVerdict::accepted)
            failed(ReportVerdict::unknown, ORLIX_PC_RESULT_EXCEPTION, 0);
    }
    return out;
}

// Runs the request's closures as the judged answer says (GameRest.h).
void handle(const Judged& judged, const GameService::SetPlaytimeCallback& onSuccess,
            const ErrorClosure& onError) noexcept {
    // Closures are the caller's code and may throw. Whatever they throw is logged and dropped
    // here, since this function is noexcept and runs inside the transport's handler.
    try {
        if (judged.verdict != ReportVerdict::accepted) {
            if (onError) onError(judged.error);
            return;
        }
        std::optional<InternalPlaytime> record;
        if (judged.record) {
            LOG_INFO << "    " << kSetPlaytime.parseLog;
            // A try of its own keeps a parse failure apart from a throwing closure: record stays
            // empty, onSuccess is skipped, and the report still counts as accepted. onError is not
            // called either, since nothing was refused.
            try {
                record = GameRest::_parseSetPlaytime(*judged.record);
            } catch (const std::exception& e) {
                LOG_INFO << "    " << kGameClient.restName << ": accepted, its record unusable: " << e.what();
            }
        } else {
            LOG_INFO << "    " << kGameClient.restName << ": accepted without a record";
        }
        if (record && onSuccess) onSuccess(true, std::move(*record));
    } catch (const std::exception& e) {
        try {
            LOG_ERROR << "    " << kGameClient.restName << " result closure threw: " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            LOG_ERROR << "    " << kGameClient.restName << " result closure threw";
        } catch (...) {
        }
    }
}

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
    // The minutes played: the process's exit waits for the report (and a session's end keeps one
    // still waiting for room).
    options.awaitedAtExit = true;
    return options;
}

bool GameRest::SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                           const std::string& transactionId, const std::string& accessToken,
                           SetPlaytimeCallback onSuccess, ErrorClosure onError) {
    restful_.RequestSync(
        _playtimeUrl(host, gameId, playTime, transactionId), _playtimeOptions(accessToken),
        [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
            const HttpResponse& response, std::exception_ptr failure) {
            // The verdict returned here is dropped; a synchronous caller learns the outcome from
            // its closures alone.
            self->SetPlaytimeResponse(response, failure, onSuccess, onError);
        });
    // True even for a refused or unsent report: it says that the answer was handled, not that it
    // was accepted.
    return true;
}

void GameRest::SetPlaytimeAsync(const std::string& host, const std::string& gameId, std::int32_t playTime,
                                const std::string& transactionId, const std::string& accessToken,
                                SetPlaytimeCallback onSuccess, PlaytimeErrorClosure onError,
                                AnsweredClosure onAnswered) {
    restful_.Request(
        _playtimeUrl(host, gameId, playTime, transactionId), _playtimeOptions(accessToken),
        [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError),
         onAnswered = std::move(onAnswered)](const HttpResponse& response, std::exception_ptr failure) {
            // Declared outside the block because it must outlive judged, whose record and error
            // are released before onAnswered runs.
            ReportVerdict verdict = ReportVerdict::unknown;
            {
                const Judged judged = judgePlaytimeAnswer(response, failure);
                verdict = judged.verdict;
                // Adapts the two-argument closure to the ErrorClosure that handle expects. The
                // verdict is captured by value, so it has to be assigned before this lambda is
                // made.
                handle(judged, onSuccess, [&onError, verdict](OrlixPCError error) {
                    if (onError) onError(error, verdict);
                });
            }
            // Reached whichever closure ran, or none, because handle lets no exception out. A
            // throwing onSuccess or onError therefore cannot keep the verdict from the caller.
            if (onAnswered) onAnswered(verdict);
        });
}

ReportVerdict GameRest::SetPlaytimeResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                            const SetPlaytimeCallback& onSuccess,
                                            const ErrorClosure& onError) noexcept {
    const Judged judged = judgePlaytimeAnswer(response, failure);
    handle(judged, onSuccess, onError);
    return judged.verdict;
}

// A throw from here is caught in handle, which then treats the answer as accepted without a
// record.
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
