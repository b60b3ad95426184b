#pragma once
// The stats service: one stat of the signed-in user read (GetStat) or set (SetStat). Each call takes
// the closures of that request; the REST client binds them into that request alone, so overlapping
// requests never swap outcomes. The stored closures serve only the calls that take none.
#include <cstdint>
#include <functional>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// Results with their heap texts. Copies share one record, whose texts are freed exactly once, when
// the last copy goes (after the game's callback, when the queued job is discarded, or on a failure).
using StatResult = OwnedRecord<OrlixPCStat>;
using StatValueResult = OwnedRecord<OrlixPCStatValue>;

// Free the texts of a record (null pointers allowed) and set them to null.
void freeStatTexts(OrlixPCStat& stat) noexcept;
void freeStatValueTexts(OrlixPCStatValue& value) noexcept;

// Holders of a zeroed record (null texts) that free whatever is set into it later.
StatResult makeStatResult();
StatValueResult makeStatValueResult();

class StatsService {
public:
    // The bool is the success flag (true for every parsed answer).
    using GetStatCallback = std::function<void(bool, StatResult)>;
    using SetStatCallback = std::function<void(bool, StatValueResult)>;

    virtual ~StatsService() = default;

    // Sends the request; true once the transport has it. Every outcome arrives through the closures
    // given with it. A URL the transport rejects throws std::invalid_argument, and so does a game id or
    // stat id that cannot stand as one segment of the path (refusedAsPathSegment); no closure is called.
    virtual bool GetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                         const std::string& statId, const std::string& accessToken, GetStatCallback onSuccess,
                         ErrorClosure onError) = 0;
    virtual bool SetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                         const std::string& statId, std::int32_t value, const std::string& accessToken,
                         SetStatCallback onSuccess, ErrorClosure onError) = 0;

    // True when a request for statId (GetStat's and SetStat's URL are the same) would be refused for
    // what stands after the host: a game id or stat id that cannot stand as one path segment, or what
    // the transport refuses in the host's own path. A host the transport refuses for itself is not
    // judged here. Allocates nothing: the service task asks it on the game's thread before it hands a
    // request over.
    virtual bool refusesUrl(const std::string& host, const std::string& gameId,
                            const std::string& statId) const noexcept = 0;

    // The same with copies of the stored closures, taken now.
    bool GetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                 const std::string& statId, const std::string& accessToken) {
        return GetStat(host, gameId, memberNo, statId, accessToken, getStatCallback.get(), errorCallback.get());
    }
    bool SetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                 const std::string& statId, std::int32_t value, const std::string& accessToken) {
        return SetStat(host, gameId, memberNo, statId, value, accessToken, setStatCallback.get(), errorCallback.get());
    }

    LockedClosure<GetStatCallback> getStatCallback;
    LockedClosure<SetStatCallback> setStatCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    StatsService() = default;
};

}  // namespace sdk
