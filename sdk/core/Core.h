#pragma once
// The working object behind the exports while the library is initialised. It owns the tasks (token
// task, service task, report task), the records that describe the signed-in user and the running
// game, and the queue through which every asynchronous result reaches the game's thread.
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/core/CallbackQueue.h"
#include "sdk/core/ICore.h"
#include "sdk/foundation/InternalConfig.h"
#include "sdk/foundation/InternalDisallowedPopup.h"
#include "sdk/foundation/InternalLanguageResource.h"
#include "sdk/foundation/InternalPurchaseCache.h"
#include "sdk/foundation/InternalRecords.h"
#include "sdk/foundation/Provider.h"
#include "sdk/signin/Task.h"

namespace sdk {

class ServerConfigService;

class Core : public ICore, public std::enable_shared_from_this<Core> {
public:
    using TaskList = std::vector<std::shared_ptr<Task>>;

    // Copies the callback table and makes the queue and every record. Make it with std::make_shared:
    // the pump then keeps the core alive for the whole of a call even when a game callback
    // un-initialises the library from inside it.
    Core(Shared<InternalConfig> config, const OrlixPCCallback& callbacks,
         std::shared_ptr<ServerConfigService> serverConfigService);
    // Releases the tasks, writes the disallowed-popup store, empties the purchase cache.
    ~Core() override;

    bool IsNull() override { return false; }

    // Publishes the records into the provider slots, sets the request header texts, then initialises
    // the tasks in list order; the first non-zero answer stops it and is answered.
    int InitTask() override;
    // Appends the task; always true.
    bool AddTask(std::shared_ptr<Task> task) override;
    // Discards every queued closure unrun, un-initialises every task and empties the list; answers
    // the last non-zero task answer, or 0.
    int UnInit() override;
    // The callback pump (game's thread): 102 without tasks; each task's turn, the last answer
    // deciding; then every queued closure with a copy of the callback table; 103 when an empty
    // closure was met. Game callbacks run with no lock of the library held.
    int RunCallback() override;

    // The first task whose dynamic type is (or derives from) T, shared; empty when none is.
    template <class T>
    std::shared_ptr<T> getTask() const {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        for (const auto& task : *tasks) {
            if (auto match = std::dynamic_pointer_cast<T>(task)) return match;
        }
        return nullptr;
    }

    // The core's records, shared with the provider slots; every access goes through the record's lock.
    Shared<InternalKvrInfo> getKvrInfo() override { return kvrInfo; }
    Shared<InternalUserInfo> getUserInfo() override { return userInfo; }
    Shared<InternalToken> getToken() override { return token; }
    Shared<InternalGameProfile> getGameProfile() override { return gameProfile; }
    Shared<InternalLanguage> getLanguage() override { return language; }
    Shared<InternalLanguageResource> getLanguageResource() override { return languageResource; }
    Shared<InternalTrace> getTrace() override { return trace; }
    Shared<InternalPurchaseCache> getPurchaseCache() override { return purchaseCache; }
    Shared<InternalError> getError() override { return error; }
    Shared<InternalShutdownInfo> getShutdownInfo() override { return shutdownInfo; }
    // Not owning; valid while the core lives.
    CallbackQueue* getCallbackQueue() override { return callbackQueue.get(); }

    // For the service operations.
    const OrlixPCCallback& getCallbacks() const noexcept { return callbacks; }
    const Shared<InternalConfig>& getConfig() const noexcept { return config; }
    const std::shared_ptr<ServerConfigService>& getServerConfigService() const noexcept { return serverConfigService; }
    const std::shared_ptr<InternalDisallowedPopup>& getDisallowedPopup() const noexcept { return disallowedPopup; }

protected:
    // Told the name of each provider slot right after it was filled, in publishing order (test seam).
    virtual void onPublished(std::string_view slot) { (void)slot; }

private:
    // The list is read on the initialisation thread while the game's thread un-initialises, so it is
    // an immutable snapshot replaced under the lock: callers copy the pointer and call the tasks
    // outside the lock, and a task list being walked is never changed or freed under the walker.
    std::shared_ptr<const TaskList> tasksSnapshot() const;
    void publishRecords();

    mutable std::mutex tasksMutex_;
    std::shared_ptr<const TaskList> tasks;
    const OrlixPCCallback callbacks;
    Shared<InternalConfig> config;
    std::shared_ptr<CallbackQueue> callbackQueue;
    std::shared_ptr<ServerConfigService> serverConfigService;
    Shared<InternalKvrInfo> kvrInfo;
    Shared<InternalUserInfo> userInfo;
    Shared<InternalShutdownInfo> shutdownInfo;
    Shared<InternalGameProfile> gameProfile;
    Shared<InternalToken> token;
    Shared<InternalLanguage> language;
    Shared<InternalTrace> trace;
    std::shared_ptr<InternalLanguageResource> languageResource;
    std::shared_ptr<InternalDisallowedPopup> disallowedPopup;
    std::shared_ptr<InternalPurchaseCache> purchaseCache;
    Shared<InternalError> error;
};

}  // namespace sdk
