#pragma once
// The play-time log service: how many minutes the user has played, reported by the report task from
// its play-time timer's thread. SetPlaytime is synchronous: when it returns, the answer has been
// handled and one of the request's closures has run (or neither, for a good answer without a record,
// which the caller counts as delivered). SetPlaytimeAsync, for the last report of a session, returns
// once the request is on its way.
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

// Whether a report that failed may have reached the service: never, when the transport wrote no byte
// of it to any connection (the service cannot have it); perhaps, for every other failure (the service
// answered, or the transport failed after the request may have left).
enum class ReportReach { never, perhaps };

class GameService {
public:
    // The bool is the success flag (true for every parsed answer).
    using SetPlaytimeCallback = std::function<void(bool, InternalPlaytime)>;
    // The failure of an asynchronous report: its record as every service makes it, and its reach.
    using PlaytimeErrorClosure = std::function<void(OrlixPCError, ReportReach)>;

    virtual ~GameService() = default;

    // Host, game id, whole minutes played, transaction id, access token; true once the answer was
    // handled. The closures belong to this request alone. A URL the transport rejects throws, and no
    // closure is called.
    virtual bool SetPlaytime(const std::string& host, const std::string& gameId, std::int32_t playTime,
                             const std::string& transactionId, const std::string& accessToken,
                             SetPlaytimeCallback onSuccess, ErrorClosure onError) = 0;

    // As SetPlaytime, but returns at once: the closures run later, on a handler thread (or before it
    // returns, on the calling thread, for a request that fails before it is sent), and afterwards
    // onAnswered, once, whichever closure ran (or neither). onError also learns whether the report may
    // have reached the service. A URL the transport refuses throws, and none of the three is called.
    virtual void SetPlaytimeAsync(const std::string& host, const std::string& gameId, std::int32_t playTime,
                                  const std::string& transactionId, const std::string& accessToken,
                                  SetPlaytimeCallback onSuccess, PlaytimeErrorClosure onError,
                                  std::function<void()> onAnswered) = 0;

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
