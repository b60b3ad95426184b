#pragma once
// The game's side of the benchmarks that drive the library through its public header: one simulated
// platform for the process (HTTPS for the configuration, a stat "kills" to read), the system's CA
// bundle trusted beside the test CA as on a player's machine, and Init pumped to OnInitComplete.
#include <chrono>
#include <functional>
#include <memory>

#include "Harness.h"
#include "OrlixPCSDK.h"

namespace bench_game {

struct Session {
    int threadsBeforeInit = 0;  // the process's threads once the platform runs
    int inits = 0;              // Inits made so far by initialise
    std::unique_ptr<exports_test::Platform> platform;

    Session();
};

// Made on first use, and never destroyed (the library may still post while the process ends). Call it
// before anything else starts a thread: it sets the process environment.
Session& session();

// The threads of this process.
int threadCount();

// The process's resident memory in KiB.
long residentKib();

// Pumps until done, sleeping `pause` between pumps (none: a busy pump); false after 30 s.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::microseconds pause = std::chrono::microseconds(200));

// Init with the session's configuration at that log level, pumped until OnInitComplete (true) or
// OnError (false). Clears the recorder first.
bool initialise(const OrlixPCCallback& table, int logLevel = 4);

}  // namespace bench_game
