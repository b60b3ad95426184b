#pragma once
// The leaderboard service (a page of ranks). Its operations and their success closures arrive with its
// REST client; until then the service task only holds it.
#include "sdk/services/LockedClosure.h"
#include "sdk/services/ServiceAnswer.h"

namespace sdk {

class LeaderboardService {
public:
    virtual ~LeaderboardService() = default;

    LockedClosure<ErrorClosure> errorCallback;

protected:
    LeaderboardService() = default;
};

}  // namespace sdk
