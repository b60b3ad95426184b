#pragma once
// The stats service: one stat of the signed-in user read (GetStat) or set (SetStat). The caller
// stores the closures, then calls the operation; the REST client copies them into that request, so
// every request is answered through the closures that were current when it was made.
#include <cstdint>
#include <functional>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/core/CallbackQueue.h"
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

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
    // stored before the call. A URL the transport rejects throws, and no closure is called.
    virtual bool GetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                         const std::string& statId, const std::string& accessToken) = 0;
    virtual bool SetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                         const std::string& statId, std::int32_t value, const std::string& accessToken) = 0;

    LockedClosure<GetStatCallback> getStatCallback;
    LockedClosure<SetStatCallback> setStatCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    StatsService() = default;
};

}  // namespace sdk
