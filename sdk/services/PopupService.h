#pragma once
// The popup service (automatic, manual and news popups). Its operations and their success closures
// arrive with its REST client; until then the service task only holds it.
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

namespace sdk {

class PopupService {
public:
    virtual ~PopupService() = default;

    LockedClosure<ErrorClosure> errorCallback;

protected:
    PopupService() = default;
};

}  // namespace sdk
