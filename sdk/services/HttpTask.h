#pragma once
// The task through which every service request of the game passes. A method stores an error and a
// success closure in the service, sends the request with the current access token and returns 0.
// When the answer has been handled (on an HTTP worker thread), one closure runs: a success sends its
// remote event and then queues a job that hands the result to the game's callback; a failure queues
// an OnError job and then sends "pcsdk.onerror". The jobs run inside OrlixPC_RunCallback on the
// game's thread and free the result after the game's callback has returned; a job discarded unrun
// (OrlixPC_UnInit) frees it without calling the game.
//
// Each request is tied to the callback queue of the core that was current when it was sent. An answer
// that arrives once that queue is gone (the core was shut down) is dropped: no job, no event.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/base/SharedText.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/tasks/Task.h"

namespace sdk {

class StatsService;
class AchievementService;
class LeaderboardService;
class GlobalDomainService;
class MemberService;
class ShutdownService;
class PopupService;
class AuthService;
class CustomLogService;
class BillingService;

class HttpTask : public Task {
public:
    HttpTask(std::shared_ptr<StatsService> statsService, std::shared_ptr<AchievementService> achievementService,
             std::shared_ptr<LeaderboardService> leaderboardService,
             std::shared_ptr<GlobalDomainService> globalDomainService, std::shared_ptr<MemberService> memberService,
             std::shared_ptr<ShutdownService> shutdownService, std::shared_ptr<PopupService> popupService,
             std::shared_ptr<AuthService> authService, std::shared_ptr<CustomLogService> customLogService,
             std::shared_ptr<BillingService> billingService);
    ~HttpTask() override;

    // Nothing to start, nothing to stop (requests in flight are left to finish), nothing to do on the
    // game's thread: all three answer 0.
    int Init() override;
    int UnInit() override;
    int RunCallback() override;

    // OnGetStat with the stat, or OnError with function type 4. Answers 0 once the request is handed
    // to the transport's thread, which makes it. A request refused for what follows its host (an id
    // that cannot stand as one path segment, or what the transport refuses: StatsService::refusesUrl)
    // is made here instead, on the calling thread, and its std::invalid_argument leaves the call, no
    // closure called; an API host that the transport refuses is an OnError with 900. 252 when the task holds no stats service.
    // The texts are the request's own: they move into its closure, and the host is shared, not
    // copied. The access token is read when the transport's thread makes the request (at most a tick
    // later), from the token record of the session that was current at the call.
    int GetStat(SharedText host, std::string gameId, std::uint64_t userNo, std::string statId);
    // OnSetStat with the stored value, or OnError with function type 5; otherwise as GetStat.
    int SetStat(SharedText host, std::string gameId, std::uint64_t userNo, std::string statId,
                std::int32_t value);

    // --- achievements, ranks, custom events (HttpTask.cpp) ---
    // OnGetAchievement with the achievement, or OnError with function type 6; otherwise as GetStat.
    // 302 when the task holds no achievement service.
    int GetAchievement(SharedText host, std::string gameId, std::uint64_t userNo, std::string achievementId);
    // OnGetAllAchievement with every achievement, or OnError with function type 7; otherwise as
    // GetAchievement.
    int GetAllAchievement(SharedText host, std::string gameId, std::uint64_t userNo);
    // OnGetRank with one page of ranks and the total, or OnError with function type 8. userNo 0 asks for
    // no rank of the user. 352 when the task holds no leaderboard service; otherwise as GetAchievement.
    int GetRank(SharedText host, std::string leaderboardId, std::uint64_t userNo, std::uint32_t pageIndex,
                std::uint32_t pageSize);
    // Posts the custom event to the log service at host (no access token) and, once the service
    // accepted it, echoes it to OnSendCustomEvent: the same texts, value and parameters in the game's
    // order, each delivery with its own copy. OnError with function type 14 otherwise. 501 when the
    // task holds no custom-event service. Answers 0 once the request is sent; a URL the transport
    // refuses throws. The texts are taken over, never copied: a game may send large ones.
    int StashCustomEvent(const std::string& host, std::string name, std::string category1,
                         std::string category2, float simpleValue,
                         std::vector<std::pair<std::string, std::string>> params);
    // --- end achievements, ranks, custom events ---

    // --- internal synchronous calls: policy totals, member, shutdown (HttpTaskInternal.cpp) ---
    // Each fetches on the calling thread (the initialisation thread) and returns when the answer has
    // been handled. Success writes the published record and sends its event; failure writes only the
    // record's externalError and sends "pcsdk.onerror" (error_func "INTERNAL_GET_TOTAL",
    // "INTERNAL_GET_MEMBER", "INTERNAL_GET_SHUTDOWN"). Nothing is queued for the game. A good answer
    // without its payload object changes nothing, sends nothing and answers 0. A URL the transport
    // rejects throws.
    //
    // Policy totals of group "launcher" for the operating system's language and nation into
    // InternalKvrInfo: 0, 602, 603 or 900; 601 when the task holds no policy-totals service.
    int GetTotal(const std::string& host);
    // memberNo and nickname of InternalUserInfo, with the current access token: 0, 402, 403 or 900;
    // 401 when the task holds no member service.
    int GetMember(const std::string& host);
    // The policy of InternalShutdownInfo (the notice texts go to the language resource), with the
    // current access token: 0, 653, 654 or 900; 651 when the task holds no shutdown service.
    int GetShutdown(const std::string& host);
    // --- end internal synchronous calls ---

    // --- popups (HttpTaskPopup.cpp) ---
    // Each popup delivery also hands the game the five headers with which to open the pages
    // (Authorization = the bare access token, ServerID, CharacterNo, Accept-Language, Accept), as they
    // were when the request was made; every delivery owns its own copy.
    //
    // OnGetAutoPopup with the popups the user did not hide (the disallowed-popup store, keyed by
    // popupUserNumber of the current user) and the headers, or OnError with function type 9. Answers 0
    // once the request is sent; a URL the transport rejects throws. 452 without a popup service.
    // A result that cannot be prepared for the game (memory) ends in OnError {type, 900, "PopupRest
    // exception", 0}, never in silence.
    int GetAutoPopup(const std::string& host, const std::string& language, const std::string& worldId,
                     std::int64_t characterNo);
    // OnGetManualPopup with the popups of resourceKey and the headers, or OnError with function type 10.
    int GetManualPopup(const std::string& host, const std::string& language, const std::string& worldId,
                       std::int64_t characterNo, const std::string& resourceKey);
    // OnGetNewsPopup with the news popup and the headers, or OnError with function type 11.
    int GetNewsPopup(const std::string& host, const std::string& language, const std::string& worldId,
                     std::int64_t characterNo);
    // Converts the access token into an online token at authHost (synchronously: the job or the error
    // is queued when this returns) and queues OnGetCommunityPopup with the page pageHost + "/" +
    // cafeKey and nine headers (the online tokens, the access token, game id and number, account type,
    // world, character, ADID), or OnError with function type 1006. A good answer without a token
    // (which the authentication client answers with neither closure) is the response error
    // {1006, 10055, "Auth call api response error", 0}. Answers 0; 452 without an authentication
    // service.
    int GetCommunityPopup(const std::string& authHost, const std::string& pageHost, const std::string& gameId,
                          std::int32_t gameNo, const std::string& worldId, std::int64_t characterNo,
                          const std::string& cafeKey, std::int32_t accountType);
    // --- end popups ---

    // --- shop and billing (HttpTaskShop.cpp) ---
    // host: the "api_quarnet" URL; language: the language code; shopKey: the key stored by IAPInit;
    // guid: the buyer's number. Each answers 0 once the request is sent (a URL the transport rejects
    // throws), or 900 when the task holds no billing service. The requests also carry the published
    // policy totals (nation, time zone, UTC offset) and the current access token.
    // OnFetchShopCategories with the categories, or OnError with function type 16.
    int FetchShopCategories(const std::string& host, const std::string& gameId, const std::string& language,
                            const std::string& shopKey);
    // The answer's products go into the purchase cache (pushed when categoryId is set, else the cache is
    // reset to them); then OnFetchProducts with the cache's products of the category (all categories
    // for an empty id), or OnError with function type 17. A failure first stores its external error
    // in the published InternalError.
    // probe (OrlixPC_IAPInit): sent synchronously, nothing is delivered on success, a failure queues
    // OnError with function type 15; answers 0 when the products were read, else 558 (any failure, with
    // or without an HTTP status).
    int FetchProducts(const std::string& host, const std::string& gameId, const std::string& language,
                      const std::string& shopKey, const std::string& categoryId, std::int64_t guid, bool probe);
    // OnStartPurchase with the purchase, or OnError with function type 18. price: the sum of quantity
    // times sale price over the lines (OrderProduct: see BillingService.h).
    int StartPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                      const std::string& shopKey, std::int64_t guid,
                      const std::vector<struct OrderProduct>& orderProducts, double price);
    // OnConfirmPurchase with the purchased products, the status flag and the shop key of the answer, or
    // OnError with function type 19. A true status marks the products purchased in the cache first.
    int ConfirmPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                        const std::string& shopKey, std::int64_t guid, std::int64_t txnMstNo);
    // OnFetchInventory with the items, or OnError with function type 21.
    int FetchInventory(const std::string& host, const std::string& gameId, const std::string& language,
                       const std::string& shopKey, std::int64_t guid);
    // The job that hands a product array (made by InternalPurchaseCache::makeProductArray; null when
    // count is 0) to the game: on the game's thread it sends "pcsdk.onfetchproducts", then calls
    // OnFetchProducts. It owns the array: freed once, after the call or when the job goes unrun.
    static QueuedCallback deliverProducts(int count, OrlixPCProduct* products);
    // --- end shop and billing ---

    // The job every error closure queues: calls OnError with its copy of the record (whose message is a
    // static text: nothing to free).
    static QueuedCallback invokeOnError(const OrlixPCError& error);

private:
    std::shared_ptr<StatsService> statsService;
    std::shared_ptr<AchievementService> achievementService;
    std::shared_ptr<LeaderboardService> leaderboardService;
    std::shared_ptr<GlobalDomainService> globalDomainService;
    std::shared_ptr<MemberService> memberService;
    std::shared_ptr<ShutdownService> shutdownService;
    std::shared_ptr<PopupService> popupService;
    std::shared_ptr<AuthService> authService;
    std::shared_ptr<CustomLogService> customLogService;
    std::shared_ptr<BillingService> billingService;
};

}  // namespace sdk
