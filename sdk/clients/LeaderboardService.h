#pragma once
// The leaderboard service: one page of a leaderboard's ranks (GetRank). Each call takes the closures
// of that request; the REST client binds them into that request alone. The stored closures serve only
// the calls that take none.
#include <cstdint>
#include <functional>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// One page of ranks: the array (array-new, null when count is 0), its length and the leaderboard's
// total count.
struct RankList {
    OrlixPCRank* items = nullptr;
    std::int32_t count = 0;
    std::uint32_t totalCount = 0;
};

// The page with its heap texts and array, freed exactly once when the last copy goes: after the
// game's callback, when the queued job is discarded, or on a failure.
using RankListResult = OwnedRecord<RankList>;

// Frees both texts of every record, then the array; leaves an empty list.
void freeRankList(RankList& list) noexcept;
// A holder of an empty list that frees whatever is set into it later.
RankListResult makeRankListResult();

class LeaderboardService {
public:
    // The bool is the success flag: false for an answer without a list of ranks (no records, total 0).
    using GetRankCallback = std::function<void(bool, RankListResult)>;

    virtual ~LeaderboardService() = default;

    // Sends the request; true once the transport has it. A user number of 0 asks for no rank of the
    // user. Every outcome arrives through the closures given with it. A URL the transport rejects
    // throws, and so does a leaderboard id that cannot stand as one segment of the path (as
    // StatsService::GetStat); no closure is called.
    virtual bool GetRank(const std::string& host, const std::string& leaderboardId, std::uint64_t userNo,
                         std::uint32_t pageIndex, std::uint32_t pageSize, const std::string& accessToken,
                         GetRankCallback onSuccess, ErrorClosure onError) = 0;

    // True when the request of GetRank for leaderboardId would be refused for what stands after the
    // host; as StatsService::refusesUrl.
    virtual bool refusesUrl(const std::string& host, const std::string& leaderboardId) const noexcept = 0;

    // The same with copies of the stored closures, taken now.
    bool GetRank(const std::string& host, const std::string& leaderboardId, std::uint64_t userNo,
                 std::uint32_t pageIndex, std::uint32_t pageSize, const std::string& accessToken) {
        return GetRank(host, leaderboardId, userNo, pageIndex, pageSize, accessToken, getRankCallback.get(),
                       errorCallback.get());
    }

    LockedClosure<GetRankCallback> getRankCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    LeaderboardService() = default;
};

}  // namespace sdk
