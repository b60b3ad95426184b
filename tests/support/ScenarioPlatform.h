#pragma once
// The simulated platform as the black-box scenarios through the shared library use it: the routes an
// initialisation needs, the user's folders in a scratch folder, the test CA and the launcher data in
// the environment, and readers of what the platform received. Inside a scenario's child only the
// public header of the library is used; the platform listens on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OrlixPCSDK.h"
#include "tests/support/Timed.h"
#include "sim/platform/AuthRoutes.h"
#include "sim/platform/CustomLogRoutes.h"
#include "sim/platform/MemberRoutes.h"
#include "sim/platform/PlatformService.h"
#include "sim/platform/PolicyRoutes.h"
#include "sim/platform/ServerConfigRoutes.h"
#include "sim/platform/ShutdownRoutes.h"

namespace orlix::test {

// One remote event as the log service received it.
struct RemoteEvent {
    std::string type;
    std::map<std::string, std::string> params;
    std::string body;  // the whole record
};

// The remote events among these requests: the records posted to path, in arrival order.
std::vector<RemoteEvent> remoteEventsIn(const std::vector<sim::RecordedRequest>& requests,
                                        const std::string& path);

// A variable of the process environment; without overwrite, a value set before (by a scenario) stays.
struct EnvSetting {
    std::string name;
    std::string value;
    bool overwrite = true;
};

class ScenarioPlatform {
public:
    // Sets the process environment (the user's folders in a new scratch folder named after
    // scratchPrefix, the test CA, then the given variables) before the service starts: construct before
    // anything else starts a thread. mostThreads: see sim::PlatformService.
    ScenarioPlatform(const std::string& scratchPrefix, const std::vector<EnvSetting>& environment,
                     std::size_t mostThreads = sim::PlatformService::kServerThreads);
    ~ScenarioPlatform();
    ScenarioPlatform(const ScenarioPlatform&) = delete;
    ScenarioPlatform& operator=(const ScenarioPlatform&) = delete;

    sim::PlatformService& service() { return *service_; }
    // A configuration pointing at this platform, logging (level 4, the most verbose a game can ask
    // for) into the scratch folder.
    OrlixPCConfig config();
    const std::string& scratch() const { return scratch_; }
    // The log file.
    std::string logFileText() const;
    // The log file and whatever it rolled into: every file of the folder whose name speaks of a log.
    std::string allLogText() const;

    // The remote events received so far, in arrival order.
    std::vector<RemoteEvent> events() const;
    std::vector<RemoteEvent> eventsOf(const std::string& type) const;
    std::size_t eventCount(const std::string& type) const;
    // Waits (with a generous deadline that only guards against hangs) until at least count events of
    // that type arrived.
    bool waitForEvent(const std::string& type, std::size_t count = 1) const;
    std::vector<sim::RecordedRequest> requestsTo(const std::string& path) const;
    std::size_t requestIndex(const std::string& path) const;  // first arrival, or SIZE_MAX

    // The server configuration from now on sends the remote events (and custom events) to url, a
    // whole address with its path (a log host of its own); every other service stays here.
    void setLogAddress(const std::string& url);

    std::shared_ptr<sim::ServerConfigRoutes> serverConfig;
    std::shared_ptr<sim::PolicyRoutes> policy;
    std::shared_ptr<sim::MemberRoutes> member;
    std::shared_ptr<sim::ShutdownRoutes> shutdown;
    std::shared_ptr<sim::AuthRoutes> auth;
    std::shared_ptr<sim::CustomLogRoutes> log;

    static constexpr const char* kLogPath = "/std_orlix";
    static constexpr std::uint64_t kMemberNo = 1001;

private:
    std::string scratch_;
    std::wstring scratchWide_;
    std::string env_;
    std::unique_ptr<sim::PlatformService> service_;
};

// The two below call the library: inline, so that they link where the library does.

// Pumps OrlixPC_RunCallback until done() holds; false when the deadline (generous, only against
// hangs) passed first. An initialisation makes its requests one after another, each within a deadline
// of its own (5 s): the guard is well past their sum, so that a machine slow enough to stretch them
// fails in the library's own way, never in the test's wait.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        OrlixPC_RunCallback();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// How many times the library's log says the transport's deadline ended a request.
inline std::size_t timeOutsLogged(const ScenarioPlatform& platform) {
    static const std::string line = "http request timed out";
    const std::string log = platform.logFileText();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

// Init with the platform's configuration and table, pumped until initCompletions() grew or the
// initialisation failed; asserts state 3. An initialisation makes its requests one after another,
// each within the transport's 5 s: in an instrumented build on a busy machine one of them can run out
// of it, and the initialisation then fails in the library's own way. There, and for that reason only
// (a time-out in the log since it began), the game starts it again after UnInit, twice at most; the
// plain build starts it once.
inline void initAndComplete(ScenarioPlatform& platform, const OrlixPCCallback& table,
                            const std::function<std::size_t()>& initCompletions) {
    constexpr int kAttempts = kTimed ? 1 : 3;
    for (int attempt = 1;; ++attempt) {
        const std::size_t before = initCompletions();
        const std::size_t timeOutsBefore = kTimed ? 0 : timeOutsLogged(platform);
        OrlixPCConfig config = platform.config();
        ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
        ASSERT_TRUE(pumpUntil([&] { return initCompletions() > before || OrlixPC_GetInitState() == 2; }))
            << "initialisation did not end";
        if (OrlixPC_GetInitState() == 3 || attempt == kAttempts || timeOutsLogged(platform) == timeOutsBefore) break;
        std::printf("[ figures  ] the initialisation failed by the transport's deadline; again (attempt %d)\n",
                    attempt + 1);
        OrlixPC_UnInit();  // a failed initialisation may have left no session to end
    }
    ASSERT_EQ(OrlixPC_GetInitState(), 3);
}

}  // namespace orlix::test
