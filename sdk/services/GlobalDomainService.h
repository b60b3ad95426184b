#pragma once
// The policy-totals service. GetTotal is synchronous: when it returns, one of the two closures has run.
#include <functional>
#include <string>

#include "sdk/foundation/InternalRecords.h"
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

namespace sdk {

class GlobalDomainService {
public:
    // The bool is the success flag.
    using GetTotalCallback = std::function<void(bool, InternalKvrInfo)>;

    virtual ~GlobalDomainService() = default;

    // Host, policy group, client language, device nation; true once the request was handled.
    virtual bool GetTotal(const std::string& host, const std::string& policyGroup, const std::string& clientLanguage,
                          const std::string& deviceNation) = 0;

    LockedClosure<GetTotalCallback> getTotalCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    GlobalDomainService() = default;
};

}  // namespace sdk
