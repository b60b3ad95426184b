#pragma once
// The library's set-up while it is being loaded: the remote event log and the logger become usable
// before the game calls anything. Runs exactly once per process, from the load-time globals
// (Globals.cpp), on the loading thread: it creates no thread, waits for nothing and sends nothing.
#include <functional>
#include <string>

namespace sdk {

class GlobalInitiator {
public:
    // Makes the log feed with its load-time fields, the remote logger (enabled, pointed at the
    // default log endpoint, or at the one the environment names: LogHostSetting) and the SDKLogger, starts the logger on the early-record hold and logs the
    // load banner. Lets no exception out: on a failure the remote-logger slot is emptied and a fresh,
    // empty feed and a fresh SDKLogger are installed; the library still loads.
    static void init() noexcept;

    // "http://<default log host>/std_orlix". The host is a build setting (ORLIX_LOG_HOST); a setting
    // that already names its scheme keeps it.
    static std::string defaultLogEndpoint();

    // init with the endpoint given, calling beforeStep(n) before each step n (1 to 9). For tests of
    // the failure path: a hook that throws at step n fails the set-up there.
    static void run(const std::string& logEndpoint, const std::function<void(int)>& beforeStep) noexcept;

    // Ends the installed core's session as the process ends (ICore::EndAtExit: the last play-time
    // report and the popup store are saved) and takes it out of the holder (a NullCore takes its
    // place); it is destroyed then, unless a pump on the stack or another thread still holds it. Runs
    // at process exit while the transport still works (see armCoreReleaseAtExit). Nothing in a forked
    // child.
    static void releaseCore() noexcept;

    // Sets up curl (and with it the TLS library), then registers, to run at exit before the TLS
    // library's own teardown: releaseCore, one grace of at most 1 s in all, counted from the handler's
    // start, for what the game set or sent that the transport still carries (stat sets, custom events,
    // the play-time reports; none left, no wait: Restful::awaitExitRequests), and the transport's
    // release. Marks the process as one whose threads may run
    // (platform::markThreadsStarting): a child forked from then on cannot use the library. Never call it
    // while the library loads. The transport calls it when it starts; call it also when a core is
    // installed, before the session starts a thread. Idempotent and cheap.
    static void armCoreReleaseAtExit() noexcept;
};

}  // namespace sdk
