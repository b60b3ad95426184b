#pragma once
// The stats service over REST: GET (read) and POST (set) of
// host + "/stats/v2.0/service/" + game id + "/member/" + member number + "/" + stat id.
//
// Make it with std::make_shared: each request's handler holds the client shared, so an answer that
// arrives after its owner let go (OrlixPC_UnInit) still finds it alive.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/StatsService.h"

namespace sdk {

class StatsRest : public StatsService, public std::enable_shared_from_this<StatsRest> {
public:
    StatsRest() = default;

    using StatsService::GetStat;
    using StatsService::SetStat;
    bool GetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                 const std::string& statId, const std::string& accessToken, GetStatCallback onSuccess,
                 ErrorClosure onError) override;
    // The body is {"value":<value>}.
    bool SetStat(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                 const std::string& statId, std::int32_t value, const std::string& accessToken,
                 SetStatCallback onSuccess, ErrorClosure onError) override;

    bool refusesUrl(const std::string& host, const std::string& gameId,
                    const std::string& statId) const noexcept override;

    // The handlers of one request, given the closures it was sent with. Never throw.
    void GetStatResponse(const HttpResponse& response, const std::exception_ptr& failure,
                         const GetStatCallback& onSuccess, const ErrorClosure& onError) noexcept;
    void SetStatResponse(const HttpResponse& response, const std::exception_ptr& failure,
                         const SetStatCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // The parsers: a copy of the answer's "value" object in, the result out (never a null text).
    // Throw on a member of the wrong type, having freed what they made.
    static StatResult _parseGetStat(const web::json::value& payload);
    static StatValueResult _parseSetStat(const web::json::value& payload);

    // The URL of a request for statId. Throws std::invalid_argument (as the transport does for a URL
    // it refuses) for a game id or stat id that cannot stand as one segment of its path
    // (refusedAsPathSegment).
    static std::string _statUrl(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                                const std::string& statId);

private:
    // The options of a request for url: the stats queue, url as its order key, kept connections.
    static RequestOptions _requestOptions(const std::string& url, std::int32_t method, const std::string& accessToken,
                                          std::string body);

    Restful restful_;
};

}  // namespace sdk
