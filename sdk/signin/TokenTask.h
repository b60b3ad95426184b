#pragma once
// The base of the three token tasks (launcher data in the environment, on the command line, or the
// launcher library). The core's list holds one of them first; it obtains the user's access token,
// keeps it renewed and tells the add-ins about every new token.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/signin/Task.h"

namespace sdk {

class TokenTask : public Task {
public:
    // Called with the new access token after every successful renewal, on the renewing thread.
    using AddInCallback = std::function<void(const char* accessToken)>;

    TokenTask();
    // Sets the stop flag, so renewal threads still waiting end without work.
    ~TokenTask() override;

    int Init() override { return 0; }
    int UnInit() override { return 0; }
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

    // Cancel flag of the renewal threads, shared with them so they can read it after the task is gone.
    const std::shared_ptr<std::atomic<bool>>& stopFlag() const noexcept { return stopFlag_; }

private:
    mutable std::mutex addInMutex_;
    std::vector<AddInCallback> addInCallbacks;
    std::shared_ptr<std::atomic<bool>> stopFlag_;
};

}  // namespace sdk
