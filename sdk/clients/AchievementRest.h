#pragma once
// The achievement service over REST: GET of
//   host + "/achievement/v2.0/service/" + game id + "/member/" + member number [+ "/" + achievement id]
// (one achievement with the id, all of them without).
//
// Make it with std::make_shared: each request's handler holds the client shared, so an answer that
// arrives after its owner let go (OrlixPC_UnInit) still finds it alive.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/AchievementService.h"

namespace sdk {

class AchievementRest : public AchievementService, public std::enable_shared_from_this<AchievementRest> {
public:
    AchievementRest() = default;

    using AchievementService::GetAchievement;
    using AchievementService::GetAllAchievement;
    bool GetAchievement(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                        const std::string& achievementId, const std::string& accessToken,
                        GetAchievementCallback onSuccess, ErrorClosure onError) override;
    bool GetAllAchievement(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                           const std::string& accessToken, GetAllAchievementCallback onSuccess,
                           ErrorClosure onError) override;

    bool refusesUrl(const std::string& host, const std::string& gameId,
                    const std::string& achievementId) const noexcept override;

    // The handlers of one request, given the closures it was sent with. Never throw.
    void GetAchievementResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                const GetAchievementCallback& onSuccess, const ErrorClosure& onError) noexcept;
    void GetAllAchievementResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                   const GetAllAchievementCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // The parsers: a copy of the answer's "value" (an object; an array for all achievements) in, the
    // result out (never a null text). Throw on a member of the wrong type, having freed what they made.
    static AchievementResult _parseGetAchievement(const web::json::value& payload);
    static AchievementListResult _parseGetAllAchievement(const web::json::value& payload);

    // The URL of all achievements, and of the one with achievementId. Throw std::invalid_argument for
    // an id that cannot stand as one segment of the path (as StatsRest::_statUrl).
    static std::string _achievementsUrl(const std::string& host, const std::string& gameId, std::uint64_t memberNo);
    static std::string _achievementUrl(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                                       const std::string& achievementId);

private:
    static RequestOptions _requestOptions(const std::string& accessToken);

    Restful restful_;
};

}  // namespace sdk
