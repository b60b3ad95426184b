// The shop and billing exports as a game sees them, end to end through the shared library against the
// simulated platform: the shop key IAPInit stores and proves, the catalogue from the service and from
// the cache, a purchase from start to confirmation, the inventory, the probe's failures, and what the
// log file must never hold.
#include "tests/support/blackbox/ShopHarness.h"

#include <cpprest/json.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace shop_test {
namespace {

std::string product(std::int64_t id, const std::string& category, const std::string& name = "item") {
    return R"({"product_id":)" + std::to_string(id) + R"(,"category_id":")" + category + R"(","product_name":")" +
           name + R"(","sale_price":1.5,"currency_code":"KRW"})";
}

// "id@category", sorted: the order of categories in the cache is not defined.
std::vector<std::string> keysOf(const Delivery& d) {
    std::vector<std::string> out;
    for (const auto& p : d.products) out.push_back(std::to_string(p.id) + "@" + p.categoryId);
    std::sort(out.begin(), out.end());
    return out;
}

std::string param(const sim::RecordedRequest& r, const std::string& name) {
    const auto found = r.params.find(name);
    return found == r.params.end() ? std::string("<missing>") : found->second;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void expectNoSecretsIn(const std::string& log, const std::vector<std::string>& plaintexts) {
    ASSERT_FALSE(log.empty()) << "no log file was written";
    EXPECT_EQ(log.find(kKeyPrefix), std::string::npos) << "billing key prefix in the log";
    EXPECT_EQ(log.find(kIv), std::string::npos) << "billing IV in the log";
    EXPECT_EQ(log.find(kShopKey), std::string::npos) << "shop key in the log";
    EXPECT_EQ(log.find(kAccessToken), std::string::npos) << "access token in the log";
    EXPECT_EQ(log.find("launcher-refresh-SECRET-5512"), std::string::npos) << "refresh token in the log";
    for (const auto& plaintext : plaintexts) {
        EXPECT_EQ(log.find(plaintext), std::string::npos) << "decrypted payload in the log: " << plaintext;
    }
    // Raw JSON of a decrypted payload (the parsed records may be dumped, the text itself never).
    EXPECT_EQ(log.find(R"("inservice_item_id":)"), std::string::npos);
    EXPECT_EQ(log.find(R"("product_infos":)"), std::string::npos);
}

OrlixPCCallback withoutShopCallbacks() {
    OrlixPCCallback table = shopCallbacks();
    table.OnFetchShopCategories = nullptr;
    table.OnFetchProducts = nullptr;
    table.OnStartPurchase = nullptr;
    table.OnConfirmPurchase = nullptr;
    table.OnFetchInventory = nullptr;
    return table;
}

}  // namespace

// Before the initialisation every shop export answers 100; after it and before IAPInit 552, only the
// categories and inventory exports without a log line, and nothing reaches the billing service.
// IAPInit refuses an empty key with 552 through its result-code handler.
SHOP_SCENARIO(ShopExports, AnswerNotInitialisedThenNoShopKey) {
    OrlixPCOrderProduct order[1] = {{1, 1.0, 1}};
    const auto allAnswer = [&](int expected) {
        EXPECT_EQ(OrlixPC_FetchShopCategories(), expected);
        EXPECT_EQ(OrlixPC_FetchProducts("a", false), expected);
        EXPECT_EQ(OrlixPC_FetchProducts(nullptr, true), expected);
        EXPECT_EQ(OrlixPC_StartPurchase(order, 1), expected);
        EXPECT_EQ(OrlixPC_ConfirmPurchase(5001), expected);
        EXPECT_EQ(OrlixPC_FetchInventory(), expected);
        const OrlixPCVerifyPurchaseResult verify = OrlixPC_VerifyPurchase("a", 1);
        EXPECT_EQ(verify.result, expected);
        EXPECT_FALSE(verify.isPurchased);
    };
    allAnswer(ORLIX_PC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), ORLIX_PC_RESULT_NOT_INITIALIZED);

    Platform platform;
    initAndComplete(platform, shopCallbacks());
    allAnswer(ORLIX_PC_RESULT_NO_SHOP_KEY);
    // The shop key is checked before the order.
    EXPECT_EQ(OrlixPC_StartPurchase(nullptr, 0), ORLIX_PC_RESULT_NO_SHOP_KEY);

    EXPECT_EQ(OrlixPC_IAPInit(""), ORLIX_PC_RESULT_NO_SHOP_KEY);
    EXPECT_EQ(OrlixPC_IAPInit(nullptr), ORLIX_PC_RESULT_NO_SHOP_KEY);
    EXPECT_EQ(OrlixPC_FetchInventory(), ORLIX_PC_RESULT_NO_SHOP_KEY) << "an empty key stores nothing";

    ASSERT_TRUE(platform.waitForEvent("pcsdk.iap_init.fail", 2));
    for (const auto& e : platform.eventsOf("pcsdk.iap_init.fail")) {
        EXPECT_EQ(e.params.at("error_type"), "552");
        EXPECT_EQ(e.params.at("error_func"), "OrlixPC_IAPInit");
        EXPECT_EQ(e.params.at("error_msg"), "orlixexception");
    }
    ASSERT_TRUE(platform.waitForEvent("pcsdk.fetchinventory.try", 2));
    EXPECT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = platform.logFileText();
    // Products twice, start, confirm and verify: categories and inventory answer without a line.
    EXPECT_EQ(occurrences(log, "shopKey not set to use billing API"), 6u) << log;
    EXPECT_NE(log.find("OrlixPC_IAPInit orlix exception occurred. OrlixPCResult : 552"), std::string::npos);
    EXPECT_TRUE(platform.billingRequests("/products").empty());
    EXPECT_TRUE(platform.billingRequests("/product/categories").empty());
    EXPECT_TRUE(platform.billingRequests("/purchase").empty());
}

// IAPInit sends one synchronous products request for every category with the buyer, the shop key and
// the billing headers, fills the cache and delivers nothing. The products export then answers from
// the cache (a category, every category, an unknown one) without a request, or asks the service
// again; two overlapping category requests each deliver their own category.
SHOP_SCENARIO(ShopExports, IAPInitProbesThenProductsComeFromCacheOrService) {
    Platform platform;
    platform.shop->setProducts("a", {product(1, "a", "Eins"), product(2, "a")});
    platform.shop->setProducts("b", {product(3, "b")});
    initAndComplete(platform, shopCallbacks());
    ASSERT_EQ(OrlixPC_SetLanguage("DE"), 0);

    ASSERT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), 0);
    const auto probes = platform.billingRequests("/products");
    ASSERT_EQ(probes.size(), 1u) << "answered before IAPInit returned";
    const sim::RecordedRequest& probe = probes[0];
    EXPECT_EQ(probe.method, "GET");
    EXPECT_EQ(param(probe, "shop_key"), kShopKey);
    EXPECT_EQ(param(probe, "category_id"), "");
    EXPECT_EQ(param(probe, "guid"), std::to_string(kMemberNo)) << "no character: the user buys";
    EXPECT_EQ(probe.header("Authorization").value_or(""), "Bearer " + kAccessToken);
    EXPECT_EQ(probe.header("x-device-type").value_or(""), "C02");
    EXPECT_EQ(probe.header("X-Lang").value_or(""), "de");
    EXPECT_EQ(probe.header("X-Nation").value_or(""), "KR");
    EXPECT_EQ(probe.header("X-Timezone").value_or(""), "Asia/Seoul");
    EXPECT_EQ(probe.header("X-Utc-Offset").value_or(""), "9");

    // Nothing was queued by the probe: a few pumps deliver nothing.
    for (int i = 0; i < 3; ++i) OrlixPC_RunCallback();
    EXPECT_EQ(Recorder::instance().count("OnFetchProducts"), 0u);
    EXPECT_EQ(Recorder::instance().count("OnError"), 0u);

    // Remote events are posted independently: each is awaited on its own.
    ASSERT_TRUE(platform.waitForEvent("pcsdk.iap_init.success"));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.iap_init.try"));
    const auto tries = platform.eventsOf("pcsdk.iap_init.try");
    ASSERT_EQ(tries.size(), 1u);
    const std::string masked = tries[0].params.at("shopkey");
    EXPECT_NE(masked.find('~'), std::string::npos);
    EXPECT_EQ(masked.find(kShopKey), std::string::npos);
    EXPECT_EQ(platform.eventsOf("pcsdk.iap_init.success").at(0).params.at("shopkey"), masked);

    // From the cache: no request.
    ASSERT_EQ(OrlixPC_FetchProducts("a", false), 0);
    Delivery d = pumpNext("OnFetchProducts");
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"1@a", "2@a"}));
    EXPECT_EQ(d.products.at(0).name, L"Eins");
    ASSERT_EQ(OrlixPC_FetchProducts("", false), 0);
    EXPECT_EQ(keysOf(pumpNext("OnFetchProducts")), (std::vector<std::string>{"1@a", "2@a", "3@b"}));
    ASSERT_EQ(OrlixPC_FetchProducts(nullptr, false), 0);
    EXPECT_EQ(keysOf(pumpNext("OnFetchProducts")), (std::vector<std::string>{"1@a", "2@a", "3@b"}));
    ASSERT_EQ(OrlixPC_FetchProducts("unknown", false), 0);
    d = pumpNext("OnFetchProducts");
    EXPECT_EQ(d.count, 0);
    EXPECT_TRUE(d.nullArray);
    EXPECT_EQ(platform.billingRequests("/products").size(), 1u);

    // Fresh: the service is asked, and the cache of the category keeps up.
    platform.shop->setProducts("a", {product(1, "a", "Eins"), product(2, "a"), product(4, "a")});
    ASSERT_EQ(OrlixPC_FetchProducts("a", true), 0);
    EXPECT_EQ(keysOf(pumpNext("OnFetchProducts")), (std::vector<std::string>{"1@a", "2@a", "4@a"}));
    const auto fresh = platform.billingRequests("/products");
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(param(fresh[1], "category_id"), "a");
    ASSERT_EQ(OrlixPC_FetchProducts("", false), 0);
    EXPECT_EQ(keysOf(pumpNext("OnFetchProducts")), (std::vector<std::string>{"1@a", "2@a", "3@b", "4@a"}));

    // Every category, fresh: the cache is replaced by the answer.
    platform.shop->setProducts("a", {product(1, "a")});
    ASSERT_EQ(OrlixPC_FetchProducts("", true), 0);
    EXPECT_EQ(keysOf(pumpNext("OnFetchProducts")), (std::vector<std::string>{"1@a", "3@b"}));

    // Two requests in flight at once, each delivered with its own category.
    const std::size_t before = Recorder::instance().count("OnFetchProducts");
    ASSERT_EQ(OrlixPC_FetchProducts("a", true), 0);
    ASSERT_EQ(OrlixPC_FetchProducts("b", true), 0);
    ASSERT_TRUE(pumpUntilCount("OnFetchProducts", before + 2));
    std::vector<std::vector<std::string>> both;
    const auto all = Recorder::instance().of("OnFetchProducts");
    for (std::size_t i = before; i < all.size(); ++i) both.push_back(keysOf(all[i]));
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::vector<std::string>>{{"1@a"}, {"3@b"}}));

    // Nothing was bought.
    EXPECT_FALSE(OrlixPC_VerifyPurchase("", 1).isPurchased);
    EXPECT_EQ(OrlixPC_VerifyPurchase("", 1).result, 0);
    EXPECT_EQ(OrlixPC_VerifyPurchase("a", 999).result, 0);

    // Nine product calls passed the checks: nine tries, nine successes.
    ASSERT_TRUE(platform.waitForEvent("pcsdk.fetchproducts.success", 9));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.fetchproducts.try", 9));
    EXPECT_EQ(platform.eventsOf("pcsdk.fetchproducts.try").size(), 9u);
    EXPECT_TRUE(platform.eventsOf("pcsdk.fetchproducts.fail").empty());
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// The categories, a purchase from its start to its confirmation, the purchase check against the cache
// and the inventory; the two encrypted answers are decrypted into their records. The buyer is the
// character set by SetGameProfile. The log file, at the most verbose level, holds none of the secrets.
SHOP_SCENARIO(ShopExports, CategoriesPurchaseStatusAndInventory) {
    Platform platform;
    platform.shop->setCategories({R"({"category_id":"a","category_name":"Waffen","category_display_no":1})",
                                  R"({"category_id":"b","category_name":"Rüstung"})"});
    platform.shop->setProducts("a", {product(1, "a"), product(2, "a")});
    platform.shop->setProducts("b", {product(3, "b")});
    const std::string statusPlaintext =
        R"({"status":true,"shop_key":")" + kShopKey +
        R"(","product_infos":[{"product_id":1,"category_id":"a","total_quantity":2,"member_quantity":1}]})";
    const std::string inventoryPlaintext =
        R"({"list":[{"txn_mst_no":5001,"txn_dtl_no":11,"product_id":1,"inservice_item_id":"sword-77",)"
        R"("product_name":"Schwert","quantity":2,"thumbnail_url":"https://img.invalid/sword.png"}]})";
    platform.shop->setPurchaseStatus(statusPlaintext);
    platform.shop->setInventory(inventoryPlaintext);
    initAndComplete(platform, shopCallbacks());
    ASSERT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), 0);
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 7), 0);

    ASSERT_EQ(OrlixPC_FetchShopCategories(), 0);
    Delivery d = pumpNext("OnFetchShopCategories");
    EXPECT_EQ(d.ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.names, (std::vector<std::wstring>{L"Waffen", L"Rüstung"}));
    const auto categoryRequests = platform.billingRequests("/product/categories");
    ASSERT_EQ(categoryRequests.size(), 1u);
    EXPECT_EQ(param(categoryRequests[0], "shop_key"), kShopKey);
    EXPECT_EQ(categoryRequests[0].header("Authorization").value_or(""), "Bearer " + kAccessToken);

    // The order is checked after the shop key.
    OrlixPCOrderProduct order[2] = {{1, 1.5, 2}, {2, 3.0, 1}};
    EXPECT_EQ(OrlixPC_StartPurchase(order, 0), ORLIX_PC_RESULT_PURCHASE_INVALID_PRODUCTS);
    EXPECT_EQ(OrlixPC_StartPurchase(order, -1), ORLIX_PC_RESULT_PURCHASE_INVALID_PRODUCTS);
    EXPECT_EQ(OrlixPC_StartPurchase(nullptr, 2), ORLIX_PC_RESULT_PURCHASE_INVALID_PRODUCTS);
    EXPECT_TRUE(platform.billingRequests("/purchase").empty());

    ASSERT_EQ(OrlixPC_StartPurchase(order, 2), 0);
    d = pumpNext("OnStartPurchase");
    EXPECT_EQ(d.txnMstNo, 5001);
    EXPECT_EQ(d.text, "https://pay.invalid/5001");
    EXPECT_EQ(d.progress, 1);
    const auto purchases = platform.billingRequests("/purchase");
    ASSERT_EQ(purchases.size(), 1u);
    EXPECT_EQ(purchases[0].method, "POST");
    const auto body = web::json::value::parse(purchases[0].body);
    EXPECT_EQ(body.at("shop_key").as_string(), kShopKey);
    EXPECT_EQ(body.at("guid").as_number().to_int64(), 7) << "the character buys";
    EXPECT_EQ(body.at("access_token").as_string(), kAccessToken);
    EXPECT_DOUBLE_EQ(body.at("price").as_double(), 6.0);
    const auto& lines = body.at("product_infos").as_array();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines.at(0).at("product_id").as_number().to_int64(), 1);
    EXPECT_EQ(lines.at(0).at("quantity").as_integer(), 2);
    EXPECT_EQ(lines.at(1).at("product_id").as_number().to_int64(), 2);
    EXPECT_EQ(lines.at(1).at("quantity").as_integer(), 1);

    EXPECT_FALSE(OrlixPC_VerifyPurchase("a", 1).isPurchased);
    ASSERT_EQ(OrlixPC_ConfirmPurchase(5001), 0);
    d = pumpNext("OnConfirmPurchase");
    EXPECT_TRUE(d.status);
    EXPECT_EQ(d.ids, (std::vector<std::string>{"1@a"}));
    EXPECT_EQ(d.numbers, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(d.text, kShopKey);
    const auto statusRequests = platform.billingRequests("/purchase/status");
    ASSERT_EQ(statusRequests.size(), 1u);
    EXPECT_EQ(param(statusRequests[0], "txn_mst_no"), "5001");
    EXPECT_EQ(param(statusRequests[0], "guid"), "7");
    EXPECT_EQ(param(statusRequests[0], "ts").size(), 13u);

    // Bought: true in its own category and for any category, false elsewhere.
    const struct {
        const char* category;
        std::int64_t productId;
        bool purchased;
    } checks[] = {{"a", 1, true}, {"", 1, true}, {nullptr, 1, true}, {"b", 1, false},
                  {"a", 2, false}, {"", 3, false}, {"unknown", 1, false}};
    for (const auto& check : checks) {
        const OrlixPCVerifyPurchaseResult verify = OrlixPC_VerifyPurchase(check.category, check.productId);
        EXPECT_EQ(verify.result, 0);
        EXPECT_EQ(verify.isPurchased, check.purchased)
            << (check.category ? check.category : "<null>") << " / " << check.productId;
    }

    ASSERT_EQ(OrlixPC_FetchInventory(), 0);
    d = pumpNext("OnFetchInventory");
    EXPECT_EQ(d.ids, (std::vector<std::string>{"sword-77"}));
    EXPECT_EQ(d.names, (std::vector<std::wstring>{L"Schwert"}));
    EXPECT_EQ(d.numbers, (std::vector<std::int64_t>{5001, 11, 1, 2}));
    const auto inventoryRequests = platform.billingRequests("/product/inventory");
    ASSERT_EQ(inventoryRequests.size(), 1u);
    EXPECT_EQ(param(inventoryRequests[0], "guid"), "7");

    // With the character gone the user buys again.
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 0), 0);
    ASSERT_EQ(OrlixPC_FetchInventory(), 0);
    pumpNext("OnFetchInventory");
    EXPECT_EQ(param(platform.billingRequests("/product/inventory").at(1), "guid"), std::to_string(kMemberNo));

    EXPECT_EQ(Recorder::instance().count("OnError"), 0u);
    for (const char* type : {"pcsdk.fetchshopcategories.success", "pcsdk.onfetchshopcategories",
                             "pcsdk.startpurchase.success", "pcsdk.onstartpurchase", "pcsdk.confirmpurchase.success",
                             "pcsdk.onconfirmpurchase", "pcsdk.verifypurchase.success", "pcsdk.fetchinventory.success",
                             "pcsdk.onfetchinventory"}) {
        EXPECT_TRUE(platform.waitForEvent(type)) << type;
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    const std::string log = platform.logFileText();
    // The search below means something only if the parsed answers were dumped at this level.
    EXPECT_NE(log.find("<OrlixPCInventoryItem>"), std::string::npos);
    EXPECT_NE(log.find("sword-77"), std::string::npos);
    expectNoSecretsIn(log, {statusPlaintext, inventoryPlaintext});
}

// An encrypted answer the library cannot decrypt (another IV, another key prefix) ends in OnError with
// 900, never in partial records; a purchase status that could not be read marks nothing as bought.
SHOP_SCENARIO(ShopExports, UndecryptableAnswersEndInOnError) {
    Platform platform;
    platform.shop->setProducts("a", {product(1, "a")});
    initAndComplete(platform, shopCallbacks());
    ASSERT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), 0);

    const struct {
        const char* name;
        std::string prefix;
        std::string iv;
    } rows[] = {
        {"another IV", kKeyPrefix, "iv-other-test-16"},
        {"another key prefix", "shop-other-prefix19", kIv},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Installed again: the routes of the same paths now encrypt with these settings.
        auto other = sim::BillingRoutes::install(platform.service(), kGameId, row.prefix, row.iv);
        other->setPurchaseStatus(R"({"status":true,"shop_key":"k","product_infos":[{"product_id":1}]})");
        other->setInventory(R"({"list":[{"inservice_item_id":"sword"}]})");
        ASSERT_EQ(OrlixPC_ConfirmPurchase(5001), 0);
        Delivery error = pumpNext("OnError");
        EXPECT_EQ(error.error.functionType, ORLIX_PC_FUNC_CONFIRM_PURCHASE);
        EXPECT_EQ(error.error.result, ORLIX_PC_RESULT_EXCEPTION);
        EXPECT_EQ(error.error.externalError, 0);
        ASSERT_EQ(OrlixPC_FetchInventory(), 0);
        error = pumpNext("OnError");
        EXPECT_EQ(error.error.functionType, ORLIX_PC_FUNC_FETCH_INVENTORY);
        EXPECT_EQ(error.error.result, ORLIX_PC_RESULT_EXCEPTION);
        EXPECT_FALSE(OrlixPC_VerifyPurchase("", 1).isPurchased);
    }
    EXPECT_EQ(Recorder::instance().count("OnConfirmPurchase"), 0u);
    EXPECT_EQ(Recorder::instance().count("OnFetchInventory"), 0u);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// Billing settings of the wrong length: purchase status and inventory fail with 900, and the one error
// line names the setting, not its value.
SHOP_SCENARIO(ShopExports, UnusableBillingSettingsFailWith900) {
    Platform platform;
    const std::string shortIv = "iv-too-short";
    setenv("ORLIX_BILLING_IV", shortIv.c_str(), 1);  // read at first use, after the constructor's value
    initAndComplete(platform, shopCallbacks());
    ASSERT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), 0);
    ASSERT_EQ(OrlixPC_FetchInventory(), 0);
    Delivery error = pumpNext("OnError");
    EXPECT_EQ(error.error.functionType, ORLIX_PC_FUNC_FETCH_INVENTORY);
    EXPECT_EQ(error.error.result, ORLIX_PC_RESULT_EXCEPTION);
    ASSERT_EQ(OrlixPC_ConfirmPurchase(5001), 0);
    error = pumpNext("OnError");
    EXPECT_EQ(error.error.functionType, ORLIX_PC_FUNC_CONFIRM_PURCHASE);
    EXPECT_EQ(error.error.result, ORLIX_PC_RESULT_EXCEPTION);
    EXPECT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = platform.logFileText();
    EXPECT_NE(log.find("ORLIX_BILLING_IV must be 16 bytes"), std::string::npos) << log;
    EXPECT_EQ(log.find(shortIv), std::string::npos);
    expectNoSecretsIn(log, {});
}

// Any failure of IAPInit's product request - a service status, no answer, an answer without a code -
// answers 558 with OnError (function type 15) and "pcsdk.onerror"; the shop key stays stored, and a
// good probe afterwards answers 0 although an earlier failure left its external error behind.
SHOP_SCENARIO(ShopExports, ProbeFailuresAnswer558AndAGoodProbeAfterwards0) {
    Platform platform;
    platform.shop->setProducts("a", {product(1, "a")});
    initAndComplete(platform, shopCallbacks());

    const struct {
        const char* name;
        sim::Reply reply;
        int external;
    } rows[] = {
        {"503", sim::Reply::json(503, R"({"code":503})"), 503},
        {"no answer", sim::Reply::reset(), 0},
        {"missing code", sim::Reply::json(200, R"({"value":{"list":[]}})"), 0},
        {"service code", sim::Reply::json(200, R"({"code":4003,"value":null})"), 4003},
    };
    std::size_t failures = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform.shop->setScript([reply = row.reply](const sim::RecordedRequest&) { return reply; });
        EXPECT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), ORLIX_PC_RESULT_BILLING_HTTP_ERROR);
        const Delivery error = pumpNext("OnError");
        EXPECT_EQ(error.error.functionType, ORLIX_PC_FUNC_IAP_INIT_PRODUCTS);
        EXPECT_EQ(error.error.externalError, row.external);
        ++failures;
        ASSERT_TRUE(platform.waitForEvent("pcsdk.onerror", 2 * failures));
        bool found = false;
        for (const auto& e : platform.eventsOf("pcsdk.onerror")) {
            if (e.params.count("error_func") == 0 || e.params.at("error_func") != "OrlixPC_IAPInit") continue;
            if (e.params.at("error_external") != std::to_string(row.external)) continue;
            EXPECT_EQ(e.params.at("error_type"), "558");
            EXPECT_EQ(e.params.at("error_msg"), "Fectchproduct API call failed.");
            found = true;
        }
        EXPECT_TRUE(found) << "no pcsdk.onerror of OrlixPC_IAPInit with external error " << row.external;
        // The key stays: the shop exports accept calls.
        EXPECT_EQ(OrlixPC_VerifyPurchase("a", 1).result, 0);
    }

    platform.shop->setScript(nullptr);
    EXPECT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), 0);
    ASSERT_EQ(OrlixPC_FetchProducts("", false), 0);
    EXPECT_EQ(keysOf(pumpNext("OnFetchProducts")), (std::vector<std::string>{"1@a"}));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.iap_init.success"));
    EXPECT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = platform.logFileText();
    EXPECT_EQ(occurrences(log, "OrlixPC_IAPInit fetch product api error"), 4u);
    expectNoSecretsIn(log, {});
}

// Without the shop's callbacks IAPInit's probe is refused (558, the key kept, no OnError: nothing
// was asked of the service) and every billing export answers the code of its missing callback; the
// purchase check needs none. The key is forgotten at UnInit: after the next Init the exports answer
// 552 again.
SHOP_SCENARIO(ShopExports, MissingCallbacksAndTheKeyEndsWithTheSession) {
    Platform platform;
    initAndComplete(platform, withoutShopCallbacks());
    const std::size_t errorsBefore = Recorder::instance().count("OnError");
    EXPECT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), ORLIX_PC_RESULT_BILLING_HTTP_ERROR);
    EXPECT_TRUE(platform.billingRequests("/products").empty());
    // A refused probe queues nothing: the pump that follows it delivers no OnError.
    EXPECT_EQ(OrlixPC_RunCallback(), 0);
    EXPECT_EQ(Recorder::instance().count("OnError"), errorsBefore);

    OrlixPCOrderProduct order[1] = {{1, 1.0, 1}};
    EXPECT_EQ(OrlixPC_FetchShopCategories(), ORLIX_PC_RESULT_NO_ON_FETCH_SHOP_CATEGORIES);
    EXPECT_EQ(OrlixPC_FetchProducts("", false), ORLIX_PC_RESULT_NO_ON_FETCH_PRODUCTS);
    EXPECT_EQ(OrlixPC_FetchProducts("a", true), ORLIX_PC_RESULT_NO_ON_FETCH_PRODUCTS);
    EXPECT_EQ(OrlixPC_StartPurchase(order, 1), ORLIX_PC_RESULT_NO_ON_START_PURCHASE);
    EXPECT_EQ(OrlixPC_ConfirmPurchase(1), ORLIX_PC_RESULT_NO_ON_CONFIRM_PURCHASE);
    EXPECT_EQ(OrlixPC_FetchInventory(), ORLIX_PC_RESULT_NO_ON_FETCH_INVENTORY);
    const OrlixPCVerifyPurchaseResult verify = OrlixPC_VerifyPurchase("", 1);
    EXPECT_EQ(verify.result, 0);
    EXPECT_FALSE(verify.isPurchased);
    ASSERT_TRUE(platform.waitForEvent("pcsdk.fetchinventory.fail"));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.fetchproducts.fail", 2));
    const auto requests = platform.service().requests();
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [&](const sim::RecordedRequest& r) {
        return r.path.rfind(platform.shop->base(), 0) == 0;
    })) << "a refused call reached the billing service";

    ASSERT_EQ(OrlixPC_UnInit(), 0);
    initAndComplete(platform, shopCallbacks());
    EXPECT_EQ(OrlixPC_FetchShopCategories(), ORLIX_PC_RESULT_NO_SHOP_KEY);
    EXPECT_EQ(OrlixPC_VerifyPurchase("", 1).result, ORLIX_PC_RESULT_NO_SHOP_KEY);
    EXPECT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), 0);
    EXPECT_EQ(OrlixPC_VerifyPurchase("", 1).result, 0);
    EXPECT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = platform.logFileText();
    EXPECT_NE(log.find("OnFetchShopCategories callback is not exist."), std::string::npos);
    EXPECT_NE(log.find("OnStrarPurchase callback is not exist."), std::string::npos);
    EXPECT_NE(log.find("OnFetchInventory callback is not exist."), std::string::npos);
}

}  // namespace shop_test
