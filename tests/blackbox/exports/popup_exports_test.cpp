// The automatic popups, the hidden-popup store and the custom events through the shared library: the
// requests as the platform receives them, what the game's callbacks are handed, and the failure rows.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/blackbox/PopupScenario.h"

// After the test headers: the HTTP library defines a macro their templates use as a name.
#include <cpprest/json.h>

namespace exports_test {
namespace {
namespace fs = std::filesystem;

using Header = std::pair<std::string, std::string>;

// A popup id no other scenario hides.
constexpr int kHiddenPopup = 7001;

sim::PopupRoutes::Popup fullPopup() {
    sim::PopupRoutes::Popup p;
    p.id = 31;
    p.url = "https://pages.example/31?a=1&b=2";
    p.origin = "event";
    sim::PopupRoutes::Popup::Ui ui;
    ui.closeButton = true;
    ui.navigationBar = false;
    ui.backButton = true;
    ui.forwardButton = false;
    ui.refreshButton = true;
    ui.homeButton = false;
    ui.disallowedButton = true;
    ui.disallowedDay = 7;
    ui.normalFileUrl = "https://img.example/n.png";
    ui.normalFileId = "n-1";
    ui.pressedFileUrl = "https://img.example/p.png";
    ui.pressedFileId = "p-1";
    ui.type = 2;
    p.ui = ui;
    return p;
}

// Where the store is kept: beside the executable when that folder takes files, else the user's data
// folder (the harness points XDG_DATA_HOME into its scratch folder).
std::vector<fs::path> storeCandidates(const Platform& platform) {
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    return {exeDir / ".orlix.popup.json", fs::path(platform.scratch()) / "data" / "orlix" / ".orlix.popup.json"};
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<int> deliveredIds() {
    std::vector<int> ids;
    const auto lists = rec().snapshot().autoPopupLists;
    if (!lists.empty()) {
        for (const auto& p : lists.back()) ids.push_back(p.id);
    }
    return ids;
}

// One GetAutoPopup, pumped to its delivery; the ids handed over.
std::vector<int> autoPopupIds() {
    const std::size_t before = rec().count("OnGetAutoPopup");
    EXPECT_EQ(OrlixPC_GetAutoPopup(), 0);
    EXPECT_TRUE(pumpUntilCall("OnGetAutoPopup", before + 1));
    return deliveredIds();
}

}  // namespace

SCENARIO(PopupExports, AutoPopupEndToEnd) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {fullPopup(), sim::PopupRoutes::Popup::minimal(32, "https://pages.example/32")});
    const std::string token = ready(platform);
    ASSERT_FALSE(token.empty());

    ASSERT_EQ(OrlixPC_GetAutoPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetAutoPopup"));

    const auto requests = popups->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, sim::PopupRoutes::kPath);
    EXPECT_EQ(request.query, "mashup_trigger_type=OPENING&device_type=PCSDK");
    EXPECT_EQ(header(request, "Authorization"), "Bearer " + token);
    EXPECT_EQ(header(request, "Accept-Language"), "en");
    EXPECT_EQ(header(request, "World-Id"), "w1");
    EXPECT_EQ(header(request, "Character-No"), "42");
    EXPECT_EQ(header(request, "x-device-type"), "C02");

    const Received r = rec().snapshot();
    ASSERT_EQ(r.autoPopupLists.size(), 1u);
    ASSERT_EQ(r.autoPopupLists[0].size(), 2u);
    const auto& full = r.autoPopupLists[0][0];
    EXPECT_EQ(full.origin, "event");
    EXPECT_EQ(full.id, 31);
    EXPECT_EQ(full.url, "https://pages.example/31?a=1&b=2");
    EXPECT_TRUE(full.closeButton);
    EXPECT_FALSE(full.navigationBar);
    EXPECT_TRUE(full.backButton);
    EXPECT_FALSE(full.forwardButton);
    EXPECT_TRUE(full.refreshButton);
    EXPECT_FALSE(full.homeButton);
    EXPECT_TRUE(full.disallowedButton);
    EXPECT_EQ(full.disallowedDay, 7);
    EXPECT_EQ(full.normalFileUrl, "https://img.example/n.png");
    EXPECT_EQ(full.normalFileId, "n-1");
    EXPECT_EQ(full.pressedFileUrl, "https://img.example/p.png");
    EXPECT_EQ(full.pressedFileId, "p-1");
    EXPECT_EQ(full.type, 2);
    // A popup without controls: empty texts (never null), no buttons, day 0.
    const auto& minimal = r.autoPopupLists[0][1];
    EXPECT_EQ(minimal.id, 32);
    EXPECT_EQ(minimal.url, "https://pages.example/32");
    for (const auto* t : {&minimal.origin, &minimal.normalFileUrl, &minimal.normalFileId, &minimal.pressedFileUrl,
                          &minimal.pressedFileId}) {
        EXPECT_EQ(*t, "");
    }
    EXPECT_FALSE(minimal.closeButton || minimal.navigationBar || minimal.backButton || minimal.forwardButton ||
                 minimal.refreshButton || minimal.homeButton || minimal.disallowedButton);
    EXPECT_EQ(minimal.disallowedDay, 0);
    EXPECT_EQ(minimal.type, 0);

    // The page headers carry the bare token for the game's web view.
    ASSERT_EQ(r.autoPopupHeaders.size(), 1u);
    const std::vector<Header> expectedHeaders = {
        {"Authorization", token}, {"ServerID", "w1"}, {"CharacterNo", "42"}, {"Accept-Language", "en"},
        {"Accept", "text/html"}};
    EXPECT_EQ(r.autoPopupHeaders[0], expectedHeaders);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(platform.waitForEvent("pcsdk.onautopopup"));

    // An empty list is a delivery too.
    popups->setPopups("OPENING", {});
    EXPECT_TRUE(autoPopupIds().empty());
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(PopupExports, AutoPopupFailureRows) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    ready(platform);

    struct Row {
        const char* what;
        sim::Reply reply;
        int result;
        int externalError;
    };
    const std::vector<Row> rows = {
        {"HTTP 500", sim::Reply::json(500, R"({"code":500})"), ORLIX_PC_RESULT_POPUP_HTTP_ERROR, 500},
        {"HTTP 401", sim::Reply::json(401, R"({"code":401})"), ORLIX_PC_RESULT_POPUP_HTTP_ERROR, 401},
        {"bad code", sim::Reply::json(200, R"({"code":7,"value":[]})"), ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR, 7},
        {"no value", sim::Reply::json(200, R"({"code":0})"), ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR, 0},
        {"value not an array", sim::Reply::json(200, R"({"code":0,"value":{}})"),
         ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR, 0},
        // The whole list fails when a popup's ui lacks a numeric disallowed_day.
        {"ui without disallowed_day",
         sim::Reply::json(200, R"({"code":0,"value":[{"id":1,"url":"u"},{"id":2,"url":"v","control":{"ui":{}}}]})"),
         ORLIX_PC_RESULT_EXCEPTION, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        rec().clear();
        const sim::Reply reply = row.reply;
        popups->setScript([reply](const sim::RecordedRequest&) { return reply; });
        ASSERT_EQ(OrlixPC_GetAutoPopup(), 0);
        ASSERT_TRUE(pumpUntilCall("OnError"));
        // Give a wrongly queued delivery the chance to show itself: another request's answer comes after.
        popups->setScript({});
        ASSERT_EQ(OrlixPC_GetAutoPopup(), 0);
        ASSERT_TRUE(pumpUntilCall("OnGetAutoPopup"));
        const Received r = rec().snapshot();
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].functionType, ORLIX_PC_FUNC_GET_AUTO_POPUP);
        EXPECT_EQ(r.errors[0].result, row.result);
        EXPECT_EQ(r.errors[0].externalError, row.externalError);
        EXPECT_NE(r.errors[0].message, nullptr);
        EXPECT_EQ(r.autoPopupLists.size(), 1u);  // the good follow-up only
    }
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

// Hides a popup, checks the store written at UnInit, and that a second session of the same process
// loads it and still hides the popup.
SCENARIO(PopupExports, DisallowedPopupStaysHidden) {
    Platform platform;
    const auto candidates = storeCandidates(platform);
    for (const auto& c : candidates) fs::remove(c);
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(kHiddenPopup, "https://pages.example/h"),
                                  sim::PopupRoutes::Popup::minimal(kHiddenPopup + 1, "https://pages.example/s")});
    ready(platform);
    EXPECT_EQ(autoPopupIds(), (std::vector<int>{kHiddenPopup, kHiddenPopup + 1}));

    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kHiddenPopup, 3), 0);
    EXPECT_EQ(autoPopupIds(), (std::vector<int>{kHiddenPopup + 1}));
    const auto beforeUnInit = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    // Exactly one place holds the store, in its layout: one "disallow" object, four-blank indent, LF.
    fs::path store;
    for (const auto& c : candidates) {
        if (fs::exists(c)) {
            EXPECT_TRUE(store.empty()) << "two stores: " << store << " and " << c;
            store = c;
        }
    }
    ASSERT_FALSE(store.empty()) << "no store at " << candidates[0] << " nor " << candidates[1];
    const std::string text = readFile(store);
    const auto doc = web::json::value::parse(text);
    ASSERT_TRUE(doc.is_object() && doc.size() == 1 && doc.has_field("disallow") && doc.at("disallow").is_object())
        << text;
    const auto& disallow = doc.at("disallow").as_object();
    ASSERT_EQ(disallow.size(), 1u) << text;
    const std::string key = disallow.begin()->first;
    const std::string until = disallow.begin()->second.as_string();
    EXPECT_EQ(key, std::to_string(Platform::kMemberNo) + "-" + std::to_string(kHiddenPopup));
    const long long untilMillis = std::stoll(until);
    const long long threeDays = 3LL * 24 * 3600 * 1000;
    EXPECT_GE(untilMillis, beforeUnInit + threeDays - 60'000);
    EXPECT_LE(untilMillis, beforeUnInit + threeDays + 60'000);
    EXPECT_EQ(text, "{\n    \"disallow\": {\n        \"" + key + "\": \"" + until + "\"\n    }\n}") << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(fs::status(store).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << "the store is the player's";

    // A second session loads the store and keeps the popup hidden.
    rec().clear();
    ready(platform);
    EXPECT_EQ(autoPopupIds(), (std::vector<int>{kHiddenPopup + 1}));
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    // Left as found for the next run: a stale entry would hide this popup from the start.
    fs::remove(store);
}

// The store as another process of the game finds it: the first child hides the popup and ends; the
// second, a new process, loads the store and still hides it. (The store sits beside the executable
// here, which both children share; the harness's data folder is per child.)
TEST(PopupExportsChild, DISABLED_HideThenExit) {
    Platform platform;
    for (const auto& c : storeCandidates(platform)) fs::remove(c);
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(kHiddenPopup, "https://pages.example/h")});
    ready(platform);
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kHiddenPopup, 1), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_TRUE(fs::exists(storeCandidates(platform)[0])) << "the store is not beside the executable";
}

TEST(PopupExportsChild, DISABLED_SecondProcessStillHides) {
    Platform platform;
    const fs::path store = storeCandidates(platform)[0];
    ASSERT_TRUE(fs::exists(store));
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(kHiddenPopup, "https://pages.example/h"),
                                  sim::PopupRoutes::Popup::minimal(kHiddenPopup + 1, "https://pages.example/s")});
    ready(platform);
    EXPECT_EQ(autoPopupIds(), (std::vector<int>{kHiddenPopup + 1}));
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    fs::remove(store);
}

TEST(PopupExports, SecondProcessStillHidesPopup) {
    expectScenarioPasses("PopupExportsChild.DISABLED_HideThenExit");
    if (HasFailure()) return;
    expectScenarioPasses("PopupExportsChild.DISABLED_SecondProcessStillHides");
}

namespace {

// Two games started from one folder: each process loads the store before the other writes it. They take
// turns through marks left in a folder the parent names (a wait for a mark has a deadline that only
// guards against hangs, just under the child's own).
constexpr int kFirstProcessHides = 8201;
constexpr int kSecondProcessHides = 8202;
constexpr const char* kMarksVariable = "ORLIX_TEST_POPUP_MARKS";

void leaveMark(const std::string& name) {
    std::ofstream(fs::path(std::getenv(kMarksVariable)) / name) << name;
}

bool waitForMark(const std::string& name) {
    const fs::path mark = fs::path(std::getenv(kMarksVariable)) / name;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (!fs::exists(mark)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void offerBoth(Platform& platform) {
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(kFirstProcessHides, "https://pages.example/a"),
                                  sim::PopupRoutes::Popup::minimal(kSecondProcessHides, "https://pages.example/b")});
}

}  // namespace

TEST(PopupExportsChild, DISABLED_FirstOfTwoProcessesHides) {
    ASSERT_NE(std::getenv(kMarksVariable), nullptr);
    Platform platform;
    offerBoth(platform);
    ready(platform);
    leaveMark("first-loaded");
    ASSERT_TRUE(waitForMark("second-loaded"));
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kFirstProcessHides, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    leaveMark("first-saved");
}

TEST(PopupExportsChild, DISABLED_SecondOfTwoProcessesHides) {
    ASSERT_NE(std::getenv(kMarksVariable), nullptr);
    Platform platform;
    offerBoth(platform);
    ready(platform);
    EXPECT_EQ(autoPopupIds(), (std::vector<int>{kFirstProcessHides, kSecondProcessHides}));
    leaveMark("second-loaded");
    ASSERT_TRUE(waitForMark("first-saved"));
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kSecondProcessHides, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

// Both processes loaded the store before either wrote it; the first writes, then the second: the
// second's write keeps the first's popup.
TEST(PopupExports, TwoProcessesSharingAFolderKeepBothHiddenPopups) {
    const fs::path store = fs::read_symlink("/proc/self/exe").parent_path() / ".orlix.popup.json";
    if (::access(store.parent_path().c_str(), W_OK | X_OK) != 0) GTEST_SKIP() << "the folder takes no store";
    fs::remove(store);
    std::string marks = (fs::temp_directory_path() / "orlix-popup-marks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(marks.data()), nullptr);
    ::setenv(kMarksVariable, marks.c_str(), 1);
    std::thread first([] { expectScenarioPasses("PopupExportsChild.DISABLED_FirstOfTwoProcessesHides"); });
    expectScenarioPasses("PopupExportsChild.DISABLED_SecondOfTwoProcessesHides");
    first.join();
    ::unsetenv(kMarksVariable);
    fs::remove_all(marks);

    const auto doc = web::json::value::parse(readFile(store));
    std::vector<std::string> keys;
    for (const auto& [key, until] : doc.at("disallow").as_object()) keys.push_back(key);
    const std::string member = std::to_string(Platform::kMemberNo) + "-";
    EXPECT_EQ(keys, (std::vector<std::string>{member + std::to_string(kFirstProcessHides),
                                              member + std::to_string(kSecondProcessHides)}));
    fs::remove(store);
}

namespace {

// Two games started from one folder, again: process B loads the store while it hides kShownAgain for 30
// days; process A then shows that popup again (zero days) and ends; B hides kHiddenByB and ends. B's copy
// of kShownAgain is stale: the popup stays shown.
constexpr int kShownAgain = 8205;
constexpr int kHiddenByB = 8207;

void offerShownAgainAndHidden(Platform& platform) {
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(kShownAgain, "https://pages.example/5"),
                                  sim::PopupRoutes::Popup::minimal(kHiddenByB, "https://pages.example/7")});
}

}  // namespace

TEST(PopupExportsChild, DISABLED_ProcessBLoadsThenHidesAnother) {
    ASSERT_NE(std::getenv(kMarksVariable), nullptr);
    Platform platform;
    offerShownAgainAndHidden(platform);
    ready(platform);
    EXPECT_EQ(autoPopupIds(), std::vector<int>{kHiddenByB}) << "the store was not loaded";
    leaveMark("b-loaded");
    ASSERT_TRUE(waitForMark("a-saved"));
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kHiddenByB, 30), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

TEST(PopupExportsChild, DISABLED_ProcessAShowsAgain) {
    ASSERT_NE(std::getenv(kMarksVariable), nullptr);
    ASSERT_TRUE(waitForMark("b-loaded"));
    Platform platform;
    offerShownAgainAndHidden(platform);
    ready(platform);
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kShownAgain, 0), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    leaveMark("a-saved");
}

TEST(PopupExports, APopupShownAgainInOneProcessIsNotHiddenAgainByAnother) {
    const fs::path store = fs::read_symlink("/proc/self/exe").parent_path() / ".orlix.popup.json";
    if (::access(store.parent_path().c_str(), W_OK | X_OK) != 0) GTEST_SKIP() << "the folder takes no store";
    const std::string member = std::to_string(Platform::kMemberNo) + "-";
    const long long thirtyDays = 30LL * 24 * 3600 * 1000;
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    {
        std::ofstream(store, std::ios::binary | std::ios::trunc)
            << "{\"disallow\": {\"" << member << kShownAgain << "\": \"" << now + thirtyDays << "\"}}";
    }
    std::string marks = (fs::temp_directory_path() / "orlix-popup-marks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(marks.data()), nullptr);
    ::setenv(kMarksVariable, marks.c_str(), 1);
    std::thread a([] { expectScenarioPasses("PopupExportsChild.DISABLED_ProcessAShowsAgain"); });
    expectScenarioPasses("PopupExportsChild.DISABLED_ProcessBLoadsThenHidesAnother");
    a.join();
    ::unsetenv(kMarksVariable);
    fs::remove_all(marks);

    ASSERT_TRUE(fs::exists(store));
    const auto doc = web::json::value::parse(readFile(store));
    std::vector<std::string> keys;
    for (const auto& [key, until] : doc.at("disallow").as_object()) keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>{member + std::to_string(kHiddenByB)}) << readFile(store);
    fs::remove(store);
}

namespace {

// Popup ids no other scenario hides.
constexpr int kFirstSessionHides = 8101;
constexpr int kSecondSessionHides = 8102;

// The popup keys the store file holds, or an empty list when there is no store.
std::vector<std::string> storedKeys(const Platform& platform) {
    std::vector<std::string> keys;
    for (const auto& c : storeCandidates(platform)) {
        if (!fs::exists(c)) continue;
        const auto doc = web::json::value::parse(readFile(c));
        if (!doc.has_field("disallow")) continue;
        for (const auto& [key, until] : doc.at("disallow").as_object()) keys.push_back(key);
    }
    return keys;
}

// Session 1 hides a popup; a game callback ends it and, when initInsideCallback, starts session 2
// in the same callback (else after the pump returned); session 2 no longer offers the popup, hides
// another one and ends. The store then holds both.
void hideAcrossReinitFromACallback(bool initInsideCallback) {
    Platform platform;
    for (const auto& c : storeCandidates(platform)) fs::remove(c);
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(kFirstSessionHides, "https://pages.example/a"),
                                  sim::PopupRoutes::Popup::minimal(kSecondSessionHides, "https://pages.example/b")});
    ready(platform);
    ASSERT_EQ(autoPopupIds(), (std::vector<int>{kFirstSessionHides, kSecondSessionHides}));
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kFirstSessionHides, 3), 0);

    const OrlixPCCallback table = fullCallbacks();
    OrlixPCConfig config = platform.config();
    bool restarted = false;
    rec().onCall("OnUser", [&] {
        if (restarted) return;
        restarted = true;
        EXPECT_EQ(OrlixPC_UnInit(), 0);
        if (initInsideCallback) {
            EXPECT_EQ(OrlixPC_Init(&config, &table), 0);
        }
    });
    const std::size_t completedBefore = rec().count("OnInitComplete");
    ASSERT_EQ(OrlixPC_GetUser(), 0);
    ASSERT_TRUE(pumpUntil([] { return rec().count("OnUser") > 0; }));
    ASSERT_TRUE(restarted);
    rec().onCall("OnUser", {});
    if (!initInsideCallback) {
        ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    }
    ASSERT_TRUE(pumpUntil([&] { return rec().count("OnInitComplete") > completedBefore; }));

    // Session 2, in the same process.
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 42), 0);
    ASSERT_EQ(OrlixPC_SetLanguage("EN"), 0);
    const std::size_t tokensBefore = rec().count("OnToken");
    ASSERT_EQ(OrlixPC_GetToken(), 0);
    ASSERT_TRUE(pumpUntilCall("OnToken", tokensBefore + 1));
    EXPECT_EQ(autoPopupIds(), (std::vector<int>{kSecondSessionHides}));
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kSecondSessionHides, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    const std::string member = std::to_string(Platform::kMemberNo) + "-";
    EXPECT_EQ(storedKeys(platform), (std::vector<std::string>{member + std::to_string(kFirstSessionHides),
                                                              member + std::to_string(kSecondSessionHides)}));
    for (const auto& c : storeCandidates(platform)) fs::remove(c);
}

}  // namespace

SCENARIO(PopupExports, HiddenPopupSurvivesUnInitAndInitInsideOneCallback) { hideAcrossReinitFromACallback(true); }

SCENARIO(PopupExports, HiddenPopupSurvivesUnInitInsideACallback) { hideAcrossReinitFromACallback(false); }

SCENARIO(CustomEventExports, PostedRecordAndEcho) {
    Platform platform;
    initAndComplete(platform, fullCallbacks());
    OrlixPCCustomEventParameter params[] = {{"k1", "v1"}, {"k2", "v2"}};
    ASSERT_EQ(OrlixPC_StashCustomEvent("level_up", "cat-a", "cat-b", 2.5f, params, 2), 0);
    ASSERT_TRUE(pumpUntilCall("OnSendCustomEvent"));

    const auto posted = platform.log->customEvents();
    ASSERT_EQ(posted.size(), 1u);
    const auto record = web::json::value::parse(posted[0]);
    ASSERT_TRUE(record.has_field("custom_action_info")) << posted[0];
    const auto& info = record.at("custom_action_info");
    EXPECT_EQ(info.at("action_type").as_string(), "level_up");
    EXPECT_EQ(info.at("action_category1").as_string(), "cat-a");
    EXPECT_EQ(info.at("action_category2").as_string(), "cat-b");
    EXPECT_DOUBLE_EQ(info.at("action_simple_value").as_double(), 2.5);
    const auto& p = info.at("action_param");
    ASSERT_TRUE(p.is_object()) << posted[0];
    EXPECT_EQ(p.size(), 2u);
    EXPECT_EQ(p.at("k1").as_string(), "v1");
    EXPECT_EQ(p.at("k2").as_string(), "v2");
    const auto requests = platform.requestsTo(Platform::kLogPath);
    bool sawPost = false;
    for (const auto& r : requests) {
        if (r.body != posted[0]) continue;
        sawPost = true;
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
        EXPECT_FALSE(r.header("Authorization").has_value());  // no token on the log service
    }
    EXPECT_TRUE(sawPost);

    const Received r = rec().snapshot();
    ASSERT_EQ(r.customEvents.size(), 1u);
    const auto& echo = r.customEvents[0];
    EXPECT_EQ(echo.name, "level_up");
    EXPECT_EQ(echo.category1, "cat-a");
    EXPECT_EQ(echo.category2, "cat-b");
    EXPECT_FLOAT_EQ(echo.simpleValue, 2.5f);
    EXPECT_EQ(echo.params, (std::vector<Header>{{"k1", "v1"}, {"k2", "v2"}}));
    EXPECT_TRUE(r.errors.empty());

    // Null categories and no parameters: empty texts, never null, in the echo.
    rec().clear();
    ASSERT_EQ(OrlixPC_StashCustomEvent("bare", nullptr, nullptr, 0.0f, nullptr, 0), 0);
    ASSERT_TRUE(pumpUntilCall("OnSendCustomEvent"));
    const Received bare = rec().snapshot();
    ASSERT_EQ(bare.customEvents.size(), 1u);
    EXPECT_EQ(bare.customEvents[0].name, "bare");
    EXPECT_EQ(bare.customEvents[0].category1, "");
    EXPECT_EQ(bare.customEvents[0].category2, "");
    EXPECT_TRUE(bare.customEvents[0].params.empty());
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(CustomEventExports, ArgumentChecksAndFailureRows) {
    Platform platform;
    initAndComplete(platform, fullCallbacks());
    const std::size_t postedBefore = platform.log->customEventCount();
    EXPECT_EQ(OrlixPC_StashCustomEvent("", "a", "b", 1.0f, nullptr, 0), ORLIX_PC_RESULT_CUSTOM_EVENT_EMPTY_NAME);
    EXPECT_EQ(OrlixPC_StashCustomEvent(nullptr, "a", "b", 1.0f, nullptr, 0), ORLIX_PC_RESULT_CUSTOM_EVENT_EMPTY_NAME);

    struct Row {
        const char* what;
        sim::Reply reply;
        int result;
        int externalError;
    };
    const std::vector<Row> rows = {
        {"HTTP 500", sim::Reply::json(500, R"({"result":500})"), ORLIX_PC_RESULT_CUSTOM_EVENT_HTTP_ERROR, 500},
        {"refused", sim::Reply::json(200, R"({"result":400})"), ORLIX_PC_RESULT_CUSTOM_EVENT_RESPONSE_ERROR, 400},
        {"no result", sim::Reply::json(200, R"({})"), ORLIX_PC_RESULT_CUSTOM_EVENT_RESPONSE_ERROR, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        rec().clear();
        const sim::Reply reply = row.reply;
        platform.log->setScript([reply](const sim::RecordedRequest&) { return reply; });
        ASSERT_EQ(OrlixPC_StashCustomEvent("failing", "a", "b", 1.0f, nullptr, 0), 0);
        ASSERT_TRUE(pumpUntilCall("OnError"));
        platform.log->setScript({});
        ASSERT_EQ(OrlixPC_StashCustomEvent("after", "a", "b", 1.0f, nullptr, 0), 0);
        ASSERT_TRUE(pumpUntilCall("OnSendCustomEvent"));
        const Received r = rec().snapshot();
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].functionType, ORLIX_PC_FUNC_STASH_CUSTOM_EVENT);
        EXPECT_EQ(r.errors[0].result, row.result);
        EXPECT_EQ(r.errors[0].externalError, row.externalError);
        EXPECT_EQ(r.customEventNames, (std::vector<std::string>{"after"}));
    }
    // The refused arguments posted nothing: one failing and one good event per row.
    EXPECT_EQ(platform.log->customEventCount(), postedBefore + 2 * rows.size());
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(CustomEventExports, OverlappingEventsEachDeliveredOnce) {
    Platform platform;
    initAndComplete(platform, fullCallbacks());
    OrlixPCCustomEventParameter a[] = {{"who", "A"}};
    OrlixPCCustomEventParameter b[] = {{"who", "B"}};
    // Both in flight before either answer is pumped.
    ASSERT_EQ(OrlixPC_StashCustomEvent("event_a", "ca", "", 1.0f, a, 1), 0);
    ASSERT_EQ(OrlixPC_StashCustomEvent("event_b", "cb", "", 2.0f, b, 1), 0);
    ASSERT_TRUE(pumpUntilCall("OnSendCustomEvent", 2));
    // Anything wrongly queued a third time arrives before an event stashed afterwards is echoed.
    ASSERT_EQ(OrlixPC_StashCustomEvent("event_c", "", "", 0.0f, nullptr, 0), 0);
    ASSERT_TRUE(pumpUntilCall("OnSendCustomEvent", 3));

    const Received r = rec().snapshot();
    ASSERT_EQ(r.customEvents.size(), 3u);
    std::multiset<std::string> firstTwo;
    for (int i = 0; i < 2; ++i) {
        const auto& e = r.customEvents[static_cast<std::size_t>(i)];
        firstTwo.insert(e.name);
        // Each echo carries its own event's fields, not the other one's.
        ASSERT_EQ(e.params.size(), 1u);
        if (e.name == "event_a") {
            EXPECT_EQ(e.category1, "ca");
            EXPECT_FLOAT_EQ(e.simpleValue, 1.0f);
            EXPECT_EQ(e.params[0].second, "A");
        } else {
            EXPECT_EQ(e.category1, "cb");
            EXPECT_FLOAT_EQ(e.simpleValue, 2.0f);
            EXPECT_EQ(e.params[0].second, "B");
        }
    }
    EXPECT_EQ(firstTwo, (std::multiset<std::string>{"event_a", "event_b"}));
    EXPECT_EQ(r.customEvents[2].name, "event_c");
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(platform.log->customEventCount(), 3u);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace exports_test
