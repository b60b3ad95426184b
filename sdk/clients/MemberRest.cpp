/*
 * Asks the member service who the signed-in user is and hands the member number and nickname to
 * the success closure. GetMember sends the request through RequestSync, whose handler passes the
 * answer to GetMemberResponse; ServiceAnswer::handle then gets the parser and the error closure.
 * The member is a plain value, so nothing has to be freed by the receiver.
 */
#include "sdk/clients/MemberRest.h"

#include <cpprest/json.h>

#include <utility>

#include "sdk/log/Log.h"
#include "sdk/http/PayloadReader.h"

namespace sdk {
namespace {

constexpr ServiceClient kMemberClient{"MemberRest", "member", ORLIX_PC_RESULT_MEMBER_HTTP_ERROR,
                                      ORLIX_PC_RESULT_MEMBER_RESPONSE_ERROR};
// The values are positional, so their order must follow ServiceOperation. They name the text "000"
// under "result" as the good code and "value" as the payload; an answer lacking that payload calls
// neither closure.
constexpr ServiceOperation kGetMember{&kMemberClient,
                                      ORLIX_PC_FUNC_INTERNAL_GET_MEMBER,
                                      "- parseGetMember",
                                      log::Severity::debug,
                                      PayloadKind::object,
                                      "result",
                                      "value",
                                      0,
                                      CodeRule::resultText,
                                      "000",
                                      MissingPayload::noClosure};

}  // namespace

bool MemberRest::GetMember(const std::string& host, const std::string& accessToken, GetMemberCallback onSuccess,
                           ErrorClosure onError) {
    const std::string url = host + "/member/v1.0";
    LOG_DEBUG << "    URL: " << url;
    // Filled in by hand rather than by serviceRequestOptions, because the token travels in a
    // header of its own.
    RequestOptions options;
    options.method = 0;
    options.headers = {
        {"Qx-Param-Access-Token", accessToken},
        {"Content-Type", "application/json"},
        {"x-device-type", "C02"},
    };
    options.timeout = 120;
    options.queue = ServiceQueue::member;
    restful_.RequestSync(url, options,
                         [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                             const HttpResponse& response, std::exception_ptr failure) {
                             self->GetMemberResponse(response, failure, onSuccess, onError);
                         });
    return true;
}

void MemberRest::GetMemberResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                   const GetMemberCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetMember, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            InternalMember member = _parseGetMember(payload);
            // Parsing is finished before this delivery exists, so a parse failure can't follow a
            // success call. onSuccess is held by reference and must outlive the delivery; the
            // member is moved in.
            return [&onSuccess, member = std::move(member)] {
                if (onSuccess) onSuccess(true, member);
            };
        },
        onError);
}

InternalMember MemberRest::_parseGetMember(const web::json::value& payload) {
    const PayloadReader reader(payload);
    InternalMember member;
    member.memberNo = reader.uint64("member_no");
    member.nickname = reader.wideText("nickname");
    LOG_DEBUG << "    <InternalMember> member_no : " << member.memberNo << ", nickname : " << member.nickname;
    return member;
}

}  // namespace sdk
