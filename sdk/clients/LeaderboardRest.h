#pragma once
// The leaderboard service over REST: GET of
//   host + "/vexil/v2.0/rank/" + leaderboard id + "?page_index=" + i + "&page_size=" + n [+ "&user_id=" + u]
// (the user's own rank only when a user number other than 0 is given).
//
// Make it with std::make_shared: each request's handler holds the client shared, so an answer that
// arrives after its owner let go (OrlixPC_UnInit) still finds it alive.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/LeaderboardService.h"

namespace sdk {

class LeaderboardRest : public LeaderboardService, public std::enable_shared_from_this<LeaderboardRest> {
public:
    LeaderboardRest() = default;

    using LeaderboardService::GetRank;
    bool GetRank(const std::string& host, const std::string& leaderboardId, std::uint64_t userNo,
                 std::uint32_t pageIndex, std::uint32_t pageSize, const std::string& accessToken,
                 GetRankCallback onSuccess, ErrorClosure onError) override;

    bool refusesUrl(const std::string& host, const std::string& leaderboardId) const noexcept override;

    // The handler of one request, given the closures it was sent with. Never throws.
    void GetRankResponse(const HttpResponse& response, const std::exception_ptr& failure,
                         const GetRankCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // The parser: a copy of the answer's "value" object in; the success flag (false without a "list"
    // array) and the page out, never a null text. Throws on a member of the wrong type or a "user_id"
    // that is not a decimal number, having freed what it made.
    struct Parsed {
        bool success;
        RankListResult ranks;
    };
    static Parsed _parseGetRank(const web::json::value& payload);

    // A member number sent as decimal text: leading blanks and one sign, then digits; what follows the
    // digits is ignored. Throws std::invalid_argument without leading digits and std::out_of_range
    // for a negative number or one beyond 64 bits.
    static std::uint64_t _memberNumber(const std::string& text);

    // The URL of a page of ranks. Throws std::invalid_argument for a leaderboard id that cannot stand
    // as one segment of the path (as StatsRest::_statUrl).
    static std::string _rankUrl(const std::string& host, const std::string& leaderboardId, std::uint64_t userNo,
                                std::uint32_t pageIndex, std::uint32_t pageSize);

private:
    Restful restful_;
};

}  // namespace sdk
