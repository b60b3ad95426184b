// The library's load-time globals, constructed in this order while the library loads. They live in
// one file because static initialisation order across files is unspecified.
//
// Everything here but the core's release lives until the process ends: handler threads keep running
// during exit, and late answers (remote-event posts, answers for a core already gone) may still log,
// read the slots or send. The library is never unloaded (it is linked "nodelete"): the one thing the
// process's end does is end the installed core's session and release it, first among our globals and
// while everything it uses is still alive. A child forked once our threads may run does neither (see
// g_forkWatch).
#include "sdk/http/CurlApi.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "sdk/state/CallbackQueue.h"
#include "sdk/core/CoreHolder.h"
#include "sdk/core/GlobalInitiator.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"
#include "sdk/log/LogSinks.h"
#include "sdk/platform/Process.h"
#include "sdk/report/ReportTask.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/http/Restful.h"
#include "sdk/log/SDKLogger.h"
#include "sdk/state/ServerConfig.h"

namespace sdk {
namespace {

// The three request texts: read by every request, from any thread, until the process ends (late
// HTTP answers and code that runs during unload may still send), so never destroyed.
// Replaced whole on every change, so that a request can keep the texts it read without a copy.
struct RequestTextStore {
    std::mutex mutex;
    std::shared_ptr<const Restful::RequestTexts> texts = std::make_shared<const Restful::RequestTexts>();

    template <class Change>
    void change(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex);
        auto next = std::make_shared<Restful::RequestTexts>(*texts);
        change(*next);
        texts = std::move(next);
    }
};

RequestTextStore& requestTextStore() {
    static auto* store = new RequestTextStore;
    return *store;
}

// Makes a global that is constructed on first use and never destroyed, at this point of the load.
template <class Fn>
bool construct(Fn&& fn) {
    fn();
    return true;
}

// At exit, what the game set or sent and the transport still carries (a stat's set on its way and the
// one waiting behind it, custom events, the play-time reports) is waited for within this grace, counted
// from the start of the exit handler to the process's end. Only then: UnInit waits for nothing.
constexpr auto kExitGrace = std::chrono::seconds(1);
// The part of the grace kept for what follows the waits: the transport's release (its thread joined,
// its connections closed) and the process's own end, which take a few tens of milliseconds at most on
// a busy machine.
constexpr auto kExitRelease = std::chrono::milliseconds(100);

// In a forked child: no record reaches the logger, whose lock a thread of the parent may have held
// at the fork. An atomic store, as a fork handler may do.
void stopLoggingInChild() noexcept { log::setMaxSeverity(static_cast<log::Severity>(-1)); }

// 0: forks are watched before any thread of ours exists (which children cannot use the library:
// platform/Process.h). In those, the exit handlers release nothing.
const bool g_forkWatch = construct([] { platform::watchForks(&stopLoggingInChild); });

// The handler the first transport start registers (see armCoreReleaseAtExit).
void endAtExit() noexcept {
    if (platform::isForkedChild()) return;
    const auto deadline = std::chrono::steady_clock::now() + (kExitGrace - kExitRelease);
    GlobalInitiator::releaseCore();
    // One grace for both waits: the requests on the wire (the last play-time report among them, handed
    // over by the release), then the play-time reports' handlers, which remove the file of a report
    // the service accepted.
    Restful::awaitExitRequests(deadline);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ReportTask::awaitFinalReports(std::max(left, std::chrono::milliseconds(0)));
    Restful::releaseTransport();
}

// Before anything can send: the transport's first start sets up curl and arms the release at exit
// (see GlobalInitiator::armCoreReleaseAtExit).
const bool g_transportStart = construct([] { Restful::setBeforeStart(&GlobalInitiator::armCoreReleaseAtExit); });

// 1-3: the slots of the remote logger, the log feed and the logger, filled by the initiator (7).
const bool g_loadSlots = construct([] {
    Provider<RemoteLogService>::get();
    Provider<OrlixLogFeed>::get();
    Provider<SDKLogger>::get();
});

// 4: the hold of the records logged before the log file starts.
const bool g_earlyRecordHold = construct([] { log::saveAppender(); });

// 7: the remote event log and the logger become usable.
const bool g_initiated = construct([] { GlobalInitiator::init(); });

// 8: the core holder, holding a NullCore. The holder itself is never destroyed (the detached
// initialisation thread may reach it during exit); this object's destruction, the first of ours at
// exit, releases a core the game did not shut down (when the exit handler did not already).
struct CoreRelease {
    CoreRelease() { coreHolder(); }
    ~CoreRelease() { GlobalInitiator::releaseCore(); }
    CoreRelease(const CoreRelease&) = delete;
    CoreRelease& operator=(const CoreRelease&) = delete;
};
const CoreRelease g_coreRelease;

// 10: the three request texts.
const bool g_requestTexts = construct([] { requestTextStore(); });

// 11: the slots of the configuration and the callback queue, the process-wide server configuration,
// then the slots of the records.
const bool g_recordSlots = construct([] {
    Provider<InternalConfig>::get();
    Provider<CallbackQueue>::get();
    getGlobalServerConfig();
    Provider<InternalKvrInfo>::get();
    Provider<InternalUserInfo>::get();
    Provider<InternalGameProfile>::get();
    Provider<InternalToken>::get();
    Provider<InternalLanguage>::get();
    Provider<InternalTrace>::get();
    Provider<InternalLanguageResource>::get();
    Provider<InternalDisallowedPopup>::get();
    Provider<InternalPurchaseCache>::get();
    Provider<InternalShutdownInfo>::get();
    Provider<InternalError>::get();
});

}  // namespace

void GlobalInitiator::releaseCore() noexcept {
    if (platform::isForkedChild()) return;
    try {
        // Out of the holder first: from here every export finds the library not initialised. The
        // session ends even while a pump on the stack (exit() from inside a game callback) or another
        // thread keeps the core alive.
        std::shared_ptr<ICore> core = coreHolder().exchange(nullptr);
        core->EndAtExit();
    } catch (...) {
    }
}

void GlobalInitiator::armCoreReleaseAtExit() noexcept {
    // Every thread of ours starts after this call (the transport's first start and a session's start
    // make it first).
    platform::markThreadsStarting();
    // Exit handlers run in the reverse order of their registration. Ours goes after the TLS library's
    // set-up, so the core (whose last report still needs the network) and then the transport thread
    // go while TLS still works. The TLS library is set up without its own clean-up at exit: exit waits
    // for none of our threads past its bound (an initialisation waiting for its first answer, a
    // request still on its way), and one of them inside TLS while that clean-up freed its state read
    // freed memory and crashed the ending game. The system takes the memory back with the process.
    // (Where the game set up TLS before us, its clean-up stays; it then runs after ours.) The library
    // is never unloaded (it is linked "nodelete"), so this runs at the process's exit only.
    static std::once_flag once;
    try {
        std::call_once(once, [] {
            OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
            curl_global_init(CURL_GLOBAL_DEFAULT);
            std::atexit(&endAtExit);
        });
    } catch (...) {
    }
}

Restful::RequestTexts Restful::requestTexts() { return *sharedRequestTexts(); }

std::shared_ptr<const Restful::RequestTexts> Restful::sharedRequestTexts() {
    RequestTextStore& s = requestTextStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.texts;
}

void Restful::setRequestTexts(const RequestTexts& texts) {
    requestTextStore().change([&texts](RequestTexts& t) { t = texts; });
}

void Restful::setHeaderTexts(const std::string& transactionId, const std::string& callerId,
                             const std::string& callerDetail) {
    setRequestTexts(RequestTexts{transactionId, callerId, callerDetail});
}

void Restful::setTransactionId(const std::string& value) {
    requestTextStore().change([&value](RequestTexts& t) { t.transactionId = value; });
}

void Restful::setCallerId(const std::string& value) {
    requestTextStore().change([&value](RequestTexts& t) { t.callerId = value; });
}

void Restful::setCallerDetail(const std::string& value) {
    requestTextStore().change([&value](RequestTexts& t) { t.callerDetail = value; });
}

}  // namespace sdk
