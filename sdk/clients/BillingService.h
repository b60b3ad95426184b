#pragma once
// The shop and billing service: the shop's categories, its products (also as the synchronous probe of
// OrlixPC_IAPInit), the start of a purchase, the status of a purchase and the user's inventory.
//
// Every operation takes the closures of its request as its last arguments and binds copies of them
// into that request alone: each answer is delivered through the closures of its own request, however
// requests overlap. Exactly one closure runs per request.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// One order line as the core builds it from the game's OrlixPCOrderProduct array.
struct OrderProduct {
    std::int64_t productId = 0;
    double salePrice = 0.0;
    std::int32_t quantity = 0;
};

// The results with their heap memory (texts from malloc, arrays from new[]). Copies share one holder;
// what it owns is freed exactly once, when the last copy goes.
struct ShopCategoryList {
    int count = 0;
    OrlixPCShopCategory* categories = nullptr;  // null when count is 0
};
struct PurchaseStatus {
    int count = 0;
    OrlixPCPurchaseProduct* products = nullptr;  // null when count is 0
    bool status = false;
    char* shopKey = nullptr;  // never null in a parsed result
};
struct InventoryList {
    int count = 0;
    OrlixPCInventoryItem* items = nullptr;  // null when count is 0
};
using ShopCategoryResult = OwnedRecord<ShopCategoryList>;
using PurchaseResult = OwnedRecord<OrlixPCPurchase>;
using PurchaseStatusResult = OwnedRecord<PurchaseStatus>;
using InventoryResult = OwnedRecord<InventoryList>;

// Release what a record points to (null pointers allowed) and reset it.
void freeShopCategoryList(ShopCategoryList& list) noexcept;
void freePurchaseTexts(OrlixPCPurchase& purchase) noexcept;
void freePurchaseStatus(PurchaseStatus& status) noexcept;
void freeInventoryList(InventoryList& list) noexcept;

// Holders of empty records that free whatever is set into them later.
ShopCategoryResult makeShopCategoryResult();
PurchaseResult makePurchaseResult();
PurchaseStatusResult makePurchaseStatusResult();
InventoryResult makeInventoryResult();

class BillingService {
public:
    // The bool is the success flag: false only for an answer without a "list" array (then the result
    // is empty), true otherwise.
    using FetchShopCategoriesCallback = std::function<void(bool, ShopCategoryResult)>;
    // The products in list order; the vector lives during the call only.
    using FetchProductsCallback = std::function<void(bool, std::vector<InternalProduct>&)>;
    using StartPurchaseCallback = std::function<void(bool, PurchaseResult)>;
    using ConfirmPurchaseCallback = std::function<void(bool, PurchaseStatusResult)>;
    using FetchInventoryCallback = std::function<void(bool, InventoryResult)>;

    virtual ~BillingService() = default;

    // Each sends one request and answers true once the transport has it; a URL the transport rejects
    // throws, and so does a game id that cannot stand as one segment of the path
    // (refusedAsPathSegment); no closure is called then. Texts are UTF-8. kvrInfo gives the X-Nation,
    // X-Timezone and X-Utc-Offset headers.
    virtual bool FetchShopCategories(const std::string& host, const std::string& gameId, const std::string& language,
                                     const std::string& shopKey, const InternalKvrInfo& kvrInfo,
                                     const std::string& accessToken, FetchShopCategoriesCallback onSuccess,
                                     ErrorClosure onError) = 0;
    // With iapInitProbe the request is made synchronously (a closure has run when it returns) and its
    // errors carry function type 15 instead of 17.
    virtual bool FetchProducts(const std::string& host, const std::string& gameId, const std::string& language,
                               const std::string& shopKey, const std::string& categoryId, std::int64_t guid,
                               const InternalKvrInfo& kvrInfo, const std::string& accessToken, bool iapInitProbe,
                               FetchProductsCallback onSuccess, ErrorClosure onError) = 0;
    virtual bool StartPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                               const std::string& shopKey, std::int64_t guid,
                               const std::vector<OrderProduct>& orderProducts, double price,
                               const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                               StartPurchaseCallback onSuccess, ErrorClosure onError) = 0;
    // The answers of these two are encrypted (see BillingCrypto.h).
    virtual bool ConfirmPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                                 const std::string& shopKey, std::int64_t guid, std::int64_t txnMstNo,
                                 const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                                 ConfirmPurchaseCallback onSuccess, ErrorClosure onError) = 0;
    virtual bool FetchInventory(const std::string& host, const std::string& gameId, const std::string& language,
                                const std::string& shopKey, std::int64_t guid, const InternalKvrInfo& kvrInfo,
                                const std::string& accessToken, FetchInventoryCallback onSuccess,
                                ErrorClosure onError) = 0;

protected:
    BillingService() = default;
};

}  // namespace sdk
