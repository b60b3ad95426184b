#pragma once
// The achievement service (one achievement, or all of them). Its operations and their success closures
// arrive with its REST client; until then the service task only holds it.
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

namespace sdk {

class AchievementService {
public:
    virtual ~AchievementService() = default;

    LockedClosure<ErrorClosure> errorCallback;

protected:
    AchievementService() = default;
};

}  // namespace sdk
