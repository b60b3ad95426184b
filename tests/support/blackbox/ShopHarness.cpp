#include "ShopHarness.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cpprest/json.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/SimPlatform.h"
#include "support/TestPki.h"

extern char** environ;

namespace shop_test {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Recorder and the callback table

Recorder& Recorder::instance() {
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
        d.numbers.insert(d.numbers.end(), {items[i].transactionMasterNo, items[i].transactionDetailNo,
                                           items[i].productId, items[i].quantity});
    }
    Recorder::instance().add(d);
}
void onToken(const char*) {}

}  // namespace

OrlixPCCallback shopCallbacks() {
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

Platform::Platform() {
    std::string tmpl = (fs::temp_directory_path() / "orlix-shop-XXXXXX").string();
    scratch_ = mkdtemp(tmpl.data());
    scratchWide_ = fs::path(scratch_).wstring();
    // The user's folders, the test CA, the launcher data and the billing settings, before any thread
    // starts.
    setenv("HOME", scratch_.c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch_ + "/config").c_str(), 1);
    setenv("SSL_CERT_FILE", orlix::test::testPki().trustedCaFile.c_str(), 1);
    setenv("OrlixLauncherData", "FromEnvironment", 1);
    setenv("access_token", kAccessToken.c_str(), 1);
    setenv("refresh_token", "launcher-refresh-SECRET-5512", 1);
    setenv("expire_in", "3600", 1);
    setenv("game_id", kGameId.c_str(), 1);
    setenv("ORLIX_BILLING_KEY_PREFIX", kKeyPrefix.c_str(), 1);
    setenv("ORLIX_BILLING_IV", kIv.c_str(), 1);

    service_ = orlix::test::startPlatform();
    serverConfig = sim::ServerConfigRoutes::install(*service_);
    auto addresses = sim::ServerConfigRoutes::allAddresses(service_->httpUrl());
    addresses["logs_tallyhub"] = service_->httpUrl() + kLogPath;
    serverConfig->setAddresses(addresses);
    policy = sim::PolicyRoutes::install(*service_);
    member = sim::MemberRoutes::install(*service_);
    member->setMember(kMemberNo, "player");
    shutdown = sim::ShutdownRoutes::install(*service_);
    auth = sim::AuthRoutes::install(*service_);
    log = sim::CustomLogRoutes::install(*service_, kLogPath);
    shop = sim::BillingRoutes::install(*service_, kGameId, kKeyPrefix, kIv);
    env_ = sim::ServerConfigRoutes::apiHost(*service_);
}

Platform::~Platform() {
    // The library may still post while the process ends; the service stops first.
    service_->stop();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

OrlixPCConfig Platform::config() {
    OrlixPCConfig c{};
    c.env = env_.c_str();
    c.appKey = "app-key-0123456789abcdefghijklmnop";
    c.secretKey = "secret-key-0123456789abcdefghijklm";
    c.gameId = L"mygame";
    c.logLevel = 4;  // the most verbose level a game can ask for
    c.logPath = scratchWide_.c_str();
    return c;
}

std::string Platform::logFileText() const {
    // The log file and whatever it rolled into: every file of the folder whose name speaks of a log.
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch_, ec)) {
        if (!entry.is_regular_file() || entry.path().filename().string().find("log") == std::string::npos) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

std::vector<RemoteEvent> Platform::events() const {
    std::vector<RemoteEvent> out;
    for (const auto& request : service_->requests()) {
        if (request.path != kLogPath) continue;
        try {
            const auto record = web::json::value::parse(request.body);
            if (!record.has_field("action_info") || !record.at("action_info").is_object()) continue;
            const auto& info = record.at("action_info");
            RemoteEvent event;
            event.type = info.at("action_type").as_string();
            if (info.has_field("action_param") && info.at("action_param").is_object()) {
                for (const auto& [key, value] : info.at("action_param").as_object()) {
                    event.params[key] = value.is_string() ? value.as_string() : value.serialize();
                }
            }
            out.push_back(std::move(event));
        } catch (...) {
        }
    }
    return out;
}

std::vector<RemoteEvent> Platform::eventsOf(const std::string& type) const {
    std::vector<RemoteEvent> out;
    for (auto& e : events()) {
        if (e.type == type) out.push_back(e);
    }
    return out;
}

bool Platform::waitForEvent(const std::string& type, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (eventsOf(type).size() >= count) return true;
        service_->waitForRequests(service_->requestCount() + 1, 50ms);
    }
    return eventsOf(type).size() >= count;
}

std::vector<sim::RecordedRequest> Platform::billingRequests(const std::string& suffix) const {
    std::vector<sim::RecordedRequest> out;
    const std::string path = shop->base() + suffix;
    for (const auto& r : service_->requests()) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        OrlixPC_RunCallback();
        if (done()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

bool pumpUntilCount(const std::string& call, std::size_t count) {
    return pumpUntil([&] { return Recorder::instance().count(call) >= count; });
}

Delivery pumpNext(const std::string& call) {
    const std::size_t before = Recorder::instance().count(call);
    if (!pumpUntilCount(call, before + 1)) {
        ADD_FAILURE() << "no " << call << " arrived";
        return Delivery{};
    }
    return Recorder::instance().of(call).at(before);
}

void initAndComplete(Platform& platform, const OrlixPCCallback& table) {
    const std::size_t before = Recorder::instance().count("OnInitComplete");
    OrlixPCConfig config = platform.config();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(pumpUntil([&] {
        return Recorder::instance().count("OnInitComplete") > before || OrlixPC_GetInitState() == 2;
    })) << "initialisation did not end";
    ASSERT_EQ(OrlixPC_GetInitState(), 3);
}

}  // namespace shop_test
