#pragma once
// The network part of OrlixPC_Init, on a thread of its own: server configuration, token, policy
// totals, member data and, where the game handles shutdowns, the shutdown policy; then the game is
// told through its queue (OnInitComplete or OnError) and background reporting starts.
//
// The thread holds its core, service, configuration and remote logger shared for its whole run. It
// writes the session's shared state (InitState, wrongInitCount, the queue, the log feed, reporting)
// only while the core holder still holds its core, check and write in one step under the holder's
// lock: once OrlixPC_UnInit has retired or replaced the core, the thread ends quietly and can never
// write into a later session.
#include <memory>

#include "sdk/core/ICore.h"
#include "sdk/http/NetworkSettings.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/Provider.h"

namespace sdk {

class ServerConfigService;

// The stopwatch behind the two "Elapsed times" log lines: restarted by every OrlixPC_Init.
void restartInitStopwatch() noexcept;
double initElapsedSeconds() noexcept;

// Hands the initialisation of core to an initialisation thread; nobody ever waits for one. At most a
// few run at once: a thread whose session OrlixPC_UnInit ended comes back at once from the request it
// is in, and a session's initialisation may wait for it. Throws (std::system_error) when no thread is
// running and none can be made.
// network: the environment's network settings, read by OrlixPC_Init; the thread reads the trust
// store they name before anything else, and fails the initialisation when it cannot.
void startInitThread(std::shared_ptr<ICore> core, std::shared_ptr<ServerConfigService> service,
                     Shared<InternalConfig> config, NetworkEnvironment network);

// Called by OrlixPC_UnInit once it has retired core: an initialisation of core still waiting for a
// thread is dropped unrun. One already running has its synchronous request cancelled (see
// SyncCancel) and stops there, or at its next step. Never waits.
void abandonInitialisation(const ICore* core) noexcept;

// The thread's body, run on the calling thread. Never throws.
void runInitialisation(const std::shared_ptr<ICore>& core, const std::shared_ptr<ServerConfigService>& service,
                       const Shared<InternalConfig>& config, const NetworkEnvironment& network) noexcept;

}  // namespace sdk
