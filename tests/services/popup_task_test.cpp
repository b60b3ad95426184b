// The popup methods of the service task end to end: from the task through the popup client (or the
// authentication client) to the simulated platform and back, through the core's real callback queue
// and pump into a game callback table. What reaches the game: the popups, the headers with which to
// open them, the automatic-popup filter, the community page, and every failure as OnError with its
// remote event and log.
#include "sdk/services/HttpTask.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/state/CallbackQueue.h"
#include "sdk/core/Core.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/clients/PopupRest.h"
#include "sdk/clients/AuthRest.h"
#include "sim/platform/PopupRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "tests/support/LogCapture.h"
#include "support/ServiceTaskTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlix::test::LogCapture;
using Sev = sdk::log::Severity;
using Popup = sim::PopupRoutes::Popup;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The user whose hidden popups the filter looks up. SetUp writes it to InternalUserInfo, and
// hide() builds its keys from it, so both must use the same number.
constexpr std::int64_t kMember = 1001;
// The store's clock is fixed at this value, so whether a hidden entry has run out does not depend
// on when the test runs.
constexpr std::int64_t kNow = 1700000000000;

// ---- the game: a callback table recording (copies of) what reaches it -----------------------------

struct PopupCopy {
    // The defaults matter: a callback struct without some of these values leaves them empty, 0 or
    // false, and the expectations compare against that.
    std::string origin, resourceKey, url, normalFileUrl, normalFileId, pressedFileUrl, pressedFileId;
    int id = 0, disallowedDay = 0, type = 0;
    bool closeButton = false, navigationBar = false, backButton = false, forwardButton = false,
         refreshButton = false, homeButton = false, disallowedButton = false;
    // Set when a text pointer was null. Kept apart from the texts so that a test can tell a null
    // pointer from an empty string.
    bool anyNullText = false;
};

// One record for one call into the game, whatever its kind. Fields that do not belong to the kind
// keep their defaults, so a test checks kind first and then reads the fields that go with it.
struct Delivered {
    std::string kind;  // "auto", "manual", "news", "community" or "error"
    int count = 0;
    // Whether the game was handed a null array pointer. Together with a count of 0 this is how an
    // empty automatic or manual answer is expected to arrive.
    bool nullArray = false;
    std::vector<PopupCopy> popups;
    int headerCount = 0;
    Headers headers;
    // Value-initialized, so a popup record holds zeros here and not leftover memory.
    OrlixPCError error{};
};

using Game = orlix::test::Deliveries<Delivered>;
// The callbacks are plain functions with no context argument, so their records go through the
// static Game::add, where the fixture's delivered() finds them.
void add(Delivered d) { Game::add(std::move(d)); }

// Constructing a std::string from a null pointer is undefined, so null becomes a visible marker
// instead. The flag is set but never cleared here, which lets one flag gather the result of many
// calls for the same popup.
std::string text(const char* t, bool& anyNull) {
    if (t == nullptr) {
        anyNull = true;
        return "<null>";
    }
    return t;
}

// Serves the automatic, manual and news popups, whose structs share these field names, including
// origin and id. The resource key is left out because it is not common to them; onManualPopup adds
// it afterwards.
template <class P>
PopupCopy copyPopup(const P& p) {
    PopupCopy c;
    c.origin = text(p.origin, c.anyNullText);
    c.url = text(p.url, c.anyNullText);
    c.normalFileUrl = text(p.normalFileUrl, c.anyNullText);
    c.normalFileId = text(p.normalFileId, c.anyNullText);
    c.pressedFileUrl = text(p.pressedFileUrl, c.anyNullText);
    c.pressedFileId = text(p.pressedFileId, c.anyNullText);
    c.id = p.id;
    c.disallowedDay = p.disallowedDay;
    c.type = p.type;
    c.closeButton = p.closeButton;
    c.navigationBar = p.navigationBar;
    c.backButton = p.backButton;
    c.forwardButton = p.forwardButton;
    c.refreshButton = p.refreshButton;
    c.homeButton = p.homeButton;
    c.disallowedButton = p.disallowedButton;
    return c;
}

// Overload for the community page's struct. As a non-template it wins over the template on an
// equal match, and it reads neither origin nor id, so those stay "" and 0 in the copy.
PopupCopy copyPopup(const OrlixPCWebPopup& p) {
    PopupCopy c;
    c.url = text(p.url, c.anyNullText);
    c.normalFileUrl = text(p.normalFileUrl, c.anyNullText);
    c.normalFileId = text(p.normalFileId, c.anyNullText);
    c.pressedFileUrl = text(p.pressedFileUrl, c.anyNullText);
    c.pressedFileId = text(p.pressedFileId, c.anyNullText);
    c.disallowedDay = p.disallowedDay;
    c.type = p.type;
    c.closeButton = p.closeButton;
    c.navigationBar = p.navigationBar;
    c.backButton = p.backButton;
    c.forwardButton = p.forwardButton;
    c.refreshButton = p.refreshButton;
    c.homeButton = p.homeButton;
    c.disallowedButton = p.disallowedButton;
    return c;
}

// Reads exactly count entries, so a null pointer with a count of 0 is never touched. The null flag
// is dropped because a null name or value turns into "<null>" and then fails the comparison with
// the expected headers.
Headers copyHeaders(int count, const OrlixPCPopupRequestHeader* headers) {
    Headers out;
    bool ignored = false;
    for (int i = 0; i < count; ++i) out.emplace_back(text(headers[i].name, ignored), text(headers[i].value, ignored));
    return out;
}

// Records nothing, so the end of initialization does not add to the deliveries that the tests
// count.
void onInitComplete() {}
// Texts and headers are copied before returning, so the tests can look at them later without
// relying on how long the callback's arrays live.
void onAutoPopup(int size, OrlixPCAutoPopup* popups, int headerSize, OrlixPCPopupRequestHeader* headers) {
    Delivered d;
    d.kind = "auto";
    d.count = size;
    d.nullArray = popups == nullptr;
    for (int i = 0; i < size; ++i) d.popups.push_back(copyPopup(popups[i]));
    d.headerCount = headerSize;
    d.headers = copyHeaders(headerSize, headers);
    add(d);
}
void onManualPopup(int size, OrlixPCManualPopup* popups, int headerSize, OrlixPCPopupRequestHeader* headers) {
    Delivered d;
    d.kind = "manual";
    d.count = size;
    d.nullArray = popups == nullptr;
    for (int i = 0; i < size; ++i) {
        d.popups.push_back(copyPopup(popups[i]));
        // Read separately because the shared copy leaves it out. It uses the same popup's flag, so
        // a null key also shows up as anyNullText.
        d.popups.back().resourceKey = text(popups[i].resourceKey, d.popups.back().anyNullText);
    }
    d.headerCount = headerSize;
    d.headers = copyHeaders(headerSize, headers);
    add(d);
}
// The popup comes by value, so there is no array and no way to pass none: the count is fixed at 1,
// and an answer without news arrives as a blank popup.
void onNewsPopup(OrlixPCNewsPopup popup, int headerSize, OrlixPCPopupRequestHeader* headers) {
    Delivered d;
    d.kind = "news";
    d.count = 1;
    d.popups.push_back(copyPopup(popup));
    d.headerCount = headerSize;
    d.headers = copyHeaders(headerSize, headers);
    add(d);
}
void onCommunityPopup(OrlixPCWebPopup popup, int headerSize, OrlixPCPopupRequestHeader* headers) {
    Delivered d;
    d.kind = "community";
    d.count = 1;
    // The argument is an OrlixPCWebPopup, which picks the non-template copyPopup.
    d.popups.push_back(copyPopup(popup));
    d.headerCount = headerSize;
    d.headers = copyHeaders(headerSize, headers);
    add(d);
}

// An authentication service whose conversion answers at once as told, recording what it was asked.
class ScriptedAuth : public sdk::AuthService {
public:
    // With neither, the call returns without running a closure, which is how the tests reach the
    // case of a conversion that ends without an answer.
    enum class Answer { token, error, neither };
    Answer answer = Answer::token;
    sdk::InternalAuthToken token{"online-access", "online-refresh", 3600};
    // Handed to onError as it stands. The failure test expects its message and the 503 to reach
    // the game unchanged.
    OrlixPCError error{ORLIX_PC_FUNC_GET_COMMUNITY_POPUP, ORLIX_PC_RESULT_AUTH_HTTP_ERROR,
                       "Auth call api http(s) error", 503};
    std::vector<std::string> calls;  // "host|gameId|accessToken"

    // Runs the chosen closure on the caller's thread before returning, so tests of the community
    // page need no waiting. It returns true for all three answers; the return value therefore does
    // not tell the task that no closure ran.
    bool ConvertToOnlineToken(const std::string& host, const std::string& gameId, const std::string& accessToken,
                              TokenCallback onSuccess, sdk::ErrorClosure onError) override {
        calls.push_back(host + "|" + gameId + "|" + accessToken);
        if (answer == Answer::token) onSuccess(true, token);
        if (answer == Answer::error) onError(error);
        return true;
    }
};

using orlix::test::waitUntil;

Popup fullPopup(int id) {
    Popup p{id, "https://pages.example/" + std::to_string(id), "event", "", Popup::Ui{}};
    p.ui->closeButton = true;
    p.ui->homeButton = true;
    p.ui->disallowedButton = true;
    p.ui->disallowedDay = 7;
    p.ui->normalFileUrl = "https://img.example/n.png";
    p.ui->normalFileId = "n1";
    p.ui->pressedFileUrl = "https://img.example/p.png";
    p.ui->pressedFileId = "p1";
    p.ui->type = 2;
    return p;
}

// Some buttons are expected on and the others off, so a mix-up between the two groups fails here.
// The flags not set in fullPopup must arrive as false.
void expectFullPopup(const PopupCopy& p, int id) {
    EXPECT_FALSE(p.anyNullText);
    EXPECT_EQ(p.origin, "event");
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.url, "https://pages.example/" + std::to_string(id));
    EXPECT_TRUE(p.closeButton);
    EXPECT_FALSE(p.navigationBar || p.backButton || p.forwardButton || p.refreshButton);
    EXPECT_TRUE(p.homeButton);
    EXPECT_TRUE(p.disallowedButton);
    EXPECT_EQ(p.disallowedDay, 7);
    EXPECT_EQ(p.normalFileUrl, "https://img.example/n.png");
    EXPECT_EQ(p.normalFileId, "n1");
    EXPECT_EQ(p.pressedFileUrl, "https://img.example/p.png");
    EXPECT_EQ(p.pressedFileId, "p1");
    EXPECT_EQ(p.type, 2);
}

// For a popup sent without its ui part: missing texts must reach the game as empty strings, not
// null, and numbers as 0. With id 0 and an empty URL it also describes the blank news popup.
void expectMinimalPopup(const PopupCopy& p, int id, const std::string& url) {
    EXPECT_FALSE(p.anyNullText);
    EXPECT_EQ(p.origin, "");
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.url, url);
    EXPECT_FALSE(p.closeButton || p.navigationBar || p.backButton || p.forwardButton || p.refreshButton ||
                 p.homeButton || p.disallowedButton);
    EXPECT_EQ(p.disallowedDay, 0);
    // The joined string is empty only if all four texts are.
    EXPECT_EQ(p.normalFileUrl + p.normalFileId + p.pressedFileUrl + p.pressedFileId, "");
    EXPECT_EQ(p.type, 0);
}

// The comparison is between vectors, so the order counts as well as the content. The token stands
// here without the "Bearer " prefix that the request to the platform carries, and the character
// number is passed as text, for example "-5".
Headers popupHeaders(const std::string& token, const std::string& world, const std::string& character,
                     const std::string& language) {
    return {{"Authorization", token},
            {"ServerID", world},
            {"CharacterNo", character},
            {"Accept-Language", language},
            {"Accept", "text/html"}};
}

// Runs a real HttpTask with a real popup client inside a started core. The authentication client
// is a scripted one, which the wire test swaps for the real one.
class PopupTaskTest : public orlix::test::ServiceTaskTest<Delivered> {
protected:
    // The order matters: the store has to exist before startCore receives it, the base SetUp comes
    // before the routes are installed on its platform, and the callback table is filled before the
    // core starts.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "popup_task_XXXXXX").string();
        // mkdtemp replaces the X characters in place, hence the writable buffer; afterwards
        // pattern holds the name of the new directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        store = std::make_shared<sdk::InternalDisallowedPopup>(dir.wstring(), [] { return kNow; });

        ServiceTaskTest::SetUp();
        routes = sim::PopupRoutes::install(*platform);

        table.OnError = orlix::test::deliverError<Delivered>;
        table.OnInitComplete = onInitComplete;
        table.OnGetAutoPopup = onAutoPopup;
        table.OnGetManualPopup = onManualPopup;
        table.OnGetNewsPopup = onNewsPopup;
        table.OnGetCommunityPopup = onCommunityPopup;
        popupRest = std::make_shared<sdk::PopupRest>();
        scriptedAuth = std::make_shared<ScriptedAuth>();
        startCore(makeTask(scriptedAuth), store);
        // A fatal assertion inside a called function leaves just that function. Without this check
        // SetUp would go on to dereference a provider that a failed start may not have filled.
        if (HasFatalFailure()) return;
        sdk::Provider<sdk::InternalUserInfo>::get()->update([](sdk::InternalUserInfo& u) { u.memberNo = kMember; });
    }

    // The base class finishes first, and only then are the client and the provided store let go
    // and the directory removed. The provider outlives the fixture, so it is reset to keep this
    // store out of the next test. The error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        ServiceTaskTest::TearDown();
        popupRest.reset();
        sdk::Provider<sdk::InternalDisallowedPopup>::set(nullptr);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Fills just the popup and authentication slots; the other services are null, as these tests
    // do not call them. The authentication client is a parameter so that the wire test can pass
    // the real one.
    std::shared_ptr<sdk::HttpTask> makeTask(std::shared_ptr<sdk::AuthService> auth) {
        return std::make_shared<sdk::HttpTask>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, popupRest,
                                               std::move(auth), nullptr, nullptr);
    }

    // Also answers false when no queue is provided, so a test that expects a job fails cleanly
    // instead of dereferencing null.
    bool queueHoldsAJob() {
        const auto queue = sdk::Provider<sdk::CallbackQueue>::get();
        return queue && !queue->empty();
    }
    // The value is the time up to which the popup stays hidden: kNow + 60000 is 1700000060000,
    // which lies ahead of the fixed clock. The key joins user and popup id, so one user's choice
    // leaves another user's popups alone.
    void hide(std::uint64_t user, int id) {
        store->setEntry(sdk::InternalDisallowedPopup::makeKey(user, id), std::to_string(kNow + 60000));
    }
    void setGuid(const std::string& guid) {
        sdk::Provider<sdk::InternalUserInfo>::get()->update([&](sdk::InternalUserInfo& u) { u.guid = guid; });
    }
    // The values differ from one another so that each can be recognized in the headers: 321 as
    // gameno, "world-1" as ServerID, -9 as characterNo and 2 as account_type. The space and the
    // question mark in the path would show up any encoding.
    int community() {
        return task->GetCommunityPopup("https://auth.example", "https://page.example", "mygame", 321, "world-1", -9,
                                       "cafe key?x=1", 2);
    }

    // Stays empty if mkdtemp fails, since the assertion leaves SetUp before the assignment;
    // TearDown then has nothing to remove.
    fs::path dir;
    // The same object the core uses, so hide() can add entries directly. The wire test hands it on
    // to its second core.
    std::shared_ptr<sdk::InternalDisallowedPopup> store;
    std::shared_ptr<sim::PopupRoutes> routes;
    std::shared_ptr<sdk::PopupRest> popupRest;
    // Shared with the task, so a test can change the answer between calls and read what was asked.
    std::shared_ptr<ScriptedAuth> scriptedAuth;
};

// The missing service is reported by the return value at once: no request goes out, although the
// URL passed to the first three calls is a working one.
TEST_F(PopupTaskTest, WithoutItsServiceAMethodAnswers452) {
    sdk::HttpTask empty(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(empty.GetAutoPopup(platform->httpUrl(), "ko", "w", 1), ORLIX_PC_RESULT_POPUP_TASK_MISSING);
    EXPECT_EQ(empty.GetManualPopup(platform->httpUrl(), "ko", "w", 1, "k"), ORLIX_PC_RESULT_POPUP_TASK_MISSING);
    EXPECT_EQ(empty.GetNewsPopup(platform->httpUrl(), "ko", "w", 1), ORLIX_PC_RESULT_POPUP_TASK_MISSING);
    EXPECT_EQ(empty.GetCommunityPopup("a", "b", "g", 1, "w", 1, "c", 1), ORLIX_PC_RESULT_POPUP_TASK_MISSING);
    EXPECT_EQ(platform->requestCount(), 0u);
}

// Covers the success path in its two halves: what has happened once the answer is in but not yet
// pumped, and what the game gets from RunCallback.
TEST_F(PopupTaskTest, AutomaticPopupsReachTheGameWithTheirHeadersAfterTheEvent) {
    LogCapture log(Sev::debug);
    routes->setPopups("OPENING", {fullPopup(11), Popup::minimal(12, "https://pages.example/min")});
    // A return of 0 means the request was started, not that popups were found; the result comes
    // later through the queue.
    ASSERT_EQ(task->GetAutoPopup(platform->httpsUrl(), "ko", "world-1", -5), 0);

    // Not pumping yet: the event is sent with the queue still empty, then the job is queued (and then
    // the closure logs).
    ASSERT_TRUE(waitUntil([&] { return log.has(Sev::debug, "    GetAutoPopup callback push queue"); }));
    ASSERT_TRUE(queueHoldsAJob());
    // The answer is already in, yet the game has not been called: its callback runs only from
    // RunCallback.
    EXPECT_TRUE(delivered().empty());
    const auto events = journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onautopopup");
    EXPECT_TRUE(events[0].params.empty());
    EXPECT_FALSE(events[0].queueHeldAJob) << "the event goes before the job is queued";

    ASSERT_EQ(core->RunCallback(), 0);
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "auto");
    ASSERT_EQ(got[0].count, 2);
    expectFullPopup(got[0].popups[0], 11);
    expectMinimalPopup(got[0].popups[1], 12, "https://pages.example/min");
    EXPECT_EQ(got[0].headerCount, 5);
    EXPECT_EQ(got[0].headers, popupHeaders("tok-123", "world-1", "-5", "ko"));

    // The request and the game's headers carry the same values in different forms. The platform
    // gets "Bearer tok-123", World-Id and Character-No, while the game gets the bare token,
    // ServerID and CharacterNo.
    const auto request = routes->requests().at(0);
    EXPECT_EQ(request.query, "mashup_trigger_type=OPENING&device_type=PCSDK");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(request.header("World-Id"), "world-1");
    EXPECT_EQ(request.header("Character-No"), "-5");
    EXPECT_EQ(request.header("Accept-Language"), "ko");
}

TEST_F(PopupTaskTest, ManualAndNewsPopupsReachTheGameWithTheirHeaders) {
    Popup manual = fullPopup(21);
    manual.resourceKey = "shop_enter";
    routes->setManualPopups("shop_enter", {manual, Popup::minimal(22, "m2")});
    // Two news popups are offered, but the news callback takes a single one; the first, 31, is
    // expected.
    routes->setPopups("EVENT_NEWS", {fullPopup(31), fullPopup(32)});

    // Waiting for each delivery before the next request fixes the order, so got[0] to got[3] and
    // the event list can be checked by position. pumpUntil takes the running total, not the number
    // of new deliveries.
    ASSERT_EQ(task->GetManualPopup(platform->httpUrl(), "en", "world-2", 8, "shop_enter"), 0);
    ASSERT_TRUE(pumpUntil(1));
    ASSERT_EQ(task->GetNewsPopup(platform->httpUrl(), "ja", "world-3", 0), 0);
    ASSERT_TRUE(pumpUntil(2));
    // No popups are set for this key. The game is still called, with count 0, a null array and the
    // full set of headers.
    ASSERT_EQ(task->GetManualPopup(platform->httpUrl(), "en", "world-2", 8, "nothing_here"), 0);
    ASSERT_TRUE(pumpUntil(3));
    // An empty news list is not an error: the callback still runs, with a popup whose id is 0 and
    // whose texts are empty.
    routes->setPopups("EVENT_NEWS", {});
    ASSERT_EQ(task->GetNewsPopup(platform->httpUrl(), "ja", "world-3", 0), 0);
    ASSERT_TRUE(pumpUntil(4));

    const auto got = delivered();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, "manual");
    ASSERT_EQ(got[0].count, 2);
    expectFullPopup(got[0].popups[0], 21);
    EXPECT_EQ(got[0].popups[0].resourceKey, "shop_enter");
    expectMinimalPopup(got[0].popups[1], 22, "m2");
    // The second popup has no key of its own; the key that was asked for is not filled in for it.
    EXPECT_EQ(got[0].popups[1].resourceKey, "");
    EXPECT_EQ(got[0].headers, popupHeaders("tok-123", "world-2", "8", "en"));

    EXPECT_EQ(got[1].kind, "news");
    expectFullPopup(got[1].popups.at(0), 31);
    EXPECT_EQ(got[1].headerCount, 5);
    EXPECT_EQ(got[1].headers, popupHeaders("tok-123", "world-3", "0", "ja"));

    EXPECT_EQ(got[2].kind, "manual");
    EXPECT_EQ(got[2].count, 0);
    EXPECT_TRUE(got[2].nullArray);
    EXPECT_EQ(got[2].headerCount, 5);

    EXPECT_EQ(got[3].kind, "news");
    expectMinimalPopup(got[3].popups.at(0), 0, "");

    std::vector<std::string> types;
    for (const auto& e : journal->events()) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<std::string>{"pcsdk.onmanualpopup", "pcsdk.onnewspopup", "pcsdk.onmanualpopup",
                                               "pcsdk.onnewspopup"}));
}

// Each kind of failure is run through all three popup requests, 8 rows by 3 methods. The external
// error tells what the source reported: the HTTP status for 458, the service's code for 459, and 0
// for an exception.
TEST_F(PopupTaskTest, EveryFailureIsDeliveredAsOnErrorThenItsEventThenItsLog) {
    orlix::test::ClosedPort closed;
    constexpr const char* kHttp = "Popup call api http(s) error";
    constexpr const char* kResponse = "Popup call api response error";
    constexpr const char* kException = "PopupRest exception";
    // In the 459 rows with external 0 the service reported success but its value was no list. Text
    // that is not JSON, a ui part without disallowed_day and a refused connection end as 900
    // instead.
    const struct {
        const char* name;
        sim::Reply reply;
        bool refused;
        int result;
        const char* message;
        int external;
    } rows[] = {
        {"HTTP status", sim::Reply::json(404, "{}"), false, 458, kHttp, 404},
        {"service code", sim::Reply::json(200, R"({"code":7,"value":[]})"), false, 459, kResponse, 7},
        {"value null", sim::Reply::json(200, R"({"code":0,"value":null})"), false, 459, kResponse, 0},
        {"value missing", sim::Reply::json(200, R"({"code":0})"), false, 459, kResponse, 0},
        {"value not a list", sim::Reply::json(200, R"({"code":0,"value":{}})"), false, 459, kResponse, 0},
        {"not JSON", sim::Reply::json(200, "not json"), false, 900, kException, 0},
        {"ui without disallowed_day", sim::Reply::json(200, R"({"code":0,"value":[{"id":1,"control":{"ui":{}}}]})"),
         false, 900, kException, 0},
        {"refused", sim::Reply{}, true, 900, kException, 0},
    };
    // The type both selects the method in the switch below and is the functionType the game must
    // see, so the two uses have to stay in step.
    const struct {
        const char* errorFunc;
        const char* logText;
        int type;
    } methods[] = {
        {"ORLIX_PC_GET_AUTO_POPUP", "get auto popup api error occurred : ", 9},
        {"ORLIX_PC_GET_MANUAL_POPUP", "get manual popup api error occurred : ", 10},
        {"ORLIX_PC_GET_NEWS_POPUP", "get news popup api error occurred : ", 11},
    };
    for (const auto& row : rows) {
        for (const auto& method : methods) {
            SCOPED_TRACE(std::string(row.name) + " / " + method.errorFunc);
            // A fresh capture for each round is needed because several rows expect the same text:
            // null, missing and non-list values all log "Popup call api response error(0)". A line
            // left from an earlier round would end the wait too soon.
            LogCapture log(Sev::error);
            clearDelivered();
            journal->clear();
            // Replies alike to whichever request comes, so one row serves the three methods. The
            // reply is captured by copy and owned by the script.
            routes->setScript([reply = row.reply](const sim::RecordedRequest&) { return reply; });
            const std::string host = row.refused ? closed.url() : platform->httpUrl();
            switch (method.type) {
                case 9: ASSERT_EQ(task->GetAutoPopup(host, "ko", "w", 1), 0); break;
                case 10: ASSERT_EQ(task->GetManualPopup(host, "ko", "w", 1, "k"), 0); break;
                default: ASSERT_EQ(task->GetNewsPopup(host, "ko", "w", 1), 0); break;
            }
            // For the first row and method this gives "    get auto popup api error occurred :
            // Popup call api http(s) error(404)".
            const std::string expectedLog = std::string("    ") + method.logText + row.message + "(" +
                                            std::to_string(row.external) + ")";
            // The log is the closure's last step: once it is there, the job and the event are too.
            ASSERT_TRUE(waitUntil([&] { return log.has(Sev::error, expectedLog); })) << log.all();
            const auto events = journal->events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].type, "pcsdk.onerror");
            // The reverse of the success path, where the event is sent before the job is queued.
            EXPECT_TRUE(events[0].queueHeldAJob) << "the job is queued before the event is sent";
            EXPECT_EQ(events[0].params, (std::map<std::string, std::string>{
                                            {"error_type", std::to_string(row.result)},
                                            {"error_func", method.errorFunc},
                                            {"error_msg", row.message},
                                            {"error_external", std::to_string(row.external)},
                                        }));
            ASSERT_EQ(core->RunCallback(), 0);
            const auto got = delivered();
            ASSERT_EQ(got.size(), 1u);
            ASSERT_EQ(got[0].kind, "error");
            EXPECT_EQ(got[0].error.functionType, method.type);
            EXPECT_EQ(got[0].error.result, row.result);
            EXPECT_STREQ(got[0].error.message, row.message);
            EXPECT_EQ(got[0].error.externalError, row.external);
        }
    }
}

// The filter works per user and keeps the order of what remains: of 11, 12 and 13 it drops 12, and
// 13 stays because it was hidden under kMember + 1.
TEST_F(PopupTaskTest, TheFilterDropsThePopupsTheUserHid) {
    routes->setPopups("OPENING", {fullPopup(11), fullPopup(12), fullPopup(13)});
    hide(kMember, 12);
    hide(kMember + 1, 13);  // another user's choice
    ASSERT_EQ(task->GetAutoPopup(platform->httpUrl(), "ko", "w", 1), 0);
    ASSERT_TRUE(pumpUntil(1));
    auto got = delivered();
    ASSERT_EQ(got[0].kind, "auto");
    ASSERT_EQ(got[0].count, 2);
    expectFullPopup(got[0].popups[0], 11);
    expectFullPopup(got[0].popups[1], 13);
    EXPECT_EQ(got[0].headerCount, 5);

    hide(kMember, 11);
    hide(kMember, 13);
    // Without this the first delivery would still count, and pumpUntil(1) would be satisfied
    // before the second answer arrived.
    clearDelivered();
    ASSERT_EQ(task->GetAutoPopup(platform->httpUrl(), "ko", "w", 1), 0);
    ASSERT_TRUE(pumpUntil(1));
    got = delivered();
    ASSERT_EQ(got[0].kind, "auto");
    // When everything is filtered out the game is still called, with the headers but with no
    // array, just as for an empty manual answer.
    EXPECT_EQ(got[0].count, 0);
    EXPECT_TRUE(got[0].nullArray);
    EXPECT_EQ(got[0].headers, popupHeaders("tok-123", "w", "1", "ko"));
}

// A guid made of digits takes the place of the member number in the key. With guid "555", popup 12
// is dropped through the entry for 555, while 11 passes although it is hidden for kMember.
TEST_F(PopupTaskTest, AUserWithAGuidIsKeyedByItsNumber) {
    routes->setPopups("OPENING", {Popup::minimal(11, "a"), Popup::minimal(12, "b")});
    hide(kMember, 11);
    hide(555, 12);
    setGuid("555");
    ASSERT_EQ(task->GetAutoPopup(platform->httpUrl(), "ko", "w", 1), 0);
    ASSERT_TRUE(pumpUntil(1));
    const auto got = delivered();
    ASSERT_EQ(got[0].count, 1);
    EXPECT_EQ(got[0].popups[0].id, 11) << "hidden under the member number only";
}

// A guid that cannot be read as a number must not lose the answer: the filter goes on with the
// member number, so 12 is dropped and 11 is delivered.
TEST_F(PopupTaskTest, AGuidThatIsNotANumberFallsBackToTheMemberNumber) {
    LogCapture log(Sev::error);
    routes->setPopups("OPENING", {Popup::minimal(11, "a"), Popup::minimal(12, "b")});
    hide(kMember, 12);
    setGuid("guid-from-launcher");
    ASSERT_EQ(task->GetAutoPopup(platform->httpUrl(), "ko", "w", 1), 0);
    ASSERT_TRUE(pumpUntil(1));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, "auto") << "the answer is delivered, not failed";
    ASSERT_EQ(got[0].count, 1);
    EXPECT_EQ(got[0].popups[0].id, 11);
    EXPECT_TRUE(log.hasContaining(Sev::error, "guid is not a decimal number")) << log.all();
    // The log says what is wrong but must not contain the guid itself.
    EXPECT_EQ(log.all().find("guid-from-launcher"), std::string::npos);
}

TEST_F(PopupTaskTest, OverlappingRequestsEachDeliverTheirOwnHeaders) {
    // Each answer names the world it was asked for; the slow one is answered last.
    routes->setScript([](const sim::RecordedRequest& r) {
        // The world name comes from the request and decides the popup id, 1 for the slow world and
        // 2 for the fast one, which ties each delivery to the request that caused it.
        const std::string world = r.header("World-Id").value_or("");
        auto reply = sim::Reply::json(200, std::string(R"({"code":0,"value":[{"id":)") +
                                               (world == "slow-world" ? "1" : "2") + "}]}");
        if (world == "slow-world") reply.delay = 300ms;
        return reply;
    });
    ASSERT_EQ(task->GetAutoPopup(platform->httpUrl(), "ko", "slow-world", 1), 0);
    // The first request must have reached the platform before the token changes. Otherwise it
    // might still pick up "tok-456", and the test would not show that its headers belong to the
    // time of the call.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    sdk::Provider<sdk::InternalToken>::get()->update([](sdk::InternalToken& t) { t.accessToken = "tok-456"; });
    ASSERT_EQ(task->GetAutoPopup(platform->httpUrl(), "en", "fast-world", 2), 0);
    ASSERT_TRUE(pumpUntil(2));

    // Keyed by popup id so that the check does not rest on the order of delivery. Headers kept in
    // one shared place would give both popups the same token and world.
    std::map<int, Headers> byPopup;
    for (const auto& d : delivered()) {
        ASSERT_EQ(d.kind, "auto");
        ASSERT_EQ(d.count, 1);
        byPopup[d.popups[0].id] = d.headers;
    }
    EXPECT_EQ(byPopup[1], popupHeaders("tok-123", "slow-world", "1", "ko"));
    EXPECT_EQ(byPopup[2], popupHeaders("tok-456", "fast-world", "2", "en"));
}

// Puts three kinds of result in the queue, an array, a single popup and the community page, so
// that the discarding of each is exercised.
TEST_F(PopupTaskTest, UnInitDiscardsQueuedPopupsWithoutCallingTheGame) {
    LogCapture log(Sev::debug);
    routes->setPopups("OPENING", {fullPopup(1), fullPopup(2)});
    routes->setPopups("EVENT_NEWS", {fullPopup(3)});
    ASSERT_EQ(task->GetAutoPopup(platform->httpUrl(), "ko", "w", 1), 0);
    ASSERT_EQ(task->GetNewsPopup(platform->httpUrl(), "ko", "w", 1), 0);
    ASSERT_EQ(community(), 0);
    // Each closure logs this once its job is in the queue.
    ASSERT_TRUE(waitUntil([&] {
        return log.has(Sev::debug, "    GetAutoPopup callback push queue") &&
               log.has(Sev::debug, "    GetNewsPopup callback push queue") &&
               log.has(Sev::debug, "    GetCommunityPopup callback push queue");
    }));
    ASSERT_TRUE(queueHoldsAJob());
    core->UnInit();
    // Pumping after UnInit must not reach the game. The return value is ignored because the check
    // is on the deliveries alone.
    core->RunCallback();
    // Every discarded result is freed unrun (the sanitizer build reports anything left or freed twice).
    EXPECT_TRUE(delivered().empty());
}

// ---- the community page -----------------------------------------------------------------------------

TEST_F(PopupTaskTest, TheCommunityPageIsQueuedWhenTheConversionReturns) {
    LogCapture log(Sev::debug);
    ASSERT_EQ(community(), 0);
    // Synchronous: no waiting.
    EXPECT_EQ(scriptedAuth->calls, (std::vector<std::string>{"https://auth.example|mygame|tok-123"}));
    // The scripted conversion runs its closure inside the call, so the job must already be there
    // when GetCommunityPopup returns.
    ASSERT_TRUE(queueHoldsAJob());
    const auto events = journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onconverttoonlinetoken");
    EXPECT_TRUE(events[0].params.empty());
    // As with the automatic popups, the success event is sent before the job enters the queue.
    EXPECT_FALSE(events[0].queueHeldAJob);
    EXPECT_TRUE(log.has(Sev::debug, "    GetCommunityPopup callback push queue"));

    ASSERT_EQ(core->RunCallback(), 0);
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, "community");
    const PopupCopy& page = got[0].popups.at(0);
    EXPECT_FALSE(page.anyNullText);
    EXPECT_EQ(page.url, "https://page.example/cafe key?x=1") << "nothing added, nothing encoded";
    // The scripted answer holds nothing but tokens, so the close button, the 1 for disallowedDay
    // and the 1 for type are set on the library's side.
    EXPECT_TRUE(page.closeButton);
    EXPECT_FALSE(page.navigationBar || page.backButton || page.forwardButton || page.refreshButton ||
                 page.homeButton || page.disallowedButton);
    EXPECT_EQ(page.disallowedDay, 1);
    EXPECT_EQ(page.type, 1);
    EXPECT_EQ(page.normalFileUrl + page.normalFileId + page.pressedFileUrl + page.pressedFileId, "");
    EXPECT_EQ(got[0].headerCount, 9);
    // Two sets of tokens travel together: the pair from the conversion first, then the game's own
    // token as authorizationm. The names are compared exactly, mixed case included, and ADID is
    // sent with an empty value.
    EXPECT_EQ(got[0].headers, (Headers{{"authorization", "online-access"},
                                       {"authorizationr", "online-refresh"},
                                       {"authorizationm", "tok-123"},
                                       {"GameID", "mygame"},
                                       {"gameno", "321"},
                                       {"account_type", "2"},
                                       {"ServerID", "world-1"},
                                       {"characterNo", "-9"},
                                       {"ADID", ""}}));
}

// An error from the conversion passes through with its own message and external code. If neither
// closure ran, the task must still produce an answer, or the game would wait for nothing; it
// reports 10055 with external 0.
TEST_F(PopupTaskTest, AFailedConversionIsOnErrorAndANonAnswerIsAResponseError) {
    const struct {
        const char* name;
        ScriptedAuth::Answer answer;
        int result;
        const char* message;
        int external;
    } rows[] = {
        {"error", ScriptedAuth::Answer::error, 10054, "Auth call api http(s) error", 503},
        {"neither closure", ScriptedAuth::Answer::neither, 10055, "Auth call api response error", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(Sev::error);
        clearDelivered();
        journal->clear();
        // The task holds this same object, so the change takes effect with the next call.
        scriptedAuth->answer = row.answer;
        ASSERT_EQ(community(), 0);
        ASSERT_TRUE(queueHoldsAJob());
        const auto events = journal->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "pcsdk.onerror");
        EXPECT_EQ(events[0].params.at("error_func"), "ORLIX_PC_GET_COMMUNITY_POPUP");
        EXPECT_EQ(events[0].params.at("error_type"), std::to_string(row.result));
        // The log is already there when the call returns, so no waiting is needed here, unlike for
        // the popup requests.
        EXPECT_TRUE(log.has(Sev::error, std::string("    get community popup api error occurred : ") + row.message +
                                            "(" + std::to_string(row.external) + ")"))
            << log.all();
        ASSERT_EQ(core->RunCallback(), 0);
        const auto got = delivered();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].kind, "error");
        EXPECT_EQ(got[0].error.functionType, 1006);
        EXPECT_EQ(got[0].error.result, row.result);
        EXPECT_STREQ(got[0].error.message, row.message);
        EXPECT_EQ(got[0].error.externalError, row.external);
    }
}

// The same through the real authentication client and its route on the simulated platform.
TEST_F(PopupTaskTest, TheCommunityPageOnTheWire) {
    orlix::test::ClosedPort closed;
    // The fixture's core was started with the scripted client, so it is shut down and replaced by
    // one whose task has the real client. The callback table and the store are passed on, so
    // deliveries are still recorded in the same place.
    core->UnInit();
    core.reset();
    clearDelivered();
    core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), table, nullptr, store);
    task = makeTask(sdk::makeAuthRest());
    // The task is added before InitTask, the steps startCore took care of for the first core.
    core->AddTask(task);
    ASSERT_EQ(core->InitTask(), 0);
    // Both the "Bearer tok-789" of the conversion request and the authorizationm header given to
    // the game are expected to come from this token.
    sdk::Provider<sdk::InternalToken>::get()->update([](sdk::InternalToken& t) { t.accessToken = "tok-789"; });

    // The return code outweighs the token: code 12 is an error even with an access token present.
    // With code 0, a missing token and one that is a number are treated alike, as 10055 with
    // external 0, not as an exception.
    const struct {
        const char* name;
        sim::Reply reply;
        bool refused;
        const char* kind;
        int result;
        int external;
    } rows[] = {
        {"token", sim::Reply::json(200, R"({"return_code":0,"access_token":"on-1","refresh_token":"re-1"})"), false,
         "community", 0, 0},
        {"no token", sim::Reply::json(200, R"({"return_code":0})"), false, "error", 10055, 0},
        {"token of another type", sim::Reply::json(200, R"({"return_code":0,"access_token":5})"), false, "error",
         10055, 0},
        {"return code", sim::Reply::json(200, R"({"return_code":12,"access_token":"x"})"), false, "error", 10055, 12},
        {"HTTP status", sim::Reply::json(503, "{}"), false, "error", 10054, 503},
        {"refused", sim::Reply{}, true, "error", 900, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clearDelivered();
        // Emptied for each row so that requests().at(0) below is the request of this row.
        platform->clearRequests();
        platform->route("GET", "/auth/v3/online/token", [reply = row.reply](const sim::RecordedRequest&) { return reply; });
        ASSERT_EQ(task->GetCommunityPopup(row.refused ? closed.url() : platform->httpUrl(), "https://page.example",
                                          "mygame", 321, "world-1", 4, "cafe", 1),
                  0);
        ASSERT_TRUE(queueHoldsAJob()) << "answered before the method returns";
        ASSERT_EQ(core->RunCallback(), 0);
        const auto got = delivered();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].kind, row.kind);
        if (std::string(row.kind) == "community") {
            EXPECT_EQ(got[0].popups.at(0).url, "https://page.example/cafe");
            ASSERT_EQ(got[0].headers.size(), 9u);
            EXPECT_EQ(got[0].headers[0], (std::pair<std::string, std::string>{"authorization", "on-1"}));
            EXPECT_EQ(got[0].headers[1], (std::pair<std::string, std::string>{"authorizationr", "re-1"}));
            EXPECT_EQ(got[0].headers[2], (std::pair<std::string, std::string>{"authorizationm", "tok-789"}));
        } else {
            EXPECT_EQ(got[0].error.functionType, 1006);
            EXPECT_EQ(got[0].error.result, row.result);
            EXPECT_EQ(got[0].error.externalError, row.external);
        }
        // A refused connection never reaches the simulated platform, so its request list is empty
        // and at(0) would throw.
        if (!row.refused) {
            const auto request = platform->requests().at(0);
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.path, "/auth/v3/online/token");
            // Just the game id goes into the query; the access token travels in the Authorization
            // header.
            EXPECT_EQ(request.query, "game_id=mygame");
            EXPECT_EQ(request.header("Authorization"), "Bearer tok-789");
        }
    }
}

}  // namespace
