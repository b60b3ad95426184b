#pragma once
// The working object behind the exports while the library is initialised. It owns the tasks (token
// task, service task, report task), the records that describe the signed-in user and the running
// game, and the queue through which every asynchronous result reaches the game's thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/core/ICore.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/tasks/Task.h"

namespace sdk {

class ServerConfigService;

class Core : public ICore, public std::enable_shared_from_this<Core> {
public:
    using TaskList = std::vector<std::shared_ptr<Task>>;

    // Copies the callback table and makes the queue and every record. Make it with std::make_shared:
    // the pump then keeps the core alive for the whole of a call even when a game callback
    // un-initialises the library from inside it.
    // disallowedPopupStore: the store to load (tests); empty takes the one the process's cores share.
    Core(Shared<InternalConfig> config, const OrlixPCCallback& callbacks,
         std::shared_ptr<ServerConfigService> serverConfigService,
         std::shared_ptr<InternalDisallowedPopup> disallowedPopupStore = nullptr);
    // Releases the tasks, writes the disallowed-popup store, empties the purchase cache.
    ~Core() override;

    bool IsNull() override { return false; }

    // Publishes the records into the provider slots, sets the request header texts, then initialises
    // the tasks in list order; the first non-zero answer stops it and is answered.
    int InitTask() override;
    // Appends the task; always true.
    bool AddTask(std::shared_ptr<Task> task) override;
    // Closes the queue (discarding every queued closure unrun; later pushes are destroyed unrun),
    // writes the disallowed-popup store, un-initialises every task and empties the list; answers the
    // last non-zero task answer, or 0.
    int UnInit() override;
    // UnInit's first steps (the queue, the transport session, the popup store) and the report task's
    // UnInit (its last play-time report); the other tasks are left as they are, for the process's end
    // to stop: a game thread may still be inside them.
    void EndAtExit() override;
    // The callback pump (game's thread): 102 without tasks; each task's turn, the last answer
    // deciding; then the queued closures with a copy of the callback table, as far as one pump of the
    // queue goes (CallbackQueue::Pump: what a game callback queues waits for the next call); 103 when
    // an empty closure was met. Game callbacks run with no lock of the library held. Stops at once,
    // mid-turn, when the queue gets closed (UnInit from inside a game callback).
    int RunCallback() override;

    // --- service operations (CoreServices.cpp) ---
    // Each checks, in this order, its answer callback, the access token, the game profile and the
    // task it needs, logging and answering the first failing check's code; then it hands the request
    // to its task and answers what the task answers. None throws but a guid that is not a number.
    int GetToken() override;
    int GetUser() override;
    int GetStat(const std::string& statId) override;
    int SetStat(const std::string& statId, int value) override;
    int GetAchievement(const std::string& achievementId) override;
    int GetAllAchievement() override;
    int GetRank(const std::string& leaderboardId, std::uint32_t pageIndex, std::uint32_t pageSize,
                bool includeMyRank) override;
    int GetKvrInfo() override;
    int GetMember() override;
    int GetShutdown() override;
    int SetGameProfile(const std::string& worldId, std::int64_t characterNo) override;
    int GetAutoPopup() override;
    int GetManualPopup(const std::string& resourceKey) override;
    int GetNewsPopup() override;
    int GetCouponPopup() override;
    int GetCommunityPopup() override;
    int SetPopupDisallowed(int popupId, int days) override;
    int SetLanguage(const char* language) override;
    std::wstring TranslateLanguage(const std::string& key) override;
    int StashCustomEvent(std::string name, std::string category1, std::string category2, float simpleValue,
                         CustomEventParams params) override;
    int GetTraceHint(OrlixPCTraceHint& traceHint) override;
    int RequestToken() override;
    void BeginReporting() override;
    int GetTokenExternalError() override;
    int GetKvrExternalError() override;
    int GetMemberExternalError() override;
    OrlixPCAddInResult registerAddInCallback(OrlixPCAddInCallback* callback) override;
    // --- end service operations ---

    // --- shop and billing (CoreShop.cpp) ---
    // The billing requests check their answer callback (553..557) and the service task (151, silent),
    // then answer what the task answers. The buyer is the character set by SetGameProfile, else the
    // user; a user number that cannot be read (or sent) throws.
    bool hasShopKey() override;
    void setShopKey(const std::string& shopKey) override;
    int FetchShopCategories() override;
    // Without refresh: the cached products of the category (every category for an empty id) are
    // queued at once. With refresh: a request; probe makes it synchronous and delivers nothing.
    int FetchProducts(const std::string& categoryId, bool refresh, bool probe) override;
    int StartPurchase(const OrlixPCOrderProduct* products, int count) override;
    int ConfirmPurchase(std::int64_t transactionMasterNo) override;
    // From the purchase cache only: {0, purchased in that category (any category for an empty id)}.
    void VerifyPurchase(const std::string& categoryId, std::int64_t productId,
                        OrlixPCVerifyPurchaseResult& result) override;
    int FetchInventory() override;
    // --- end shop and billing ---

    // The first task whose dynamic type is (or derives from) T, shared; empty when none is.
    template <class T>
    std::shared_ptr<T> getTask() const {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        // Looked up on every export: the exact type first, which costs no cast.
        for (const auto& task : *tasks) {
            if (!task) continue;
            const auto& object = *task;
            if (typeid(object) == typeid(T)) return std::static_pointer_cast<T>(task);
        }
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
    // A call refused before it starts (no callback, no task, a bad argument): logs text at error
    // level and answers code.
    static int refuse(int code, const char* text);
    // The list is read on the initialisation thread while the game's thread un-initialises, so it is
    // an immutable snapshot replaced under the lock: callers copy the pointer and call the tasks
    // outside the lock, and a task list being walked is never changed or freed under the walker.
    std::shared_ptr<const TaskList> tasksSnapshot() const;
    void publishRecords();
    // The end of the session, for UnInit and EndAtExit: nothing more reaches the game, the transport
    // session's waiting requests are dropped, the popup store is written.
    void endSession();
    // Writes the popup store; logs a failure, a thrown one included, and lets nothing out.
    void savePopupStore() noexcept;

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
    // The transport's session of this core: what UnInit ends (Restful::endSession).
    std::atomic<std::uint64_t> transportSession_;
};

}  // namespace sdk
