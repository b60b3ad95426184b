#pragma once
// The achievement service: one achievement of the signed-in user (GetAchievement) or all of them
// (GetAllAchievement). Each call takes the closures of that request; the REST client binds them into
// that request alone. The stored closures serve only the calls that take none.
#include <cstdint>
#include <functional>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// All achievements: the array (array-new, null when count is 0) and its length.
struct AchievementList {
    OrlixPCAchievement* items = nullptr;
    std::int32_t count = 0;
};

// Results with their heap texts (and, for the list, the array), freed exactly once when the last copy
// goes: after the game's callback, when the queued job is discarded, or on a failure.
using AchievementResult = OwnedRecord<OrlixPCAchievement>;
using AchievementListResult = OwnedRecord<AchievementList>;

// Free the eight texts of a record (null pointers allowed) and set them to null.
void freeAchievementTexts(OrlixPCAchievement& achievement) noexcept;
// Frees the texts of every record, then the array; leaves an empty list.
void freeAchievementList(AchievementList& list) noexcept;

// Holders of a zeroed record / an empty list that free whatever is set into them later.
AchievementResult makeAchievementResult();
AchievementListResult makeAchievementListResult();

class AchievementService {
public:
    // The bool is the success flag (true for every parsed answer).
    using GetAchievementCallback = std::function<void(bool, AchievementResult)>;
    using GetAllAchievementCallback = std::function<void(bool, AchievementListResult)>;

    virtual ~AchievementService() = default;

    // Sends the request; true once the transport has it. Every outcome arrives through the closures
    // given with it. A URL the transport rejects throws, and so does an id that cannot stand as one
    // segment of the path (as StatsService::GetStat); no closure is called.
    virtual bool GetAchievement(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                                const std::string& achievementId, const std::string& accessToken,
                                GetAchievementCallback onSuccess, ErrorClosure onError) = 0;
    virtual bool GetAllAchievement(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                                   const std::string& accessToken, GetAllAchievementCallback onSuccess,
                                   ErrorClosure onError) = 0;

    // True when the request of GetAchievement for achievementId, or of GetAllAchievement for an empty
    // one, would be refused for what stands after the host; as StatsService::refusesUrl.
    virtual bool refusesUrl(const std::string& host, const std::string& gameId,
                            const std::string& achievementId) const noexcept = 0;

    // The same with copies of the stored closures, taken now.
    bool GetAchievement(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                        const std::string& achievementId, const std::string& accessToken) {
        return GetAchievement(host, gameId, memberNo, achievementId, accessToken, getAchievementCallback.get(),
                              errorCallback.get());
    }
    bool GetAllAchievement(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                           const std::string& accessToken) {
        return GetAllAchievement(host, gameId, memberNo, accessToken, getAllAchievementCallback.get(),
                                 errorCallback.get());
    }

    LockedClosure<GetAchievementCallback> getAchievementCallback;
    LockedClosure<GetAllAchievementCallback> getAllAchievementCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    AchievementService() = default;
};

}  // namespace sdk
