#include "Harness.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cpprest/json.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/SimPlatform.h"
#include "support/TestPki.h"

extern char** environ;

namespace exports_test {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Recorder and the callback table

Recorder& Recorder::instance() {
    static auto* recorder = new Recorder;
    return *recorder;
}

Received Recorder::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::size_t Recorder::count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : received_.calls) n += c == call ? 1 : 0;
    return n;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ = Received{};
}

void Recorder::onCall(const std::string& call, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[call] = std::move(hook);
}

namespace {

Recorder& rec() { return Recorder::instance(); }
std::string text(const char* t) { return t ? t : "<null>"; }
std::wstring wtext(const wchar_t* t) { return t ? t : L"<null>"; }

Received::Achievement copyAchievement(const OrlixPCAchievement& a) {
    return {text(a.achievementId), wtext(a.name), a.condition.goalValue, text(a.condition.valueOperation), a.value,
            text(a.status)};
}

void onError(OrlixPCError e) {
    rec().record("OnError", [&](Received& r) { r.errors.push_back(e); });
}
void onInitComplete() { rec().record("OnInitComplete", [](Received&) {}); }
void onToken(const char* token) {
    rec().record("OnToken", [&](Received& r) { r.tokens.push_back(text(token)); });
}
void onUser(OrlixPCUser user) {
    rec().record("OnUser", [&](Received& r) {
        r.userMembers.push_back(user.memberNo);
        r.userNicknames.push_back(wtext(user.nickname));
    });
}
void onGetStat(OrlixPCStat s) {
    rec().record("OnGetStat", [&](Received& r) {
        r.stats.push_back({wtext(s.statFullId.serviceId), text(s.statFullId.statId), s.currentValue, s.memberNo,
                           s.updatedAt});
    });
}
void onSetStat(OrlixPCStatValue v) {
    rec().record("OnSetStat", [&](Received& r) { r.statValues.push_back({v.currentValue, v.updated, text(v.errorMessage)}); });
}
void onGetAchievement(OrlixPCAchievement a) {
    rec().record("OnGetAchievement", [&](Received& r) { r.achievements.push_back(copyAchievement(a)); });
}
void onGetAllAchievement(int size, OrlixPCAchievement* list) {
    rec().record("OnGetAllAchievement", [&](Received& r) {
        std::vector<Received::Achievement> all;
        for (int i = 0; i < size; ++i) all.push_back(copyAchievement(list[i]));
        r.achievementLists.push_back(all);
    });
}
void onGetRank(int size, OrlixPCRank* ranks, unsigned total) {
    rec().record("OnGetRank", [&](Received& r) {
        std::vector<Received::Rank> page;
        for (int i = 0; i < size; ++i) page.push_back({ranks[i].memberNo, ranks[i].score, static_cast<int>(ranks[i].rank), wtext(ranks[i].nickname)});
        r.rankPages.emplace_back(page, total);
    });
}
void onAutoPopup(int size, OrlixPCAutoPopup* popups, int headerSize, OrlixPCPopupRequestHeader* headers) {
    rec().record("OnGetAutoPopup", [&](Received& r) {
        std::vector<Received::Popup> list;
        for (int i = 0; i < size; ++i) {
            const OrlixPCAutoPopup& p = popups[i];
            list.push_back({text(p.origin), p.id, text(p.url), p.closeButton, p.navigationBar, p.backButton,
                            p.forwardButton, p.refreshButton, p.homeButton, p.disallowedButton, p.disallowedDay,
                            text(p.normalFileUrl), text(p.normalFileId), text(p.pressedFileUrl),
                            text(p.pressedFileId), p.type});
        }
        r.autoPopupLists.push_back(list);
        std::vector<std::pair<std::string, std::string>> headerList;
        for (int i = 0; i < headerSize; ++i) headerList.emplace_back(text(headers[i].name), text(headers[i].value));
        r.autoPopupHeaders.push_back(headerList);
    });
}
// The fields every popup record shares (auto, manual and news).
template <class Record>
Received::Popup copyPopup(const Record& p) {
    return {text(p.origin), p.id, text(p.url), p.closeButton, p.navigationBar, p.backButton, p.forwardButton,
            p.refreshButton, p.homeButton, p.disallowedButton, p.disallowedDay, text(p.normalFileUrl),
            text(p.normalFileId), text(p.pressedFileUrl), text(p.pressedFileId), p.type};
}
std::vector<std::pair<std::string, std::string>> copyHeaders(int headerSize, const OrlixPCPopupRequestHeader* headers) {
    std::vector<std::pair<std::string, std::string>> list;
    for (int i = 0; i < headerSize; ++i) list.emplace_back(text(headers[i].name), text(headers[i].value));
    return list;
}
void onManualPopup(int size, OrlixPCManualPopup* popups, int headerSize, OrlixPCPopupRequestHeader* headers) {
    rec().record("OnGetManualPopup", [&](Received& r) {
        std::vector<Received::Popup> list;
        std::vector<std::string> keys;
        for (int i = 0; i < size; ++i) {
            list.push_back(copyPopup(popups[i]));
            keys.push_back(text(popups[i].resourceKey));
        }
        r.manualPopupLists.push_back(list);
        r.manualResourceKeys.push_back(keys);
        r.manualPopupHeaders.push_back(copyHeaders(headerSize, headers));
    });
}
void onNewsPopup(OrlixPCNewsPopup popup, int headerSize, OrlixPCPopupRequestHeader* headers) {
    rec().record("OnGetNewsPopup", [&](Received& r) {
        r.newsPopups.push_back(copyPopup(popup));
        r.newsPopupHeaders.push_back(copyHeaders(headerSize, headers));
    });
}
void onCouponPopup(OrlixPCWebPopup popup, int headerSize, OrlixPCPopupRequestHeader* headers) {
    rec().record("OnGetCouponPopup", [&](Received& r) {
        r.couponUrls.push_back(text(popup.url));
        std::vector<std::pair<std::string, std::string>> list;
        for (int i = 0; i < headerSize; ++i) list.emplace_back(text(headers[i].name), text(headers[i].value));
        r.couponHeaders.push_back(list);
    });
}
void onCommunityPopup(OrlixPCWebPopup p, int headerSize, OrlixPCPopupRequestHeader* headers) {
    rec().record("OnGetCommunityPopup", [&](Received& r) {
        r.communityPages.push_back({text(p.url), p.closeButton, p.navigationBar, p.backButton, p.forwardButton,
                                    p.refreshButton, p.homeButton, p.disallowedButton, p.disallowedDay,
                                    text(p.normalFileUrl), text(p.normalFileId), text(p.pressedFileUrl),
                                    text(p.pressedFileId), p.type});
        r.communityHeaders.push_back(copyHeaders(headerSize, headers));
    });
}
void onCustomEvent(OrlixPCCustomEvent e, int paramsSize, OrlixPCCustomEventParameter* params) {
    rec().record("OnSendCustomEvent", [&](Received& r) {
        r.customEventNames.push_back(text(e.name));
        Received::CustomEvent event{text(e.name), text(e.category1), text(e.category2), e.simpleValue, {}};
        for (int i = 0; i < paramsSize; ++i) event.params.emplace_back(text(params[i].key), text(params[i].value));
        r.customEvents.push_back(event);
    });
}
void onRenewToken(const char* token) {
    rec().record("OnRenewToken", [&](Received& r) { r.tokens.push_back(text(token)); });
}
void onOverImmersion(OrlixPCOverImmersionNotice) { rec().record("OnOverImmersion", [](Received&) {}); }
void onShutdown(OrlixPCShutdownNotice n) {
    rec().record("OnShutdown", [&](Received& r) {
        r.shutdownTexts.push_back(wtext(n.message));
        n.message = nullptr;
        r.shutdowns.push_back(n);
    });
}
void onShopCategories(int, OrlixPCShopCategory*) { rec().record("OnFetchShopCategories", [](Received&) {}); }
void onProducts(int, OrlixPCProduct*) { rec().record("OnFetchProducts", [](Received&) {}); }
void onStartPurchase(OrlixPCPurchase) { rec().record("OnStartPurchase", [](Received&) {}); }
void onConfirmPurchase(int, OrlixPCPurchaseProduct*, bool, const char*) {
    rec().record("OnConfirmPurchase", [](Received&) {});
}
void onInventory(int, OrlixPCInventoryItem*) { rec().record("OnFetchInventory", [](Received&) {}); }

}  // namespace

OrlixPCCallback fullCallbacks() {
    OrlixPCCallback t{};
    t.OnError = onError;
    t.OnInitComplete = onInitComplete;
    t.OnToken = onToken;
    t.OnUser = onUser;
    t.OnGetStat = onGetStat;
    t.OnSetStat = onSetStat;
    t.OnGetAchievement = onGetAchievement;
    t.OnGetAllAchievement = onGetAllAchievement;
    t.OnGetRank = onGetRank;
    t.OnGetAutoPopup = onAutoPopup;
    t.OnGetManualPopup = onManualPopup;
    t.OnGetNewsPopup = onNewsPopup;
    t.OnGetCouponPopup = onCouponPopup;
    t.OnGetCommunityPopup = onCommunityPopup;
    t.OnSendCustomEvent = onCustomEvent;
    t.OnRenewToken = onRenewToken;
    t.OnOverImmersion = onOverImmersion;
    t.OnShutdown = onShutdown;
    t.OnFetchShopCategories = onShopCategories;
    t.OnFetchProducts = onProducts;
    t.OnStartPurchase = onStartPurchase;
    t.OnConfirmPurchase = onConfirmPurchase;
    t.OnFetchInventory = onInventory;
    return t;
}

OrlixPCCallback minimalCallbacks() {
    OrlixPCCallback t{};
    t.OnError = onError;
    t.OnInitComplete = onInitComplete;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Platform

Platform::Platform() {
    std::string tmpl = (fs::temp_directory_path() / "orlix-exports-XXXXXX").string();
    scratch_ = mkdtemp(tmpl.data());
    scratchWide_ = fs::path(scratch_).wstring();
    // The user's folders (value store, unsent play time) and the test CA, before any thread starts.
    setenv("HOME", scratch_.c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch_ + "/config").c_str(), 1);
    setenv("SSL_CERT_FILE", orlix::test::testPki().trustedCaFile.c_str(), 1);
    // Launcher data in the environment (a scenario may have set a value of its own first).
    setenv("OrlixLauncherData", "FromEnvironment", 0);
    setenv("access_token", "launcher-access", 0);
    setenv("refresh_token", "launcher-refresh", 0);
    setenv("expire_in", "3600", 0);
    setenv("game_id", "mygame", 0);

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
    game = sim::GameRoutes::install(*service_);
    stats = sim::StatsRoutes::install(*service_, "mygame");
    achievements = sim::AchievementRoutes::install(*service_, "mygame");
    leaderboards = sim::LeaderboardRoutes::install(*service_);
    log = sim::CustomLogRoutes::install(*service_, kLogPath);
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
    c.logLevel = 4;
    c.logPath = scratchWide_.c_str();
    return c;
}

std::string Platform::logFileText() const {
    std::ifstream in(scratch_ + "/OrlixPCSDK.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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
            event.body = request.body;
            out.push_back(std::move(event));
        } catch (...) {
        }
    }
    return out;
}

std::size_t Platform::eventCount(const std::string& type) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.type == type ? 1 : 0;
    return n;
}

bool Platform::waitForEvent(const std::string& type, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (eventCount(type) >= count) return true;
        service_->waitForRequests(service_->requestCount() + 1, 50ms);
    }
    return eventCount(type) >= count;
}

std::vector<sim::RecordedRequest> Platform::requestsTo(const std::string& path) const {
    std::vector<sim::RecordedRequest> out;
    for (const auto& r : service_->requests()) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::size_t Platform::requestIndex(const std::string& path) const {
    const auto all = service_->requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path == path) return i;
    }
    return SIZE_MAX;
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

bool pumpUntilCall(const std::string& call, std::size_t count) {
    return pumpUntil([&] { return Recorder::instance().count(call) >= count; });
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

}  // namespace exports_test
