// A whole game session with the log at its most verbose (console mode, switched on by the command
// line) and every secret the library handles made distinctive: the application and secret keys, the
// launcher's access and refresh tokens, the renewed ones, the token the community page converts to,
// the shop key and the billing settings. Neither the log files, nor the console, nor any remote event
// the log service received may hold any of them, whole or as any 12-character part.
//
// A second session gives the same secrets characters that a URL refuses or must encode ('[', ']',
// '#', '%', '+', '&', '=', a blank) and a game id with a '[' in it, so that a value that is not
// encoded as one query value, or a URL the transport refuses, would carry them into an error text. It
// searches for each secret as it is and as a URL would write it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"
#include "sim/platform/BillingRoutes.h"
#include "sim/platform/PopupRoutes.h"

namespace lifetime_test {
namespace {

namespace fs = std::filesystem;
using exports_test::Platform;
using exports_test::Recorder;

// Each made of characters in an order nothing else in a session produces.
const std::vector<std::pair<std::string, std::string>>& secrets() {
    static const std::vector<std::pair<std::string, std::string>> all = {
        {"application key", "APPK-7Qz1Xv9Lm3Rt5Wy8Hn2Bc4Dk6Fg0Js"},
        {"secret key", "SECK-Vb6Nq2Zx8Lp4Tr1Mw9Hy3Cs7Gd5Kj0"},
        {"launcher access token", "ACCT-Lq8Wz3Xn6Rb1Vt9Mk4Hp7Cy2Dj5Fs0"},
        {"launcher refresh token", "REFT-Pz5Kx2Vm8Nq1Rw7Tb4Hs9Cj6Dl3Fy0"},
        {"renewed access token", "RNAT-Gm4Zq7Xw1Vb8Kp3Rt6Hn9Cs2Dy5Lj0"},
        {"renewed refresh token", "RNRT-Tw2Hq9Zk5Xm8Vp1Rb4Ln7Cd3Gs6Fy0"},
        {"converted community token", "ONLT-Yb7Kq3Zn9Xv2Wm5Rp8Hd1Cs4Gt6Lf0"},
        {"shop key", "SHPK-Dn5Rz8Qw2Xk7Vm4Tb1Hp9Cy3Gs6Lj0"},
        {"billing key prefix", "BKPX-Ru4Tn7Wq2Zm9Lk"},  // 19 bytes
        {"billing IV", "BIVX-Hs3Pd8Gf5Yc"},          // 16 bytes
    };
    return all;
}

// The same kinds of secret, each with every character a URL refuses or must encode, a '%' that looks
// like the start of an escape ("%4B") and one that does not ("%Hz"). Each four-character group
// carries the secret's own tag, so that every 12-character part, as it is or as a URL writes it,
// belongs to one secret only.
const std::vector<std::pair<std::string, std::string>>& hostileSecrets() {
    static const std::vector<std::pair<std::string, std::string>> all = {
        {"hostile application key", "Ap0a[Ap1b]Ap2c#Ap3d&Ap4e=Ap5f+Ap6g%4BAp7h Ap8i%HzAp9j"},
        {"hostile secret key", "Se0a[Se1b]Se2c#Se3d&Se4e=Se5f+Se6g%4BSe7h Se8i%HzSe9j"},
        {"hostile launcher access token", "Ac0a[Ac1b]Ac2c#Ac3d&Ac4e=Ac5f+Ac6g%4BAc7h Ac8i%HzAc9j"},
        {"hostile launcher refresh token", "Rf0a[Rf1b]Rf2c#Rf3d&Rf4e=Rf5f+Rf6g%4BRf7h Rf8i%HzRf9j"},
        {"hostile renewed access token", "Na0a[Na1b]Na2c#Na3d&Na4e=Na5f+Na6g%4BNa7h Na8i%HzNa9j"},
        {"hostile renewed refresh token", "Nr0a[Nr1b]Nr2c#Nr3d&Nr4e=Nr5f+Nr6g%4BNr7h Nr8i%HzNr9j"},
        {"hostile converted community token", "Cv0a[Cv1b]Cv2c#Cv3d&Cv4e=Cv5f+Cv6g%4BCv7h Cv8i%HzCv9j"},
        {"hostile shop key", "Sh0a[Sh1b]Sh2c#Sh3d&Sh4e=Sh5f+Sh6g%4BSh7h Sh8i%HzSh9j"},
    };
    return all;
}

// A game id the transport would refuse in a path: the shop's URLs (which carry the shop key) and the
// online-token conversion's query (which carries the game id) are built with it.
constexpr const char* kHostileGameId = "my[game]";
constexpr const wchar_t* kHostileGameIdWide = L"my[game]";

const std::string& secret(const std::string& name) {
    for (const auto* list : {&secrets(), &hostileSecrets()}) {
        for (const auto& [n, value] : *list) {
            if (n == name) return value;
        }
    }
    static const std::string none;
    return none;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string escaped(unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    return std::string{'%', hex[c >> 4], hex[c & 15]};
}

// The ways a URL writes a text: every character but the unreserved ones escaped (one query value),
// or only what may not stand in a URL at all (a blank, a '%' that starts no escape).
std::vector<std::string> writtenForms(const std::string& value) {
    std::string component;
    std::string url;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        component += isUnreserved(c) ? std::string(1, value[i]) : escaped(c);
        const bool startsEscape = c == '%' && i + 2 < value.size() && isHex(value[i + 1]) && isHex(value[i + 2]);
        url += (c == ' ' || (c == '%' && !startsEscape)) ? escaped(c) : std::string(1, value[i]);
    }
    return {value, component, url};
}

// The names of the secrets found in text, whole or as a 12-character part, as they are or as a URL
// writes them.
std::vector<std::string> secretsIn(const std::string& text) {
    std::vector<std::string> found;
    for (const auto* list : {&secrets(), &hostileSecrets()}) {
        for (const auto& [name, value] : *list) {
            bool hit = false;
            for (const std::string& form : writtenForms(value)) {
                for (std::size_t at = 0; !hit && at + 12 <= form.size(); ++at) {
                    hit = text.find(form.substr(at, 12)) != std::string::npos;
                }
            }
            if (hit) found.push_back(name);
        }
    }
    return found;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Every file the library logged into: the log file and whatever it rolled into.
std::string logFiles(const std::string& folder) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file() || entry.path().filename().string().find("OrlixPCSDK") != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

std::string product(int id, const char* category) {
    return R"({"product_id":)" + std::to_string(id) + R"(,"inservice_item_id":"item)" + std::to_string(id) +
           R"(","product_name":"Product","quantity":1,"product_type_code":1,"category_id":")" + category +
           R"(","currency_code":"EUR","price":1.5,"sale_price":1.5})";
}

// Ends the session and runs a second one: its first event, which carries the keys (masked), goes to
// the log service the first session was told of (the first went to the built-in log host, outside this
// platform). Then searches every file the library logged into and every remote event the log service
// received for the secrets. Not vacuous: the log is verbose and holds logLines, and eventTypes arrived.
// Answers the log and the events, as searched.
std::pair<std::string, std::string> endAndSearch(Platform& platform, const OrlixPCConfig& config,
                                                 const OrlixPCCallback& table,
                                                 std::initializer_list<const char*> logLines,
                                                 std::initializer_list<const char*> eventTypes) {
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_EQ(OrlixPC_Init(&config, &table), 0);
    EXPECT_TRUE(exports_test::pumpUntilCall("OnInitComplete", 2));
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_TRUE(platform.waitForEvent("pcsdk.uninit.success", 2));
    // Events go out in no set order: each awaited on its own, before the search.
    for (const char* type : eventTypes) EXPECT_TRUE(platform.waitForEvent(type, 1)) << type;

    const std::string log = logFiles(platform.scratch());
    std::string events;
    std::size_t eventCount = 0;
    for (const auto& request : platform.service().requests()) {
        if (request.path != Platform::kLogPath) continue;
        events += request.target + "\n" + request.body + "\n";
        ++eventCount;
    }
    // For a look at what was searched: <prefix>.log and <prefix>.events.
    if (const char* dump = std::getenv("ORLIX_LIFETIME_DUMP")) {
        std::ofstream(std::string(dump) + ".log") << log;
        std::ofstream(std::string(dump) + ".events") << events;
    }
    // Console mode sets the most verbose level; the library's chattiest lines are at debug level.
    EXPECT_NE(log.find("DEBUG"), std::string::npos) << "the log holds no debug lines";
    for (const char* line : logLines) EXPECT_NE(log.find(line), std::string::npos) << line;

    EXPECT_EQ(joined(secretsIn(log)), "") << "secrets in the log file";
    EXPECT_EQ(joined(secretsIn(events)), "") << "secrets in the remote events";
    std::printf("[ figures  ] log %zu bytes, %zu remote events, %zu requests in all; %zu secrets searched for\n",
                log.size(), eventCount, platform.service().requestCount(), secrets().size() + hostileSecrets().size());
    std::fflush(stdout);
    return {log, events};
}

// Calls fn and pumps until its callback (or an error) arrived; answers whether the callback did.
bool callAndPump(const char* what, const std::string& callback, const std::function<int()>& fn) {
    const std::size_t before = Recorder::instance().count(callback);
    const std::size_t errorsBefore = Recorder::instance().count("OnError");
    const int rc = fn();
    EXPECT_EQ(rc, 0) << what;
    if (rc != 0) return false;
    EXPECT_TRUE(exports_test::pumpUntil([&] {
        return Recorder::instance().count(callback) > before || Recorder::instance().count("OnError") > errorsBefore;
    })) << what << ": no " << callback;
    const bool arrived = Recorder::instance().count(callback) > before;
    EXPECT_TRUE(arrived) << what << " ended in OnError";
    return arrived;
}

LIFETIME_SCENARIO_BODY(SecretsStayOut, WholeSessionAtTheMostVerboseLevel) {
    // Launcher data and billing settings, before anything starts a thread.
    setenv("access_token", secret("launcher access token").c_str(), 1);
    setenv("refresh_token", secret("launcher refresh token").c_str(), 1);
    // A short lifetime: the token is renewed within the session (90 % of it, under a second).
    setenv("expire_in", "1", 1);
    setenv("ORLIX_BILLING_KEY_PREFIX", secret("billing key prefix").c_str(), 1);
    setenv("ORLIX_BILLING_IV", secret("billing IV").c_str(), 1);
    Platform platform;
    sim::PlatformService& service = platform.service();

    platform.auth->setScript(sim::AuthRoutes::Endpoint::renew, [](const sim::RecordedRequest&) {
        return sim::Reply::json(200, R"({"result":"000","value":{"access_token":")" + secret("renewed access token") +
                                         R"(","refresh_token":")" + secret("renewed refresh token") +
                                         R"(","expire_in":3600}})");
    });
    platform.auth->setScript(sim::AuthRoutes::Endpoint::onlineToken, [](const sim::RecordedRequest&) {
        return sim::Reply::json(200, R"({"return_code":0,"access_token":")" + secret("converted community token") +
                                         R"("})");
    });
    platform.stats->addStat(Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    platform.achievements->addAchievement(Platform::kMemberNo, "first",
                                          R"({"achievement_id":"first","name":"First","value":1,"status":"ACHIEVED"})");
    platform.leaderboards->addLeaderboard("weekly", {{Platform::kMemberNo, 50, 1, "player", ""}});
    auto popups = sim::PopupRoutes::install(service);
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(11, service.httpUrl() + "/pages/welcome")});
    auto shop = sim::BillingRoutes::install(service, "mygame", secret("billing key prefix"), secret("billing IV"));
    shop->setShopKey(secret("shop key"));
    shop->setCategories({R"({"category_id":"gems","category_name":"Gems","category_display_no":1})"});
    shop->setProducts("gems", {product(5001, "gems"), product(5002, "gems")});
    shop->setPurchase(R"({"txn_mst_no":900001,"temp_payment_url":"https://pay.invalid/900001","purchase_progress":1})");
    shop->setPurchaseStatus(R"({"status":true,"shop_key":")" + secret("shop key") +
                            R"(","product_infos":[{"product_id":5001,"category_id":"gems","total_quantity":1,)"
                            R"("member_quantity":1,"guid_quantity":0}]})");
    shop->setInventory(R"({"list":[{"txn_mst_no":900001,"txn_dtl_no":1,"product_id":5001,)"
                       R"("inservice_item_id":"item5001","product_name":"Product","quantity":1,"thumbnail_url":""}]})");

    OrlixPCConfig config = platform.config();
    config.appKey = secret("application key").c_str();
    config.secretKey = secret("secret key").c_str();
    const OrlixPCCallback table = exports_test::fullCallbacks();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(exports_test::pumpUntilCall("OnInitComplete"));
    ASSERT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_INITIALIZED);

    callAndPump("GetToken", "OnToken", [] { return OrlixPC_GetToken(); });
    callAndPump("GetUser", "OnUser", [] { return OrlixPC_GetUser(); });
    callAndPump("GetStat", "OnGetStat", [] { return OrlixPC_GetStat("kills"); });
    callAndPump("SetStat", "OnSetStat", [] { return OrlixPC_SetStat("kills", 9); });
    callAndPump("GetAchievement", "OnGetAchievement", [] { return OrlixPC_GetAchievement("first"); });
    callAndPump("GetAllAchievement", "OnGetAllAchievement", [] { return OrlixPC_GetAllAchievement(); });
    callAndPump("GetRank", "OnGetRank", [] { return OrlixPC_GetRank("weekly", 1, 10, true); });
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 7), 0);
    callAndPump("GetAutoPopup", "OnGetAutoPopup", [] { return OrlixPC_GetAutoPopup(); });
    callAndPump("GetCouponPopup", "OnGetCouponPopup", [] { return OrlixPC_GetCouponPopup(); });
    callAndPump("GetCommunityPopup", "OnGetCommunityPopup", [] { return OrlixPC_GetCommunityPopup(); });
    OrlixPCCustomEventParameter params[] = {{"stage", "3"}, {"mode", "hard"}};
    callAndPump("StashCustomEvent", "OnSendCustomEvent",
                [&] { return OrlixPC_StashCustomEvent("level_up", "progress", "pve", 2.5f, params, 2); });
    (void)OrlixPC_TranslateLanguage("shutdown_message");
    (void)OrlixPC_GetTraceHint();

    ASSERT_EQ(OrlixPC_IAPInit(secret("shop key").c_str()), 0);
    callAndPump("FetchShopCategories", "OnFetchShopCategories", [] { return OrlixPC_FetchShopCategories(); });
    callAndPump("FetchProducts", "OnFetchProducts", [] { return OrlixPC_FetchProducts("gems", true); });
    OrlixPCOrderProduct order[] = {{5001, 1.5, 1}};
    callAndPump("StartPurchase", "OnStartPurchase", [&] { return OrlixPC_StartPurchase(order, 1); });
    callAndPump("ConfirmPurchase", "OnConfirmPurchase", [] { return OrlixPC_ConfirmPurchase(900001); });
    callAndPump("FetchInventory", "OnFetchInventory", [] { return OrlixPC_FetchInventory(); });

    // The renewal, then requests that carry the renewed token.
    ASSERT_TRUE(exports_test::pumpUntilCall("OnRenewToken"));
    callAndPump("GetToken after the renewal", "OnToken", [] { return OrlixPC_GetToken(); });
    callAndPump("GetStat after the renewal", "OnGetStat", [] { return OrlixPC_GetStat("kills"); });
    EXPECT_EQ(Recorder::instance().snapshot().tokens.back(), secret("renewed access token"));
    EXPECT_EQ(platform.auth->requestCount(sim::AuthRoutes::Endpoint::renew), 1u);
    EXPECT_EQ(Recorder::instance().count("OnError"), 0u);

    const auto [log, events] = endAndSearch(
        platform, config, table,
        {"--> OrlixPC_Init", "--> OrlixPC_IAPInit", "--> OrlixPC_FetchInventory", "--> OrlixPC_UnInit"},
        {"pcsdk.init.try_sync", "pcsdk.ontoken", "pcsdk.onrenewtoken", "pcsdk.iap_init.success",
         "pcsdk.onconfirmpurchase", "pcsdk.onfetchinventory", "pcsdk.uninit.success"});
    // The keys travel masked, so their masked forms show that the search looks at the right texts.
    for (const char* masked : {"APPK-7~", "SECK-V~", "SHPK-D~"}) {
        EXPECT_NE(log.find(masked), std::string::npos) << masked;
        EXPECT_NE(events.find(masked), std::string::npos) << masked;
    }
}

// Calls fn and pumps until its callback or an error arrived, whatever the call answered: in the
// hostile session a call may fail, and only what it leaves behind is looked at.
void callAndSettle(const std::string& callback, const std::function<int()>& fn) {
    const std::size_t before = Recorder::instance().count(callback);
    const std::size_t errorsBefore = Recorder::instance().count("OnError");
    if (fn() != 0) return;
    EXPECT_TRUE(exports_test::pumpUntil([&] {
        return Recorder::instance().count(callback) > before || Recorder::instance().count("OnError") > errorsBefore;
    })) << "no " << callback << " and no OnError";
}

LIFETIME_SCENARIO_BODY(SecretsStayOut, SecretsWithCharactersAUrlRefusesOrMustEncode) {
    setenv("access_token", secret("hostile launcher access token").c_str(), 1);
    setenv("refresh_token", secret("hostile launcher refresh token").c_str(), 1);
    // Renewed within the session, with the launcher's refresh token in the query.
    setenv("expire_in", "1", 1);
    setenv("game_id", kHostileGameId, 1);
    Platform platform;
    sim::PlatformService& service = platform.service();

    // None of the hostile characters needs escaping in a JSON text.
    platform.auth->setScript(sim::AuthRoutes::Endpoint::renew, [](const sim::RecordedRequest&) {
        return sim::Reply::json(200, R"({"result":"000","value":{"access_token":")" +
                                         secret("hostile renewed access token") + R"(","refresh_token":")" +
                                         secret("hostile renewed refresh token") + R"(","expire_in":3600}})");
    });
    platform.auth->setScript(sim::AuthRoutes::Endpoint::onlineToken, [](const sim::RecordedRequest&) {
        return sim::Reply::json(200, R"({"return_code":0,"access_token":")" +
                                         secret("hostile converted community token") + R"("})");
    });
    auto shop = sim::BillingRoutes::install(service, kHostileGameId, secret("billing key prefix"),
                                            secret("billing IV"));
    shop->setShopKey(secret("hostile shop key"));
    shop->setCategories({R"({"category_id":"gems","category_name":"Gems","category_display_no":1})"});
    shop->setProducts("gems", {product(5001, "gems")});

    OrlixPCConfig config = platform.config();
    config.appKey = secret("hostile application key").c_str();
    config.secretKey = secret("hostile secret key").c_str();
    config.gameId = kHostileGameIdWide;
    const OrlixPCCallback table = exports_test::fullCallbacks();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(exports_test::pumpUntilCall("OnInitComplete"));
    ASSERT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_INITIALIZED);

    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 7), 0);
    callAndSettle("OnGetCommunityPopup", [] { return OrlixPC_GetCommunityPopup(); });
    (void)OrlixPC_IAPInit(secret("hostile shop key").c_str());
    callAndSettle("OnFetchShopCategories", [] { return OrlixPC_FetchShopCategories(); });
    callAndSettle("OnFetchProducts", [] { return OrlixPC_FetchProducts("gems", true); });
    OrlixPCOrderProduct order[] = {{5001, 1.5, 1}};
    callAndSettle("OnStartPurchase", [&] { return OrlixPC_StartPurchase(order, 1); });
    callAndSettle("OnConfirmPurchase", [] { return OrlixPC_ConfirmPurchase(900001); });
    callAndSettle("OnFetchInventory", [] { return OrlixPC_FetchInventory(); });

    // The renewal sent the launcher's refresh token as one query value, and the conversion the game id.
    // (Compared without printing: a failure message must not put the secret on the console.)
    EXPECT_TRUE(exports_test::pumpUntilCall("OnRenewToken")) << "no renewal";
    using Params = std::multimap<std::string, std::string>;
    const Params renewal = {{"refresh_token", secret("hostile launcher refresh token")}, {"ip", "127.0.0.1"}};
    const auto renewals = platform.auth->requests(sim::AuthRoutes::Endpoint::renew);
    EXPECT_TRUE(!renewals.empty() && renewals[0].params == renewal)
        << "the refresh token did not reach the service as one query value";
    const Params conversion = {{"game_id", kHostileGameId}};
    const auto conversions = platform.auth->requests(sim::AuthRoutes::Endpoint::onlineToken);
    EXPECT_TRUE(conversions.size() == 1 && conversions[0].params == conversion)
        << "the game id did not reach the conversion as one query value";

    endAndSearch(platform, config, table,
                 {"--> OrlixPC_IAPInit", "--> OrlixPC_FetchInventory", "--> OrlixPC_GetCommunityPopup"},
                 {"pcsdk.init.try_sync", "pcsdk.onrenewtoken", "pcsdk.iap_init.try"});
}

// The parent: runs a session in a child whose command line switches console mode on, and searches the
// console output too.
void expectSessionKeepsSecretsOffTheConsole(const std::string& child, const char* lastExport) {
    const ChildResult result = expectScenario(child, {"-orlixconsole"});
    EXPECT_NE(result.output.find(lastExport), std::string::npos)
        << "the console shows no log lines:\n" << result.output;
    EXPECT_EQ(joined(secretsIn(result.output)), "") << "secrets on the console";
}

TEST(SecretsStayOut, WholeSessionAtTheMostVerboseLevel) {
    expectSessionKeepsSecretsOffTheConsole("SecretsStayOutChild.DISABLED_WholeSessionAtTheMostVerboseLevel",
                                           "--> OrlixPC_FetchInventory");
}

TEST(SecretsStayOut, SecretsWithCharactersAUrlRefusesOrMustEncode) {
    expectSessionKeepsSecretsOffTheConsole(
        "SecretsStayOutChild.DISABLED_SecretsWithCharactersAUrlRefusesOrMustEncode", "--> OrlixPC_FetchInventory");
}

}  // namespace
}  // namespace lifetime_test
