#pragma once
// The member service over REST: GET host + "/member/v1.0". The user is named by the header
// "Qx-Param-Access-Token" (the token itself) instead of a bearer token; a good answer carries the
// text "000" under "result" and the member under "value".
//
// Make it with std::make_shared: the request's handler holds the client shared.
#include <exception>
#include <memory>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/MemberService.h"

namespace web::json {
class value;
}

namespace sdk {

class MemberRest : public MemberService, public std::enable_shared_from_this<MemberRest> {
public:
    MemberRest() = default;
    using MemberService::GetMember;

    bool GetMember(const std::string& host, const std::string& accessToken, GetMemberCallback onSuccess,
                   ErrorClosure onError) override;

    // The handler of one request, given that request's closures. Never throws.
    void GetMemberResponse(const HttpResponse& response, const std::exception_ptr& failure,
                           const GetMemberCallback& onSuccess, const ErrorClosure& onError) noexcept;

    // A copy of the answer's "value" object in, the member out. Throws on a nickname of another type.
    static InternalMember _parseGetMember(const web::json::value& payload);

private:
    Restful restful_;
};

}  // namespace sdk
