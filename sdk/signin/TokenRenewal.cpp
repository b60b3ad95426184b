#include "sdk/signin/TokenRenewal.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "sdk/state/CallbackQueue.h"
#include "sdk/http/ResultText.h"
#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/state/ServerConfig.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/http/SyncCancel.h"
#include "sdk/platform/Event.h"
#include "sdk/clients/GlobalDomainService.h"
#include "sdk/clients/AuthService.h"
#include "sdk/tasks/TimerClock.h"

namespace sdk {

// The state a chain thread shares with its owner: the stop state it sleeps on and the retry count.
struct TokenRenewal::Chain {
    // Set once by stop() and never reset: every wait of the chain ends at once from then on.
    platform::Event stopEvent{platform::Event::Reset::manual};
    // Held while the chain checks the stop state and then writes a record, queues a closure or sends
    // an event, and by stop() while it sets the state: once stop() has passed it, none of these begins.
    std::mutex gate;
    bool stopped = false;  // under gate
    std::atomic<bool> stopRequested{false};
    std::atomic<std::int32_t> retryCount{0};
    std::atomic<bool> alive{false};
    // Installed on the chain's thread: stop() ends the request the chain waits in at once.
    const std::shared_ptr<SyncCancel> requests = std::make_shared<SyncCancel>();
};

namespace {

constexpr const char* kThreadName = "orlix-renewal";
constexpr std::int32_t kRetryStepMs = 60000;
constexpr std::int32_t kMinimumDelayAfterRenewalMs = 60000;
constexpr std::int32_t kMaxRetries = 2;

struct KindTexts {
    const char* retryCount;
    const char* errorFunc;
    const char* retryDelay;
    const char* exception;
    const char* renewBody;
    const char* retryBody;
    const char* apiError;
    const char* successEvent;
    int functionType;
};

const KindTexts& textsOf(RenewalKind kind) {
    static const KindTexts plain{"renew token retry count : ",
                                 "INTERNAL_RENEW_TOKEN",
                                 "<renewToken> failed and retried : ",
                                 "RenewToken exception occurred",
                                 "token timer elapsed and call <renewToken>",
                                 "token timer elapsed and retry <renewToken>",
                                 "renew token api error occurred : ",
                                 "pcsdk.onrenewtoken",
                                 ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN};
    static const KindTexts guid{"renew guid token retry count : ",
                                "INTERNAL_RENEW_GUID_TOKEN",
                                "<renewGuidToken> failed and retried : ",
                                "RenewGuidToken exception occurred",
                                "token timer elapsed and call <renewGuidToken>",
                                "token timer elapsed and retry <renewGuidToken>",
                                "renew guid token api error occurred : ",
                                "pcsdk.onrenewguidtoken",
                                ORLIX_PC_FUNC_INTERNAL_RENEW_GUID_TOKEN};
    return kind == RenewalKind::guid ? guid : plain;
}

// Everything one chain thread works with, copied when the chain starts.
struct Run {
    RenewalKind kind = RenewalKind::plain;
    RenewalSettings settings;
    std::shared_ptr<AuthService> auth;
    std::shared_ptr<GlobalDomainService> policy;
    std::shared_ptr<AddInList> addIns;
    std::shared_ptr<TimerClock> clock;
    RenewalSession session;
    std::shared_ptr<TokenRenewal::Chain> chain;
};

// True while the chain has not been stopped. Read under the gate: once stop() has passed it, this
// answers false. Asked right before each request and each add-in call, whose own run cannot hold the
// gate (stop() never waits for a request or for an add-in).
bool proceeding(TokenRenewal::Chain& chain) {
    std::lock_guard<std::mutex> gate(chain.gate);
    return !chain.stopped;
}

// Called with the chain's gate held and the stop state checked.
void sendEventLocked(const std::string& type, const std::map<std::string, std::string>& params) noexcept {
    try {
        if (const auto remote = Provider<RemoteLogService>::get()) remote->SendLog(type, params);
    } catch (...) {
        // A remote event never changes the renewal's outcome.
    }
}

void resetRetryCount(const Run& run) {
    run.chain->retryCount.store(0);
    LOG_DEBUG << "    The number of retries has been reset to 0";
}

void endRetry(const Run& run, std::int32_t externalError) {
    const KindTexts& texts = textsOf(run.kind);
    {
        std::lock_guard<std::mutex> gate(run.chain->gate);
        if (run.chain->stopped) return;
        sendEventLocked("pcsdk.onerror", {{"error_type", std::to_string(run.settings.giveUpErrorType)},
                                          {"error_func", texts.errorFunc},
                                          {"error_msg", "token invalid"},
                                          {"error_external", std::to_string(externalError)}});
    }
    LOG_ERROR << "    the number of retries exceeds 3 and ends retries";
    resetRetryCount(run);
}

// Counts a failure; answers the retry delay, or nothing when the chain gives up.
std::optional<std::int32_t> countFailure(const Run& run, std::int32_t externalError) {
    const KindTexts& texts = textsOf(run.kind);
    const std::int32_t count = run.chain->retryCount.fetch_add(1) + 1;
    LOG_INFO << "    " << texts.retryCount << count;
    if (count > kMaxRetries) {
        endRetry(run, externalError);
        return std::nullopt;
    }
    const std::int32_t delay = count * kRetryStepMs;
    LOG_DEBUG << "    " << texts.retryDelay << Util::toDurationText(delay);
    return delay;
}

// What the request of one turn came to.
struct RenewalOutcome {
    std::mutex mutex;
    bool succeeded = false;
    InternalAuthToken token;
    std::optional<OrlixPCError> error;
};

InternalKvrInfo fetchKvrInfo(const Run& run, const ServerConfig& serverConfig) {
    struct Fetched {
        std::mutex mutex;
        InternalKvrInfo record;
    };
    auto fetched = std::make_shared<Fetched>();
    // Not fetched until the answer says so: kvr_info is sent only with real data.
    fetched->record.externalError = -1;
    if (!run.policy) return fetched->record;

    const std::shared_ptr<TokenRenewal::Chain> chain = run.chain;
    GlobalDomainService::GetTotalCallback onSuccess = [fetched, chain](bool, InternalKvrInfo info) {
        {
            std::lock_guard<std::mutex> gate(chain->gate);
            if (!chain->stopped) sendEventLocked("pcsdk.ongettotal", {{"nation", info.nation}, {"lang", info.lang}});
        }
        std::lock_guard<std::mutex> lock(fetched->mutex);
        InternalKvrInfo& r = fetched->record;
        r.isDefault = info.isDefault;
        r.nation = info.nation;
        r.regulation = info.regulation;
        r.timeZone = info.timeZone;
        r.utcOffset = info.utcOffset;
        r.lang = info.lang;
        r.externalError = 0;
    };
    ErrorClosure onError = [fetched, chain](OrlixPCError error) {
        {
            std::lock_guard<std::mutex> gate(chain->gate);
            if (!chain->stopped) {
                sendEventLocked("pcsdk.onerror", {{"error_type", std::to_string(error.result)},
                                                  {"error_func", "INTERNAL_GET_TOTAL"},
                                                  {"error_msg", error.message ? error.message : ""},
                                                  {"error_external", std::to_string(error.externalError)}});
            }
        }
        std::lock_guard<std::mutex> lock(fetched->mutex);
        fetched->record.externalError = -1;
    };
    // Like every request of the chain, none after the stop.
    if (!proceeding(*chain)) return fetched->record;
    try {
        run.policy->GetTotal(serverConfig.api_quarnet, "launcher", Util::toUtf8(Util::Environment::getOSLanguage()),
                             Util::toUtf8(Util::Environment::getOSNation()), std::move(onSuccess), std::move(onError));
    } catch (const std::exception& e) {
        LOG_ERROR << "    policy totals request failed: " << e.what();
    } catch (...) {
        LOG_ERROR << "    policy totals request failed";
    }
    std::lock_guard<std::mutex> lock(fetched->mutex);
    return fetched->record;
}

// One renewal request, synchronous. Answers what the closures were given (neither: no error record
// and not succeeded).
std::shared_ptr<RenewalOutcome> request(const Run& run) {
    auto outcome = std::make_shared<RenewalOutcome>();
    const ServerConfig serverConfig = getGlobalServerConfig();
    const std::string refreshToken =
        run.session.token->read([](const InternalToken& t) { return t.refreshToken; });

    AuthService::TokenCallback onSuccess = [outcome](bool, InternalAuthToken token) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->succeeded = true;
        outcome->token = std::move(token);
    };
    ErrorClosure onError = [outcome](OrlixPCError error) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->error = error;
    };

    const KindTexts& texts = textsOf(run.kind);
    try {
        if (run.kind == RenewalKind::plain) {
            if (!proceeding(*run.chain)) return outcome;
            run.auth->RenewToken(serverConfig.auth_quarnet, refreshToken, std::move(onSuccess), std::move(onError));
        } else {
            const InternalKvrInfo policy = fetchKvrInfo(run, serverConfig);
            std::string appKey;
            std::string gameId;
            if (run.session.config) {
                std::tie(appKey, gameId) = run.session.config->read(
                    [](const InternalConfig& c) { return std::make_pair(c.appKey, c.gameId); });
            }
            std::string clientId = appKey;
            if (run.settings.clientId == ClientIdRule::marketGameIdFirst && run.session.gameProfile) {
                const std::string market =
                    run.session.gameProfile->read([](const InternalGameProfile& p) { return p.marketGameId; });
                if (!market.empty()) clientId = market;
            }
            // The policy fetch may have outlived the session: a refresh request now would spend the
            // player's refresh token for nobody.
            if (!proceeding(*run.chain)) return outcome;
            run.auth->RenewGuidToken(serverConfig.sapi_quarnet, clientId, gameId, refreshToken, policy,
                                     run.settings.platformType, std::move(onSuccess), std::move(onError));
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "    " << texts.exception << ": " << e.what();
        std::lock_guard<std::mutex> lock(outcome->mutex);
        if (!outcome->succeeded && !outcome->error) {
            outcome->error = OrlixPCError{texts.functionType, ORLIX_PC_RESULT_EXCEPTION,
                                          restExceptionMessage("AuthRest"), 0};
        }
    }
    return outcome;
}

// The success of a turn: the token record, the events, the add-ins and the game. False when the chain
// was stopped first (then nothing was written).
bool deliverRenewal(const Run& run, const InternalAuthToken& token) {
    const KindTexts& texts = textsOf(run.kind);
    {
        std::lock_guard<std::mutex> gate(run.chain->gate);
        if (run.chain->stopped) return false;
        sendEventLocked(texts.successEvent, {{"expire_in", std::to_string(token.expireIn)}});
        resetRetryCount(run);
        run.session.token->update([&](InternalToken& t) {
            t.accessToken = token.accessToken;
            t.refreshToken = token.refreshToken;
            t.expire = token.expireIn;
            t.externalError = 0;
        });
    }
    LOG_DEBUG << "    <InternalToken> accessToken : " << maskKey(token.accessToken)
              << ", refreshToken : " << maskKey(token.refreshToken) << ", expire : " << token.expireIn
              << ", externalError : " << 0;

    // Add-ins run on this thread, outside the gate: one may shut the library down, or wait for the
    // game, which may be inside UnInit. Each is called only while the chain has not been stopped.
    if (run.addIns) run.addIns->notify(token.accessToken, [&run] { return proceeding(*run.chain); });
    if (run.chain->stopRequested.load()) return false;

    if (run.session.callbacks.OnRenewToken) {
        const auto queue = run.session.queue.lock();
        std::lock_guard<std::mutex> gate(run.chain->gate);
        if (run.chain->stopped) return false;
        if (queue) {
            // The game gets the token current when its callback runs, not this one.
            queue->push([record = run.session.token](OrlixPCCallback callbacks) {
                if (!callbacks.OnRenewToken) return;
                const std::string current = record->read([](const InternalToken& t) { return t.accessToken; });
                callbacks.OnRenewToken(current.c_str());
            });
        }
    }
    return true;
}

// The failure of a turn. False when the chain was stopped first.
bool reportFailure(const Run& run, const OrlixPCError& error) {
    const KindTexts& texts = textsOf(run.kind);
    {
        std::lock_guard<std::mutex> gate(run.chain->gate);
        if (run.chain->stopped) return false;
        run.session.token->update([&](InternalToken& t) { t.externalError = error.externalError; });
        sendEventLocked("pcsdk.onerror", {{"error_type", std::to_string(error.result)},
                                          {"error_func", texts.errorFunc},
                                          {"error_msg", error.message ? error.message : ""},
                                          {"error_external", std::to_string(error.externalError)}});
    }
    LOG_ERROR << "    " << texts.apiError << (error.message ? error.message : "");
    return true;
}

// True when the chain was stopped before or during the wait.
bool sleepStopped(const Run& run, std::int32_t delayMs) {
    if (run.chain->stopRequested.load()) return true;
    // A delay of 0 does not wait; it still passes through the clock, which a stop wins over.
    run.clock->waitFor(run.chain->stopEvent, std::chrono::milliseconds(std::max<std::int32_t>(delayMs, 0)));
    return run.chain->stopRequested.load();
}

void runChain(Run run, std::int32_t delayMs, bool retry) noexcept {
    const KindTexts& texts = textsOf(run.kind);
    try {
        for (;;) {
            if (sleepStopped(run, delayMs)) return;
            LOG_DEBUG << "    " << (retry ? texts.retryBody : texts.renewBody);
            const std::shared_ptr<RenewalOutcome> outcome = request(run);
            if (run.chain->stopRequested.load()) return;

            bool succeeded;
            InternalAuthToken token;
            std::optional<OrlixPCError> error;
            {
                std::lock_guard<std::mutex> lock(outcome->mutex);
                succeeded = outcome->succeeded;
                token = outcome->token;
                error = outcome->error;
            }
            if (succeeded && !token.accessToken.empty()) {
                if (!deliverRenewal(run, token)) return;
                delayMs = TokenRenewal::delayAfterRenewal(token.expireIn);
                retry = false;
                continue;
            }
            if (!error) {
                // The client ran neither closure (a good envelope without a usable token), or answered
                // success without an access token: a bad answer like any other.
                LOG_ERROR << "    " << (succeeded ? "renewal answer carries no access token"
                                                  : "renewal answer carries no token payload");
                error = OrlixPCError{texts.functionType, ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR,
                                     resultMessage(ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR), 0};
            }
            if (!reportFailure(run, *error)) return;
            const std::optional<std::int32_t> next = countFailure(run, error->externalError);
            if (!next) return;
            delayMs = *next;
            retry = true;
        }
    } catch (const std::exception& e) {
        try {
            LOG_ERROR << "    " << texts.exception << ": " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            LOG_ERROR << "    " << texts.exception;
        } catch (...) {
        }
    }
}

}  // namespace

RenewalSession RenewalSession::fromCurrentCore() {
    RenewalSession session;
    session.token = Provider<InternalToken>::get();
    session.userInfo = Provider<InternalUserInfo>::get();
    session.gameProfile = Provider<InternalGameProfile>::get();
    session.config = Provider<InternalConfig>::get();
    session.queue = Provider<CallbackQueue>::get();
    session.callbacks = publishedCallbacks();
    return session;
}

void AddInList::add(Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

std::vector<AddInList::Callback> AddInList::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callbacks_;
}

void AddInList::notify(const std::string& accessToken, const std::function<bool()>& proceed) const noexcept {
    std::vector<Callback> callbacks;
    try {
        callbacks = snapshot();
    } catch (...) {
        LOG_ERROR << "    add-in callbacks could not be copied";
        return;
    }
    for (const auto& callback : callbacks) {
        if (!callback) continue;
        try {
            if (proceed && !proceed()) return;
            callback(accessToken.c_str());
        } catch (...) {
            LOG_ERROR << "    add-in callback threw";
        }
    }
}

TokenRenewal::TokenRenewal(RenewalSettings settings, std::shared_ptr<AuthService> auth,
                           std::shared_ptr<GlobalDomainService> policy, std::shared_ptr<AddInList> addIns)
    : settings_(std::move(settings)),
      auth_(std::move(auth)),
      policy_(std::move(policy)),
      addIns_(std::move(addIns)),
      clock_(makeSteadyTimerClock()),
      chain_(std::make_shared<Chain>()) {}

TokenRenewal::~TokenRenewal() { stop(); }

void TokenRenewal::setClock(std::shared_ptr<TimerClock> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clock) clock_ = std::move(clock);
}

void TokenRenewal::setServices(std::shared_ptr<AuthService> auth, std::shared_ptr<GlobalDomainService> policy) {
    std::lock_guard<std::mutex> lock(mutex_);
    auth_ = std::move(auth);
    policy_ = std::move(policy);
}

void TokenRenewal::setSession(RenewalSession session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = std::move(session);
}

RenewalSession TokenRenewal::session() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

bool TokenRenewal::renew(RenewalKind kind, const std::string& accessToken, std::int32_t externalError) {
    const KindTexts& texts = textsOf(kind);
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (chain_->stopRequested.load()) {
            LOG_DEBUG << "    renewal stopped: no new chain";
            return false;
        }
        if (chain_->alive.load()) {
            LOG_DEBUG << "    a renewal chain runs already";
            return false;
        }
        if (!session_.token) return false;

        Run run;
        run.kind = kind;
        run.settings = settings_;
        run.auth = auth_;
        run.policy = policy_;
        run.addIns = addIns_;
        run.clock = clock_;
        run.session = session_;
        run.chain = chain_;

        std::int32_t delay = 0;
        const bool retry = accessToken.empty() || externalError != 0;
        if (retry) {
            const std::optional<std::int32_t> next = countFailure(run, externalError);
            if (!next) return false;
            delay = *next;
        } else {
            delay = calculateRenewDuration(session_.token->read([](const InternalToken& t) { return t.expire; }));
        }
        if (!run.auth) return false;

        chain_->alive.store(true);
        try {
            // Detached: nobody ever waits for it. It holds shared whatever it uses.
            std::thread([run = std::move(run), delay, retry]() mutable {
                // Named, so a thread listing (debugger, /proc) tells it apart from the game's own.
                pthread_setname_np(pthread_self(), kThreadName);
                const std::shared_ptr<Chain> chain = run.chain;
                {
                    const SyncCancel::Scope scope(chain->requests);
                    runChain(std::move(run), delay, retry);
                }
                chain->alive.store(false);
            }).detach();
        } catch (...) {
            chain_->alive.store(false);
            throw;
        }
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR << "    " << e.what();
    } catch (...) {
        LOG_ERROR << "    " << texts.exception;
    }
    return false;
}

void TokenRenewal::stop() noexcept {
    try {
        {
            std::lock_guard<std::mutex> gate(chain_->gate);
            chain_->stopped = true;
            chain_->stopRequested.store(true);
        }
        // A sleeping chain wakes and ends, and so does one waiting for an answer; one inside an add-in
        // (possibly waiting for the game that is calling this) finds the stop when control returns to it.
        chain_->stopEvent.set();
        chain_->requests->cancel();
    } catch (...) {
        try {
            LOG_ERROR << "    renewal could not be stopped cleanly";
        } catch (...) {
        }
    }
}

bool TokenRenewal::stopped() const noexcept { return chain_->stopRequested.load(); }

bool TokenRenewal::running() const { return chain_->alive.load(); }

std::int32_t TokenRenewal::retryCount() const noexcept { return chain_->retryCount.load(); }

std::int32_t TokenRenewal::calculateRenewDuration(std::int64_t lifetimeSeconds) noexcept {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
    const std::int64_t seconds = std::clamp<std::int64_t>(lifetimeSeconds, -kLimit, kLimit);
    const std::int64_t ms = seconds * 1000;
    const std::int64_t delay = ms > 600000 ? ms - 600000 : ms - ms / 10;
    const auto clamped = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(delay, 0, std::numeric_limits<std::int32_t>::max()));
    try {
        LOG_DEBUG << "    token timer duration : " << Util::toDurationText(clamped);
    } catch (...) {
    }
    return clamped;
}

std::int32_t TokenRenewal::delayAfterRenewal(std::int64_t expireInSeconds) noexcept {
    if (expireInSeconds <= 0) {
        try {
            LOG_INFO << "    renewed token has no lifetime (" << expireInSeconds << "): next renewal in "
                     << Util::toDurationText(kMinimumDelayAfterRenewalMs);
        } catch (...) {
        }
        return kMinimumDelayAfterRenewalMs;
    }
    return calculateRenewDuration(expireInSeconds);
}

}  // namespace sdk
