// orlix_sim_platform_server [--cert <pem> --key <pem>]
//
// Serves the simulated platform on 127.0.0.1 until SIGINT or SIGTERM, with the world of the sample
// game: the game "orlix-sample", its player 1001, stats, achievements, a leaderboard, an opening
// popup, the log service and a shop. Prints one line per setting, then "ready", so a script can read
// them:
//   http_port=<n>
//   https_port=<n>          with a certificate
//   api_host=localhost:<n>  with a certificate: the environment name that points the SDK here
//   ready
// The server configuration names this same server (HTTPS) for every service, so an SDK that fetched
// it talks to nothing else. The shop's encrypted answers use the billing settings from the
// environment variables ORLIX_BILLING_KEY_PREFIX (19 characters) and ORLIX_BILLING_IV (16), the same
// ones the SDK reads.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "sim/platform/AchievementRoutes.h"
#include "sim/platform/AuthRoutes.h"
#include "sim/platform/BillingRoutes.h"
#include "sim/platform/CustomLogRoutes.h"
#include "sim/platform/GameRoutes.h"
#include "sim/platform/LeaderboardRoutes.h"
#include "sim/platform/MemberRoutes.h"
#include "sim/platform/PlatformService.h"
#include "sim/platform/PolicyRoutes.h"
#include "sim/platform/PopupRoutes.h"
#include "sim/platform/ServerConfigRoutes.h"
#include "sim/platform/ShutdownRoutes.h"
#include "sim/platform/StatsRoutes.h"

namespace {

constexpr const char* kGameId = "orlix-sample";
constexpr std::uint64_t kPlayer = 1001;
constexpr const char* kLogPath = "/std_orlix";
constexpr const char* kShopKey = "sample-shop-key";

std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void installGameWorld(sim::PlatformService& platform, const std::string& baseUrl) {
    auto config = sim::ServerConfigRoutes::install(platform);
    auto addresses = sim::ServerConfigRoutes::allAddresses(baseUrl);
    addresses["logs_tallyhub"] = baseUrl + kLogPath;
    config->setAddresses(addresses);

    sim::PolicyRoutes::install(platform);
    sim::MemberRoutes::install(platform)->setMember(kPlayer, "Ari");
    sim::ShutdownRoutes::install(platform);
    sim::AuthRoutes::install(platform);
    sim::GameRoutes::install(platform);
    sim::CustomLogRoutes::install(platform, kLogPath);

    auto stats = sim::StatsRoutes::install(platform, kGameId);
    stats->addStat(kPlayer, "kills", sim::StatsRoutes::Stat{7});
    stats->addStat(kPlayer, "wins", sim::StatsRoutes::Stat{2});

    auto achievements = sim::AchievementRoutes::install(platform, kGameId);
    achievements->addAchievement(
        kPlayer, "first-blood",
        R"({"achievement_id":"first-blood","name":"First blood","description":"Win your first fight",)"
        R"("default_image":"","achieved_image":"","condition":{"goal_value":1,"value_operation":"GTE",)"
        R"("type":"STAT"},"value":1,"status":"ACHIEVED"})");
    achievements->addAchievement(
        kPlayer, "explorer",
        R"({"achievement_id":"explorer","name":"Explorer","description":"Visit ten regions",)"
        R"("default_image":"","achieved_image":"","condition":{"goal_value":10,"value_operation":"GTE",)"
        R"("type":"STAT"},"value":4,"status":"IN_PROGRESS"})");

    auto ranks = sim::LeaderboardRoutes::install(platform);
    ranks->addLeaderboard("weekly", {{1002, 980, 1, "Bea", ""},
                                     {1003, 870, 2, "Cyril", ""},
                                     {kPlayer, 640, 3, "Ari", ""},
                                     {1004, 410, 4, "Dana", ""},
                                     {1005, 120, 5, "Emil", ""},
                                     {1006, 90, 6, "Fox", ""}});

    auto popups = sim::PopupRoutes::install(platform);
    sim::PopupRoutes::Popup welcome = sim::PopupRoutes::Popup::minimal(11, baseUrl + "/pages/welcome");
    welcome.origin = "opening";
    welcome.ui = sim::PopupRoutes::Popup::Ui{};
    welcome.ui->closeButton = true;
    welcome.ui->disallowedButton = true;
    welcome.ui->disallowedDay = 1;
    popups->setPopups("OPENING", {welcome});

    auto shop = sim::BillingRoutes::install(platform, kGameId, environmentText("ORLIX_BILLING_KEY_PREFIX"),
                                            environmentText("ORLIX_BILLING_IV"));
    shop->setShopKey(kShopKey);
    shop->setCategories({
        R"({"category_id":"gems","category_parent_id":"","category_display_no":1,"category_name":"Gems","category_depth":1})",
        R"({"category_id":"skins","category_parent_id":"","category_display_no":2,"category_name":"Skins","category_depth":1})",
    });
    shop->setProducts("gems", {
        R"({"product_id":5001,"inservice_item_id":"gems_100","product_name":"100 gems","product_desc":"A small pouch",)"
        R"("quantity":100,"product_type_code":1,"category_id":"gems","currency_code":"EUR","price":0.99,)"
        R"("sale_price":0.99,"discount_flag":false,"discount_type":0,"discount_type_value":0,)"
        R"("discount_start_dt":0,"discount_end_dt":0,"total_quantity":0,"member_quantity":0,"guid_quantity":0,)"
        R"("thumbnail_url":"","withdraw_flag":false,"purchased_flag":false})",
        R"({"product_id":5002,"inservice_item_id":"gems_550","product_name":"550 gems","product_desc":"A chest",)"
        R"("quantity":550,"product_type_code":1,"category_id":"gems","currency_code":"EUR","price":4.99,)"
        R"("sale_price":3.99,"discount_flag":true,"discount_type":1,"discount_type_value":20,)"
        R"("discount_start_dt":0,"discount_end_dt":0,"total_quantity":0,"member_quantity":0,"guid_quantity":0,)"
        R"("thumbnail_url":"","withdraw_flag":false,"purchased_flag":false})",
    });
    shop->setProducts("skins", {
        R"({"product_id":6001,"inservice_item_id":"skin_ranger","product_name":"Ranger cloak","product_desc":"",)"
        R"("quantity":1,"product_type_code":2,"category_id":"skins","currency_code":"EUR","price":2.49,)"
        R"("sale_price":2.49,"discount_flag":false,"discount_type":0,"discount_type_value":0,)"
        R"("discount_start_dt":0,"discount_end_dt":0,"total_quantity":0,"member_quantity":0,"guid_quantity":0,)"
        R"("thumbnail_url":"","withdraw_flag":false,"purchased_flag":false})",
    });
    // One purchase of the first product, paid at once: its status and the inventory agree with it.
    shop->setPurchase(R"({"txn_mst_no":900001,"temp_payment_url":")" + baseUrl +
                      R"(/pay/900001","purchase_progress":1})");
    shop->setPurchaseStatus(std::string(R"({"status":true,"shop_key":")") + kShopKey +
                            R"(","product_infos":[{"product_id":5001,"category_id":"gems",)"
                            R"("total_quantity":1,"member_quantity":1,"guid_quantity":0}]})");
    shop->setInventory(
        R"({"list":[{"txn_mst_no":900001,"txn_dtl_no":1,"product_id":5001,"inservice_item_id":"gems_100",)"
        R"("product_name":"100 gems","quantity":1,"thumbnail_url":""}]})");
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cert") == 0 && i + 1 < argc) {
            cert = argv[++i];
        } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
            key = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--cert <pem> --key <pem>]\n", argv[0]);
            return 2;
        }
    }
    if (cert.empty() != key.empty()) {
        std::fprintf(stderr, "--cert and --key go together\n");
        return 2;
    }
    if (environmentText("ORLIX_BILLING_KEY_PREFIX").size() != 19 || environmentText("ORLIX_BILLING_IV").size() != 16) {
        std::fprintf(stderr,
                     "orlix_sim_platform_server: ORLIX_BILLING_KEY_PREFIX (19 characters) and ORLIX_BILLING_IV "
                     "(16) are not set: purchase status and inventory answer 500\n");
    }

    // Block the stop signals before any server thread starts, then wait for them here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        std::optional<sim::PlatformService::TlsFiles> tls;
        if (!cert.empty()) tls = sim::PlatformService::TlsFiles{cert, key};
        sim::PlatformService platform(tls);
        platform.route("GET", "/health", [](const sim::RecordedRequest&) {
            return sim::Reply::json(200, R"({"status":"ok"})");
        });
        // Without a certificate the configuration names the plain HTTP side (the SDK itself always
        // fetches the configuration over HTTPS, so that is for looking at routes by hand).
        installGameWorld(platform, tls ? platform.httpsUrl("localhost") : platform.httpUrl());

        std::printf("http_port=%d\n", platform.httpPort());
        if (tls) {
            std::printf("https_port=%d\n", platform.httpsPort());
            std::printf("api_host=%s\n", sim::ServerConfigRoutes::apiHost(platform).c_str());
        }
        std::printf("ready\n");
        std::fflush(stdout);

        int signal = 0;
        sigwait(&stopSignals, &signal);
        platform.stop();
        std::size_t logPosts = 0;
        for (const auto& request : platform.requests()) logPosts += request.path == kLogPath ? 1 : 0;
        std::printf("stopped after %zu requests (%zu to the log service), %zu failed TLS handshakes\n",
                    platform.requestCount(), logPosts, platform.tlsHandshakeFailures());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orlix_sim_platform_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
