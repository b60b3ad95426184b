#pragma once
// The shutdown-policy service. Its operations and their success closures arrive with its REST client;
// until then the service task only holds it.
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

namespace sdk {

class ShutdownService {
public:
    virtual ~ShutdownService() = default;

    LockedClosure<ErrorClosure> errorCallback;

protected:
    ShutdownService() = default;
};

}  // namespace sdk
