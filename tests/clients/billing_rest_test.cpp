// The billing client on the wire against the simulated platform: the requests it sends, the records
// it parses (the purchase status and inventory decrypted), and every kind of failure as one error call.
#include "sdk/clients/BillingRest.h"

#include <gtest/gtest.h>
// After gtest: the JSON library defines a macro U that gtest uses as a template parameter name.
#include <cpprest/json.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "sdk/base/MaskKey.h"
#include "sdk/base/Util.h"
#include "sim/platform/BillingRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "tests/support/BillingTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using billing_test::Event;
using billing_test::kIv;
using billing_test::kPrefix;
using billing_test::kShopKey;
using billing_test::kToken;
using orlix::test::LogCapture;
using Sev = sdk::log::Severity;

// Each message goes with one result code in the tables below: this one with 558 (an HTTP status
// such as 503 or 404), the next with 559 (an answer whose code or payload is unusable), the last
// with 900 (no connection, or a payload that cannot be decrypted or parsed).
constexpr const char* kHttpError = "Billing call api http(s) error";
constexpr const char* kResponseError = "Billing call api response error";
constexpr const char* kException = "BillingRest exception";

// The values are the ones expectBillingHeaders looks for, so the two must change together. The
// default offset is in minutes and fits the time zone: nine hours ahead of UTC is 9 * 60 = 540.
sdk::InternalKvrInfo kvr(int utcOffset = 540) {
    sdk::InternalKvrInfo info;
    info.nation = "KR";
    info.timeZone = "Asia/Seoul";
    info.utcOffset = utcOffset;
    info.lang = "ko";
    return info;
}

// Each test gets its own platform, shop and client, so scripts, records and recorded requests do
// not carry over. The billing settings belong to the process instead, which is why SetUp puts them
// back: a test may leave unusable ones behind.
class BillingRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        billing_test::useTestSettings();
        platform = orlix::test::startPlatform();
        // The shop encrypts with the same prefix and IV that the test settings give the client.
        // Without that match every purchase status and inventory would end in error 900.
        shop = sim::BillingRoutes::install(*platform, "mygame", kPrefix, kIv);
        rest = std::make_shared<sdk::BillingRest>();
    }

    // The probe is no separate method of the client: it is FetchProducts with its probe flag set,
    // and differs in being synchronous and in the function type of its errors.
    enum class Op { categories, products, probe, purchase, status, inventory };

    // Sends one request of the kind and answers its one event (and checks no second one follows).
    Event one(Op op, const std::string& host = "", std::int64_t guid = 77, const std::string& categoryId = "cat-a",
              const std::string& tag = "") {
        // Events of an earlier call in the same test would satisfy waitFor(1) at once and be
        // returned as this call's answer.
        outcome.clear();
        // An empty host means the simulated platform. Tests pass another one to reach a port that
        // refuses connections.
        const std::string h = host.empty() ? platform->httpUrl() : host;
        switch (op) {
            case Op::categories:
                EXPECT_TRUE(rest->FetchShopCategories(h, "mygame", "ko", kShopKey, kvr(), kToken,
                                                      outcome.onCategories(tag), outcome.onError(tag)));
                break;
            case Op::products:
            case Op::probe:
                EXPECT_TRUE(rest->FetchProducts(h, "mygame", "ko", kShopKey, categoryId, guid, kvr(), kToken,
                                                op == Op::probe, outcome.onProducts(tag), outcome.onError(tag)));
                // This has to be checked before waitFor below, which would also accept a closure
                // that ran late.
                if (op == Op::probe) {
                    EXPECT_EQ(outcome.events().size(), 1u) << "the probe's closure ran before it returned";
                }
                break;
            case Op::purchase:
                // One order line: product 1001, sale price 1.5, quantity 2, and so a total of 3.0.
                // The purchase test compares the posted body with these numbers.
                EXPECT_TRUE(rest->StartPurchase(h, "mygame", "ko", kShopKey, guid, {{1001, 1.5, 2}}, 3.0, kvr(), kToken,
                                                outcome.onPurchase(tag), outcome.onError(tag)));
                break;
            case Op::status:
                EXPECT_TRUE(rest->ConfirmPurchase(h, "mygame", "ko", kShopKey, guid, 5001, kvr(), kToken,
                                                  outcome.onStatus(tag), outcome.onError(tag)));
                break;
            case Op::inventory:
                EXPECT_TRUE(rest->FetchInventory(h, "mygame", "ko", kShopKey, guid, kvr(), kToken,
                                                 outcome.onInventory(tag), outcome.onError(tag)));
                break;
        }
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The
        // test therefore goes on after a timeout, and the return below must cope with an empty
        // list.
        EXPECT_TRUE(outcome.waitFor(1));
        std::this_thread::sleep_for(20ms);  // room for a wrong second call to show
        const auto events = outcome.events();
        EXPECT_EQ(events.size(), 1u);
        // front() on an empty vector is undefined, so a missing event becomes a default one; the
        // failed expectations above have already marked the test as failed.
        return events.empty() ? Event{} : events.front();
    }

    // Needs at least one recorded request, since back() on an empty list is undefined. Call it
    // after one() or after waiting for an outcome, when the request has been answered.
    sim::RecordedRequest lastRequest() { return platform->requests().back(); }

    // Members are destroyed in reverse order of declaration, so the fixture lets go of its client
    // and shop before the platform goes away.
    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<sim::BillingRoutes> shop;
    std::shared_ptr<sdk::BillingRest> rest;
    billing_test::Outcome outcome;
};

// Checked on the GET requests as well as on the purchase POST. The language is "ko" both as the
// call's argument and in kvr(), so this check holds whichever of the two the header is taken from.
void expectBillingHeaders(const sim::RecordedRequest& r, const std::string& utcOffset = "540") {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-device-type"), "C02");
    EXPECT_EQ(r.header("X-Lang"), "ko");
    EXPECT_EQ(r.header("X-Nation"), "KR");
    EXPECT_EQ(r.header("X-Timezone"), "Asia/Seoul");
    EXPECT_EQ(r.header("X-Utc-Offset"), utcOffset);
}

TEST_F(BillingRestTest, CategoriesAreReadIntoRecords) {
    shop->setCategories({R"({"category_id":"cat-a","category_parent_id":"root","category_display_no":2.9,
                           "category_name":"Waffen \u00e9\uac00","category_depth":1})",
                         R"({})",
                         R"({"category_id":"cat-b","category_display_no":"3","category_depth":4294967297})"});
    const Event e = one(Op::categories);
    const auto r = lastRequest();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/shop/v3.0/mygame/product/categories");
    EXPECT_EQ(r.query, "shop_key=" + kShopKey);
    expectBillingHeaders(r);

    ASSERT_EQ(e.kind, Event::Kind::categories);
    EXPECT_TRUE(e.flag);
    // Fatal, because the lines below index the records and would read past the end of a shorter
    // list.
    ASSERT_EQ(e.count, 3);
    EXPECT_EQ(e.categories[0].id, "cat-a");
    EXPECT_EQ(e.categories[0].parentId, "root");
    // The fraction is dropped, not rounded: 2.9 gives 2.
    EXPECT_EQ(e.categories[0].displayNo, 2);
    EXPECT_EQ(e.categories[0].name, L"Waffen \u00e9\uac00");
    EXPECT_EQ(e.categories[0].depth, 1);
    // An empty element: allocated empty texts, zero numbers.
    EXPECT_EQ(e.categories[1].id, "");
    EXPECT_EQ(e.categories[1].parentId, "");
    EXPECT_EQ(e.categories[1].name, L"");
    EXPECT_EQ(e.categories[1].displayNo, 0);
    // A number of another type leaves 0; one beyond 32 bits saturates.
    EXPECT_EQ(e.categories[2].displayNo, 0);
    // 4294967297 is 2^32 + 1. Cut to its low 32 bits it would read as 1, a believable depth;
    // saturating gives 2147483647 instead.
    EXPECT_EQ(e.categories[2].depth, std::numeric_limits<int>::max());
}

TEST_F(BillingRestTest, CategoryListsWithoutElementsOrWithoutAList) {
    // The flag says whether the answer held an array called list. An empty array gives true; a
    // missing member, an object or a text gives false. None of these is an error: the success
    // closure runs in all four cases.
    const struct {
        const char* value;
        bool flag;
    } rows[] = {{R"({"list":[]})", true}, {R"({})", false}, {R"({"list":{}})", false}, {R"({"list":"x"})", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        // The script writes the whole envelope itself, because setCategories takes elements and
        // cannot leave the list out or give it another type. Capturing row by reference is enough,
        // as one() waits for the answer before the loop moves on.
        shop->setScript([&row](const sim::RecordedRequest&) {
            return sim::Reply::json(200, std::string(R"({"code":0,"value":)") + row.value + "}");
        });
        const Event e = one(Op::categories);
        ASSERT_EQ(e.kind, Event::Kind::categories);
        EXPECT_EQ(e.flag, row.flag);
        EXPECT_EQ(e.count, 0);
        // With no elements the closure gets a null array, whether the list was empty or absent, so
        // the flag alone tells the two apart.
        EXPECT_TRUE(e.nullArray);
    }
}

TEST_F(BillingRestTest, ProductsAreReadWithTheirNumbersSaturatedAndFlagsOnlyFromBooleans) {
    // The first product fills every member and carries the extreme numbers. The second gives the
    // wrong JSON type for a price and two flags. The third repeats the second one's id to show
    // that records are not merged.
    shop->setProducts("cat-a", {R"({"product_id":9007199254740993,"inservice_item_id":"item-1",
        "product_name":"Schwert \uac00","product_desc":"scharf","quantity":3,"product_type_code":65537,
        "category_id":"cat-a","currency_code":"KRW","price":1200,"sale_price":999.5,"discount_flag":true,
        "discount_type":-70000,"discount_type_value":12.9,"discount_start_dt":1700000000000,
        "discount_end_dt":-3.7,"total_quantity":1,"member_quantity":2,"guid_quantity":3,
        "thumbnail_url":"https://img.invalid/1.png","withdraw_flag":true,"purchased_flag":true})",
                                R"({"product_id":2,"price":"12","discount_flag":1,"withdraw_flag":null})",
                                R"({"product_id":2})"});
    const Event e = one(Op::products);
    const auto r = lastRequest();
    EXPECT_EQ(r.path, "/shop/v3.0/mygame/products");
    // The page size is the largest signed 32-bit number. The whole query is compared as text, so
    // the order of the parameters is part of the check.
    EXPECT_EQ(r.query, "shop_key=" + kShopKey + "&category_id=cat-a&guid=77&page_size=2147483647");
    expectBillingHeaders(r);

    ASSERT_EQ(e.kind, Event::Kind::products);
    EXPECT_TRUE(e.flag);
    ASSERT_EQ(e.count, 3);
    const sdk::InternalProduct& p = e.products[0];
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Read by way of a
    // double it would come out as 9007199254740992.
    EXPECT_EQ(p.product_id, 9007199254740993LL);
    EXPECT_EQ(p.inservice_item_id, "item-1");
    EXPECT_EQ(p.product_name, L"Schwert \uac00");
    EXPECT_EQ(p.product_desc, L"scharf");
    EXPECT_EQ(p.quantity, 3);
    // 65537 is 65536 + 1, so cutting it to 16 bits would leave 1, which looks like a normal type
    // code.
    EXPECT_EQ(p.product_type_code, 32767) << "saturated, not cut to its low 16 bits";
    EXPECT_EQ(p.category_id, "cat-a");
    EXPECT_EQ(p.currency_code, "KRW");
    EXPECT_EQ(p.price, 1200.0);
    EXPECT_EQ(p.sale_price, 999.5);
    EXPECT_TRUE(p.discount_flag);
    // The lower bound works the same way: -70000 stops at -32768, where cutting to 16 bits would
    // give -4464.
    EXPECT_EQ(p.discount_type, -32768);
    EXPECT_EQ(p.discount_type_value, 12);
    EXPECT_EQ(p.discount_start_dt, 1700000000000LL);
    // Truncation goes towards zero for negative numbers too: -3.7 becomes -3, not -4.
    EXPECT_EQ(p.discount_end_dt, -3);
    EXPECT_EQ(p.total_quantity, 1);
    EXPECT_EQ(p.member_quantity, 2);
    EXPECT_EQ(p.guid_quantity, 3);
    EXPECT_EQ(p.thumbnail_url, "https://img.invalid/1.png");
    EXPECT_TRUE(p.withdraw_flag);
    EXPECT_TRUE(p.purchased_flag);
    // A price given as the text "12" is not converted; it leaves 0. In the same way the number 1
    // and null leave the two flags below false, because only a JSON true sets a flag.
    EXPECT_EQ(e.products[1].price, 0.0);
    EXPECT_FALSE(e.products[1].discount_flag);
    EXPECT_FALSE(e.products[1].withdraw_flag);
    EXPECT_EQ(e.products[1].inservice_item_id, "");
    EXPECT_EQ(e.products[2].product_id, 2) << "two elements with one id stay two records";
}

TEST_F(BillingRestTest, ProductUrlsCarryTheUserNumberWithItsSignAndAnEmptyCategory) {
    // An empty category keeps its parameter, written as category_id= with nothing after it. The
    // parameter is not left out.
    one(Op::products, "", -5, "");
    EXPECT_EQ(lastRequest().query, "shop_key=" + kShopKey + "&category_id=&guid=-5&page_size=2147483647");
    // The smallest 64-bit number has no positive counterpart, so code that writes a minus sign and
    // then the negated value would overflow here. The blank in the category checks that the value
    // arrives whole after decoding.
    one(Op::products, "", std::numeric_limits<std::int64_t>::min(), "c 1");
    EXPECT_EQ(lastRequest().params.find("guid")->second, "-9223372036854775808");
    EXPECT_EQ(lastRequest().params.find("category_id")->second, "c 1");
}

// Texts from outside in a query are query values: none ends its value, adds a parameter or changes
// one, whatever it holds.
TEST_F(BillingRestTest, QueryValuesFromOutsideAddOrChangeNoParameter) {
    // The value holds the characters that have a meaning in a query. The & = # + % and the blank
    // become %26 %3D %23 %2B %25 and %20. The existing %41 turns into %2541, so that decoding once
    // gives back %41 and not the letter A.
    one(Op::products, "", 77, "a&guid=1&b=c#d+e%41 f");
    EXPECT_EQ(lastRequest().query, "shop_key=" + kShopKey +
                                       "&category_id=a%26guid%3D1%26b%3Dc%23d%2Be%2541%20f&guid=77&page_size=2147483647");
    // The other half of the check: decoded by the service, the value is the original text again,
    // and its "guid=1" has not become a parameter.
    EXPECT_EQ(lastRequest().params.find("category_id")->second, "a&guid=1&b=c#d+e%41 f");
    outcome.clear();
    // Called directly because one() sends the fixed kShopKey. The key ends in an incomplete
    // escape, %2, which must go out as %252.
    ASSERT_TRUE(rest->FetchShopCategories(platform->httpUrl(), "mygame", "ko", "k&x=1#y+%2", kvr(), kToken,
                                          outcome.onCategories(), outcome.onError()));
    ASSERT_TRUE(outcome.waitFor(1));
    EXPECT_EQ(lastRequest().query, "shop_key=k%26x%3D1%23y%2B%252");
}

// The game id stands in every shop path as one segment: one that cannot (a '/', '?', '#' or '%', or
// "." or "..") is refused before anything is sent, as a URL the transport refuses, and no closure runs.
TEST_F(BillingRestTest, AGameIdThatCannotStandAsOnePathSegmentIsRefusedUnsent) {
    const std::string h = platform->httpUrl();
    // Counted up front, so the comparison at the end covers the refused calls: seven ids with six
    // calls each.
    const std::size_t before = platform->requestCount();
    for (const std::string gameId : {"my/game", "..", ".", "g?x=1", "g#a", "g%41", "mygame/../other"}) {
        SCOPED_TRACE(gameId);
        // The refusal is an exception thrown to the caller, not an error call through onError. A
        // caller has to handle both ways of failing.
        EXPECT_THROW(rest->FetchShopCategories(h, gameId, "ko", kShopKey, kvr(), kToken, outcome.onCategories(),
                                               outcome.onError()),
                     std::invalid_argument);
        // Both ways of fetching products are tried, since the probe runs synchronously and the
        // ordinary request does not.
        for (const bool probe : {false, true}) {
            EXPECT_THROW(rest->FetchProducts(h, gameId, "ko", kShopKey, "", 77, kvr(), kToken, probe,
                                             outcome.onProducts(), outcome.onError()),
                         std::invalid_argument);
        }
        EXPECT_THROW(rest->StartPurchase(h, gameId, "ko", kShopKey, 77, {{1001, 1.5, 2}}, 3.0, kvr(), kToken,
                                         outcome.onPurchase(), outcome.onError()),
                     std::invalid_argument);
        EXPECT_THROW(rest->ConfirmPurchase(h, gameId, "ko", kShopKey, 77, 5001, kvr(), kToken, outcome.onStatus(),
                                           outcome.onError()),
                     std::invalid_argument);
        EXPECT_THROW(rest->FetchInventory(h, gameId, "ko", kShopKey, 77, kvr(), kToken, outcome.onInventory(),
                                          outcome.onError()),
                     std::invalid_argument);
    }
    // A request made after them is the only one the service sees, and its answer the only event.
    one(Op::categories);
    EXPECT_EQ(platform->requestCount(), before + 1);
}

TEST_F(BillingRestTest, TheUtcOffsetHeaderIsSignedDecimal) {
    // one() uses the default offset of 540, so the calls are made here directly. A negative offset
    // keeps its minus sign, and zero is plain "0" without any sign.
    for (const int offset : {-300, 0}) {
        outcome.clear();
        ASSERT_TRUE(rest->FetchShopCategories(platform->httpUrl(), "mygame", "ko", kShopKey, kvr(offset), kToken,
                                              outcome.onCategories(), outcome.onError()));
        ASSERT_TRUE(outcome.waitFor(1));
        EXPECT_EQ(lastRequest().header("X-Utc-Offset"), std::to_string(offset));
    }
}

// The probe is synchronous and its failures carry function type 15; the same failures of an ordinary
// product request carry 17.
TEST_F(BillingRestTest, ProbeFailuresCarryType15AndOrdinaryOnes17) {
    orlix::test::ClosedPort closed;
    // The last column is the external error: the HTTP status for 558, the service's own code for
    // 559, otherwise 0. The row with code 4003 also has a null payload and still reports 4003, so
    // the service's code takes precedence over the missing payload. A number where a text belongs
    // fails the whole list with 900, unlike a text where a number belongs, which reads as 0.
    const struct {
        const char* name;
        sim::Reply reply;
        bool refused;
        int result;
        const char* message;
        int external;
    } rows[] = {
        {"503", sim::Reply::json(503, "{}"), false, 558, kHttpError, 503},
        {"refused", sim::Reply{}, true, 900, kException, 0},
        {"connection reset", sim::Reply::reset(), false, 900, kException, 0},
        {"missing code", sim::Reply::json(200, R"({"value":{"list":[]}})"), false, 559, kResponseError, 0},
        {"missing payload", sim::Reply::json(200, R"({"code":0})"), false, 559, kResponseError, 0},
        {"payload an array", sim::Reply::json(200, R"({"code":0,"value":[]})"), false, 559, kResponseError, 0},
        {"payload null", sim::Reply::json(200, R"({"code":0,"value":null})"), false, 559, kResponseError, 0},
        {"service code", sim::Reply::json(200, R"({"code":4003,"value":null})"), false, 559, kResponseError, 4003},
        {"not JSON", sim::Reply::json(200, "busy"), false, 900, kException, 0},
        {"name a number", sim::Reply::json(200, R"({"code":0,"value":{"list":[{"product_name":5}]}})"), false, 900,
         kException, 0},
    };
    for (const bool probe : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(probe ? "probe " : "products ") + row.name);
            // The reply is copied into the script, so it does not depend on the row it came from.
            shop->setScript([reply = row.reply](const sim::RecordedRequest&) { return reply; });
            // For the refused row the host is the closed port, so the request does not reach the
            // platform and the script's reply goes unused. The probe asks with an empty category,
            // the ordinary request with one.
            const Event e = one(probe ? Op::probe : Op::products, row.refused ? closed.url() : "", 77, probe ? "" : "c");
            ASSERT_EQ(e.kind, Event::Kind::error);
            EXPECT_EQ(e.error.functionType, probe ? 15 : 17);
            EXPECT_EQ(e.error.result, row.result);
            EXPECT_STREQ(e.error.message, row.message);
            EXPECT_EQ(e.error.externalError, row.external);
        }
    }
    // A good probe after the failures.
    shop->setScript(nullptr);
    // The probe sends an empty category and still gets this product of category "a". The failures
    // before it have left nothing in the client that stops a later request.
    shop->setProducts("a", {R"({"product_id":1,"category_id":"a"})"});
    const Event good = one(Op::probe, "", 77, "");
    ASSERT_EQ(good.kind, Event::Kind::products);
    EXPECT_EQ(good.count, 1);
}

TEST_F(BillingRestTest, StartPurchasePostsTheOrderWithoutSalePrices) {
    // The numbers in the answer differ from the ones sent, so a value echoed from the request
    // would show up as a mismatch.
    shop->setPurchase(R"({"txn_mst_no":5001,"temp_payment_url":"https://pay.invalid/5001","purchase_progress":2})");
    const Event e = one(Op::purchase);
    const auto r = lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/shop/v3.0/mygame/purchase");
    EXPECT_EQ(r.query, "");
    expectBillingHeaders(r);
    const web::json::value body = web::json::value::parse(r.body);
    EXPECT_EQ(body.at("shop_key").as_string(), kShopKey);
    EXPECT_EQ(body.at("guid").as_number().to_int64(), 77);
    // The token goes out twice in a purchase: in this body field and in the Authorization header
    // checked above.
    EXPECT_EQ(body.at("access_token").as_string(), kToken);
    ASSERT_EQ(body.at("product_infos").size(), 1u);
    EXPECT_EQ(body.at("product_infos").at(0).at("product_id").as_number().to_int64(), 1001);
    EXPECT_EQ(body.at("product_infos").at(0).at("quantity").as_number().to_int64(), 2);
    // The order line was given a sale price of 1.5, but it is not sent. The only amount in the
    // body is the total of 3.0.
    EXPECT_FALSE(body.at("product_infos").at(0).has_field("sale_price"));
    EXPECT_EQ(body.at("price").as_number().to_double(), 3.0);
    // Exactly the five members checked above. The count catches any further one that slips into
    // the body.
    EXPECT_EQ(body.size(), 5u);

    ASSERT_EQ(e.kind, Event::Kind::purchase);
    EXPECT_EQ(e.txnMstNo, 5001);
    EXPECT_EQ(e.paymentUrl, "https://pay.invalid/5001");
    EXPECT_EQ(e.progress, 2);

    // Members missing from a purchase answer are no error: the text reads as empty and the number
    // as 0, and the purchase closure still runs.
    shop->setPurchase(R"({"txn_mst_no":5002})");
    const Event sparse = one(Op::purchase);
    EXPECT_EQ(sparse.txnMstNo, 5002);
    EXPECT_EQ(sparse.paymentUrl, "");
    EXPECT_EQ(sparse.progress, 0);
}

TEST_F(BillingRestTest, PurchaseBodiesEscapeTextsAndWriteEmptyOrders) {
    // Builds the body without sending it, so the text can be parsed back directly. The key holds a
    // quote and a backslash and the token a line break; unescaped, these would break the JSON or
    // change its values.
    const std::string body = sdk::BillingRest::_purchaseBody("k\"ey\\", -1, "t\n", {}, 0.1);
    const web::json::value parsed = web::json::value::parse(body);
    EXPECT_EQ(parsed.at("shop_key").as_string(), "k\"ey\\");
    EXPECT_EQ(parsed.at("access_token").as_string(), "t\n");
    // at() throws for a missing member, so a size of 0 here means that product_infos is still
    // written when the order is empty.
    EXPECT_EQ(parsed.at("product_infos").size(), 0u);
    // An exact comparison: the price must be written with enough digits for 0.1 to read back as
    // the same double.
    EXPECT_EQ(parsed.at("price").as_number().to_double(), 0.1);
    EXPECT_EQ(parsed.at("guid").as_number().to_int64(), -1);
}

TEST_F(BillingRestTest, APurchaseStatusIsDecryptedWithItsRequestsStamp) {
    // Three elements for three cases: a full one, one with just a fractional id (12.9 reads as
    // 12), and a bare number that is not an object. The last still counts as a record, so the
    // positions match those in the answer.
    shop->setPurchaseStatus(R"({"status":true,"shop_key":"answer-key","product_infos":[
        {"product_id":1001,"category_id":"cat-a","total_quantity":5,"member_quantity":2,"guid_quantity":1},
        {"product_id":12.9}, 7]})");
    const Event e = one(Op::status, "", -9);
    const auto r = lastRequest();
    EXPECT_EQ(r.path, "/shop/v3.0/mygame/purchase/status");
    // The stamp is the variable part of the key. Its 13 digits after the 19 bytes of prefix make
    // the 32 bytes that decryption requires, so its length matters as much as its value. The query
    // must carry it, because the service builds the same key from it.
    const std::string ts = r.params.find("ts")->second;
    EXPECT_EQ(ts.size(), 13u);
    EXPECT_EQ(r.query, "shop_key=" + kShopKey + "&guid=-9&txn_mst_no=5001&ts=" + ts);
    expectBillingHeaders(r);

    ASSERT_EQ(e.kind, Event::Kind::status) << e.error.result;
    EXPECT_TRUE(e.flag);
    EXPECT_TRUE(e.status);
    EXPECT_EQ(e.shopKey, "answer-key");
    ASSERT_EQ(e.count, 3);
    EXPECT_EQ(e.purchased[0].productId, 1001);
    EXPECT_EQ(e.purchased[0].categoryId, "cat-a");
    EXPECT_EQ(e.purchased[0].total, 5);
    EXPECT_EQ(e.purchased[0].member, 2);
    EXPECT_EQ(e.purchased[0].guid, 1);
    EXPECT_EQ(e.purchased[1].productId, 12);
    EXPECT_EQ(e.purchased[1].categoryId, "");
    EXPECT_EQ(e.purchased[2].productId, 0) << "an element that is no object reads as empty";
    EXPECT_EQ(e.purchased[2].categoryId, "");
}

TEST_F(BillingRestTest, PurchaseStatusVariants) {
    // Here the flag stays true even without a product list, unlike in the category and inventory
    // answers, where it reports whether the list was there. The text "true" and null both read as
    // a false status, and a missing shop key reads as empty.
    const struct {
        const char* plaintext;
        bool status;
        const char* shopKey;
        int count;
    } rows[] = {
        {R"({"status":true,"shop_key":"k"})", true, "k", 0},
        {R"({"status":"true","product_infos":null})", false, "", 0},
        {R"({"status":null,"product_infos":{}})", false, "", 0},
        {R"({})", false, "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.plaintext);
        shop->setPurchaseStatus(row.plaintext);
        const Event e = one(Op::status);
        ASSERT_EQ(e.kind, Event::Kind::status);
        EXPECT_TRUE(e.flag);
        EXPECT_EQ(e.status, row.status);
        EXPECT_EQ(e.shopKey, row.shopKey);
        EXPECT_EQ(e.count, row.count);
        EXPECT_TRUE(e.nullArray);
    }
}

TEST_F(BillingRestTest, AnInventoryIsDecryptedIntoItems) {
    // The second item is an empty object. It stays in the result as a record with empty texts and
    // is not dropped.
    shop->setInventory(R"({"list":[{"txn_mst_no":5001,"txn_dtl_no":1,"product_id":1001,"inservice_item_id":"sword",
        "product_name":"Schwert \u00e9","quantity":2,"thumbnail_url":"https://img.invalid/s.png"},{}]})");
    const Event e = one(Op::inventory);
    const auto r = lastRequest();
    EXPECT_EQ(r.path, "/shop/v3.0/mygame/product/inventory");
    const std::string ts = r.params.find("ts")->second;
    // Like the status query but without txn_mst_no. The stamp is read from the recorded request,
    // since its value is not known beforehand.
    EXPECT_EQ(r.query, "shop_key=" + kShopKey + "&guid=77&ts=" + ts);
    expectBillingHeaders(r);
    ASSERT_EQ(e.kind, Event::Kind::inventory) << e.error.result;
    EXPECT_TRUE(e.flag);
    ASSERT_EQ(e.count, 2);
    EXPECT_EQ(e.items[0].txnMstNo, 5001);
    EXPECT_EQ(e.items[0].txnDtlNo, 1);
    EXPECT_EQ(e.items[0].productId, 1001);
    EXPECT_EQ(e.items[0].inserviceItemId, "sword");
    EXPECT_EQ(e.items[0].productName, L"Schwert \u00e9");
    EXPECT_EQ(e.items[0].quantity, 2);
    EXPECT_EQ(e.items[0].thumbnailUrl, "https://img.invalid/s.png");
    EXPECT_EQ(e.items[1].inserviceItemId, "");
    EXPECT_EQ(e.items[1].productName, L"");
    EXPECT_EQ(e.items[1].thumbnailUrl, "");

    // std::pair deduces const char* from the literals despite their different lengths, so both
    // entries have the one type the list needs. As with categories, the flag tells an empty list
    // from a missing one.
    for (const auto& [plaintext, flag] : {std::pair{R"({})", false}, std::pair{R"({"list":[]})", true}}) {
        SCOPED_TRACE(plaintext);
        shop->setInventory(plaintext);
        const Event empty = one(Op::inventory);
        ASSERT_EQ(empty.kind, Event::Kind::inventory);
        EXPECT_EQ(empty.flag, flag);
        EXPECT_EQ(empty.count, 0);
        EXPECT_TRUE(empty.nullArray);
    }
}

// Every way an encrypted answer can go wrong ends in one error call; nothing decrypted in part is parsed.
TEST_F(BillingRestTest, EveryBadEncryptedAnswerEndsInOneErrorCall) {
    // One plaintext that suits both operations: it has the members of a status and the list of an
    // inventory. Sent intact it would succeed for either, so each failure comes from what its row
    // changes.
    const std::string plain = R"({"status":true,"shop_key":"k","list":[]})";
    // Puts the text between the quotes without escaping it, which works for Base64 and for other
    // texts that hold no quote or backslash.
    const auto envelope = [](const std::string& value) {
        return sim::Reply::json(200, R"({"code":0,"value":")" + value + R"("})");
    };
    const auto stampOf = [](const sim::RecordedRequest& r) { return r.params.find("ts")->second; };
    using Script = std::function<sim::Reply(const sim::RecordedRequest&)>;
    const struct {
        const char* name;
        Script script;
        int result;
        const char* message;
    } rows[] = {
        {"wrong key prefix",
         [&](const sim::RecordedRequest& r) {
             // This prefix has the right length of 19 bytes, so the key is well formed and the
             // failure comes from its content.
             return envelope(sim::BillingRoutes::encrypt(plain, "other-prefix-000000" + stampOf(r), kIv));
         },
         900, kException},
        {"another request's stamp",
         [&](const sim::RecordedRequest&) {
             // A well-formed stamp of 13 digits, but not the one this request sent. The client
             // builds its key from its own stamp and so gets a different one.
             return envelope(sim::BillingRoutes::encrypt(plain, kPrefix + "1600000000000", kIv));
         },
         900, kException},
        {"wrong IV",
         [&](const sim::RecordedRequest& r) {
             // A wrong IV leaves the padding intact, so decryption itself succeeds. It garbles the
             // first 16 bytes, here {"status":true," and the answer then fails when it is read as
             // JSON.
             return envelope(sim::BillingRoutes::encrypt(plain, kPrefix + stampOf(r), "ffffffffffffffff"));
         },
         900, kException},
        {"truncated",
         [&](const sim::RecordedRequest& r) {
             const std::string c = sim::BillingRoutes::encrypt(plain, kPrefix + stampOf(r), kIv);
             // The 40 bytes of plaintext are padded to 48, which is 64 characters of Base64.
             // Without the last four, 45 bytes remain, and these are not whole cipher blocks.
             return envelope(c.substr(0, c.size() - 4));
         },
         900, kException},
        {"bad padding",
         [&](const sim::RecordedRequest& r) {
             // 31 blanks and a zero byte are exactly two blocks, encrypted without added padding.
             // The last byte is then read as the padding length, and 0 is outside the valid range
             // of 1 to 16.
             return envelope(sim::BillingRoutes::encryptRaw(std::string(31, ' ') + '\0', kPrefix + stampOf(r), kIv));
         },
         900, kException},
        {"not Base64", [&](const sim::RecordedRequest&) { return envelope("not base64 at all!"); }, 900, kException},
        {"plaintext not UTF-8",
         [&](const sim::RecordedRequest& r) {
             // 0xC3 starts a two-byte UTF-8 sequence, but a quote follows it. Decryption succeeds
             // here, and the failure comes from reading the text.
             return envelope(sim::BillingRoutes::encrypt("{\"shop_key\":\"\xC3\"}", kPrefix + stampOf(r), kIv));
         },
         900, kException},
        {"plaintext not JSON",
         [&](const sim::RecordedRequest& r) {
             return envelope(sim::BillingRoutes::encrypt("{\"list\":[", kPrefix + stampOf(r), kIv));
         },
         900, kException},
        {"text member a number",
         [&](const sim::RecordedRequest& r) {
             // One plaintext for both parsers: the numeric shop_key fails the purchase status, the
             // numeric inservice_item_id the inventory.
             return envelope(sim::BillingRoutes::encrypt(
                 R"({"shop_key":5,"list":[{"inservice_item_id":5}]})", kPrefix + stampOf(r), kIv));
         },
         900, kException},
        {"unencrypted object",
         [](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":0,"value":{"list":[]}})"); }, 559,
         kResponseError},
        {"value null", [](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":0,"value":null})"); },
         559, kResponseError},
        {"404", [](const sim::RecordedRequest&) { return sim::Reply::json(404, "{}"); }, 558, kHttpError},
    };
    for (const Op op : {Op::status, Op::inventory}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(op == Op::status ? "status " : "inventory ") + row.name);
            shop->setScript(row.script);
            const Event e = one(op);
            ASSERT_EQ(e.kind, Event::Kind::error);
            EXPECT_EQ(e.error.functionType, op == Op::status ? 19 : 21);
            EXPECT_EQ(e.error.result, row.result);
            EXPECT_STREQ(e.error.message, row.message);
            // Only the 404 row has an external error. A payload that fails to decrypt or parse has
            // no outside code to report, so it gives 0.
            EXPECT_EQ(e.error.externalError, row.result == 558 ? 404 : 0);
        }
    }
}

// The parse line comes only after the payload was decrypted and read as JSON; every payload that
// fails to decrypt says why in one line with the cipher library's error type (4: invalid data format).
TEST_F(BillingRestTest, ParseLineFollowsTheDecryptionAndEachDecryptionFailureLogsItsType) {
    const auto envelope = [](const std::string& value) {
        return sim::Reply::json(200, R"({"code":0,"value":")" + value + R"("})");
    };
    const auto keyOf = [](const sim::RecordedRequest& r) { return kPrefix + r.params.find("ts")->second; };
    using Script = std::function<sim::Reply(const sim::RecordedRequest&)>;
    const std::string plain = R"({"status":true,"shop_key":"k","list":[]})";
    // The two result columns together show how far an answer got. A cipher error and no parse line
    // means it failed in decryption; neither means it was decrypted but was not JSON; a parse line
    // alone means it reached the parser, which may still have failed. An empty text counts as a
    // payload and fails in decryption, not as a missing value.
    const struct {
        const char* name;
        Script script;
        bool parsed;           // "- _parse…" logged
        const char* cipherError;  // the decryption line's start, or null for none
    } rows[] = {
        {"sound", [&](const sim::RecordedRequest& r) { return envelope(sim::BillingRoutes::encrypt(plain, keyOf(r), kIv)); },
         true, nullptr},
        {"truncated",
         [&](const sim::RecordedRequest& r) {
             const std::string c = sim::BillingRoutes::encrypt(plain, keyOf(r), kIv);
             return envelope(c.substr(0, c.size() - 4));
         },
         false, "    - decryption error type : 4, message : "},
        {"bad padding",
         [&](const sim::RecordedRequest& r) {
             return envelope(sim::BillingRoutes::encryptRaw(std::string(31, ' ') + '\0', keyOf(r), kIv));
         },
         false, "    - decryption error type : 4, message : "},
        {"not Base64", [&](const sim::RecordedRequest&) { return envelope("not base64 at all!"); }, false,
         "    - decryption error type : 4, message : "},
        {"empty text", [&](const sim::RecordedRequest&) { return envelope(""); }, false,
         "    - decryption error type : 4, message : "},
        {"plaintext not JSON",
         [&](const sim::RecordedRequest& r) { return envelope(sim::BillingRoutes::encrypt("{\"list\":[", keyOf(r), kIv)); },
         false, nullptr},
        {"parser fails",
         [&](const sim::RecordedRequest& r) {
             return envelope(sim::BillingRoutes::encrypt(R"({"shop_key":5,"list":[{"inservice_item_id":5}]})", keyOf(r), kIv));
         },
         true, nullptr},
    };
    for (const Op op : {Op::status, Op::inventory}) {
        const std::string parseLine = op == Op::status ? "    - _parseConfirmPurchase" : "    - _parseFetchInventory";
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(op == Op::status ? "status " : "inventory ") + row.name);
            shop->setScript(row.script);
            // Made anew for each row, so the counts below cover the lines of one request.
            LogCapture log;
            one(op);
            EXPECT_EQ(log.count(Sev::info, parseLine), row.parsed ? 1 : 0) << log.all();
            const auto errors = log.messages(Sev::error);
            std::size_t cipherLines = 0;
            // rfind with position 0 tests for a prefix, and the result adds 0 or 1. Counting just
            // these lines leaves room for other error lines, such as the one for the failed
            // request.
            for (const auto& line : errors) cipherLines += line.rfind("    - decryption error", 0) == 0;
            if (row.cipherError == nullptr) {
                EXPECT_EQ(cipherLines, 0u) << log.all();
            } else {
                EXPECT_EQ(cipherLines, 1u) << log.all();
                EXPECT_TRUE(log.hasPrefix(row.cipherError)) << log.all();
            }
        }
    }
}

TEST_F(BillingRestTest, WithoutUsableSettingsEncryptedAnswersFailWith900) {
    // Both settings missing, an IV that is too short, and a prefix one byte too long at 20. One
    // bad setting is enough to fail. The pair type is spelled out because the literals and the
    // std::string values must end up in one list type.
    for (const auto& [prefix, iv] : {std::pair<std::string, std::string>{"", ""},
                                     std::pair<std::string, std::string>{kPrefix, "short"},
                                     std::pair<std::string, std::string>{kPrefix + "x", kIv}}) {
        SCOPED_TRACE(prefix + "/" + iv);
        // Changes the client's side alone: the shop keeps encrypting with the prefix and IV it was
        // installed with. The next test's SetUp restores the usable settings.
        billing_test::useSettings(prefix, iv);
        for (const Op op : {Op::status, Op::inventory}) {
            const Event e = one(op);
            ASSERT_EQ(e.kind, Event::Kind::error);
            // The same 900 as for a damaged payload, so the error call alone does not tell a
            // caller that the settings are at fault.
            EXPECT_EQ(e.error.result, 900);
            EXPECT_STREQ(e.error.message, kException);
        }
        // The unencrypted operations do not need them.
        EXPECT_EQ(one(Op::categories).kind, Event::Kind::categories);
    }
}

// Each answer is decrypted with the stamp of its own request and delivered through its own closures,
// even when a later request of the same operation went out first.
TEST_F(BillingRestTest, OverlappingEncryptedRequestsEachUseTheirOwnStampAndClosures) {
    // The guid marks the request: 1 is answered 300 ms late, 2 at once. Each envelope is encrypted
    // for the request it answers, and its shop key says which answer it is.
    shop->setScript([this](const sim::RecordedRequest& r) {
        const bool slow = r.params.find("guid")->second == "1";
        auto reply = sim::Reply::json(
            200, shop->encryptedEnvelope(r, std::string(R"({"status":true,"shop_key":")") + (slow ? "slow" : "fast") +
                                                R"("})"));
        if (slow) reply.delay = 300ms;
        return reply;
    });
    outcome.clear();
    ASSERT_TRUE(rest->ConfirmPurchase(platform->httpUrl(), "mygame", "ko", kShopKey, 1, 5001, kvr(), kToken,
                                      outcome.onStatus("A"), outcome.onError("A")));
    // Makes sure that the slow request is recorded first, so that index 0 below is its entry and
    // not that of the second request.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    // A later stamp for the second request.
    const std::string first = platform->requests()[0].params.find("ts")->second;
    // The stamp counts milliseconds, so two quick calls could share one. Both answers would then
    // decrypt with the same key, and a mix-up of stamps would go unnoticed.
    while (Util::nowMillisText() == first) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(rest->ConfirmPurchase(platform->httpUrl(), "mygame", "ko", kShopKey, 2, 5001, kvr(), kToken,
                                      outcome.onStatus("B"), outcome.onError("B")));
    ASSERT_TRUE(outcome.waitFor(2));
    const auto events = outcome.events();
    ASSERT_EQ(events.size(), 2u);
    // Events stand in the order of their arrival, so the second request comes first. The tag shows
    // whose closure ran and the shop key whose plaintext it got; a swap of either breaks the pair.
    EXPECT_EQ(events[0].tag + ":" + events[0].shopKey, "B:fast");
    EXPECT_EQ(events[1].tag + ":" + events[1].shopKey, "A:slow");
    EXPECT_NE(platform->requests()[0].params.find("ts")->second, platform->requests()[1].params.find("ts")->second);
}

TEST_F(BillingRestTest, LoggedUrlsMaskTheShopKeyAndNothingSecretIsLogged) {
    // Captures down to the verbose level, because the URL and timing lines checked below are debug
    // lines.
    LogCapture log(Sev::verbose);
    shop->setProducts("cat-a", {R"({"product_id":1,"category_id":"cat-a"})"});
    // The search at the end looks for the first 16 characters of this key, so a log line that
    // shows just its beginning is caught too.
    shop->setPurchaseStatus(R"({"status":true,"shop_key":"plain-answer-key-000000000000","product_infos":[]})");
    one(Op::categories);
    one(Op::products);
    one(Op::purchase);
    const Event status = one(Op::status);
    // The status must have been decrypted for the search to mean anything: after a failure there
    // would be no plaintext that could reach the log.
    ASSERT_EQ(status.kind, Event::Kind::status);
    one(Op::inventory);
    const std::string all = log.all();
    EXPECT_TRUE(log.has(Sev::debug, "    URL: " + platform->httpUrl() + "/shop/v3.0/mygame/product/categories?shop_key=" +
                                        sdk::maskKey(kShopKey)))
        << all;
    EXPECT_TRUE(log.hasContaining(Sev::debug, "    The time taken to call the FetchProduct API (")) << all;
    EXPECT_TRUE(log.has(Sev::info, "    - _parseConfirmPurchase")) << all;
    for (const std::string& secret : {kShopKey, kToken, kPrefix, kIv, std::string("plain-answer-key")}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
}

TEST_F(BillingRestTest, AnAnswerAfterTheOwnerLetGoStillFindsItsClientAlive) {
    shop->setScript([](const sim::RecordedRequest&) {
        auto reply = sim::Reply::json(200, R"({"code":0,"value":{"list":[]}})");
        // The delay keeps the request open while the owner lets go below. An immediate answer
        // could arrive first, and the test would then show nothing.
        reply.delay = 200ms;
        return reply;
    });
    outcome.clear();
    ASSERT_TRUE(rest->FetchShopCategories(platform->httpUrl(), "mygame", "ko", kShopKey, kvr(), kToken,
                                          outcome.onCategories(), outcome.onError()));
    // A weak pointer watches the client without keeping it alive.
    std::weak_ptr<sdk::BillingRest> watch = rest;
    rest.reset();
    // The fixture held the test's only owning pointer, so what keeps the client alive now is the
    // request under way. This is checked before waiting, because once the answer is delivered
    // nothing here requires the client to exist.
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(outcome.waitFor(1));
    EXPECT_EQ(outcome.events()[0].kind, Event::Kind::categories);
}

}  // namespace
