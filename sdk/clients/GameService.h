#pragma once
// The play-time log service: how many minutes the user has played, reported by the report task from
// its play-time timer's thread. SetPlaytime is synchronous: when it returns, the answer has been
// handled and one of the request's closures has run (or neither, for an accepted answer without a
// usable record). SetPlaytimeAsync returns once the request is on its way.
#include <cstdint>
#include <functional>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// The parsed play-time answer. Only play_time is used; the rest is carried as the service sends it.
struct InternalPlaytime {
    std::wstring game_name;
    std::wstring genre;
    std::int64_t game_no = 0;
    std::int32_t play_time = 0;  // minutes
    std::int64_t last_play_date = 0;
    std::wstring game_id;
};

// What an answer tells of a report (what that makes of the report, given its earlier sendings:
// PlaytimeReport.h):
//   accepted   the service took it: a 2xx whose envelope's code is the integer 0, whatever else it
//              carries (a null, missing or malformed record included)
//   refused    the service did not take it: a 4xx, or a 2xx with an integer code other than 0
//   neverSent  the transport wrote no byte of it to any connection: the service cannot have it
//   unknown    nothing: the service may or may not have taken it (another status, a 5xx from the
//              service or a gateway among them; a 2xx that cannot be read; a transport failure after
//              the request may have left, no answer by the deadline among them)
enum class ReportVerdict { accepted, refused, neverSent, unknown };

class GameService {
public:
    // The bool is the success flag (true for every parsed answer).
    using SetPlaytimeCallback = std::function<void(bool, InternalPlaytime)>;
    // The failure of an asynchronous report: its record as every service makes it, and the verdict.
    using PlaytimeErrorClosure = std::function<void(OrlixPCError, ReportVerdict)>;
    using AnsweredClosure = std::function<void(ReportVerdict)>;

    virtual ~GameService() = default;

    // Host, game id, whole minutes played, transaction id, access token; true once the answer was
    // handled. The closures belong to this request alone: onSuccess for an accepted answer with a
    // record, onError for every answer not accepted. A URL the transport rejects throws, and no
    // closure is called.
    virtual bool SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                             const std::string& transactionId, const std::string& accessToken,
                             SetPlaytimeCallback onSuccess, ErrorClosure onError) = 0;

    // As SetPlaytime, but returns at once: the closures run later, on a handler thread (or before it
    // returns, on the calling thread, for a request that fails before it is sent), onError with the
    // verdict too, and afterwards onAnswered, once, with the verdict, whichever closure ran (or
    // neither). A URL the transport refuses throws, and none of the three is called.
    virtual void SetPlaytimeAsync(const std::string& host, const std::string& gameId, std::int32_t playTime,
                                  const std::string& transactionId, const std::string& accessToken,
                                  SetPlaytimeCallback onSuccess, PlaytimeErrorClosure onError,
                                  AnsweredClosure onAnswered) = 0;

    // The same with the stored closures.
    bool SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                     const std::string& transactionId, const std::string& accessToken) {
        return SetPlaytime(host, gameId, playTime, transactionId, accessToken, setPlaytimeCallback.get(),
                           errorCallback.get());
    }

    // Defaults a caller may keep its closures in; the client never reads them while it handles an answer.
    LockedClosure<SetPlaytimeCallback> setPlaytimeCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    GameService() = default;
};

}  // namespace sdk
