#pragma once
// The interface every export reaches the library through. Its default answers are those of the
// null object (NullCore), which the core holder holds while the library is not initialised; the real
// core (Core) overrides every operation.
//
// The declaration order is part of the design: the two reserved slots keep the places of the
// operations that follow them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/Provider.h"

namespace sdk {

class Task;
class CallbackQueue;
struct InternalKvrInfo;
struct InternalUserInfo;
struct InternalToken;
struct InternalGameProfile;
struct InternalLanguage;
class InternalLanguageResource;
struct InternalTrace;
struct InternalShutdownInfo;
struct InternalError;
class InternalPurchaseCache;

// The (key, value) parameters of a custom event, in the game's order.
using CustomEventParams = std::vector<std::pair<std::string, std::string>>;

class ICore {
  public:
    ICore() = default;
    ICore(const ICore&) = delete;
    ICore& operator=(const ICore&) = delete;
    virtual ~ICore();

    // Life cycle and callback pump.
    virtual bool IsNull();
    virtual int InitTask();
    virtual bool AddTask(std::shared_ptr<Task> task);
    virtual int UnInit();
    virtual int RunCallback();

    // Service operations. Texts are UTF-8.
    virtual int GetToken();
    virtual int GetUser();
    virtual void Reserved8();
    virtual int GetStat(const std::string& statId);
    virtual int SetStat(const std::string& statId, int value);
    virtual int GetAchievement(const std::string& achievementId);
    virtual int GetAllAchievement();
    virtual int GetRank(const std::string& leaderboardId, std::uint32_t pageIndex, std::uint32_t pageSize,
                        bool includeMyRank);
    virtual int GetKvrInfo();
    virtual int GetMember();
    virtual int GetShutdown();
    virtual int SetGameProfile(const std::string& worldId, std::int64_t characterNo);
    virtual int GetAutoPopup();
    virtual int GetManualPopup(const std::string& resourceKey);
    virtual int GetNewsPopup();
    virtual int GetCouponPopup();
    virtual int GetCommunityPopup();
    virtual int SetPopupDisallowed(int popupId, int days);
    virtual int SetLanguage(const char* language);
    virtual std::wstring TranslateLanguage(const std::string& key);
    // The texts are taken over (moved on, never copied): a game may send large ones.
    virtual int StashCustomEvent(std::string name, std::string category1, std::string category2,
                                 float simpleValue, CustomEventParams params);
    virtual int GetTraceHint(OrlixPCTraceHint& traceHint);
    virtual int RequestToken();
    virtual void BeginReporting();
    virtual int GetTokenExternalError();
    virtual int GetKvrExternalError();
    virtual int GetMemberExternalError();

    // The core's records (shared with the provider slots) and its callback queue.
    virtual Shared<InternalKvrInfo> getKvrInfo();
    virtual Shared<InternalUserInfo> getUserInfo();
    virtual Shared<InternalToken> getToken();
    virtual Shared<InternalGameProfile> getGameProfile();
    virtual Shared<InternalLanguage> getLanguage();
    virtual std::shared_ptr<InternalLanguageResource> getLanguageResource();
    virtual Shared<InternalTrace> getTrace();
    virtual std::shared_ptr<InternalPurchaseCache> getPurchaseCache();
    virtual Shared<InternalError> getError();
    virtual Shared<InternalShutdownInfo> getShutdownInfo();
    virtual CallbackQueue* getCallbackQueue();  // not owning
    virtual void Reserved44();

    // Add-in registration: the core reads the function pointer during the call and keeps no
    // reference to the caller's variable.
    virtual OrlixPCAddInResult registerAddInCallback(OrlixPCAddInCallback* callback);

    // Shop and billing.
    virtual bool hasShopKey();
    virtual void setShopKey(const std::string& shopKey);
    virtual int FetchShopCategories();
    virtual int FetchProducts(const std::string& categoryId, bool refresh, bool probe);
    virtual int StartPurchase(const OrlixPCOrderProduct* products, int count);
    virtual int ConfirmPurchase(std::int64_t transactionMasterNo);
    virtual void VerifyPurchase(const std::string& categoryId, std::int64_t productId,
                                OrlixPCVerifyPurchaseResult& result);
    virtual int FetchInventory();

    // The process is ending with the session open (no UnInit): saves what must outlive it, the last
    // play-time report and the popup store, and hands nothing more to the game. Waits on no network
    // and on no game code; safe on any thread, a game callback's included. Nothing to do by default.
    virtual void EndAtExit();
};

}  // namespace sdk
