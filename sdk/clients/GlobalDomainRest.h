#pragma once
// The policy-totals service over REST; synchronous (RequestSync). Make it with makeGlobalDomainRest.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/GlobalDomainService.h"

namespace web::json {
class value;
}

namespace sdk {

class GlobalDomainRest : public GlobalDomainService, public std::enable_shared_from_this<GlobalDomainRest> {
public:
    GlobalDomainRest() = default;

    using GlobalDomainService::GetTotal;
    bool GetTotal(const std::string& host, const std::string& policyGroup, const std::string& clientLanguage,
                  const std::string& deviceNation, GetTotalCallback onSuccess, ErrorClosure onError) override;

    // The handler of one request, given that request's closures. Never throws.
    void GetTotalResponse(const HttpResponse& response, const std::exception_ptr& failure,
                          const GetTotalCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // The record from a copy of the "res_data" object; throws on a member of the wrong type.
    static InternalKvrInfo _parseGetTotal(const web::json::value& payload);

private:
    Restful restful_;
};

// A new client, held as its service.
std::shared_ptr<GlobalDomainService> makeGlobalDomainRest();

}  // namespace sdk
