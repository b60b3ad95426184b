#pragma once
// The stand-in's test settings, read from the environment (see OrlixPCMatchmakingSim.h).
#include <cstdint>
#include <set>
#include <string>

namespace sim::matchmaking {

struct SimSettings {
    std::string tracePath;
    int connectDelayTurns = 0;
    int dropAfterTurns = -1;  // -1: the server never drops the connection
    int32_t dropReason = 12;
    int inviteAfterTurns = -1;  // -1: no peer invites the user unasked
    std::set<std::string> failEvents;

    static SimSettings fromEnvironment();
};

}  // namespace sim::matchmaking
