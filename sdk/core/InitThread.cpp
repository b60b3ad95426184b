#include "sdk/core/InitThread.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/core/CoreHolder.h"
#include "sdk/core/InitState.h"
#include "sdk/http/ResultText.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/state/ServerConfig.h"
#include "sdk/base/Stopwatch.h"
#include "sdk/base/Utf8.h"
#include "sdk/http/RecordText.h"
#include "sdk/clients/ServerConfigService.h"
#include "sdk/http/Restful.h"
#include "sdk/http/SyncCancel.h"

namespace sdk {
namespace {

std::mutex& stopwatchMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

Util::Stopwatch& stopwatch() {
    static auto* watch = new Util::Stopwatch;
    return *watch;
}

using Params = std::map<std::string, std::string>;
using ExternalErrorGetter = int (ICore::*)();

OrlixPCError initError(std::int32_t result, const char* message, std::int32_t externalError) {
    OrlixPCError error;
    error.functionType = ORLIX_PC_FUNC_INIT;
    error.result = result;
    error.message = message;
    error.externalError = externalError;
    return error;
}

QueuedCallback errorJob(OrlixPCError error) {
    return [error](OrlixPCCallback callbacks) {
        if (callbacks.OnError) callbacks.OnError(error);
    };
}

// The external error is read when the job runs, from the core that is pumping it.
QueuedCallback stepErrorJob(const std::weak_ptr<ICore>& core, std::int32_t result, const char* message,
                            ExternalErrorGetter getter) {
    return [core, result, message, getter](OrlixPCCallback callbacks) {
        if (!callbacks.OnError) return;
        const auto owner = core.lock();
        const int external = owner ? ((*owner).*getter)() : 0;
        callbacks.OnError(initError(result, message, external));
    };
}

void freeNotice(OrlixPCShutdownNotice& notice) noexcept {
    std::free(const_cast<wchar_t*>(notice.message));
    notice.message = nullptr;
}

class Session {
public:
    Session(std::shared_ptr<ICore> core, std::shared_ptr<ServerConfigService> service, Shared<InternalConfig> config,
            NetworkEnvironment network)
        : core_(std::move(core)),
          service_(std::move(service)),
          config_(std::move(config)),
          network_(std::move(network)),
          remote_(Provider<RemoteLogService>::get()) {}

    void run();
    void failUnexpectedly(const std::string& what) noexcept;

private:
    bool current() const { return coreHolder().isCurrent(core_.get()); }

    template <class Fn>
    bool write(Fn&& fn) {
        return coreHolder().runIfCurrent(core_.get(), std::forward<Fn>(fn));
    }

    // Only inside write().
    void push(QueuedCallback job) {
        if (CallbackQueue* queue = core_->getCallbackQueue()) queue->push(std::move(job));
    }
    void send(const std::string& type, const Params& params = {}) noexcept {
        try {
            if (remote_) remote_->SendLog(type, params);
        } catch (...) {
        }
    }
    void setFeed(std::int32_t index, const std::string& text) noexcept {
        try {
            if (remote_) remote_->setFeedField(index, text);
        } catch (...) {
        }
    }

    static Params errorParams(std::int32_t code, const char* message, std::int32_t external) {
        return {{"error_type", std::to_string(code)},
                {"error_func", "ORLIX_PC_INIT"},
                {"error_msg", message},
                {"error_external", std::to_string(external)}};
    }

    // The server-configuration rows: log, event, queue, state.
    void failServerConfig(const char* message, std::int32_t external) {
        write([&] {
            LOG_ERROR << "    " << message;
            send("pcsdk.onerror", errorParams(ORLIX_PC_RESULT_SERVER_CONFIG_FAIL, message, external));
            push(errorJob(initError(ORLIX_PC_RESULT_SERVER_CONFIG_FAIL, message, external)));
            setInitState(ORLIX_PC_INIT_STATE_FAILED);
        });
    }

    // The trust store: log, event, queue, state, as the server-configuration rows.
    void failTrustStore(const std::string& why) {
        write([&] {
            LOG_ERROR << "    " << why;
            send("pcsdk.onerror", errorParams(ORLIX_PC_RESULT_TRUST_STORE_UNREADABLE, resultText::trustStoreFail, 0));
            push(errorJob(initError(ORLIX_PC_RESULT_TRUST_STORE_UNREADABLE, resultText::trustStoreFail, 0)));
            setInitState(ORLIX_PC_INIT_STATE_FAILED);
        });
    }

    // The token, policy and member rows: queue, event, state.
    void failStep(std::int32_t code, const char* message, ExternalErrorGetter getter) {
        // A step that failed because UnInit ended the session reports nothing.
        if (!current()) return;
        const int external = ((*core_).*getter)();
        write([&] {
            push(stepErrorJob(core_, code, message, getter));
            send("pcsdk.onerror", errorParams(code, message, external));
            setInitState(ORLIX_PC_INIT_STATE_FAILED);
        });
    }

    void queueShutdownNotice();

    const std::shared_ptr<ICore> core_;
    const std::shared_ptr<ServerConfigService> service_;
    const Shared<InternalConfig> config_;
    const NetworkEnvironment network_;
    const std::shared_ptr<RemoteLogService> remote_;
};

void Session::run() {
    if (!current()) return;
    static std::once_flag curlChecked;
    std::call_once(curlChecked, [] {
        if (const std::string lost = Restful::lostCurlFeatures(); !lost.empty()) {
            LOG_WARN << "    the loaded libcurl is older than this library was built for: " << lost;
        }
    });
    // Read here, off the game's thread, within the time a request would get.
    const std::string trustStore =
        Restful::loadNetworkSettings(network_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!trustStore.empty()) {
        failTrustStore(trustStore);
        return;
    }
    // Ends as a fetch that could not be made does, before any request.
    if (config_ && config_->read([](const InternalConfig& c) { return c.environmentRefused; })) {
        failServerConfig(resultText::serverConfigRequestFail, 0);
        return;
    }
    if (!service_ || !service_->Start(config_)) {
        failServerConfig(resultText::serverConfigRequestFail, service_ ? service_->serverConfig().status : 0);
        return;
    }
    const ServerConfig servers = service_->serverConfig();
    if (!servers.valid) {
        failServerConfig(resultText::serverConfigResponseFail, servers.status);
        return;
    }

    if (!write([&] {
            if (remote_) {
                remote_->SetEnable(!servers.logs_tallyhub.empty());
                remote_->SetHost(servers.logs_tallyhub);
            }
            send("pcsdk.init.try_async");
        })) {
        return;
    }

    // With the launcher library this waits for the game's next OrlixPC_RunCallback (or for UnInit).
    const int token = core_->RequestToken();
    if (token != 0) {
        failStep(token, resultText::initTokenFail, &ICore::GetTokenExternalError);
        return;
    }
    const InternalUserInfo user = core_->getUserInfo() ? core_->getUserInfo()->get() : InternalUserInfo();
    const InternalTrace trace = core_->getTrace() ? core_->getTrace()->get() : InternalTrace();
    if (!write([&] {
            setFeed(OrlixLogFeed::guid, user.guid);
            setFeed(OrlixLogFeed::ref_session_id, trace.refSessionId);
            setFeed(OrlixLogFeed::uuid, trace.uuid);
            setFeed(OrlixLogFeed::service_protocol, trace.serviceProtocol);
            setFeed(OrlixLogFeed::ref_source_type, trace.refSourceType);
        })) {
        return;
    }

    const int kvr = core_->GetKvrInfo();
    if (kvr != 0) {
        failStep(kvr, resultText::initKvrFail, &ICore::GetKvrExternalError);
        return;
    }
    const std::string nation =
        core_->getKvrInfo() ? core_->getKvrInfo()->read([](const InternalKvrInfo& k) { return k.nation; }) : "";
    if (!write([&] { setFeed(OrlixLogFeed::country_ip, nation); })) return;

    const int member = core_->GetMember();
    if (member != 0) {
        failStep(member, resultText::initMemberFail, &ICore::GetMemberExternalError);
        return;
    }
    const std::uint64_t memberNo =
        core_->getUserInfo() ? core_->getUserInfo()->read([](const InternalUserInfo& u) { return u.memberNo; }) : 0;
    if (!write([&] { setFeed(OrlixLogFeed::member_no, std::to_string(memberNo)); })) return;

    const auto shutdownRecord = core_->getShutdownInfo();
    const bool shutdownCheck =
        shutdownRecord && shutdownRecord->read([](const InternalShutdownInfo& s) { return s.needShutdownCheck; });
    int shutdown = 0;
    if (shutdownCheck && current()) shutdown = core_->GetShutdown();

    // The end of the session's start, in one step: either all of it lands or, once UnInit began,
    // none of it.
    write([&] {
        setFeed(OrlixLogFeed::event_tag, "orlix_pc_sdk");
        send("pcsdk.oninitcomplete");
        setFeed(OrlixLogFeed::event_tag, "");
        // The state is 3 before the game can see OnInitComplete: the pump may run it at once, and a
        // game that starts its service calls from inside it must not be answered 100.
        wrongInitCount.store(0);
        setInitState(ORLIX_PC_INIT_STATE_INITIALIZED);
        push([](OrlixPCCallback callbacks) {
            if (callbacks.OnInitComplete) callbacks.OnInitComplete();
        });
        if (shutdown == 0) queueShutdownNotice();
        core_->BeginReporting();
    });
    LOG_DEBUG << "--> " << "Elapsed times(Until the point of asynchronous initialization): "
              << Util::Stopwatch::toText(initElapsedSeconds());
}

// A user to be shut down with no shutdown time set: the notice goes right after OnInitComplete.
void Session::queueShutdownNotice() {
    const auto record = core_->getShutdownInfo();
    if (!record) return;
    const InternalShutdownInfo info = record->get();
    if (!info.shutdownUser || info.shutdownTime != 0) return;

    const auto resource = core_->getLanguageResource();
    const auto language = core_->getLanguage();
    const std::string code = language ? language->read([](const InternalLanguage& l) { return l.languageCode; }) : "";
    const std::wstring text = resource ? resource->translate("shutdown_message", code) : std::wstring();
    const std::string eventTime = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    LOG_DEBUG << "    " << "[Shutdown] " << ", inadvanceTime : " << 0 << ", message : " << text
              << ", exposureTimeInSeconds : " << info.exposureTimeInSec << ", eventTime : " << eventTime;

    OrlixPCShutdownNotice notice;
    notice.inadvanceTime = 0;
    notice.message = nullptr;
    notice.exposureTimeInSeconds = info.exposureTimeInSec;
    OwnedRecord<OrlixPCShutdownNotice> owned(notice, freeNotice);
    owned->message = dupWideText(std::wstring(text));
    push([owned](OrlixPCCallback callbacks) {
        if (callbacks.OnShutdown) callbacks.OnShutdown(owned.get());
    });
    send("pcsdk.onshutdown", {{"inadvanceTime", "0"},
                              {"message", Util::toUtf8Lossy(text)},
                              {"exposureTimeInSeconds", std::to_string(info.exposureTimeInSec)},
                              {"eventTime", eventTime}});
}

void Session::failUnexpectedly(const std::string& what) noexcept {
    try {
        LOG_ERROR << "    initialization thread exception : " << what;
        write([&] {
            send("pcsdk.init.fail", {{"what", what}});
            setInitState(ORLIX_PC_INIT_STATE_FAILED);
            push(errorJob(initError(ORLIX_PC_RESULT_EXCEPTION, resultText::unexpectedException, 0)));
        });
    } catch (...) {
    }
}

// What one OrlixPC_Init hands to an initialisation thread.
struct InitJob {
    std::shared_ptr<ICore> core;
    std::shared_ptr<ServerConfigService> service;
    Shared<InternalConfig> config;
    NetworkEnvironment network;
    // Ends the synchronous request the session's run waits in, once OrlixPC_UnInit ended the session.
    std::shared_ptr<SyncCancel> cancel;
};

// The initialisation threads. Nobody waits for them: OrlixPC_UnInit retires the core and cancels the
// requests of its session's run, so a thread whose session ended comes back at once from the request
// it is blocked in and stops there. At most kMaxThreads run at once: beyond that, a session's
// initialisation waits until a thread comes back, and one whose session ended before a thread took it
// up is dropped unrun. Threads end as soon as nothing waits.
class InitThreads {
public:
    // Never destroyed: a thread may still be on its way out while the process ends.
    static InitThreads& instance() {
        static auto* threads = new InitThreads;
        return *threads;
    }

    // Throws (std::system_error) when no thread is running and none can be made.
    void submit(InitJob job) {
        std::vector<InitJob> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the installed core's initialisation is worth a thread. (The holder's lock is taken
            // inside this one, never the other way round.)
            std::deque<InitJob> kept;
            for (auto& waiting : waiting_) {
                if (coreHolder().isCurrent(waiting.core.get())) {
                    kept.push_back(std::move(waiting));
                } else {
                    dropped.push_back(std::move(waiting));
                }
            }
            waiting_.swap(kept);
            waiting_.push_back(std::move(job));
            if (running_ < kMaxThreads) {
                try {
                    std::thread([this] { work(); }).detach();
                    ++running_;
                } catch (...) {
                    if (running_ == 0) {
                        dropped.push_back(std::move(waiting_.back()));
                        waiting_.pop_back();
                        throw;
                    }
                    // A running thread takes it up when it comes back.
                }
            }
        }
        // Released outside the lock: the last owner of an ended core destroys it here.
        dropped.clear();
    }

    void abandon(const ICore* core) noexcept {
        std::vector<InitJob> dropped;
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            // Under the lock, so a run cannot begin between the look and the cancel. The cancel never
            // waits and takes no lock of ours.
            for (const Running& run : inProgress_) {
                if (run.core == core) run.cancel->cancel();
            }
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (it->core.get() == core) {
                    dropped.push_back(std::move(*it));
                    it = waiting_.erase(it);
                } else {
                    ++it;
                }
            }
        } catch (...) {
            // Left waiting: a thread drops it when it comes back.
        }
    }

private:
    static constexpr std::size_t kMaxThreads = 4;

    // A session being initialised, for abandon() to find.
    struct Running {
        const ICore* core;
        SyncCancel* cancel;
    };

    InitThreads() { inProgress_.reserve(kMaxThreads); }

    void work() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!waiting_.empty()) {
            InitJob job = std::move(waiting_.front());
            waiting_.pop_front();
            // One per thread, and the room was made at the start: this never allocates.
            inProgress_.push_back(Running{job.core.get(), job.cancel.get()});
            lock.unlock();
            if (coreHolder().isCurrent(job.core.get())) {
                const SyncCancel::Scope scope(job.cancel);
                runInitialisation(job.core, job.service, job.config, job.network);
            }
            lock.lock();
            inProgress_.erase(std::find_if(inProgress_.begin(), inProgress_.end(),
                                             [&job](const Running& run) { return run.cancel == job.cancel.get(); }));
            lock.unlock();
            // Outside the lock: this may be the ended core's last owner.
            job = InitJob{};
            lock.lock();
        }
        --running_;
    }

    std::mutex mutex_;
    std::deque<InitJob> waiting_;
    std::size_t running_ = 0;
    std::vector<Running> inProgress_;
};

}  // namespace

void restartInitStopwatch() noexcept {
    std::lock_guard<std::mutex> lock(stopwatchMutex());
    stopwatch().restart();
}

double initElapsedSeconds() noexcept {
    std::lock_guard<std::mutex> lock(stopwatchMutex());
    return stopwatch().elapsedSeconds();
}

void runInitialisation(const std::shared_ptr<ICore>& core, const std::shared_ptr<ServerConfigService>& service,
                       const Shared<InternalConfig>& config, const NetworkEnvironment& network) noexcept {
    try {
        Session session(core, service, config, network);
        try {
            session.run();
        } catch (const std::exception& e) {
            session.failUnexpectedly(e.what());
        } catch (...) {
            session.failUnexpectedly("unknown exception");
        }
    } catch (...) {
        // Not even the session could be made: nothing may end the process from here.
    }
}

void startInitThread(std::shared_ptr<ICore> core, std::shared_ptr<ServerConfigService> service,
                     Shared<InternalConfig> config, NetworkEnvironment network) {
    InitThreads::instance().submit(InitJob{std::move(core), std::move(service), std::move(config), std::move(network),
                                           std::make_shared<SyncCancel>()});
}

void abandonInitialisation(const ICore* core) noexcept { InitThreads::instance().abandon(core); }

}  // namespace sdk
