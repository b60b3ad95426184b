/*
 * Turns the shop callbacks into Delivery records and lets a test wait for them. Each callback
 * copies its arguments into a Delivery and adds it to the one Recorder, under a lock. Tests then
 * pump until the number of records for a callback name reaches a target, and read the copies. The
 * Platform gives the library its billing settings through the environment and installs billing
 * routes built from the same constants, so both sides agree on game id, key prefix and IV.
 */
#include "ShopHarness.h"

#include <string>

namespace shop_test {

// ---------------------------------------------------------------------------------------------
// Recorder and the callback table

Recorder& Recorder::instance() {
    // Allocated once and not deleted, so a callback that comes while the process is exiting still
    // finds a live Recorder.
    static auto* recorder = new Recorder;
    return *recorder;
}

void Recorder::add(Delivery d) {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(std::move(d));
}

std::vector<Delivery> Recorder::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
}

std::vector<Delivery> Recorder::of(const std::string& call) const {
    std::vector<Delivery> out;
    // Filters the copy that all() returns. Taking mutex_ here as well would deadlock, since all()
    // locks it and std::mutex is not recursive.
    for (auto& d : all()) {
        if (d.call == call) out.push_back(d);
    }
    return out;
}

std::size_t Recorder::count(const std::string& call) const { return of(call).size(); }

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.clear();
}

namespace {

// The marker lets a test tell a null pointer from an empty string, and std::string must not be
// built from null.
std::string text(const char* t) { return t ? t : "<null>"; }
std::wstring wtext(const wchar_t* t) { return t ? t : L"<null>"; }

Delivery named(const char* call) {
    Delivery d;
    d.call = call;
    return d;
}

void onError(OrlixPCError e) {
    Delivery d = named("OnError");
    d.error = e;
    Recorder::instance().add(d);
}
void onInitComplete() { Recorder::instance().add(named("OnInitComplete")); }
void onCategories(int size, OrlixPCShopCategory* categories) {
    Delivery d = named("OnFetchShopCategories");
    d.count = size;
    // Kept apart from the count, so a test can tell an empty list with an array from one without.
    // With size 0 the loop does not touch the pointer.
    d.nullArray = categories == nullptr;
    for (int i = 0; i < size; ++i) {
        d.ids.push_back(text(categories[i].categoryId));
        d.names.push_back(wtext(categories[i].name));
    }
    Recorder::instance().add(d);
}
void onProducts(int size, OrlixPCProduct* products) {
    Delivery d = named("OnFetchProducts");
    d.count = size;
    d.nullArray = products == nullptr;
    for (int i = 0; i < size; ++i) {
        d.products.push_back({products[i].productId, text(products[i].categoryId), wtext(products[i].productName)});
    }
    Recorder::instance().add(d);
}
void onStartPurchase(OrlixPCPurchase purchase) {
    Delivery d = named("OnStartPurchase");
    d.txnMstNo = purchase.transactionMasterNo;
    d.text = text(purchase.tempPaymentUrl);
    d.progress = purchase.purchaseProgress;
    Recorder::instance().add(d);
}
void onConfirmPurchase(int size, OrlixPCPurchaseProduct* products, bool status, const char* shopKey) {
    Delivery d = named("OnConfirmPurchase");
    d.count = size;
    d.nullArray = products == nullptr;
    for (int i = 0; i < size; ++i) {
        // Product and category are joined into one id: product 101 in category "gold" is recorded
        // as "101@gold".
        d.ids.push_back(std::to_string(products[i].productId) + "@" + text(products[i].categoryId));
        d.numbers.push_back(products[i].totalQuantity);
    }
    d.status = status;
    d.text = text(shopKey);
    Recorder::instance().add(d);
}
void onInventory(int size, OrlixPCInventoryItem* items) {
    Delivery d = named("OnFetchInventory");
    d.count = size;
    d.nullArray = items == nullptr;
    for (int i = 0; i < size; ++i) {
        d.ids.push_back(text(items[i].inserviceItemId));
        d.names.push_back(wtext(items[i].productName));
        // Four numbers per item in one flat list: those of item i start at index 4 * i, so the
        // quantity of the second item is at index 7.
        d.numbers.insert(d.numbers.end(), {items[i].transactionMasterNo, items[i].transactionDetailNo,
                                           items[i].productId, items[i].quantity});
    }
    Recorder::instance().add(d);
}
// Tokens are dropped, so waiting for "OnToken" in this Recorder would run into the deadline.
void onToken(const char*) {}

}  // namespace

OrlixPCCallback shopCallbacks() {
    // Value-initialised, so a callback that is not set below is null rather than an indeterminate
    // pointer.
    OrlixPCCallback t{};
    t.OnError = onError;
    t.OnInitComplete = onInitComplete;
    t.OnToken = onToken;
    t.OnFetchShopCategories = onCategories;
    t.OnFetchProducts = onProducts;
    t.OnStartPurchase = onStartPurchase;
    t.OnConfirmPurchase = onConfirmPurchase;
    t.OnFetchInventory = onInventory;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Platform

Platform::Platform()
    : ScenarioPlatform("orlix-shop", {{"OrlixLauncherData", "FromEnvironment"},
                                      {"access_token", kAccessToken},
                                      {"refresh_token", "launcher-refresh-SECRET-5512"},
                                      {"expire_in", "3600"},
                                      {"game_id", kGameId},
                                      {"ORLIX_BILLING_KEY_PREFIX", kKeyPrefix},
                                      {"ORLIX_BILLING_IV", kIv}}) {
    // Runs after the base class is constructed, as it needs service(). The three settings must
    // match those put in the environment above.
    shop = sim::BillingRoutes::install(service(), kGameId, kKeyPrefix, kIv);
}

std::vector<sim::RecordedRequest> Platform::billingRequests(const std::string& suffix) const {
    return requestsTo(shop->base() + suffix);
}

bool pumpUntilCount(const std::string& call, std::size_t count) {
    // The count covers everything since the start or the last clear(), not only what arrives
    // during this call.
    return pumpUntil([&] { return Recorder::instance().count(call) >= count; });
}

Delivery pumpNext(const std::string& call) {
    // Deliveries already recorded do not count. With 2 present it waits for a third and returns
    // index 2, even if a fourth arrived in the same pump.
    const std::size_t before = Recorder::instance().count(call);
    if (!pumpUntilCount(call, before + 1)) {
        ADD_FAILURE() << "no " << call << " arrived";
        return Delivery{};
    }
    return Recorder::instance().of(call).at(before);
}

void initAndComplete(Platform& platform, const OrlixPCCallback& table) {
    orlix::test::initAndComplete(platform, table, [] { return Recorder::instance().count("OnInitComplete"); });
}

}  // namespace shop_test
