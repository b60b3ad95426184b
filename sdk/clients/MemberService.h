#pragma once
// The member service: the signed-in user's member number and nickname, fetched once while the
// library initialises. GetMember is synchronous: when it returns, the answer has been handled and one
// of the request's closures has run (or neither, for a good answer without a member object).
#include <cstdint>
#include <functional>
#include <string>

#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// The parsed member answer.
struct InternalMember {
    std::uint64_t memberNo = 0;
    std::wstring nickname;
};

class MemberService {
public:
    // The bool is the success flag (true for every parsed answer).
    using GetMemberCallback = std::function<void(bool, InternalMember)>;

    virtual ~MemberService() = default;

    // Host and access token; true once the answer was handled. The closures belong to this request
    // alone. A URL the transport rejects throws, and no closure is called.
    virtual bool GetMember(const std::string& host, const std::string& accessToken, GetMemberCallback onSuccess,
                           ErrorClosure onError) = 0;

    // The same with the stored closures.
    bool GetMember(const std::string& host, const std::string& accessToken) {
        return GetMember(host, accessToken, getMemberCallback.get(), errorCallback.get());
    }

    // Defaults a caller may keep its closures in; the client never reads them while it handles an answer.
    LockedClosure<GetMemberCallback> getMemberCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    MemberService() = default;
};

}  // namespace sdk
