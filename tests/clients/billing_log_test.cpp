// What the billing client leaves in the log file at the most verbose level: every operation, good and
// failed answers, and not one secret (key prefix, IV, derived key, plaintext, access token, shop key).
// Its own executable: the log file is started once per process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "sdk/log/SDKLogger.h"
#include "sdk/clients/BillingRest.h"
#include "sim/platform/BillingRoutes.h"
#include "support/SimPlatform.h"
#include "tests/support/BillingTestSupport.h"

namespace {

namespace fs = std::filesystem;
using billing_test::Event;
using billing_test::kIv;
using billing_test::kPrefix;
using billing_test::kShopKey;
using billing_test::kToken;

// Reads the bytes unchanged, since stream buffer iterators skip no whitespace. A file that cannot
// be opened gives an empty string, and the first search for a URL line then fails.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Three rounds of the same six operations write to one log file: good answers, answers under
// another key, and settings of the wrong length. The file is read once at the end, so one search
// covers all three rounds.
TEST(BillingLogFileTest, NoSecretReachesTheLogFileAtTheMostVerboseLevel) {
    billing_test::useTestSettings();
    std::string pattern = (fs::temp_directory_path() / "orlix-billing-log-XXXXXX").string();
    // mkdtemp writes the name it picks over the six X at the end of the text, so it needs a
    // mutable buffer, and dir can be taken from pattern only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    int level = 4;
    const std::wstring logPath = dir.wstring();
    sdk::SDKLogger().writeFileLog(level, logPath.c_str());
    sdk::log::setMaxSeverity(sdk::log::Severity::verbose);

    auto platform = orlix::test::startPlatform();
    auto shop = sim::BillingRoutes::install(*platform, "mygame", kPrefix, kIv);
    const std::string answerKey = "answer-shop-key-0123456789abcdef";
    const std::string statusPlain = R"({"status":true,"shop_key":")" + answerKey +
                                    R"(","product_infos":[{"product_id":1001,"category_id":"cat-a"}]})";
    const std::string inventoryPlain = R"({"list":[{"inservice_item_id":"item-secretless","product_name":"n"}]})";
    shop->setCategories({R"({"category_id":"cat-a"})"});
    shop->setProducts("cat-a", {R"({"product_id":1001,"category_id":"cat-a"})"});
    shop->setPurchaseStatus(statusPlain);
    shop->setInventory(inventoryPlain);

    auto rest = std::make_shared<sdk::BillingRest>();
    billing_test::Outcome outcome;
    sdk::InternalKvrInfo kvr;
    kvr.nation = "KR";
    const std::string host = platform->httpsUrl();
    // The outcome is not cleared between rounds, so the number of events to wait for grows: 6, 12,
    // then 18.
    std::size_t expected = 0;
    const auto runAll = [&] {
        rest->FetchShopCategories(host, "mygame", "ko", kShopKey, kvr, kToken, outcome.onCategories(), outcome.onError());
        rest->FetchProducts(host, "mygame", "ko", kShopKey, "cat-a", 77, kvr, kToken, false, outcome.onProducts(),
                            outcome.onError());
        rest->FetchProducts(host, "mygame", "ko", kShopKey, "", 77, kvr, kToken, true, outcome.onProducts(),
                            outcome.onError());
        rest->StartPurchase(host, "mygame", "ko", kShopKey, 77, {{1001, 2.5, 1}}, 2.5, kvr, kToken, outcome.onPurchase(),
                            outcome.onError());
        rest->ConfirmPurchase(host, "mygame", "ko", kShopKey, 77, 5001, kvr, kToken, outcome.onStatus(),
                              outcome.onError());
        rest->FetchInventory(host, "mygame", "ko", kShopKey, 77, kvr, kToken, outcome.onInventory(), outcome.onError());
        expected += 6;
        // Waiting here keeps a change of script or settings after the round from reaching requests
        // still under way. A failed assertion leaves just this lambda, not the test.
        ASSERT_TRUE(outcome.waitFor(expected));
    };
    runAll();
    for (const Event& e : outcome.events()) EXPECT_NE(e.kind, Event::Kind::error) << e.error.result;

    // Failures: answers under another key (padding or parse errors), and settings that are unusable.
    shop->setScript([&](const sim::RecordedRequest& r) {
        return sim::Reply::json(200, R"({"code":0,"value":")" +
                                         sim::BillingRoutes::encrypt(statusPlain, "other-prefix-000000" +
                                                                                      r.params.find("ts")->second,
                                                                     kIv) +
                                         R"("})");
    });
    runAll();
    shop->setScript(nullptr);
    // The prefix is now 20 bytes instead of 19, and the IV 15 instead of 16. The long prefix still
    // contains kPrefix, so a message quoting it would be found below.
    billing_test::useSettings(kPrefix + "x", kIv.substr(1));
    runAll();

    const std::string text = readFile((dir / "OrlixPCSDK.log").string());
    // The positive checks come first because an empty log would pass the search for secrets. This
    // line belongs to a product request; the next two belong to the failures.
    ASSERT_NE(text.find("URL: " + host + "/shop/v3.0/mygame/products?shop_key=" + sdk::maskKey(kShopKey)),
              std::string::npos)
        << "the file holds the verbose lines";
    ASSERT_NE(text.find("BillingRest exception"), std::string::npos);
    ASSERT_NE(text.find("billing settings unusable"), std::string::npos);
    // The last two entries are member names, not values: they would reveal a JSON body in the log
    // even if its values were masked. The URL line holds shop_key= without quotes and does not
    // match.
    for (const std::string& secret : {kPrefix, kIv, kToken, kShopKey, answerKey, statusPlain, inventoryPlain,
                                      std::string(R"("shop_key":")"), std::string("access_token")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    platform->stop();
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so a directory left behind
    // does not fail the test.
    fs::remove_all(dir, ec);
}

}  // namespace
