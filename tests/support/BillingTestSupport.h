/*
 * Turns the callbacks of billing requests into plain records that a test can inspect afterwards. A
 * test installs the settings, passes closures made by an Outcome to its requests, and reads the
 * collected Events. Each closure copies the strings and arrays of its result into one Event and
 * adds it to the log that Outcome inherits. The closures hold a pointer to their Outcome, so it
 * must stay alive and in place until the last of them has run.
 */
#pragma once
// What the billing tests share: made-up decryption settings, closures that copy what each request
// received out of its (owned) result, and a wait for them.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/clients/BillingCrypto.h"
#include "sdk/clients/BillingService.h"
#include "support/OutcomeLog.h"

namespace billing_test {

// Made-up values of the two settings (19 and 16 bytes).
inline const std::string kPrefix = "made-up-prefix-0419";
inline const std::string kIv = "0a1b2c3d4e5f6a7b";
inline const std::string kToken = "tok-SECRET-4711-access";
inline const std::string kShopKey = "SHOPKEY-abcdefghijklmnopqrstuvwxyz-0123";

// Installs settings through the environment and makes the library read them again.
inline void useSettings(const std::string& prefix, const std::string& iv) {
    ::setenv("ORLIX_BILLING_KEY_PREFIX", prefix.c_str(), 1);
    ::setenv("ORLIX_BILLING_IV", iv.c_str(), 1);
    // Has to follow both setenv calls; a reset between them could let the library pair the new
    // prefix with the old IV.
    sdk::testing::resetBillingSettings();
}
inline void useTestSettings() { useSettings(kPrefix, kIv); }

// A std::string cannot be built from a null pointer. The marker also lets a test tell a null field
// from an empty one.
inline std::string narrow(const char* text) { return text ? text : "<null>"; }
inline std::wstring wide(const wchar_t* text) { return text ? text : L"<null>"; }

// Filled by position from a braced list in onCategories, as are the two structs below in their own
// closures. Swapping two fields of the same type, such as id and parentId, still compiles but
// mixes up the values.
struct Category {
    std::string id, parentId;
    int displayNo = 0;
    std::wstring name;
    int depth = 0;
};
struct PurchasedProduct {
    std::int64_t productId = 0;
    std::string categoryId;
    int total = 0, member = 0, guid = 0;
};
struct Item {
    std::int64_t txnMstNo = 0, txnDtlNo = 0, productId = 0;
    std::string inserviceItemId;
    std::wstring productName;
    int quantity = 0;
    std::string thumbnailUrl;
};

// One closure call as a test sees it.
struct Event {
    // Tells which fields of the event were filled in; the others keep their defaults.
    enum class Kind { categories, products, purchase, status, inventory, error };
    Kind kind = Kind::error;
    std::string tag;
    bool flag = false;
    bool nullArray = false;  // the array pointer was null
    int count = 0;
    std::vector<Category> categories;
    std::vector<sdk::InternalProduct> products;
    std::int64_t txnMstNo = 0;
    std::string paymentUrl;
    int progress = 0;
    std::vector<PurchasedProduct> purchased;
    // Comes from the purchase status result itself, while flag is the closure's first argument.
    bool status = false;
    std::string shopKey;
    std::vector<Item> items;
    OrlixPCError error{};
};

inline Event makeEvent(Event::Kind kind, const std::string& tag, bool flag = false) {
    Event e;
    e.kind = kind;
    e.tag = tag;
    e.flag = flag;
    return e;
}

class Outcome : public orlix::test::OutcomeLog<Event> {
public:
    sdk::BillingService::FetchShopCategoriesCallback onCategories(std::string tag = "") {
        return [this, tag](bool flag, sdk::ShopCategoryResult result) {
            Event e = makeEvent(Event::Kind::categories, tag, flag);
            // Refers into result, which ends with this call, so everything a test needs has to be
            // copied before the closure returns.
            const sdk::ShopCategoryList& list = result.get();
            e.count = list.count;
            e.nullArray = list.categories == nullptr;
            // Runs by count alone, so a null array with a count of 0 is not touched.
            for (int i = 0; i < list.count; ++i) {
                const OrlixPCShopCategory& c = list.categories[i];
                // The braces in int{...} refuse a narrowing conversion, so a field changed to a
                // wider type stops the build instead of losing digits.
                e.categories.push_back({narrow(c.categoryId), narrow(c.parentCategoryId), int{c.displayNo},
                                        wide(c.name), int{c.depth}});
            }
            add(std::move(e));
        };
    }
    sdk::BillingService::FetchProductsCallback onProducts(std::string tag = "") {
        return [this, tag](bool flag, std::vector<sdk::InternalProduct>& products) {
            Event e = makeEvent(Event::Kind::products, tag, flag);
            e.count = static_cast<int>(products.size());
            // The vector arrives as a modifiable reference; it is copied, not moved, so the
            // caller's list stays as it was. With no array pointer here, nullArray remains false.
            e.products = products;
            add(std::move(e));
        };
    }
    sdk::BillingService::StartPurchaseCallback onPurchase(std::string tag = "") {
        return [this, tag](bool flag, sdk::PurchaseResult result) {
            Event e = makeEvent(Event::Kind::purchase, tag, flag);
            e.txnMstNo = result.get().transactionMasterNo;
            // A missing URL is recorded as "<null>", so a test can expect it explicitly.
            e.paymentUrl = narrow(result.get().tempPaymentUrl);
            e.progress = result.get().purchaseProgress;
            add(std::move(e));
        };
    }
    sdk::BillingService::ConfirmPurchaseCallback onStatus(std::string tag = "") {
        return [this, tag](bool flag, sdk::PurchaseStatusResult result) {
            Event e = makeEvent(Event::Kind::status, tag, flag);
            const sdk::PurchaseStatus& s = result.get();
            e.count = s.count;
            e.nullArray = s.products == nullptr;
            e.status = s.status;
            e.shopKey = narrow(s.shopKey);
            for (int i = 0; i < s.count; ++i) {
                const OrlixPCPurchaseProduct& p = s.products[i];
                e.purchased.push_back({std::int64_t{p.productId}, narrow(p.categoryId), int{p.totalQuantity},
                                       int{p.memberQuantity}, int{p.guidQuantity}});
            }
            add(std::move(e));
        };
    }
    sdk::BillingService::FetchInventoryCallback onInventory(std::string tag = "") {
        return [this, tag](bool flag, sdk::InventoryResult result) {
            Event e = makeEvent(Event::Kind::inventory, tag, flag);
            const sdk::InventoryList& list = result.get();
            e.count = list.count;
            e.nullArray = list.items == nullptr;
            for (int i = 0; i < list.count; ++i) {
                const OrlixPCInventoryItem& it = list.items[i];
                e.items.push_back({std::int64_t{it.transactionMasterNo}, std::int64_t{it.transactionDetailNo},
                                   std::int64_t{it.productId}, narrow(it.inserviceItemId), wide(it.productName),
                                   int{it.quantity}, narrow(it.thumbnailUrl)});
            }
            add(std::move(e));
        };
    }
    sdk::ErrorClosure onError(std::string tag = "") {
        return [this, tag](OrlixPCError error) {
            // An error closure receives no flag, so the event's flag stays false.
            Event e = makeEvent(Event::Kind::error, tag);
            e.error = error;
            add(std::move(e));
        };
    }
};

}  // namespace billing_test
