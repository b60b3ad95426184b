// The shop and billing methods of the service task: the products keep the purchase cache up to date
// (and serve the synchronous probe of OrlixPC_IAPInit), a confirmed purchase marks cached products.
#include <atomic>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/clients/BillingService.h"
#include "sdk/services/HttpTask.h"
#include "sdk/services/HttpTaskSupport.h"

namespace sdk {
namespace {

// Used where an answer is given up before a job for it is built; deliverResult logs its own drops.
void logDropped(const char* what) { LOG_DEBUG << "    " << what << " dropped: the library was shut down"; }

// Sends the event and queues the job as one step with respect to UnInit, then logs the push.
void deliverResult(const std::weak_ptr<CallbackQueue>& queue, const char* event, const char* method,
                   QueuedCallback job) {
    // The closures hold the queue weakly, so a late answer does not keep it alive. An expired
    // queue and a refused push end the same way: the job is destroyed without running and the
    // game's callback is not called.
    const auto target = queue.lock();
    if (!target || !target->pushAnnounced(std::move(job), [event] { sendRemoteEvent(event, {}); })) {
        LOG_DEBUG << "    " << method << " answer dropped: the library was shut down";
        return;
    }
    LOG_DEBUG << "    " << method << " callback push queue";
}

// Shared by the billing methods, which call it before creating any closure. The game gets no
// callback in that case; the returned code is the sole sign of the failure.
int missingService() {
    LOG_ERROR << "    billing service is missing";
    return ORLIX_PC_RESULT_EXCEPTION;
}

}  // namespace

// Takes ownership of products and wraps it in a job for the callback queue. The deleter needs
// count to free the array, so count must be the length the array was made with. Copies of the job
// share one array, which is freed with the last of them, whether or not the job ran.
QueuedCallback HttpTask::deliverProducts(int count, OrlixPCProduct* products) {
    // Should the control block not be allocated, shared_ptr frees the array itself.
    std::shared_ptr<OrlixPCProduct> owned(
        products, [count](OrlixPCProduct* p) noexcept { InternalPurchaseCache::freeProductArray(p, count); });
    // The event is sent when the job runs, unlike in deliverResult, where it goes with the push. A
    // null array is reported with a count of 0, whatever count was passed in.
    return [owned, count](OrlixPCCallback callbacks) {
        sendRemoteEvent("pcsdk.onfetchproducts", {});
        if (callbacks.OnFetchProducts) callbacks.OnFetchProducts(owned ? count : 0, owned.get());
    };
}

// Returns 0 once the request has been handed to the client, even if it failed: categories and
// errors reach the game through the queue, not through the return value.
int HttpTask::FetchShopCategories(const std::string& host, const std::string& gameId, const std::string& language,
                                  const std::string& shopKey) {
    if (!billingService) return missingService();
    const auto queue = taskSupport::currentQueue();
    billingService->FetchShopCategories(
        host, gameId, language, shopKey, taskSupport::currentKvrInfo(), currentAccessToken(),
        [queue](bool, ShopCategoryResult result) {
            // The job captures result itself because list is a reference into it, and the
            // categories must still exist when the queue runs the job.
            deliverResult(queue, "pcsdk.onfetchshopcategories", "FetchShopCategories",
                          [result](OrlixPCCallback callbacks) {
                              const ShopCategoryList& list = result.get();
                              if (callbacks.OnFetchShopCategories) {
                                  callbacks.OnFetchShopCategories(list.count, list.categories);
                              }
                          });
        },
        taskSupport::makeErrorClosure(queue, "ORLIX_PC_FETCH_SHOP_CATEGORIES"));
    return 0;
}

// Runs in two modes. A normal call updates the purchase cache, queues the products for the game
// and returns 0. A probe updates the cache in the same way but queues no products, and its return
// value says whether the answer was taken in.
int HttpTask::FetchProducts(const std::string& host, const std::string& gameId, const std::string& language,
                            const std::string& shopKey, const std::string& categoryId, std::int64_t guid,
                            bool probe) {
    if (!billingService) return missingService();
    const auto queue = taskSupport::currentQueue();
    // Both are held weakly, so a pending request keeps neither the cache nor the error record
    // alive. If the provider has none, lock() later yields null and the closures handle that.
    const std::weak_ptr<InternalPurchaseCache> cache = Provider<InternalPurchaseCache>::get();
    const std::weak_ptr<Guarded<InternalError>> lastError = Provider<InternalError>::get();
    // The probe's own outcome, written by whichever closure runs (before RequestSync returns).
    const auto probeRead = std::make_shared<std::atomic<bool>>(false);

    // Runs for the probe too: the code is stored and the error is passed to queueError in both
    // modes. probeRead stays false, which is how the probe's return value turns into an error.
    auto onError = [queue, lastError](OrlixPCError error) {
        // First of all, the probe included: IAPInit reads it.
        if (const auto record = lastError.lock()) {
            record->update([&error](InternalError& e) { e.externalError = error.externalError; });
        }
        // The client already gives 15 for the probe and 17 otherwise.
        taskSupport::queueError(queue, "ORLIX_PC_FETCH_PRODUCTS", error);
    };
    auto onSuccess = [queue, cache, categoryId, probe, probeRead](bool, std::vector<InternalProduct>& products) {
        const auto target = queue.lock();
        const auto productCache = cache.lock();
        // Checked before the cache is touched, so an answer arriving after shutdown changes
        // nothing. A probe dropped here leaves probeRead false and therefore returns
        // ORLIX_PC_RESULT_BILLING_HTTP_ERROR.
        if (!target || target->isClosed() || !productCache) {
            logDropped("FetchProducts answer");
            return;
        }
        // A request without a category covers the whole shop, so its answer replaces the cached
        // products. A request for one category must not discard the others, so its products are
        // added to what is there.
        if (categoryId.empty()) {
            productCache->reset(products);
        } else {
            // Filed under the category named in the product itself, not under the requested
            // categoryId.
            for (const InternalProduct& product : products) productCache->push(product.category_id, product);
        }
        // Comes after the cache update, so a probe that returns 0 has already filled the cache.
        if (probe) {
            probeRead->store(true);
            return;
        }
        // makeProductArray sets count through its reference parameter, so it has to run before
        // count is passed on. The array is built from the cache after the update, not directly
        // from the answer.
        int count = 0;
        OrlixPCProduct* array = productCache->makeProductArray(count, categoryId);
        // Owned by the job from here; a closed queue destroys it unrun and so frees the array.
        target->push(HttpTask::deliverProducts(count, array));
        LOG_DEBUG << "    FetchProducts callback push queue";
    };
    billingService->FetchProducts(host, gameId, language, shopKey, categoryId, guid,
                                  taskSupport::currentKvrInfo(), currentAccessToken(), probe,
                                  std::move(onSuccess), std::move(onError));
    // The flag can be read here because the closures have run by the time the client call returns.
    // For a normal call the outcome is left to the queue.
    if (!probe) return 0;
    return probeRead->load() ? 0 : ORLIX_PC_RESULT_BILLING_HTTP_ERROR;
}

// Leaves the purchase cache alone: starting a purchase marks nothing as bought, which is left to
// ConfirmPurchase.
int HttpTask::StartPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                            const std::string& shopKey, std::int64_t guid,
                            const std::vector<OrderProduct>& orderProducts, double price) {
    if (!billingService) return missingService();
    const auto queue = taskSupport::currentQueue();
    billingService->StartPurchase(
        host, gameId, language, shopKey, guid, orderProducts, price, taskSupport::currentKvrInfo(),
        currentAccessToken(),
        [queue](bool, PurchaseResult result) {
            deliverResult(queue, "pcsdk.onstartpurchase", "StartPurchase", [result](OrlixPCCallback callbacks) {
                if (callbacks.OnStartPurchase) callbacks.OnStartPurchase(result.get());
            });
        },
        taskSupport::makeErrorClosure(queue, "ORLIX_PC_START_PURCHASE"));
    return 0;
}

// Besides delivering the status, a successful answer marks the bought products in the cache, so
// later product lists built from it can reflect the purchase.
int HttpTask::ConfirmPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                              const std::string& shopKey, std::int64_t guid, std::int64_t txnMstNo) {
    if (!billingService) return missingService();
    const auto queue = taskSupport::currentQueue();
    const std::weak_ptr<InternalPurchaseCache> cache = Provider<InternalPurchaseCache>::get();
    billingService->ConfirmPurchase(
        host, gameId, language, shopKey, guid, txnMstNo, taskSupport::currentKvrInfo(), currentAccessToken(),
        [queue, cache](bool, PurchaseStatusResult result) {
            const auto target = queue.lock();
            // Tested here although deliverResult tests again: this check keeps a closed library's
            // cache unmarked, while the later one covers a queue closed in between.
            if (!target || target->isClosed()) {
                logDropped("ConfirmPurchase answer");
                return;
            }
            const PurchaseStatus& status = result.get();
            // The cache is marked before the game hears of the purchase.
            if (status.status) {
                // With a false status nothing is marked, but the game still receives the answer
                // below. A cache that is gone is skipped and does not hold up the delivery either.
                if (const auto products = cache.lock()) products->updatePurchased(status.count, status.products);
            }
            deliverResult(queue, "pcsdk.onconfirmpurchase", "ConfirmPurchase", [result](OrlixPCCallback callbacks) {
                const PurchaseStatus& s = result.get();
                if (callbacks.OnConfirmPurchase) callbacks.OnConfirmPurchase(s.count, s.products, s.status, s.shopKey);
            });
        },
        taskSupport::makeErrorClosure(queue, "ORLIX_PC_CONFIRM_PURCHASE"));
    return 0;
}

// Reads from the server without touching the purchase cache, so the items go to the game and are
// not kept here.
int HttpTask::FetchInventory(const std::string& host, const std::string& gameId, const std::string& language,
                             const std::string& shopKey, std::int64_t guid) {
    if (!billingService) return missingService();
    const auto queue = taskSupport::currentQueue();
    billingService->FetchInventory(
        host, gameId, language, shopKey, guid, taskSupport::currentKvrInfo(), currentAccessToken(),
        // A success without a "list" is delivered as an empty inventory: the game always hears back.
        [queue](bool, InventoryResult result) {
            // As with the categories, the job owns result so that list.items stays valid until the
            // callback has returned.
            deliverResult(queue, "pcsdk.onfetchinventory", "FetchInventory", [result](OrlixPCCallback callbacks) {
                const InventoryList& list = result.get();
                if (callbacks.OnFetchInventory) callbacks.OnFetchInventory(list.count, list.items);
            });
        },
        taskSupport::makeErrorClosure(queue, "ORLIX_PC_FETCH_INVENTORY"));
    return 0;
}

}  // namespace sdk
