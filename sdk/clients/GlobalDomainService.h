#pragma once
// The policy-totals service. GetTotal is synchronous: when it returns, the request's success closure
// or its error closure has run, or neither (a good envelope without a usable "res_data": the caller
// keeps its record as it was and goes on).
//
// The closures of a request are given with it and bound into that request alone; the stored closures
// are only the defaults of the overload that takes none.
#include <functional>
#include <string>

#include "sdk/state/InternalRecords.h"
#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

class GlobalDomainService {
public:
    // The bool is the success flag (always true).
    using GetTotalCallback = std::function<void(bool, InternalKvrInfo)>;

    virtual ~GlobalDomainService() = default;

    // GET host + "/kvr/v2/client/policy/total?policy_grp=<group>&client_lang=<language>&device_nation=<nation>",
    // without any token. Answers true once the answer was handled.
    virtual bool GetTotal(const std::string& host, const std::string& policyGroup, const std::string& clientLanguage,
                          const std::string& deviceNation, GetTotalCallback onSuccess, ErrorClosure onError) = 0;

    // The same with the stored closures.
    bool GetTotal(const std::string& host, const std::string& policyGroup, const std::string& clientLanguage,
                  const std::string& deviceNation) {
        return GetTotal(host, policyGroup, clientLanguage, deviceNation, getTotalCallback.get(), errorCallback.get());
    }

    LockedClosure<GetTotalCallback> getTotalCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    GlobalDomainService() = default;
};

}  // namespace sdk
