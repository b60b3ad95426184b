#pragma once
// The shop and billing service. Its operations and their success closures arrive with its REST client;
// until then the service task only holds it.
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

namespace sdk {

class BillingService {
public:
    virtual ~BillingService() = default;

    LockedClosure<ErrorClosure> errorCallback;

protected:
    BillingService() = default;
};

}  // namespace sdk
