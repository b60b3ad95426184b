// The shop methods of the service task end to end: from the task through the billing client to the
// simulated platform and back, through the core's callback queue and pump into a game callback table,
// with the purchase cache, the stored product error and the remote events in between.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/state/CallbackQueue.h"
#include "sdk/core/Core.h"
#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/clients/BillingRest.h"
#include "sdk/services/HttpTask.h"
#include "sim/platform/BillingRoutes.h"
#include "support/SimPlatform.h"
#include "tests/support/BillingTestSupport.h"
#include "tests/support/LogCapture.h"
#include "support/ServiceTaskTest.h"

namespace {

using namespace std::chrono_literals;
using billing_test::kIv;
using billing_test::kPrefix;
using billing_test::kShopKey;
using billing_test::narrow;
using billing_test::wide;
using orlix::test::LogCapture;
using Sev = sdk::log::Severity;

// ---- the game: a callback table recording what reaches it ------------------------------------------

struct Delivered {
    // Tells which callback filled the record, and so which of the fields below carry a value; the
    // rest keep their defaults.
    std::string kind;
    int count = 0;
    // Kept apart from count, because the tests for empty answers check both that the size is 0 and
    // that the array pointer is null.
    bool nullArray = false;
    std::vector<std::string> ids;  // category ids, product ids, item ids
    std::vector<std::wstring> names;
    std::vector<bool> withdrawn;
    std::int64_t txnMstNo = 0;
    std::string text;  // payment URL, shop key
    bool status = false;
    OrlixPCError error{};
};

using Game = orlix::test::Deliveries<Delivered>;
// The callbacks are plain functions with no context argument, so they reach the shared record
// through this static call instead of through the fixture.
void add(Delivered d) { Game::add(std::move(d)); }

void onInitComplete() {}
// Copies the fields it needs into strings owned by the record, so a test can look at them after
// the callback has returned without relying on the array still being there.
void onCategories(int size, OrlixPCShopCategory* categories) {
    Delivered d;
    d.kind = "categories";
    d.count = size;
    d.nullArray = categories == nullptr;
    // With size 0 the loop body never runs, so a null array is recorded but not indexed.
    for (int i = 0; i < size; ++i) {
        d.ids.push_back(narrow(categories[i].categoryId));
        d.names.push_back(wide(categories[i].name));
    }
    add(d);
}
void onProducts(int size, OrlixPCProduct* products) {
    Delivered d;
    d.kind = "products";
    d.count = size;
    d.nullArray = products == nullptr;
    for (int i = 0; i < size; ++i) {
        // Joins product and category into one entry, so product 9 of category a becomes "9@a" and
        // a single vector comparison checks ids, categories and order together. The braces make
        // the compiler reject a narrowing conversion of the id.
        d.ids.push_back(std::to_string(std::int64_t{products[i].productId}) + "@" + narrow(products[i].categoryId));
        d.names.push_back(wide(products[i].productName));
        d.withdrawn.push_back(products[i].withdrawFlag);
    }
    add(d);
}
void onStartPurchase(OrlixPCPurchase purchase) {
    Delivered d;
    d.kind = "purchase";
    d.txnMstNo = purchase.transactionMasterNo;
    d.text = narrow(purchase.tempPaymentUrl);
    add(d);
}
void onConfirmPurchase(int size, OrlixPCPurchaseProduct* products, bool status, const char* shopKey) {
    Delivered d;
    d.kind = "status";
    d.count = size;
    d.nullArray = products == nullptr;
    // Only the product ids are recorded here; what the confirmation does to quantities and
    // purchase marks is checked through the cache.
    for (int i = 0; i < size; ++i) d.ids.push_back(std::to_string(std::int64_t{products[i].productId}));
    d.status = status;
    d.text = narrow(shopKey);
    add(d);
}
void onInventory(int size, OrlixPCInventoryItem* items) {
    Delivered d;
    d.kind = "inventory";
    d.count = size;
    d.nullArray = items == nullptr;
    for (int i = 0; i < size; ++i) {
        d.ids.push_back(narrow(items[i].inserviceItemId));
        d.names.push_back(wide(items[i].productName));
    }
    add(d);
}

using orlix::test::waitUntil;

// Builds one product entry as JSON text: product(3, "b") gives
// {"product_id":3,"category_id":"b","product_name":"p"}. The strings go in unescaped, so they must
// not contain quotes or backslashes.
std::string product(std::int64_t id, const std::string& category, const std::string& name = "p") {
    return R"({"product_id":)" + std::to_string(id) + R"(,"category_id":")" + category + R"(","product_name":")" +
           name + R"("})";
}

// Runs the service task with only the billing client wired in, against a simulated shop. The core,
// task, platform, callback table and event journal come from the base fixture; this class adds the
// shop routes, the game callbacks above and shortcuts to the cache and the stored error.
class BillingTaskTest : public orlix::test::ServiceTaskTest<Delivered> {
protected:
    // The order matters: test settings come before the base set-up, the shop routes need the
    // platform which that set-up provides, and the callback table is filled before the core
    // starts.
    void SetUp() override {
        billing_test::useTestSettings();
        ServiceTaskTest::SetUp();
        shop = sim::BillingRoutes::install(*platform, "mygame", kPrefix, kIv);
        shop->setShopKey(kShopKey);

        table.OnError = orlix::test::deliverError<Delivered>;
        table.OnInitComplete = onInitComplete;
        table.OnFetchShopCategories = onCategories;
        table.OnFetchProducts = onProducts;
        table.OnStartPurchase = onStartPurchase;
        table.OnConfirmPurchase = onConfirmPurchase;
        table.OnFetchInventory = onInventory;

        rest = std::make_shared<sdk::BillingRest>();
        // Every dependency but the last is null, so just the shop methods have a client to work
        // with.
        startCore(std::make_shared<sdk::HttpTask>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, rest));
        // A fatal assertion inside a helper returns from that helper only. Without this check the
        // set-up would go on to use providers of a core that did not start.
        if (HasFatalFailure()) return;
        // These values are what the categories test later expects in the X-Nation, X-Timezone and
        // X-Utc-Offset headers.
        sdk::Provider<sdk::InternalKvrInfo>::get()->update([](sdk::InternalKvrInfo& k) {
            k.nation = "DE";
            k.timeZone = "Europe/Berlin";
            k.utcOffset = -300;
        });
    }

    void TearDown() override {
        ServiceTaskTest::TearDown();
        // The fixture gives up its own reference to the client only after the base has torn down,
        // so the client outlives that step.
        rest.reset();
    }

    // One delivery through the pump, and nothing after it.
    Delivered pumpOne() {
        // The checks here are EXPECT and not ASSERT because a fatal assertion needs a function
        // returning void.
        EXPECT_TRUE(pumpUntil(1));
        // Gives a surplus result time to reach the queue. The second RunCallback would then
        // deliver it, and the size check below would see 2 instead of 1.
        std::this_thread::sleep_for(20ms);
        core->RunCallback();
        const auto got = delivered();
        EXPECT_EQ(got.size(), 1u);
        // Empties the record so that the next call in the same test counts from zero again.
        clearDelivered();
        // Falls back to a blank record, whose empty kind fails the caller's checks, because
        // front() on an empty vector is undefined.
        return got.empty() ? Delivered{} : got.front();
    }

    std::string host() const { return platform->httpUrl(); }
    // Asks the provider afresh on each call. A test that needs the same cache object across a
    // shutdown has to hold on to the returned pointer.
    std::shared_ptr<sdk::InternalPurchaseCache> cache() const { return sdk::Provider<sdk::InternalPurchaseCache>::get(); }
    int storedError() const {
        return sdk::Provider<sdk::InternalError>::get()->read([](const sdk::InternalError& e) { return e.externalError; });
    }

    std::shared_ptr<sim::BillingRoutes> shop;
    std::shared_ptr<sdk::BillingRest> rest;
};

TEST_F(BillingTaskTest, CategoriesReachTheGameAfterTheirEventWithThePublishedHeaders) {
    // The second category has no name on purpose: it must arrive as an empty string and not be
    // dropped.
    shop->setCategories({R"({"category_id":"a","category_name":"Alpha"})", R"({"category_id":"b"})"});
    ASSERT_EQ(task->FetchShopCategories(host(), "mygame", "de", kShopKey), 0);
    // Waits without pumping, which shows that this event does not depend on the game calling
    // RunCallback.
    ASSERT_TRUE(waitUntil([&] { return !journal->events().empty(); }));
    const auto events = journal->events();
    EXPECT_EQ(events[0].type, "pcsdk.onfetchshopcategories");
    EXPECT_TRUE(events[0].params.empty());
    EXPECT_FALSE(events[0].queueHeldAJob) << "the event goes before the job";

    const Delivered d = pumpOne();
    EXPECT_EQ(d.kind, "categories");
    EXPECT_EQ(d.ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.names, (std::vector<std::wstring>{L"Alpha", L""}));
    const auto r = platform->requests().back();
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(r.header("X-Lang"), "de");
    EXPECT_EQ(r.header("X-Nation"), "DE");
    EXPECT_EQ(r.header("X-Timezone"), "Europe/Berlin");
    EXPECT_EQ(r.header("X-Utc-Offset"), "-300");
}

TEST_F(BillingTaskTest, ProductsOfACategoryArePushedIntoTheCacheAndTheCachedViewIsDelivered) {
    // Cached earlier: a product the answer no longer names stays in the category's view.
    sdk::InternalProduct earlier;
    earlier.product_id = 9;
    earlier.category_id = "a";
    // Seeds the category before the request, so that merging and replacing give different results
    // below.
    cache()->push("a", earlier);
    shop->setProducts("a", {product(1, "a", "one"), product(2, "a", "two")});
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "a", 77, false), 0);
    const Delivered d = pumpOne();
    EXPECT_EQ(d.kind, "products");
    // Product 9 was there first and the answer's products follow it, so the delivery shows the
    // merged cache view and not just the answer.
    EXPECT_EQ(d.ids, (std::vector<std::string>{"9@a", "1@a", "2@a"}));
    EXPECT_EQ(cache()->getProducts("a").size(), 3u);
    const auto events = journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onfetchproducts") << "sent by the delivery, on the game's thread";

    // All categories: the cache is reset to the answer.
    shop->setProducts("b", {product(3, "b")});
    // An empty category id asks for all categories. The answer holds 1 and 2 from a and 3 from b,
    // which makes 3 products; merging with the old cache would have kept 9 as well and made 4.
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "", 77, false), 0);
    const Delivered all = pumpOne();
    EXPECT_EQ(all.count, 3);
    EXPECT_EQ(cache()->getAllProducts().size(), 3u);
    EXPECT_TRUE(cache()->getProducts("a").size() == 2u) << "the product only cached earlier is gone";

    // A category the service lists nothing for: an empty delivery, the game still hears back.
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "none", 77, false), 0);
    const Delivered none = pumpOne();
    EXPECT_EQ(none.kind, "products");
    EXPECT_EQ(none.count, 0);
    EXPECT_TRUE(none.nullArray);
}

// IAPInit's probe: synchronous, fills the cache, delivers nothing; a failure of any kind answers 558,
// stores its external error and queues OnError with type 15; a good probe afterwards answers 0.
TEST_F(BillingTaskTest, TheProbeReportsItsOwnOutcome) {
    shop->setProducts("a", {product(1, "a")});
    shop->setProducts("b", {product(2, "b")});
    // The last argument turns the call into the probe, which returns the outcome itself instead of
    // leaving it to a delivery.
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "", 77, true), 0);
    EXPECT_EQ(cache()->getAllProducts().size(), 2u) << "filled before the probe returned";
    // Leaves time for a delivery queued by mistake to show up before the queue is pumped and found
    // empty.
    std::this_thread::sleep_for(20ms);
    core->RunCallback();
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(journal->events().empty());

    // Here result is the code the game gets through OnError, which differs from row to row, while
    // the probe's own return value is 558 for all of them. The external value is the HTTP status,
    // the service's code, or 0 when there is neither.
    const struct {
        const char* name;
        sim::Reply reply;
        int result;
        int external;
    } rows[] = {
        {"503", sim::Reply::json(503, "{}"), 558, 503},
        {"no answer", sim::Reply::reset(), 900, 0},
        {"missing code", sim::Reply::json(200, R"({"value":{"list":[]}})"), 559, 0},
        {"service code", sim::Reply::json(200, R"({"code":7,"value":null})"), 559, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        journal->clear();
        // Starts from -1, a value no row expects. Without it, the rows that expect 0 could pass on
        // a leftover value although nothing had been stored.
        sdk::Provider<sdk::InternalError>::get()->set(sdk::InternalError{-1});
        // The reply is copied into the lambda, so the script does not depend on the loop's row.
        shop->setScript([reply = row.reply](const sim::RecordedRequest&) { return reply; });
        EXPECT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "", 77, true), 558);
        EXPECT_EQ(storedError(), row.external);
        // The 2 products are those of the successful probe above, still in place after each
        // failing row.
        EXPECT_EQ(cache()->getAllProducts().size(), 2u) << "a failure leaves the cache alone";
        const Delivered d = pumpOne();
        ASSERT_EQ(d.kind, "error");
        EXPECT_EQ(d.error.functionType, 15);
        EXPECT_EQ(d.error.result, row.result);
        EXPECT_EQ(d.error.externalError, row.external);
        const auto events = journal->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].params.at("error_func"), "ORLIX_PC_FETCH_PRODUCTS");
    }
    // Removing the script brings back the answers set with setProducts, so the probe can succeed
    // again.
    shop->setScript(nullptr);
    EXPECT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "", 77, true), 0);
    // The ordinary request reports type 17 and stores its external error too.
    shop->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(502, "{}"); });
    // Returns 0 although the answer will be a 502: an ordinary request reports only that it was
    // started, and the failure comes later through OnError.
    EXPECT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "a", 77, false), 0);
    const Delivered d = pumpOne();
    ASSERT_EQ(d.kind, "error");
    EXPECT_EQ(d.error.functionType, 17);
    EXPECT_EQ(d.error.externalError, 502);
    EXPECT_EQ(storedError(), 502);
}

// A probe overlapping an ordinary products request does not swallow the ordinary one's delivery, nor
// does it change the ordinary one's function type.
TEST_F(BillingTaskTest, AnOrdinaryRequestOverlappedByTheProbeIsStillDelivered) {
    shop->setScript([](const sim::RecordedRequest& r) {
        if (r.params.find("category_id")->second == "slow") {
            auto reply = sim::Reply::json(503, "{}");
            // Holds the ordinary request open long enough for the probe to start and finish in the
            // meantime.
            reply.delay = 300ms;
            return reply;
        }
        return sim::Reply::json(200, R"({"code":0,"value":{"list":[]}})");
    });
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "slow", 77, false), 0);
    // Makes sure that the ordinary request has reached the platform before the probe starts;
    // otherwise the two might not overlap.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "", 77, true), 0);
    ASSERT_TRUE(pumpUntil(1));
    const Delivered d = delivered().at(0);
    ASSERT_EQ(d.kind, "error");
    // Type 17 and status 503 belong to the slow ordinary request. Type 15 here would mean that the
    // probe had changed the state of a request still under way.
    EXPECT_EQ(d.error.functionType, 17);
    EXPECT_EQ(d.error.externalError, 503);
}

TEST_F(BillingTaskTest, StartPurchaseDeliversThePurchase) {
    // The figures agree with each other: 1.5 × 2 + 0.25 × 4 = 4.0, the total passed last.
    ASSERT_EQ(task->StartPurchase(host(), "mygame", "de", kShopKey, 77, {{1001, 1.5, 2}, {1002, 0.25, 4}}, 4.0), 0);
    const Delivered d = pumpOne();
    EXPECT_EQ(d.kind, "purchase");
    EXPECT_EQ(d.txnMstNo, 5001);
    EXPECT_EQ(d.text, "https://pay.invalid/5001");
    EXPECT_EQ(journal->events().at(0).type, "pcsdk.onstartpurchase");
    const auto r = platform->requests().back();
    // Compares raw body text, so key order and the absence of spaces count. Each entry carries
    // just the id and the quantity; the middle figure of each item is not part of it.
    EXPECT_NE(r.body.find(R"("product_infos":[{"product_id":1001,"quantity":2},{"product_id":1002,"quantity":4}])"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"("access_token":"tok-123")"), std::string::npos);
}

// A confirmed purchase marks the cached products of every category; an unconfirmed one leaves the
// cache alone; the game hears of both.
TEST_F(BillingTaskTest, ConfirmPurchaseMarksTheCacheOnlyWhenTheStatusIsTrue) {
    // Product 1001 sits in both categories, to show that a confirmation reaches every copy;
    // product 2 is the control that must stay unmarked.
    shop->setProducts("a", {product(1001, "a"), product(2, "a")});
    shop->setProducts("b", {product(1001, "b")});
    // The probe is used to fill the cache because it finishes before returning and leaves no
    // delivery for pumpOne to count.
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "", 77, true), 0);

    shop->setPurchaseStatus(R"({"status":false,"shop_key":"k1","product_infos":[{"product_id":1001}]})");
    ASSERT_EQ(task->ConfirmPurchase(host(), "mygame", "de", kShopKey, 77, 5001), 0);
    Delivered d = pumpOne();
    EXPECT_EQ(d.kind, "status");
    EXPECT_FALSE(d.status);
    EXPECT_EQ(d.text, "k1");
    EXPECT_FALSE(cache()->isPurchased(1001));

    // The answer names category a only, yet the copy in b must be marked too and take over the
    // total quantity of 4.
    shop->setPurchaseStatus(R"({"status":true,"shop_key":"k2","product_infos":[{"product_id":1001,
        "category_id":"a","total_quantity":4}]})");
    ASSERT_EQ(task->ConfirmPurchase(host(), "mygame", "de", kShopKey, 77, 5001), 0);
    d = pumpOne();
    EXPECT_TRUE(d.status);
    EXPECT_EQ(d.ids, (std::vector<std::string>{"1001"}));
    EXPECT_EQ(d.text, "k2");
    EXPECT_TRUE(cache()->isPurchasedInCategory("a", 1001));
    EXPECT_TRUE(cache()->isPurchasedInCategory("b", 1001));
    EXPECT_FALSE(cache()->isPurchased(2));
    EXPECT_EQ(cache()->getProducts("b").at(0).total_quantity, 4);
    // The journal is not cleared between the two confirmations, so the latest event is read from
    // the back.
    EXPECT_EQ(journal->events().back().type, "pcsdk.onconfirmpurchase");
}

TEST_F(BillingTaskTest, InventoryIsDeliveredAndAnAnswerWithoutAListAsEmpty) {
    shop->setInventory(R"({"list":[{"inservice_item_id":"sword","product_name":"Schwert"}]})");
    ASSERT_EQ(task->FetchInventory(host(), "mygame", "de", kShopKey, 77), 0);
    Delivered d = pumpOne();
    EXPECT_EQ(d.kind, "inventory");
    EXPECT_EQ(d.ids, (std::vector<std::string>{"sword"}));
    EXPECT_EQ(d.names, (std::vector<std::wstring>{L"Schwert"}));
    EXPECT_EQ(journal->events().at(0).type, "pcsdk.onfetchinventory");

    // An answer with no list counts as an empty inventory, not as an error: the game gets size 0
    // and a null array.
    shop->setInventory("{}");
    ASSERT_EQ(task->FetchInventory(host(), "mygame", "de", kShopKey, 77), 0);
    d = pumpOne();
    EXPECT_EQ(d.kind, "inventory");
    EXPECT_EQ(d.count, 0);
    EXPECT_TRUE(d.nullArray);
}

TEST_F(BillingTaskTest, EveryShopFailureIsOneOnErrorWithItsFunctionText) {
    shop->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(404, "{}"); });
    // Each call takes the task as a parameter, so the same rows can run against the wired task
    // and, at the end, against one without any client.
    const struct {
        const char* func;
        int type;
        std::function<int(sdk::HttpTask&, const std::string&)> call;
    } rows[] = {
        {"ORLIX_PC_FETCH_SHOP_CATEGORIES", 16,
         [](sdk::HttpTask& t, const std::string& h) { return t.FetchShopCategories(h, "mygame", "de", kShopKey); }},
        {"ORLIX_PC_FETCH_PRODUCTS", 17,
         [](sdk::HttpTask& t, const std::string& h) { return t.FetchProducts(h, "mygame", "de", kShopKey, "a", 1, false); }},
        {"ORLIX_PC_START_PURCHASE", 18,
         [](sdk::HttpTask& t, const std::string& h) { return t.StartPurchase(h, "mygame", "de", kShopKey, 1, {}, 0.0); }},
        {"ORLIX_PC_CONFIRM_PURCHASE", 19,
         [](sdk::HttpTask& t, const std::string& h) { return t.ConfirmPurchase(h, "mygame", "de", kShopKey, 1, 2); }},
        {"ORLIX_PC_FETCH_INVENTORY", 21,
         [](sdk::HttpTask& t, const std::string& h) { return t.FetchInventory(h, "mygame", "de", kShopKey, 1); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.func);
        // Clearing first makes events[0] the event of this row and not of the one before.
        journal->clear();
        ASSERT_EQ(row.call(*task, host()), 0);
        ASSERT_TRUE(waitUntil([&] { return !journal->events().empty(); }));
        const auto events = journal->events();
        // This is the reverse of a successful categories request, where the event goes out before
        // the job is queued.
        EXPECT_TRUE(events[0].queueHeldAJob) << "the job is queued before the event";
        const std::map<std::string, std::string> params = {{"error_type", "558"},
                                                           {"error_func", row.func},
                                                           {"error_msg", "Billing call api http(s) error"},
                                                           {"error_external", "404"}};
        // Compares the whole map, so an extra or missing parameter fails as well. The 558 is the
        // library's own result, and the 404 is the HTTP status passed on as the external error.
        EXPECT_EQ(events[0].params, params);
        const Delivered d = pumpOne();
        ASSERT_EQ(d.kind, "error");
        EXPECT_EQ(d.error.functionType, row.type);
        EXPECT_EQ(d.error.result, 558);
    }

    // With no billing client there is nothing to send, so each call answers 900 directly instead
    // of returning 0 and reporting later.
    sdk::HttpTask empty(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (const auto& row : rows) EXPECT_EQ(row.call(empty, host()), 900) << row.func;
}

// Results queued but never pumped are freed with the queue (the sanitizer build checks each once);
// answers arriving after UnInit reach nobody, not even the cache.
TEST_F(BillingTaskTest, UnInitDiscardsQueuedShopResultsAndLateAnswers) {
    // Opened up to debug, because the two messages this test waits for are logged at that
    // severity.
    LogCapture log(Sev::debug);
    shop->setProducts("a", {product(1, "a")});
    shop->setCategories({R"({"category_id":"a"})"});
    shop->setInventory(R"({"list":[{"inservice_item_id":"x"}]})");
    shop->setPurchaseStatus(R"({"status":true,"shop_key":"k","product_infos":[{"product_id":1}]})");
    ASSERT_EQ(task->FetchShopCategories(host(), "mygame", "de", kShopKey), 0);
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "a", 1, false), 0);
    ASSERT_EQ(task->StartPurchase(host(), "mygame", "de", kShopKey, 1, {{1, 1.0, 1}}, 1.0), 0);
    ASSERT_EQ(task->ConfirmPurchase(host(), "mygame", "de", kShopKey, 1, 2), 0);
    ASSERT_EQ(task->FetchInventory(host(), "mygame", "de", kShopKey, 1), 0);
    // Five requests give four events here: categories, purchase, confirmation and inventory. The
    // products' event is sent during delivery, so their log record shows instead that the result
    // is queued. The leading spaces are part of the message, as has() compares the full text.
    ASSERT_TRUE(waitUntil([&] {
        // The products announce themselves only when pumped.
        return journal->events().size() == 4 && log.has(Sev::debug, "    FetchProducts callback push queue");
    })) << log.all();

    // Set only after the first five answers are in, so the 200 ms delay affects just the request
    // that follows.
    shop->setScript([](const sim::RecordedRequest&) {
        auto reply = sim::Reply::json(200, R"({"code":0,"value":{"list":[{"product_id":5,"category_id":"z"}]}})");
        reply.delay = 200ms;
        return reply;
    });
    // Holds the cache from before the shutdown, so the test can still inspect that very object
    // afterwards.
    const auto oldCache = cache();
    ASSERT_EQ(task->FetchProducts(host(), "mygame", "de", kShopKey, "z", 1, false), 0);
    // Five earlier requests plus the slow one make 6. Waiting for it ensures that the request is
    // already on its way when UnInit runs.
    ASSERT_TRUE(platform->waitForRequests(6, 5s));
    EXPECT_EQ(core->UnInit(), 0);
    // Pumping after the shutdown must deliver nothing, even though five results were queued before
    // it.
    core->RunCallback();
    EXPECT_TRUE(delivered().empty());
    // Waits until the late answer has really been handled. Checking the cache straight away could
    // pass simply because the delayed answer had not yet arrived.
    ASSERT_TRUE(waitUntil([&] { return log.has(Sev::debug, "    FetchProducts answer dropped: the library was shut down"); }))
        << log.all();
    EXPECT_TRUE(oldCache->getProducts("z").empty()) << "a late answer does not write the old cache";
    EXPECT_TRUE(delivered().empty());
}

}  // namespace
