// The core's shop and billing operations: the checks every billing request passes before it is handed
// to the service task, the products served from the purchase cache, and the purchase check.
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/core/Core.h"
#include "sdk/core/CoreServerConfig.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"
#include "sdk/state/ServerConfig.h"
#include "sdk/clients/BillingService.h"
#include "sdk/services/HttpTask.h"

namespace sdk {
namespace {

// The key is copied out inside the read, so the caller holds its own text. Without a config the
// result is empty, which hasShopKey reports the same way as a key that was never set.
std::string shopKeyOf(const Core& core) {
    const auto& config = core.getConfig();
    return config ? config->read([](const InternalConfig& c) { return c.shopKey; }) : std::string();
}

// The character set by SetGameProfile, else the user. The billing requests carry a signed number: a
// user number beyond its range throws rather than go out as a different buyer.
std::int64_t buyerNumber(Core& core) {
    if (const auto profile = core.getGameProfile()) {
        const std::int64_t characterNo = profile->read([](const InternalGameProfile& p) { return p.characterNo; });
        // A character number of 0 counts as no character and falls through to the user lookup
        // below.
        if (characterNo != 0) return characterNo;
    }
    // With neither a character nor a user record this stays 0, and 0 is returned as the buyer
    // instead of an error.
    std::uint64_t user = 0;
    if (const auto record = core.getUserInfo()) {
        // Both fields are taken in a single read, so they come from the same look at the record.
        const auto [guid, memberNo] =
            record->read([](const InternalUserInfo& u) { return std::make_pair(u.guid, u.memberNo); });
        // The guid decides when there is one; memberNo is the fallback for a record with an empty
        // guid.
        user = guid.empty() ? memberNo : parseGuid(guid);
    }
    // The test has to come before the cast: 9223372036854775807 still passes, while
    // 9223372036854775808 would turn into a negative buyer number. Inside serviceExport the throw
    // ends as ORLIX_PC_RESULT_EXCEPTION.
    if (user > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::out_of_range("user number is beyond the buyer number's range");
    }
    return static_cast<std::int64_t>(user);
}

}  // namespace

// serviceExport asks this before it runs an export marked needsShopKey, so the operations below
// don't test the key again.
bool Core::hasShopKey() { return !shopKeyOf(*this).empty(); }

void Core::setShopKey(const std::string& shopKey) {
    // Does nothing while there is no config record, so the key has to be set after the config
    // exists.
    if (const auto& record = getConfig()) record->update([&](InternalConfig& c) { c.shopKey = shopKey; });
}

// The categories come back through the callback, so a missing callback is refused before any
// request is made. This request carries no buyer, so buyerNumber and its exception play no part
// here.
int Core::FetchShopCategories() {
    if (getCallbacks().OnFetchShopCategories == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_FETCH_SHOP_CATEGORIES, "OnFetchShopCategories callback is not exist.");
    }
    const auto task = getTask<HttpTask>();
    if (!task) return ORLIX_PC_RESULT_TASK_MISSING;
    return task->FetchShopCategories(serverConfigOf(*this).api_quarnet, gameIdOf(*this), languageOf(*this),
                                     shopKeyOf(*this));
}

// Without refresh the answer comes from the purchase cache and needs no service task; with refresh
// a request goes out. The buyer number and probe matter to the request alone.
int Core::FetchProducts(const std::string& categoryId, bool refresh, bool probe) {
    if (getCallbacks().OnFetchProducts == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_FETCH_PRODUCTS, "OnFetchProducts callback is not exist.");
    }
    if (!refresh) {
        const auto cache = getPurchaseCache();
        int count = 0;
        // A missing cache leaves count at 0 and the array null, and the delivery is queued all the
        // same, so the game still gets its callback.
        OrlixPCProduct* products = cache ? cache->makeProductArray(count, categoryId) : nullptr;
        // The job owns the array from here: a closed queue destroys it unrun and so frees it.
        getCallbackQueue()->push(HttpTask::deliverProducts(count, products));
        LOG_DEBUG << "    FetchProducts callback push queue from cache";
        // 0 means the delivery was handed to the queue, not that the callback has already run.
        return 0;
    }
    const auto task = getTask<HttpTask>();
    if (!task) return ORLIX_PC_RESULT_TASK_MISSING;
    // Worked out after the task check, so a missing task is reported even where the buyer number
    // would throw, and before the call, so a throw leaves nothing sent.
    const std::int64_t buyer = buyerNumber(*this);
    return task->FetchProducts(serverConfigOf(*this).api_quarnet, gameIdOf(*this), languageOf(*this),
                               shopKeyOf(*this), categoryId, buyer, probe);
}

int Core::StartPurchase(const OrlixPCOrderProduct* products, int count) {
    if (getCallbacks().OnStartPurchase == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_START_PURCHASE, "OnStrarPurchase callback is not exist.");
    }
    std::vector<OrderProduct> lines;
    double total = 0.0;
    // A null array or a count below 1 leaves the lines empty and the total at 0.0; the request is
    // still handed on in that state. The test also keeps a negative count away from the cast to
    // size_t in reserve.
    if (count >= 1 && products != nullptr) {
        LOG_DEBUG << "    [order product size] : " << count;
        lines.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // Copied out by value: the public record is packed, its members may be misaligned.
            const OrderProduct line{products[i].productId, products[i].salePrice, products[i].quantity};
            LOG_DEBUG << "    <orderProduct> product_id: " << line.productId
                      << ", sale_price: " << line.salePrice << ", quantity: " << line.quantity;
            lines.push_back(line);
            // The quantity becomes a double before multiplying, so the product can't overflow an
            // integer. Two at 1500 and one at 300 add up to 3000 + 300 = 3300.
            total += static_cast<double>(line.quantity) * line.salePrice;
        }
    }
    const auto task = getTask<HttpTask>();
    if (!task) return ORLIX_PC_RESULT_TASK_MISSING;
    const std::int64_t buyer = buyerNumber(*this);
    return task->StartPurchase(serverConfigOf(*this).api_quarnet, gameIdOf(*this), languageOf(*this),
                               shopKeyOf(*this), buyer, lines, total);
}

// The transaction number is passed on as given; the buyer is worked out afresh from the current
// profile or user, not remembered from StartPurchase.
int Core::ConfirmPurchase(std::int64_t transactionMasterNo) {
    if (getCallbacks().OnConfirmPurchase == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_CONFIRM_PURCHASE, "OnConfirmPurchase callback is not exist.");
    }
    const auto task = getTask<HttpTask>();
    if (!task) return ORLIX_PC_RESULT_TASK_MISSING;
    const std::int64_t buyer = buyerNumber(*this);
    return task->ConfirmPurchase(serverConfigOf(*this).api_quarnet, gameIdOf(*this), languageOf(*this),
                                 shopKeyOf(*this), buyer, transactionMasterNo);
}

// Answers at once from the purchase cache, with no request, callback or service task, so the
// answer is as recent as the cache.
void Core::VerifyPurchase(const std::string& categoryId, std::int64_t productId,
                          OrlixPCVerifyPurchaseResult& result) {
    const auto cache = getPurchaseCache();
    bool purchased = false;
    if (cache) {
        // An empty category looks the product up by its number alone; otherwise it has to be found
        // as purchased within that category.
        purchased = categoryId.empty() ? cache->isPurchased(productId)
                                       : cache->isPurchasedInCategory(categoryId, productId);
    }
    result.isPurchased = purchased;
    // 0 says the check ran, even without a cache; whether the product was bought is told by
    // isPurchased alone.
    result.result = 0;
}

// Follows the same order as the other billing requests: callback, task, buyer, then the call whose
// code is returned.
int Core::FetchInventory() {
    if (getCallbacks().OnFetchInventory == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_FETCH_INVENTORY, "OnFetchInventory callback is not exist.");
    }
    const auto task = getTask<HttpTask>();
    if (!task) return ORLIX_PC_RESULT_TASK_MISSING;
    const std::int64_t buyer = buyerNumber(*this);
    return task->FetchInventory(serverConfigOf(*this).api_quarnet, gameIdOf(*this), languageOf(*this),
                                shopKeyOf(*this), buyer);
}

}  // namespace sdk
