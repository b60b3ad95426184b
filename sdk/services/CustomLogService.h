#pragma once
// The custom-event service. Its operations and their success closures arrive with its REST client;
// until then the service task only holds it.
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

namespace sdk {

class CustomLogService {
public:
    virtual ~CustomLogService() = default;

    LockedClosure<ErrorClosure> errorCallback;

protected:
    CustomLogService() = default;
};

}  // namespace sdk
