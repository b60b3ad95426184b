#pragma once
// The base of the three token tasks (launcher data in the environment, on the command line, or the
// launcher library). The core's list holds one of them first; it obtains the user's access token,
// keeps it renewed and tells the add-ins about every new token.
//
// What a concrete task does with the renewal machinery of this base:
//   - construct the base with its RenewalSettings (give-up code, client-id rule);
//   - in Init (the core has just published its records): captureRenewalSession(), so that the task
//     and its renewals write only the records of this core, whatever the provider slots hold later;
//   - once the initial token is in the session's token record: startRenewal();
//   - an UnInit override calls stopRenewal() (the destructor stops it too).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/tasks/Task.h"
#include "sdk/signin/TokenRenewal.h"

namespace sdk {

class AuthService;
class GlobalDomainService;
class TimerClock;

class TokenTask : public Task {
public:
    // Called with the new access token after every successful renewal, on the renewing thread.
    using AddInCallback = std::function<void(const char* accessToken)>;

    // The launcher library's settings (give-up code 155, the application key as client id).
    TokenTask();
    // Makes the task's own authentication and policy clients.
    explicit TokenTask(RenewalSettings settings);
    // Sets the stop flag and stops the renewal chain (a sleeping renewal ends without work).
    ~TokenTask() override;

    int Init() override { return 0; }
    // Stops the renewal chain; an override must call stopRenewal() itself.
    int UnInit() override;
    int RunCallback() override { return 0; }

    // Obtains the initial token into the token record and starts renewal; once, on the
    // initialisation thread.
    virtual int InitCallAccessToken() { return 0; }
    // The external error of a failed token request, handed to the game with its error callback.
    virtual int GetExternalError() { return 0; }
    // Queues the game's token callback (or an error callback) for the current token.
    virtual int GetToken() { return 0; }
    // Kept so the operations above keep their places; nothing calls them.
    virtual int reservedSlot7() { return 0; }
    virtual int reservedSlot8() { return 0; }

    // Appends under the list's lock (the game's thread registers while renewal threads walk the list).
    void addAddInCallback(AddInCallback callback);
    // A copy taken under the lock; callers call the copies outside it.
    std::vector<AddInCallback> addInCallbacksSnapshot() const;
    // Calls every registered add-in, in registration order, outside the lock. An add-in that throws
    // does not keep the others from their call; nothing escapes onto the renewing thread.
    void notifyAddIns(const std::string& accessToken) const noexcept;

    // Set when the task is destroyed or its renewal stopped; shared so a holder can read it after the
    // task is gone.
    const std::shared_ptr<std::atomic<bool>>& stopFlag() const noexcept { return stopFlag_; }

    // Test seams, before the renewal starts: the clock renewals sleep on, the services they call, and
    // the session (records, queue, callback table) they work on.
    void setRenewalClock(std::shared_ptr<TimerClock> clock);
    void setRenewalServices(std::shared_ptr<AuthService> auth, std::shared_ptr<GlobalDomainService> policy);
    void setRenewalSession(RenewalSession session);

    // Failed renewals since the last success.
    std::int32_t retryCount() const noexcept;
    bool renewalRunning() const;
    bool renewalStopped() const noexcept;

    const std::shared_ptr<AuthService>& authService() const noexcept { return authService_; }
    const std::shared_ptr<GlobalDomainService>& globalDomainService() const noexcept { return globalDomainService_; }

protected:
    // Keeps the records, queue and callback table the core has just published (call from Init).
    void captureRenewalSession();
    // The kept session (empty records before captureRenewalSession).
    RenewalSession renewalSession() const;

    // The entry point after the initial token: when the session's token record exists and its
    // errorCode is 0, starts the guid chain when the session's user has a guid, else the plain chain,
    // with the record's access token and external error 0 (an empty token starts with retry 1; an
    // expiry already past renews at once). Answers whether a chain started (false while one runs or
    // after a stop: a second answer of the launcher starts no second chain).
    bool startRenewal();
    // The two schedulers by their own names, for a task that chooses the kind itself.
    bool _RenewToken(const std::string& accessToken, std::int32_t externalError);
    bool _RenewGuidToken(const std::string& accessToken, std::int32_t externalError);

    // Stops the renewal chain without waiting for it: a sleeping chain wakes and ends, one inside a
    // request or an add-in ends when that returns. Nothing is sent, written, queued or called by it
    // afterwards. Never undone.
    void stopRenewal() noexcept;

private:
    std::shared_ptr<AddInList> addIns_;
    std::shared_ptr<std::atomic<bool>> stopFlag_;
    std::shared_ptr<AuthService> authService_;
    std::shared_ptr<GlobalDomainService> globalDomainService_;
    // Last member: destroyed (stopped) first.
    std::unique_ptr<TokenRenewal> renewal_;
};

}  // namespace sdk
