/*
 * Records what the SDK's C callbacks deliver and sets up the simulated platform that black-box
 * tests run against. Each callback calls Recorder::record with its own name and a lambda that
 * copies the arguments into Received; tests wait with pumpUntilCall and read the data through
 * snapshot(). The callbacks carry no context argument, so they all reach one process-wide
 * Recorder, whose data is guarded by a mutex. Records pile up until clear(), so a test that counts
 * calls has to know what came before.
 */
#include "Harness.h"

#include <string>

namespace exports_test {

// ---------------------------------------------------------------------------------------------
// Recorder and the callback table

Recorder& Recorder::instance() {
    // Never deleted, so a callback that arrives while the program is destroying its statics still
    // finds a live recorder.
    static auto* recorder = new Recorder;
    return *recorder;
}

// Returns a copy made under the lock, so the caller can examine it while further callbacks are
// being recorded.
Received Recorder::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Counts exact name matches since the last clear(): after OnToken, OnUser, OnToken,
// count("OnToken") is 2.
std::size_t Recorder::count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : received_.calls) n += c == call ? 1 : 0;
    return n;
}

// Drops the records but keeps the hooks, which stay in place for later calls.
void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_ = Received{};
}

// There is one hook per call name: a second registration for the same name replaces the first.
void Recorder::onCall(const std::string& call, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[call] = std::move(hook);
}

namespace {

Recorder& rec() { return Recorder::instance(); }
// Building a string from a null pointer is undefined, so null is recorded as a visible marker that
// tests can tell from an empty string.
std::string text(const char* t) { return t ? t : "<null>"; }
std::wstring wtext(const wchar_t* t) { return t ? t : L"<null>"; }

Received::Achievement copyAchievement(const OrlixPCAchievement& a) {
    return {text(a.achievementId), wtext(a.name), a.condition.goalValue, text(a.condition.valueOperation), a.value,
            text(a.status)};
}

// Here and below, the lambdas capture the callback's arguments by reference, so record() has to
// run them before it returns.
void onError(OrlixPCError e) {
    rec().record("OnError", [&](Received& r) { r.errors.push_back(e); });
}
void onInitComplete() { rec().record("OnInitComplete", [](Received&) {}); }
void onToken(const char* token) {
    rec().record("OnToken", [&](Received& r) { r.tokens.push_back(text(token)); });
}
// Both lists grow by one per call, so the same index in each refers to the same user.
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
// Every call adds one list, even with size 0, when list is not read and an empty entry records the
// call.
void onGetAllAchievement(int size, OrlixPCAchievement* list) {
    rec().record("OnGetAllAchievement", [&](Received& r) {
        std::vector<Received::Achievement> all;
        for (int i = 0; i < size; ++i) all.push_back(copyAchievement(list[i]));
        r.achievementLists.push_back(all);
    });
}
// Keeps each page together with the total reported beside it: two ranks and a total of 50 become
// one entry holding a page of two and the number 50.
void onGetRank(int size, OrlixPCRank* ranks, unsigned total) {
    rec().record("OnGetRank", [&](Received& r) {
        std::vector<Received::Rank> page;
        for (int i = 0; i < size; ++i) page.push_back({ranks[i].memberNo, ranks[i].score, static_cast<int>(ranks[i].rank), wtext(ranks[i].nickname)});
        r.rankPages.emplace_back(page, total);
    });
}
// Popups and headers are each pushed once per call, so autoPopupLists[i] and autoPopupHeaders[i]
// come from the same call, even when one of them is empty.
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
    // The initializers are positional and must follow the field order of Received::Popup. Many
    // neighbours share a type, so two swapped flags would still compile and only show up as wrong
    // values.
    return {text(p.origin), p.id, text(p.url), p.closeButton, p.navigationBar, p.backButton, p.forwardButton,
            p.refreshButton, p.homeButton, p.disallowedButton, p.disallowedDay, text(p.normalFileUrl),
            text(p.normalFileId), text(p.pressedFileUrl), text(p.pressedFileId), p.type};
}
std::vector<std::pair<std::string, std::string>> copyHeaders(int headerSize, const OrlixPCPopupRequestHeader* headers) {
    std::vector<std::pair<std::string, std::string>> list;
    for (int i = 0; i < headerSize; ++i) list.emplace_back(text(headers[i].name), text(headers[i].value));
    return list;
}
// The shared Popup record is filled without the resource key, so keys go into a parallel list:
// manualResourceKeys[i][j] belongs to manualPopupLists[i][j].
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
// A call carries a single popup, so newsPopups is a flat list with one entry per call, matched by
// index with newsPopupHeaders.
void onNewsPopup(OrlixPCNewsPopup popup, int headerSize, OrlixPCPopupRequestHeader* headers) {
    rec().record("OnGetNewsPopup", [&](Received& r) {
        r.newsPopups.push_back(copyPopup(popup));
        r.newsPopupHeaders.push_back(copyHeaders(headerSize, headers));
    });
}
// Of the popup itself only the URL is kept; its buttons and image fields are not recorded.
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
        // The trailing braces start params empty; the loop then adds the pairs in the order
        // received, keeping duplicate keys.
        Received::CustomEvent event{text(e.name), text(e.category1), text(e.category2), e.simpleValue, {}};
        for (int i = 0; i < paramsSize; ++i) event.params.emplace_back(text(params[i].key), text(params[i].value));
        r.customEvents.push_back(event);
    });
}
// Shares the tokens list with onToken, so the list alone doesn't say which callback delivered a
// token; the recorded call names do.
void onRenewToken(const char* token) {
    rec().record("OnRenewToken", [&](Received& r) { r.tokens.push_back(text(token)); });
}
void onOverImmersion(OrlixPCOverImmersionNotice) { rec().record("OnOverImmersion", [](Received&) {}); }
void onShutdown(OrlixPCShutdownNotice n) {
    rec().record("OnShutdown", [&](Received& r) {
        // The text is copied first, then the pointer is cleared in this by-value notice, so the
        // stored struct holds no pointer into memory that may be gone after the callback.
        r.shutdownTexts.push_back(wtext(n.message));
        n.message = nullptr;
        r.shutdowns.push_back(n);
    });
}
// From here to onInventory the arguments are ignored: a test can see that the call happened, not
// what it carried.
void onShopCategories(int, OrlixPCShopCategory*) { rec().record("OnFetchShopCategories", [](Received&) {}); }
void onProducts(int, OrlixPCProduct*) { rec().record("OnFetchProducts", [](Received&) {}); }
void onStartPurchase(OrlixPCPurchase) { rec().record("OnStartPurchase", [](Received&) {}); }
void onConfirmPurchase(int, OrlixPCPurchaseProduct*, bool, const char*) {
    rec().record("OnConfirmPurchase", [](Received&) {});
}
void onInventory(int, OrlixPCInventoryItem*) { rec().record("OnFetchInventory", [](Received&) {}); }

}  // namespace

OrlixPCCallback fullCallbacks() {
    // Value-initialized, so a slot without an assignment below is null rather than garbage.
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

// Leaves all slots but these two null. OnInitComplete has to stay, because initAndComplete watches
// for its count.
OrlixPCCallback minimalCallbacks() {
    OrlixPCCallback t{};
    t.OnError = onError;
    t.OnInitComplete = onInitComplete;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Platform

namespace {

// The launcher's values come first and the caller's follow in their given order; a name present in
// both is kept twice.
std::vector<orlix::test::EnvSetting> launcherDataAnd(
    const std::vector<orlix::test::EnvSetting>& environment) {
    std::vector<orlix::test::EnvSetting> all = {{"OrlixLauncherData", "FromEnvironment", false},
                                                {"access_token", "launcher-access", false},
                                                {"refresh_token", "launcher-refresh", false},
                                                {"expire_in", "3600", false},
                                                {"game_id", "mygame", false}};
    all.insert(all.end(), environment.begin(), environment.end());
    return all;
}

}  // namespace

// The base class is constructed first, so service() is ready when the routes are installed on it.
// "mygame" is the same id that launcherDataAnd passes as game_id, so change them together.
Platform::Platform(const std::vector<orlix::test::EnvSetting>& environment, std::size_t mostThreads)
    : ScenarioPlatform("orlix-exports", launcherDataAnd(environment), mostThreads) {
    game = sim::GameRoutes::install(service());
    stats = sim::StatsRoutes::install(service(), "mygame");
    achievements = sim::AchievementRoutes::install(service(), "mygame");
    leaderboards = sim::LeaderboardRoutes::install(service());
}

// Satisfied by at least count calls, including ones recorded before the wait began; call clear()
// first to wait for a new one.
bool pumpUntilCall(const std::string& call, std::size_t count) {
    return pumpUntil([&] { return Recorder::instance().count(call) >= count; });
}

// Hands the shared helper a way to read the completion count, so table must route OnInitComplete
// to this recorder, as both tables above do.
void initAndComplete(Platform& platform, const OrlixPCCallback& table) {
    orlix::test::initAndComplete(platform, table, [] { return Recorder::instance().count("OnInitComplete"); });
}

// Runs one full init and uninit, then clears the recorder last so that the OnInitComplete from
// this round isn't counted by the test. A failed assertion returns from this function only,
// leaving the records uncleared while the caller carries on.
void routeEventsToPlatform(Platform& platform) {
    initAndComplete(platform, fullCallbacks());
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    Recorder::instance().clear();
}

}  // namespace exports_test
