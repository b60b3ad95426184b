// A whole session of a game that set a locale grouping digits ("1.234.567") for C and for C++: every
// number the library writes into its log keeps the classic form. The numbers the services answer are
// all of seven digits or more, so a grouped one would show at least two separators.
#include <clocale>
#include <cstdlib>
#include <locale>
#include <regex>
#include <sstream>

#include "tests/support/blackbox/PopupScenario.h"
#include "sim/platform/BillingRoutes.h"
#include "support/PrivateLocales.h"

namespace exports_test {
namespace {

constexpr const char* kLocale = "de_DE.UTF-8";
constexpr std::uint64_t kBigMember = 9876543210;
constexpr std::int32_t kPopupId = 1234567;

sim::PopupRoutes::Popup bigPopup() {
    sim::PopupRoutes::Popup p = sim::PopupRoutes::Popup::minimal(kPopupId, "https://pages.example/big");
    sim::PopupRoutes::Popup::Ui ui;
    ui.disallowedDay = 2345678;
    ui.type = 3456789;
    p.ui = ui;
    return p;
}

// Runs one export and pumps until its callback arrived.
void call(OrlixPCResult result, const char* callback) {
    const std::size_t before = rec().count(callback);
    ASSERT_EQ(result, 0) << callback;
    ASSERT_TRUE(pumpUntilCall(callback, before + 1)) << callback;
}

// A number written with at least two groups of three digits: "7.654.321", "7,654,321".
const std::regex kGrouped(R"((^|[^0-9.,])[0-9]{1,3}([.,][0-9]{3}){2,}([^0-9]|$))");

}  // namespace

// The locale is built here, in the parent, where a missing localedef makes the test skip; the child
// finds it through LOCPATH.
static void GameLocaleSession_NumbersInTheLogAreNeverGrouped_body();
TEST(GameLocaleSessionChild, DISABLED_NumbersInTheLogAreNeverGrouped) {
    GameLocaleSession_NumbersInTheLogAreNeverGrouped_body();
}
TEST(GameLocaleSession, NumbersInTheLogAreNeverGrouped) {
    orlix::test::PrivateLocales locales({"de_DE"});
    if (!locales.problem().empty()) GTEST_SKIP() << locales.problem();
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    expectScenarioPasses("GameLocaleSessionChild.DISABLED_NumbersInTheLogAreNeverGrouped");
    ::unsetenv("LOCPATH");
}

static void GameLocaleSession_NumbersInTheLogAreNeverGrouped_body() {
    // What a game does at start: the C locale and the global C++ locale from the user's settings.
    ASSERT_NE(std::setlocale(LC_ALL, kLocale), nullptr) << "LOCPATH=" << (std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "");
    std::locale::global(std::locale(kLocale));
    std::ostringstream probe;
    probe << 1234567;
    ASSERT_EQ(probe.str(), "1.234.567") << "the locale groups no digits: the test would prove nothing";

    const std::string keyPrefix = "locale-test-pfx-019";
    const std::string iv = "locale-test-iv16";
    ::setenv("ORLIX_BILLING_KEY_PREFIX", keyPrefix.c_str(), 1);
    ::setenv("ORLIX_BILLING_IV", iv.c_str(), 1);
    Platform platform;
    platform.member->setMember(kBigMember, "player");
    platform.stats->addStat(kBigMember, "kills", sim::StatsRoutes::Stat{7654321, 1700000000123});
    platform.achievements->addAchievement(
        kBigMember, "first",
        R"({"achievement_id":"first","name":"First","condition":{"goal_value":3456789,"value_operation":">=",)"
        R"("type":"count"},"value":2345678,"status":"progress"})");
    platform.leaderboards->addLeaderboard("weekly", {{kBigMember, 2345678, 1234567, "Ann", ""}});
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {bigPopup()});
    popups->setPopups("EVENT_NEWS", {bigPopup()});
    popups->setManualPopups("shop-banner", {bigPopup()});
    auto shop = sim::BillingRoutes::install(platform.service(), "mygame", keyPrefix, iv);
    shop->setCategories({R"({"category_id":"cat-a","category_display_no":4567890,"category_depth":5678901})"});
    shop->setProducts("cat-a", {R"({"product_id":8765432109,"category_id":"cat-a","quantity":3456789,)"
                                R"("price":12.5,"sale_price":1234567,"discount_type_value":2345678,)"
                                R"("discount_start_dt":1700000000123,"total_quantity":1234567})"});
    shop->setPurchase(R"({"txn_mst_no":7654321,"temp_payment_url":"https://pay.example/1","purchase_progress":2345678})");
    shop->setPurchaseStatus(R"({"status":true,"shop_key":"k","product_infos":[{"product_id":8765432109,)"
                            R"("category_id":"cat-a","total_quantity":1234567,"member_quantity":2345678,)"
                            R"("guid_quantity":3456789}]})");
    shop->setInventory(R"({"list":[{"txn_mst_no":7654321,"txn_dtl_no":6543210,"product_id":8765432109,)"
                       R"("inservice_item_id":"sword","product_name":"Sword","quantity":1234567}]})");

    ready(platform, "w1", 4567890123);
    call(OrlixPC_GetUser(), "OnUser");
    call(OrlixPC_GetStat("kills"), "OnGetStat");
    call(OrlixPC_SetStat("kills", 8765432), "OnSetStat");
    call(OrlixPC_GetAchievement("first"), "OnGetAchievement");
    call(OrlixPC_GetAllAchievement(), "OnGetAllAchievement");
    call(OrlixPC_GetRank("weekly", 1, 1000000, true), "OnGetRank");
    call(OrlixPC_GetAutoPopup(), "OnGetAutoPopup");
    call(OrlixPC_GetManualPopup("shop-banner"), "OnGetManualPopup");
    call(OrlixPC_GetNewsPopup(), "OnGetNewsPopup");
    ASSERT_EQ(OrlixPC_IAPInit("SHOPKEY-locale-0001"), 0);
    call(OrlixPC_FetchShopCategories(), "OnFetchShopCategories");
    call(OrlixPC_FetchProducts("cat-a", true), "OnFetchProducts");
    OrlixPCOrderProduct order{8765432109, 1234567.0, 2345678};
    call(OrlixPC_StartPurchase(&order, 1), "OnStartPurchase");
    call(OrlixPC_ConfirmPurchase(7654321), "OnConfirmPurchase");
    call(OrlixPC_FetchInventory(), "OnFetchInventory");
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = platform.logFileText();
    // The record dumps were written (at the game's most verbose level), in the classic form: each field
    // as " name: value" followed by the next field's comma or the line's end.
    for (const char* field : {" id: 1234567", " disallowed_day: 2345678", " txn_mst_no: 7654321",
                              " txn_dtl_no: 6543210", " product_id: 8765432109", " total_quantity: 1234567",
                              " guid_quantity: 3456789", " category_display_no: 4567890", " price: 12.5",
                              " condition.goal_value: 3456789", " score: 2345678"}) {
        const bool found = log.find(std::string(field) + ",") != std::string::npos ||
                           log.find(std::string(field) + "\n") != std::string::npos;
        EXPECT_TRUE(found) << "missing: " << field;
    }
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(std::regex_search(line, kGrouped)) << line;
    }
}

}  // namespace exports_test
