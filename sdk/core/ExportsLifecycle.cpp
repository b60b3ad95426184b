// The life-cycle exports: OrlixPC_Init (the synchronous part; the network part is InitThread.cpp),
// OrlixPC_UnInit, OrlixPC_RunCallback and OrlixPC_GetInitState.
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/core/Core.h"
#include "sdk/core/CoreHolder.h"
#include "sdk/core/ExportFrame.h"
#include "sdk/core/InitState.h"
#include "sdk/core/InitThread.h"
#include "sdk/core/NullCore.h"
#include "sdk/core/GlobalInitiator.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "sdk/events/EventBacklog.h"
#include "sdk/events/LogHostSetting.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/state/Provider.h"
#include "sdk/log/SDKLogger.h"
#include "sdk/base/Stopwatch.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/clients/AchievementRest.h"
#include "sdk/clients/BillingRest.h"
#include "sdk/clients/CustomLogRest.h"
#include "sdk/clients/GameRest.h"
#include "sdk/clients/GlobalDomainRest.h"
#include "sdk/services/HttpTask.h"
#include "sdk/clients/LeaderboardRest.h"
#include "sdk/clients/MemberRest.h"
#include "sdk/clients/PopupRest.h"
#include "sdk/clients/ShutdownRest.h"
#include "sdk/clients/StatsRest.h"
#include "sdk/clients/AuthRest.h"
#include "sdk/report/ReportTask.h"
#include "sdk/clients/ServerConfigRest.h"
#include "sdk/signin/TokenSource.h"
#include "sdk/signin/TokenTask.h"

namespace ex = sdk::exports;

namespace {

// Starts, pumps and ends the library's session for the game. OrlixPC_Init runs initialise, which
// checks the arguments, moves InitState to INITIALIZING, installs a Core with its tasks and hands
// it to the initialisation thread; InitAttempt tells the failure handlers what has to be taken
// back. OrlixPC_UnInit retires the installed core, un-initialises it and puts a NullCore in its
// place, while OrlixPC_RunCallback pumps whichever core is installed. InitState and the core
// holder link these calls, so a change to how one of them uses either must be followed through the
// others.
constexpr const char* kInit = "OrlixPC_Init";
constexpr const char* kUnInit = "OrlixPC_UnInit";

// The remote events of the exports a game calls before its first OrlixPC_Init (a launcher's version
// check) wait for it (EventBacklog.h). Held as the library loads, before any export can run.
const bool g_eventsWaitForInit = [] {
    // The bool itself means nothing: it gives the lambda a namespace-scope constant to initialise,
    // and that is what runs this call during static initialisation.
    sdk::EventBacklog::holdUntilReleased();
    return true;
}();

// What one OrlixPC_Init call has changed so far, for its failure paths.
struct InitAttempt {
    // Set once this call has moved InitState to INITIALIZING. The handlers for ordinary exceptions
    // read it, so a call that failed earlier does not mark someone else's session as failed.
    bool movedToInitialising = false;
    // Holds the core only between its installation and the start of the initialisation thread;
    // empty means there is nothing to take back.
    std::shared_ptr<sdk::Core> installed;
};

// A core this call installed and that is still installed goes: un-initialised, then replaced by a
// NullCore, so a failed call leaves the library ready for the next OrlixPC_Init.
void removeInstalledCore(InitAttempt& attempt) noexcept {
    // The function is noexcept and runs inside failure handlers, so an exception that escaped here
    // would end the process.
    try {
        // Comparing with the holder's present core keeps this from tearing down a core that
        // another call has put there in the meantime.
        if (attempt.installed && sdk::coreHolder().get() == attempt.installed) {
            sdk::coreHolder().retire(attempt.installed.get());
            attempt.installed->UnInit();
            sdk::coreHolder().install(nullptr);
        }
    } catch (...) {
    }
    // Done outside the try block, so the reference is dropped even if the removal threw, and a
    // second call does nothing.
    attempt.installed.reset();
}

// Gives the error_msg text of the "pcsdk.onerror" event. The results are string literals, so the
// caller frees nothing. A code without a case, such as another one returned by InitTask, gets the
// default text, and error_type still carries its number.
const char* initErrorMessage(int code) {
    switch (code) {
        case ORLIX_PC_RESULT_INVALID_CONFIG: return "config is invalid";
        case ORLIX_PC_RESULT_INVALID_CALLBACK: return "callback is invalid";
        case ORLIX_PC_RESULT_INVALID_LOG_LEVEL: return "invalid log level";
        case ORLIX_PC_RESULT_INVALID_LOG_PATH: return "invalid log path";
        case ORLIX_PC_RESULT_NOT_INITIALIZED: return "sdk not initailze";
        case ORLIX_PC_RESULT_ALREADY_INITIALIZED: return "already initialize";
        default: return "orlix exception default error";
    }
}

// The log's counterpart of initErrorMessage, with its own wording for some codes. A new init error
// needs a case in both functions; without one, this default line at least prints the number.
void logInitError(int code) {
    switch (code) {
        case ORLIX_PC_RESULT_INVALID_CONFIG: LOG_ERROR << "    " << "config is invalid"; break;
        case ORLIX_PC_RESULT_INVALID_CALLBACK: LOG_ERROR << "    " << "callback is invalid"; break;
        case ORLIX_PC_RESULT_INVALID_LOG_LEVEL: LOG_ERROR << "invalid log level"; break;
        case ORLIX_PC_RESULT_INVALID_LOG_PATH: LOG_ERROR << "invalid log path"; break;
        case ORLIX_PC_RESULT_NOT_INITIALIZED: LOG_ERROR << "sdk not initailze"; break;
        case ORLIX_PC_RESULT_ALREADY_INITIALIZED: LOG_ERROR << "pcsdk already initialize"; break;
        default:
            LOG_ERROR << "    " << "error occurred when calling OrlixPC_Init. OrlixPCResult : " << code;
            break;
    }
}

// Builds a new set of REST clients for one core. The core must exist first, because the shutdown
// client takes its language and language resource from it.
std::shared_ptr<sdk::HttpTask> makeHttpTask(sdk::Core& core) {
    return std::make_shared<sdk::HttpTask>(
        std::make_shared<sdk::StatsRest>(), std::make_shared<sdk::AchievementRest>(),
        std::make_shared<sdk::LeaderboardRest>(), sdk::makeGlobalDomainRest(), std::make_shared<sdk::MemberRest>(),
        std::make_shared<sdk::ShutdownRest>(core.getLanguage(), core.getLanguageResource()),
        std::make_shared<sdk::PopupRest>(), sdk::makeAuthRest(),
        std::make_shared<sdk::CustomLogRest>(sdk::Provider<sdk::OrlixLogFeed>::get()),
        std::make_shared<sdk::BillingRest>());
}

// Runs the synchronous part in an order the handlers rely on: nothing shared is installed until
// all arguments have passed. Failures leave as exceptions, an OrlixException when the game should
// get a specific code, and OrlixPC_Init turns them into results.
OrlixPCResult initialise(const OrlixPCConfig* config, const OrlixPCCallback* callback, InitAttempt& attempt) {
    LOG_INFO << "";
    LOG_INFO << "--> " << kInit;
    const std::int64_t start = Util::Stopwatch::nowTicks();
    sdk::restartInitStopwatch();

    // Must stay ahead of the InternalConfig construction, which dereferences the pointer.
    if (config == nullptr) throw sdk::OrlixException(ORLIX_PC_RESULT_INVALID_CONFIG);
    auto internalConfig = std::make_shared<sdk::Guarded<sdk::InternalConfig>>(sdk::InternalConfig(*config));
    // A private copy for this function's reads; the guarded object itself is shared with the core
    // and the initialisation thread.
    const sdk::InternalConfig settings = internalConfig->get();

    ex::setFeedField(sdk::OrlixLogFeed::game_id, settings.gameId);
    ex::setFeedField(sdk::OrlixLogFeed::environment, settings.env);
    // Sent before the remaining checks, so a call refused by them still leaves a "try" event. Both
    // keys go through maskKey first.
    ex::sendEvent("pcsdk.init.try_sync", {{"loglevel", std::to_string(settings.logLevel)},
                                          {"logpath", Util::toUtf8Lossy(settings.logPath)},
                                          {"app", sdk::maskKey(settings.appKey)},
                                          {"secret", sdk::maskKey(settings.secretKey)}});

    if (!sdk::Provider<OrlixPCConfig>::isValid(config)) throw sdk::OrlixException(ORLIX_PC_RESULT_INVALID_CONFIG);
    // Levels 1 to 4 are accepted; 0 and 5 are both refused.
    if (config->logLevel < 1 || config->logLevel > 4) throw sdk::OrlixException(ORLIX_PC_RESULT_INVALID_LOG_LEVEL);

    const int state = sdk::InitState.load();
    // A FAILED state does not block a new call by itself: if the holder has a NullCore, the game
    // may call OrlixPC_Init again without un-initialising. A real core still in place blocks it
    // whatever the state is.
    if (!sdk::coreHolder().get()->IsNull() || state == ORLIX_PC_INIT_STATE_INITIALIZING ||
        state == ORLIX_PC_INIT_STATE_INITIALIZED) {
        // fetch_add returns the count before the addition. The first four wrong calls see 0 to 3
        // and answer ALREADY_INITIALIZED; the fifth sees 4, 4 + 1 reaches 5, and the runtime_error
        // makes the result ORLIX_PC_RESULT_EXCEPTION.
        if (sdk::wrongInitCount.fetch_add(1) + 1 >= 5) throw std::runtime_error("'wrongInitCount' is max.");
        throw sdk::OrlixException(ORLIX_PC_RESULT_ALREADY_INITIALIZED);
    }

    sdk::setInitState(ORLIX_PC_INIT_STATE_INITIALIZING);
    attempt.movedToInitialising = true;

    // A null or empty path passes, since the game then named no place for the log; a path that was
    // given must already exist.
    if (config->logPath != nullptr && !settings.logPath.empty() && !Util::fileExists(settings.logPath)) {
        throw sdk::OrlixException(ORLIX_PC_RESULT_INVALID_LOG_PATH);
    }
    // Without a logger the initialisation goes on. The file log is set up ahead of the banner
    // below, so that the banner comes after the level and path are known to it.
    if (const auto logger = sdk::Provider<sdk::SDKLogger>::get()) {
        int level = settings.logLevel;
        logger->writeFileLog(level, settings.logPath.c_str());
    }
    LOG_NONE << "---------------------------------------------";
    LOG_NONE << "OrlixPCSDK(ver :" << Util::Environment::getSDKVersion() << ")";
    LOG_NONE << "Game Env : " << (settings.environmentRefused ? "(refused)" : settings.env);
    LOG_NONE << "Game LogLevel : " << settings.logLevel;
    LOG_NONE << "Game LogPath : " << settings.logPath;
    LOG_NONE << "---------------------------------------------";
    // Its text may carry a password or a forged line: it is never shown.
    if (settings.environmentRefused) {
        LOG_ERROR << "    the environment is not a name or a host";
    }
    sdk::LogHostSetting::logChoice();

    // By now the state is INITIALIZING, so a bad callback ends in FAILED, but no core has been
    // installed yet and none has to be removed.
    if (!sdk::Provider<OrlixPCCallback>::isValid(callback)) throw sdk::OrlixException(ORLIX_PC_RESULT_INVALID_CALLBACK);

    auto serverConfig = std::make_shared<sdk::ServerConfigRest>();
    auto core = std::make_shared<sdk::Core>(internalConfig, *callback, serverConfig);
    sdk::coreHolder().install(core);
    // Recorded directly after the installation, so that a throw from any later step lets the
    // handlers find and remove this core.
    attempt.installed = core;
    sdk::GlobalInitiator::armCoreReleaseAtExit();

    ex::setFeedField(sdk::OrlixLogFeed::locale,
                     core->getLanguage()->read([](const sdk::InternalLanguage& l) { return l.languageCode; }));
    ex::setFeedField(sdk::OrlixLogFeed::session_id,
                     core->getTrace()->read([](const sdk::InternalTrace& t) { return t.transactionId; }));

    core->AddTask(sdk::createTokenTask());
    core->AddTask(makeHttpTask(*core));
    // The lambda reads api_quarnet when the report task calls it, not now, and its captured
    // pointer keeps the server configuration client alive until then.
    core->AddTask(std::make_shared<sdk::ReportTask>(
        [serverConfig] { return serverConfig->serverConfig().api_quarnet; }, std::make_shared<sdk::GameRest>()));
    LOG_DEBUG << "    " << "init tasks";

    const int initTask = core->InitTask();
    if (initTask != 0) {
        // Removed before the throw; the handler's own removeInstalledCore then finds an empty
        // reference and does nothing.
        removeInstalledCore(attempt);
        throw sdk::OrlixException(initTask);
    }

    sdk::startInitThread(core, serverConfig, internalConfig, sdk::NetworkEnvironment::read());
    // From here the thread owns the session: nothing after it may fail the call.
    attempt.installed.reset();
    try {
        // The ticks are divided by ten million per second: a difference of 25,000,000 gives 2.5
        // seconds.
        const double seconds = static_cast<double>(Util::Stopwatch::nowTicks() - start) / 10000000.0;
        LOG_DEBUG << "--> " << "Elapsed times(Until the point of synchronous initialization): "
                  << Util::Stopwatch::toText(seconds);
    } catch (...) {
    }
    // Means that the synchronous part succeeded. The network part may still be running, and the
    // game follows it through OrlixPC_GetInitState.
    return 0;
}

void sendUnInitOrlixFail(int code) {
    ex::sendEvent("pcsdk.uninit.fail", ex::orlixExceptionParams(code, kUnInit));
    ex::logError(std::string(kUnInit) + " orlix exception occurred. OrlixPCResult : " + std::to_string(code));
}

}  // namespace

extern "C" {

ORLIX_PC_API OrlixPCResult OrlixPC_Init(const OrlixPCConfig* config, const OrlixPCCallback* callback) {
    // A session needs the transport's thread, which stayed with the parent.
    if (ex::inForkedChild()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    // The process's first call, whatever becomes of it: the events made before it go now (to the log
    // host the library loaded with), ahead of its own, and the transport may start.
    sdk::EventBacklog::release();
    // Lives outside the lambdas, so the handlers can still see how far the body got after it has
    // thrown.
    InitAttempt attempt;
    return ex::guarded<OrlixPCResult>(
        ORLIX_PC_RESULT_EXCEPTION, [&] { return initialise(config, callback, attempt); },
        [&](std::int32_t code) {
            // For a call refused as already initialised the attempt holds no core, so the one in
            // use is not removed here.
            removeInstalledCore(attempt);
            sdk::setInitState(ORLIX_PC_INIT_STATE_FAILED);
            ex::EventParams params{{"error_type", std::to_string(code)},
                                   {"error_func", "ORLIX_PC_INIT"},
                                   {"error_msg", initErrorMessage(code)},
                                   {"error_external", ""}};
            // The counter was raised just before the throw, so the first refused call normally
            // reports a try_count of 1.
            if (code == ORLIX_PC_RESULT_ALREADY_INITIALIZED) {
                params["try_count"] = std::to_string(sdk::wrongInitCount.load());
            }
            ex::sendEvent("pcsdk.onerror", params);
            logInitError(code);
            return code;
        },
        [&](const std::exception& e) {
            // A call that had started the session leaves it failed, never half made.
            removeInstalledCore(attempt);
            if (attempt.movedToInitialising) sdk::setInitState(ORLIX_PC_INIT_STATE_FAILED);
            ex::sendEvent("pcsdk.init.fail", {{"what", e.what()}});
            ex::logError(e.what());
            return ORLIX_PC_RESULT_EXCEPTION;
        },
        [&] {
            removeInstalledCore(attempt);
            if (attempt.movedToInitialising) sdk::setInitState(ORLIX_PC_INIT_STATE_FAILED);
            // Covers thrown values that are not std::exception; if a text can be taken from one,
            // it is reported as "what".
            if (const std::optional<std::string> text = ex::thrownText()) {
                ex::sendEvent("pcsdk.init.fail", {{"what", *text}});
                ex::logError(*text);
            } else {
                ex::sendEvent("pcsdk.init.fail");
                ex::logError("OrlixPC_Init exception occurred.");
            }
            return ORLIX_PC_RESULT_EXCEPTION;
        });
}

// Ends a session that is initialising or initialised. In other states it answers NOT_INITIALIZED,
// but after a failed initialisation it still clears what was left behind.
ORLIX_PC_API OrlixPCResult OrlixPC_UnInit(void) {
    // The parent's session is the parent's to end.
    if (ex::inForkedChild()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    return ex::guarded<OrlixPCResult>(
        ORLIX_PC_RESULT_EXCEPTION,
        []() -> OrlixPCResult {
            ex::logEntry(kUnInit);
            ex::sendEvent("pcsdk.uninit.try");
            // This reference keeps the core alive through its own UnInit and past the moment the
            // holder lets go of it.
            const std::shared_ptr<sdk::ICore> core = sdk::getCore();
            const int state = sdk::InitState.load();
            if (state == ORLIX_PC_INIT_STATE_INITIALIZING || state == ORLIX_PC_INIT_STATE_INITIALIZED) {
                // The initialisation thread may not write into this session from now on.
                sdk::coreHolder().retire(core.get());
                sdk::abandonInitialisation(core.get());
                const int result = core->UnInit();
                if (result != 0) {
                    ex::logError("OrlixPC_UnInit Fail.");
                    ex::sendEvent("pcsdk.uninit.fail");
                    return result;
                }
                sdk::setInitState(ORLIX_PC_INIT_STATE_NONE);
                ex::sendEvent("pcsdk.uninit.success");
                sdk::coreHolder().install(nullptr);
                return 0;
            }
            ex::logError("OrlixPC_UnInit: sdk not initialize");
            ex::sendEvent("pcsdk.uninit.fail");
            sdk::wrongInitCount.store(0);
            // A failed initialisation can leave a real core installed, and initialise refuses to
            // run while there is one. Clearing it here opens the way for a new OrlixPC_Init,
            // although this call still answers NOT_INITIALIZED.
            if (state == ORLIX_PC_INIT_STATE_FAILED) {
                sdk::coreHolder().retire(core.get());
                core->UnInit();
                sdk::coreHolder().install(nullptr);
                sdk::setInitState(ORLIX_PC_INIT_STATE_NONE);
            }
            return ORLIX_PC_RESULT_NOT_INITIALIZED;
        },
        [](std::int32_t code) {
            sendUnInitOrlixFail(code);
            return code;
        },
        [](const std::exception& e) {
            ex::sendEvent("pcsdk.uninit.fail", {{"what", e.what()}});
            ex::logError(e.what());
            return ORLIX_PC_RESULT_EXCEPTION;
        },
        [] {
            ex::sendEvent("pcsdk.uninit.fail");
            ex::logError(std::string(kUnInit) + " exception occurred.");
            return ORLIX_PC_RESULT_EXCEPTION;
        });
}

ORLIX_PC_API int OrlixPC_GetInitState(void) {
    return ex::inForkedChild() ? ORLIX_PC_INIT_STATE_NONE : sdk::InitState.load();
}

// Meant to be called repeatedly by the game, so its exceptions become result codes without a log
// line or a remote event from the handlers.
ORLIX_PC_API OrlixPCResult OrlixPC_RunCallback(void) {
    if (ex::inForkedChild()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    static std::atomic<bool> started{false};
    return ex::guarded<OrlixPCResult>(
        ORLIX_PC_RESULT_EXCEPTION,
        []() -> OrlixPCResult {
            // exchange returns the old value, so one call in the process logs the start, even if
            // several threads arrive together.
            if (!started.exchange(true)) ex::logEntry("OrlixPC_RunCallback start");
            // Held for the whole pump: a game callback may un-initialise the library from inside it.
            const std::shared_ptr<sdk::ICore> core = sdk::coreHolder().get();
            // The pump also runs while the state is INITIALIZING or FAILED, as long as a real core
            // is installed; requiring INITIALIZED here would hold back callbacks from those
            // phases.
            if (!core->IsNull() && sdk::InitState.load() != ORLIX_PC_INIT_STATE_NONE) return core->RunCallback();
            return ORLIX_PC_RESULT_NOT_INITIALIZED;
        },
        [](std::int32_t code) { return code; }, [](const std::exception&) { return ORLIX_PC_RESULT_EXCEPTION; },
        [] { return ORLIX_PC_RESULT_EXCEPTION; });
}

}  // extern "C"
