#pragma once
// Keeps a token task's access token valid: shortly before the token expires it renews it through the
// authentication service, writes the new token into the token record, tells the add-ins and the game,
// and schedules the next renewal from the new lifetime. A failed renewal is retried after 60 s and
// then after 120 s; the third failure in a row gives up (reported to the remote event log only).
//
// One chain per task, on one detached thread that loops wait -> request -> outcome. The waits are on
// the chain's stop state, so stopping (UnInit, destruction) wakes a sleeping chain at once; a chain
// waiting for an answer is woken too (its requests obey the chain's SyncCancel). Stopping never waits
// for the thread: a chain that is inside an add-in when the stop comes finds it when control returns
// to it and ends. Once stopped a chain never starts again. The thread touches only what it holds
// shared: the records of the core the task was initialised with (never whatever the provider slots
// hold later), the task's own services and its add-in list. Before every request, record write,
// queued closure, event and add-in call it checks the stop state.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"

namespace sdk {

class AuthService;
class GlobalDomainService;
class CallbackQueue;
class TimerClock;

// The plain renewal exchanges the refresh token; the guid renewal (a user with a guid) first fetches
// the policy totals and sends them along. A chain's kind never changes.
enum class RenewalKind { plain, guid };

// Which client id the guid renewal sends.
enum class ClientIdRule {
    marketGameIdFirst,  // the game profile's market game id when not empty, else the application key
    appKeyOnly,         // always the application key (the launcher library's sign-in)
};

// The per-task values of the chain.
struct RenewalSettings {
    // error_type of the give-up event: 158 command line, 159 environment, 155 launcher library.
    std::int32_t giveUpErrorType = ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR;
    ClientIdRule clientId = ClientIdRule::appKeyOnly;
    std::string platformType = "PC";
};

// What a chain works on: the records of one core, its queue and the game's callback table as they
// were when the task was initialised.
struct RenewalSession {
    Shared<InternalToken> token;
    Shared<InternalUserInfo> userInfo;
    Shared<InternalGameProfile> gameProfile;
    Shared<InternalConfig> config;
    std::weak_ptr<CallbackQueue> queue;
    OrlixPCCallback callbacks{};

    // The records, queue and callback table the current core has published (call it from the task's
    // Init, which the core runs right after publishing).
    static RenewalSession fromCurrentCore();
};

// The add-in listeners of a task, shared with its chain so the chain never needs the task itself.
class AddInList {
public:
    using Callback = std::function<void(const char* accessToken)>;
    void add(Callback callback);
    std::vector<Callback> snapshot() const;
    // Calls every listener in order outside the lock; a listener that throws does not keep the others
    // from their call, and nothing escapes. With proceed, each call is made only while proceed answers
    // true (asked right before it): listeners after a stop are not called.
    void notify(const std::string& accessToken, const std::function<bool()>& proceed = {}) const noexcept;

private:
    mutable std::mutex mutex_;
    std::vector<Callback> callbacks_;
};

class TokenRenewal {
public:
    TokenRenewal(RenewalSettings settings, std::shared_ptr<AuthService> auth,
                 std::shared_ptr<GlobalDomainService> policy, std::shared_ptr<AddInList> addIns);
    // Stops the chain (see stop).
    ~TokenRenewal();
    TokenRenewal(const TokenRenewal&) = delete;
    TokenRenewal& operator=(const TokenRenewal&) = delete;

    // Test seams, before the first start: the clock the chain sleeps on (the steady clock by default)
    // and the services (the task's own clients by default).
    void setClock(std::shared_ptr<TimerClock> clock);
    void setServices(std::shared_ptr<AuthService> auth, std::shared_ptr<GlobalDomainService> policy);
    void setSession(RenewalSession session);
    RenewalSession session() const;

    // The entry point and the two schedulers of the chain. A non-empty token with external error 0
    // schedules a renewal from the token record's lifetime (an expiry already past renews at once);
    // anything else is a retry (count up; the third in a row gives up). Answers whether a chain thread
    // was started. Nothing starts without a token record, while a chain runs, or after a stop.
    bool renew(RenewalKind kind, const std::string& accessToken, std::int32_t externalError);

    // Wakes a sleeping chain, which ends without sending anything, and cancels the request a chain
    // waits in. Returns without waiting for the thread: a chain inside a request or an add-in ends when
    // that returns, sending, writing, queueing and calling nothing more. Never undone. Never throws.
    void stop() noexcept;
    bool stopped() const noexcept;
    // True while a chain thread is alive.
    bool running() const;
    // Failed renewals since the last success.
    std::int32_t retryCount() const noexcept;

    // The delay before a scheduled renewal, in milliseconds: 90 % of a lifetime of 600 s or less,
    // ten minutes before the end of a longer one; computed in 64 bits and kept within [0, INT32_MAX].
    static std::int32_t calculateRenewDuration(std::int64_t lifetimeSeconds) noexcept;
    // The delay after a successful renewal: as above, but at least 60 s when the answer's lifetime is
    // 0 or less, so such answers cannot make renewals run back to back.
    static std::int32_t delayAfterRenewal(std::int64_t expireInSeconds) noexcept;

    struct Chain;

private:
    mutable std::mutex mutex_;
    RenewalSettings settings_;
    std::shared_ptr<AuthService> auth_;
    std::shared_ptr<GlobalDomainService> policy_;
    std::shared_ptr<AddInList> addIns_;
    std::shared_ptr<TimerClock> clock_;
    RenewalSession session_;
    std::shared_ptr<Chain> chain_;
};

}  // namespace sdk
