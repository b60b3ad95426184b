#pragma once
// The member service (the signed-in user's member number and nickname). Its operations and their
// success closures arrive with its REST client; until then the service task only holds it.
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

namespace sdk {

class MemberService {
public:
    virtual ~MemberService() = default;

    LockedClosure<ErrorClosure> errorCallback;

protected:
    MemberService() = default;
};

}  // namespace sdk
