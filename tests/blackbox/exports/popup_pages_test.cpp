// The manual and news popups and the community page through the shared library: the requests as the
// platform receives them, the records and page headers the game's callbacks are handed, every failure
// row, the synchronous answers, and overlapping popup requests that each keep their own headers.
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "tests/support/blackbox/PopupScenario.h"

namespace exports_test {
namespace {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;
using Endpoint = sim::AuthRoutes::Endpoint;

sim::PopupRoutes::Popup fullPopup(int id, const std::string& resourceKey = std::string()) {
    sim::PopupRoutes::Popup p;
    p.id = id;
    p.url = "https://pages.example/" + std::to_string(id) + "?a=1&b=2";
    p.origin = "event";
    p.resourceKey = resourceKey;
    sim::PopupRoutes::Popup::Ui ui;
    ui.closeButton = true;
    ui.navigationBar = true;
    ui.backButton = false;
    ui.forwardButton = true;
    ui.refreshButton = false;
    ui.homeButton = true;
    ui.disallowedButton = false;
    ui.disallowedDay = 14;
    ui.normalFileUrl = "https://img.example/n.png";
    ui.normalFileId = "n-" + std::to_string(id);
    ui.pressedFileUrl = "https://img.example/p.png";
    ui.pressedFileId = "p-" + std::to_string(id);
    ui.type = 3;
    p.ui = ui;
    return p;
}

// Every field of fullPopup(id) as the game must receive it.
void expectFull(const Received::Popup& p, int id) {
    EXPECT_EQ(p.origin, "event");
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.url, "https://pages.example/" + std::to_string(id) + "?a=1&b=2");
    EXPECT_TRUE(p.closeButton);
    EXPECT_TRUE(p.navigationBar);
    EXPECT_FALSE(p.backButton);
    EXPECT_TRUE(p.forwardButton);
    EXPECT_FALSE(p.refreshButton);
    EXPECT_TRUE(p.homeButton);
    EXPECT_FALSE(p.disallowedButton);
    EXPECT_EQ(p.disallowedDay, 14);
    EXPECT_EQ(p.normalFileUrl, "https://img.example/n.png");
    EXPECT_EQ(p.normalFileId, "n-" + std::to_string(id));
    EXPECT_EQ(p.pressedFileUrl, "https://img.example/p.png");
    EXPECT_EQ(p.pressedFileId, "p-" + std::to_string(id));
    EXPECT_EQ(p.type, 3);
}

// A popup the answer gave only an id and an address (or nothing at all): every text empty, never null
// (the recorder writes "<null>" for a null text), no buttons, zeros.
void expectBare(const Received::Popup& p, int id, const std::string& url) {
    EXPECT_EQ(p.id, id);
    EXPECT_EQ(p.url, url);
    for (const auto* t : {&p.origin, &p.normalFileUrl, &p.normalFileId, &p.pressedFileUrl, &p.pressedFileId}) {
        EXPECT_EQ(*t, "");
    }
    EXPECT_FALSE(p.closeButton || p.navigationBar || p.backButton || p.forwardButton || p.refreshButton ||
                 p.homeButton || p.disallowedButton);
    EXPECT_EQ(p.disallowedDay, 0);
    EXPECT_EQ(p.type, 0);
}

Headers pageHeaders(const std::string& token, const std::string& world, const std::string& characterNo,
                    const std::string& language) {
    return {{"Authorization", token}, {"ServerID", world}, {"CharacterNo", characterNo},
            {"Accept-Language", language}, {"Accept", "text/html"}};
}

// The request headers of the popup gateway that every popup request carries.
void expectGatewayHeaders(const sim::RecordedRequest& request, const std::string& token, const std::string& world,
                          const std::string& characterNo, const std::string& language) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, sim::PopupRoutes::kPath);
    EXPECT_EQ(header(request, "Authorization"), "Bearer " + token);
    EXPECT_EQ(header(request, "x-device-type"), "C02");
    EXPECT_EQ(header(request, "Accept-Language"), language);
    EXPECT_EQ(header(request, "World-Id"), world);
    EXPECT_EQ(header(request, "Character-No"), characterNo);
    EXPECT_EQ(request.headerCount("Authorization"), 1u);
    EXPECT_TRUE(request.body.empty());
}

// Holds the platform's answers until the test opens it.
class AnswerGate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The deadline only guards against a hang.
        changed_.wait_for(lock, 60s, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Opens the gate when the scenario's scope ends, before the platform stops: a failing scenario never
// leaves a server thread waiting.
struct GateOpener {
    std::shared_ptr<AnswerGate> gate;
    ~GateOpener() { gate->open(); }
};

// Waits, with a deadline that only guards against a hang, until the gateway received count requests.
bool waitForPopupRequests(Platform& platform, const sim::PopupRoutes& popups, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (popups.requests().size() < count && std::chrono::steady_clock::now() < deadline) {
        platform.service().waitForRequests(platform.service().requestCount() + 1, 50ms);
    }
    return popups.requests().size() >= count;
}

// One popup operation as the failure table drives it.
struct PopupOperation {
    const char* name;
    int functionType;
    const char* successCall;
    std::function<int()> call;
};

std::vector<PopupOperation> popupOperations() {
    return {
        {"auto", ORLIX_PC_FUNC_GET_AUTO_POPUP, "OnGetAutoPopup", [] { return OrlixPC_GetAutoPopup(); }},
        {"manual", ORLIX_PC_FUNC_GET_MANUAL_POPUP, "OnGetManualPopup", [] { return OrlixPC_GetManualPopup("shop"); }},
        {"news", ORLIX_PC_FUNC_GET_NEWS_POPUP, "OnGetNewsPopup", [] { return OrlixPC_GetNewsPopup(); }},
    };
}

std::size_t successCalls() {
    return rec().count("OnGetAutoPopup") + rec().count("OnGetManualPopup") + rec().count("OnGetNewsPopup");
}

}  // namespace

SCENARIO(PopupPages, ManualPopupEndToEnd) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setManualPopups("event-shop", {fullPopup(41, "event-shop"),
                                           sim::PopupRoutes::Popup::minimal(42, "https://pages.example/42")});
    // A negative character number is sent and handed over as it is.
    const std::string token = ready(platform, "w1", -1, "EN");
    ASSERT_FALSE(token.empty());

    ASSERT_EQ(OrlixPC_GetManualPopup("event-shop"), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetManualPopup"));

    auto requests = popups->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "mashup_trigger_type=MANUAL&device_type=PCSDK&resource_key=event-shop");
    expectGatewayHeaders(requests[0], token, "w1", "-1", "en");

    Received r = rec().snapshot();
    ASSERT_EQ(r.manualPopupLists.size(), 1u);
    ASSERT_EQ(r.manualPopupLists[0].size(), 2u);
    expectFull(r.manualPopupLists[0][0], 41);
    expectBare(r.manualPopupLists[0][1], 42, "https://pages.example/42");
    // The resource key comes from the answer: a popup that names none gets the empty text.
    EXPECT_EQ(r.manualResourceKeys[0], (std::vector<std::string>{"event-shop", ""}));
    ASSERT_EQ(r.manualPopupHeaders.size(), 1u);
    EXPECT_EQ(r.manualPopupHeaders[0], pageHeaders(token, "w1", "-1", "en"));
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(platform.waitForEvent("pcsdk.onmanualpopup"));

    // A key with a blank reaches the gateway encoded and is read back as given; a key without popups is
    // an empty delivery, still with the five page headers.
    rec().clear();
    popups->setManualPopups("summer sale", {sim::PopupRoutes::Popup::minimal(43, "https://pages.example/43")});
    ASSERT_EQ(OrlixPC_GetManualPopup("summer sale"), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetManualPopup"));
    ASSERT_EQ(OrlixPC_GetManualPopup("nothing-here"), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetManualPopup", 2));
    requests = popups->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].query, "mashup_trigger_type=MANUAL&device_type=PCSDK&resource_key=summer%20sale");
    ASSERT_EQ(requests[1].params.count("resource_key"), 1u);
    EXPECT_EQ(requests[1].params.find("resource_key")->second, "summer sale");
    r = rec().snapshot();
    ASSERT_EQ(r.manualPopupLists.size(), 2u);
    ASSERT_EQ(r.manualPopupLists[0].size(), 1u);
    EXPECT_EQ(r.manualPopupLists[0][0].id, 43);
    EXPECT_TRUE(r.manualPopupLists[1].empty());
    EXPECT_EQ(r.manualPopupHeaders[1], pageHeaders(token, "w1", "-1", "en"));
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(PopupPages, NewsPopupEndToEnd) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    // Only the first of the news popups is handed over.
    popups->setPopups("EVENT_NEWS", {fullPopup(51), sim::PopupRoutes::Popup::minimal(52, "https://pages.example/52"),
                                     fullPopup(53)});
    const std::string token = ready(platform, "w9", 900000000001LL, "KO");
    ASSERT_FALSE(token.empty());

    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetNewsPopup"));
    const auto requests = popups->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "mashup_trigger_type=EVENT_NEWS&device_type=PCSDK");
    expectGatewayHeaders(requests[0], token, "w9", "900000000001", "ko");

    Received r = rec().snapshot();
    ASSERT_EQ(r.newsPopups.size(), 1u);
    expectFull(r.newsPopups[0], 51);
    ASSERT_EQ(r.newsPopupHeaders.size(), 1u);
    EXPECT_EQ(r.newsPopupHeaders[0], pageHeaders(token, "w9", "900000000001", "ko"));
    EXPECT_TRUE(platform.waitForEvent("pcsdk.onnewspopup"));

    // A minimal popup, then no news at all: one record of empty texts and zeros either way.
    popups->setPopups("EVENT_NEWS", {sim::PopupRoutes::Popup::minimal(52, "https://pages.example/52")});
    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetNewsPopup", 2));
    popups->setPopups("EVENT_NEWS", {});
    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetNewsPopup", 3));
    r = rec().snapshot();
    ASSERT_EQ(r.newsPopups.size(), 3u);
    expectBare(r.newsPopups[1], 52, "https://pages.example/52");
    expectBare(r.newsPopups[2], 0, "");
    EXPECT_EQ(r.newsPopupHeaders[2], pageHeaders(token, "w9", "900000000001", "ko"));
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

// Answers that are odd but not wrong: an element that is no object, mistyped members that are skipped,
// a fractional day, an image half given. Every text still arrives, empty where the answer had none.
SCENARIO(PopupPages, OddAnswersStillDeliverWholeRecords) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    ready(platform, "w1", 42, "EN");
    const std::string odd =
        R"([5,{"origin":null,"id":"7","url":"u7","type":9,"control":{"ui":{"visible":{"close_button":"yes",)"
        R"("home_button":true},"disallowed_day":7.9,"close_button_image":{"normal":{"file_url":"nu"},"type":4}}}}])";
    popups->setScript([odd](const sim::RecordedRequest&) {
        return sim::Reply::json(200, "{\"code\":0,\"value\":" + odd + "}");
    });
    ASSERT_EQ(OrlixPC_GetManualPopup("shop"), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetManualPopup"));
    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetNewsPopup"));

    const Received r = rec().snapshot();
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.manualPopupLists.size(), 1u);
    ASSERT_EQ(r.manualPopupLists[0].size(), 2u);
    expectBare(r.manualPopupLists[0][0], 0, "");
    EXPECT_EQ(r.manualResourceKeys[0], (std::vector<std::string>{"", ""}));
    const auto& p = r.manualPopupLists[0][1];
    EXPECT_EQ(p.origin, "");
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.url, "u7");
    EXPECT_FALSE(p.closeButton);
    EXPECT_TRUE(p.homeButton);
    EXPECT_EQ(p.disallowedDay, 7);
    EXPECT_EQ(p.normalFileUrl, "nu");
    EXPECT_EQ(p.normalFileId, "");
    EXPECT_EQ(p.pressedFileUrl, "");
    EXPECT_EQ(p.pressedFileId, "");
    EXPECT_EQ(p.type, 4);
    // The news popup is the first element: here one that is no object.
    ASSERT_EQ(r.newsPopups.size(), 1u);
    expectBare(r.newsPopups[0], 0, "");
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

// Every failure row of the popup gateway, for each of the three popup exports: one OnError with the
// row's codes, nothing else, and the next good request is delivered once.
SCENARIO(PopupPages, PopupFailureRows) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(1, "u")});
    popups->setManualPopups("shop", {sim::PopupRoutes::Popup::minimal(2, "v")});
    popups->setPopups("EVENT_NEWS", {sim::PopupRoutes::Popup::minimal(3, "w")});
    ready(platform, "w1", 42, "EN");

    constexpr int kHttp = ORLIX_PC_RESULT_POPUP_HTTP_ERROR;
    constexpr int kResponse = ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR;
    constexpr int kException = ORLIX_PC_RESULT_EXCEPTION;
    struct Row {
        const char* what;
        sim::Reply reply;
        int result;
        int externalError;
    };
    // The popup that breaks an answer comes first: the news parser reads the first popup only.
    const std::vector<Row> rows = {
        {"status 503", sim::Reply::json(503, R"({"code":0,"value":[]})"), kHttp, 503},
        {"status 404 without body", sim::Reply::text(404, ""), kHttp, 404},
        {"code 7", sim::Reply::json(200, R"({"code":7,"value":[]})"), kResponse, 7},
        {"code -2", sim::Reply::json(200, R"({"code":-2})"), kResponse, -2},
        {"code missing", sim::Reply::json(200, R"({"value":[]})"), kResponse, 0},
        {"code a text", sim::Reply::json(200, R"({"code":"0","value":[]})"), kResponse, 0},
        {"code a fraction", sim::Reply::json(200, R"({"code":0.5,"value":[]})"), kResponse, 0},
        {"value null", sim::Reply::json(200, R"({"code":0,"value":null})"), kResponse, 0},
        {"value missing", sim::Reply::json(200, R"({"code":0})"), kResponse, 0},
        {"value an object", sim::Reply::json(200, R"({"code":0,"value":{"id":1}})"), kResponse, 0},
        {"value a text", sim::Reply::json(200, R"({"code":0,"value":"[]"})"), kResponse, 0},
        {"body not JSON", sim::Reply::json(200, "<html>busy</html>"), kException, 0},
        {"body empty", sim::Reply::json(200, ""), kException, 0},
        {"body truncated", sim::Reply::json(200, R"({"code":0,"value":[{"id":1,)"), kException, 0},
        {"body not UTF-8", sim::Reply::json(200, "{\"code\":0,\"value\":[{\"url\":\"\xff\xfe\"}]}"), kException, 0},
        {"origin a number", sim::Reply::json(200, R"({"code":0,"value":[{"origin":5,"id":1}]})"), kException, 0},
        {"url an object", sim::Reply::json(200, R"({"code":0,"value":[{"id":1,"url":{}}]})"), kException, 0},
        {"ui not an object", sim::Reply::json(200, R"({"code":0,"value":[{"id":1,"control":{"ui":[]}}]})"),
         kException, 0},
        {"ui without disallowed_day",
         sim::Reply::json(200, R"({"code":0,"value":[{"id":1,"control":{"ui":{"visible":{}}}},{"id":2}]})"),
         kException, 0},
        {"disallowed_day a text",
         sim::Reply::json(200, R"({"code":0,"value":[{"id":1,"control":{"ui":{"disallowed_day":"3"}}}]})"),
         kException, 0},
        {"image file_url a number",
         sim::Reply::json(
             200, R"({"code":0,"value":[{"id":1,"control":{"ui":{"disallowed_day":1,"close_button_image":{"normal":{"file_url":1}}}}}]})"),
         kException, 0},
        {"connection reset", sim::Reply::reset(), kException, 0},
    };
    const auto operations = popupOperations();
    for (const Row& row : rows) {
        for (const auto& op : operations) {
            SCOPED_TRACE(std::string(row.what) + " / " + op.name);
            rec().clear();
            const sim::Reply reply = row.reply;
            popups->setScript([reply](const sim::RecordedRequest&) { return reply; });
            ASSERT_EQ(op.call(), 0);
            ASSERT_TRUE(pumpUntilCall("OnError"));
            // A wrongly queued delivery of the failed request would arrive before the next good one.
            popups->setScript({});
            ASSERT_EQ(op.call(), 0);
            ASSERT_TRUE(pumpUntilCall(op.successCall));
            const Received r = rec().snapshot();
            ASSERT_EQ(r.calls, (std::vector<std::string>{"OnError", op.successCall}));
            EXPECT_EQ(r.errors[0].functionType, op.functionType);
            EXPECT_EQ(r.errors[0].result, row.result);
            EXPECT_EQ(r.errors[0].externalError, row.externalError);
            const std::string message = r.errors[0].message ? r.errors[0].message : "<null>";
            EXPECT_EQ(message, row.result == kHttp       ? "Popup call api http(s) error"
                               : row.result == kResponse ? "Popup call api response error"
                                                         : "PopupRest exception");
        }
    }

    // No answer at all: the transport gives up, and each of the three requests, in flight together,
    // gets its one OnError.
    rec().clear();
    popups->setScript([](const sim::RecordedRequest&) { return sim::Reply::silence(); });
    for (const auto& op : operations) ASSERT_EQ(op.call(), 0) << op.name;
    ASSERT_TRUE(pumpUntilCall("OnError", operations.size()));
    popups->setScript({});
    for (const auto& op : operations) ASSERT_EQ(op.call(), 0) << op.name;
    ASSERT_TRUE(pumpUntil([] { return successCalls() >= 3; }));
    const Received r = rec().snapshot();
    EXPECT_EQ(r.calls.size(), 2 * operations.size());
    std::set<int> types;
    for (const auto& error : r.errors) {
        types.insert(error.functionType);
        EXPECT_EQ(error.result, kException);
        EXPECT_EQ(error.externalError, 0);
    }
    EXPECT_EQ(types, (std::set<int>{ORLIX_PC_FUNC_GET_AUTO_POPUP, ORLIX_PC_FUNC_GET_MANUAL_POPUP,
                                    ORLIX_PC_FUNC_GET_NEWS_POPUP}));
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(PopupPages, CommunityPageEndToEnd) {
    // The launcher data name the game number, the cafe key and the account type.
    setenv("game_no", "77", 1);
    setenv("cafe_key", "cafe-9", 1);
    setenv("account_type", "2", 1);
    Platform platform;
    // The page host is only joined into the address: it need not answer.
    auto addresses = sim::ServerConfigRoutes::allAddresses(platform.service().httpUrl());
    addresses["logs_tallyhub"] = platform.service().httpUrl() + Platform::kLogPath;
    addresses["sdkpage_quarnet"] = "https://web.example:8443/community";
    platform.serverConfig->setAddresses(addresses);
    platform.auth->setReply(Endpoint::onlineToken,
                            sim::Reply::json(200, R"({"return_code":0,"access_token":"online-A",)"
                                                  R"("refresh_token":"online-R","expire_in":60})"));
    const std::string token = ready(platform, "w1", 42, "EN");
    ASSERT_FALSE(token.empty());

    ASSERT_EQ(OrlixPC_GetCommunityPopup(), 0);
    // The conversion is over when the export returns.
    auto requests = platform.auth->requests(Endpoint::onlineToken);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, sim::AuthRoutes::kOnlineTokenPath);
    EXPECT_EQ(requests[0].query, "game_id=mygame");
    EXPECT_EQ(header(requests[0], "Authorization"), "Bearer " + token);
    EXPECT_EQ(header(requests[0], "x-device-type"), "C02");
    EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
    ASSERT_TRUE(pumpUntilCall("OnGetCommunityPopup"));

    Received r = rec().snapshot();
    ASSERT_EQ(r.communityPages.size(), 1u);
    const auto& page = r.communityPages[0];
    EXPECT_EQ(page.url, "https://web.example:8443/community/cafe-9");
    EXPECT_TRUE(page.closeButton);
    EXPECT_FALSE(page.navigationBar || page.backButton || page.forwardButton || page.refreshButton ||
                 page.homeButton || page.disallowedButton);
    EXPECT_EQ(page.disallowedDay, 1);
    for (const auto* t : {&page.normalFileUrl, &page.normalFileId, &page.pressedFileUrl, &page.pressedFileId}) {
        EXPECT_EQ(*t, "");
    }
    EXPECT_EQ(page.type, 1);
    const Headers expected = {{"authorization", "online-A"}, {"authorizationr", "online-R"},
                              {"authorizationm", token},     {"GameID", "mygame"},
                              {"gameno", "77"},              {"account_type", "2"},
                              {"ServerID", "w1"},            {"characterNo", "42"},
                              {"ADID", ""}};
    ASSERT_EQ(r.communityHeaders.size(), 1u);
    EXPECT_EQ(r.communityHeaders[0], expected);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(platform.waitForEvent("pcsdk.onconverttoonlinetoken"));

    // An answer with the access token only: the refresh header is the empty text; the profile of the
    // moment is used.
    rec().clear();
    platform.auth->clearScripts();
    ASSERT_EQ(OrlixPC_SetGameProfile("w2", -5), 0);
    ASSERT_EQ(OrlixPC_GetCommunityPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetCommunityPopup"));
    r = rec().snapshot();
    ASSERT_EQ(r.communityHeaders.size(), 1u);
    ASSERT_EQ(r.communityHeaders[0].size(), 9u);
    EXPECT_EQ(r.communityHeaders[0][0].first, "authorization");
    EXPECT_EQ(r.communityHeaders[0][0].second.rfind("online-", 0), 0u) << r.communityHeaders[0][0].second;
    EXPECT_EQ(r.communityHeaders[0][1], Header("authorizationr", ""));
    EXPECT_EQ(r.communityHeaders[0][6], Header("ServerID", "w2"));
    EXPECT_EQ(r.communityHeaders[0][7], Header("characterNo", "-5"));
    EXPECT_EQ(r.communityPages[0].url, "https://web.example:8443/community/cafe-9");
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

// Every failure row of the token conversion: the export still answers 0, the game gets one OnError of
// the community page and never the page.
SCENARIO(PopupPages, CommunityPageFailureRows) {
    Platform platform;
    ready(platform, "w1", 42, "EN");

    constexpr int kHttp = ORLIX_PC_RESULT_AUTH_HTTP_ERROR;
    constexpr int kResponse = ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR;
    constexpr int kException = ORLIX_PC_RESULT_EXCEPTION;
    struct Row {
        const char* what;
        sim::Reply reply;
        int result;
        int externalError;
    };
    const std::vector<Row> rows = {
        {"status 503", sim::Reply::json(503, R"({"return_code":0,"access_token":"t"})"), kHttp, 503},
        {"status 401", sim::Reply::text(401, "denied"), kHttp, 401},
        {"return_code 7", sim::Reply::json(200, R"({"return_code":7,"access_token":"t"})"), kResponse, 7},
        {"return_code missing", sim::Reply::json(200, R"({"access_token":"t"})"), kResponse, 0},
        {"return_code a text", sim::Reply::json(200, R"({"return_code":"0","access_token":"t"})"), kResponse, 0},
        {"access_token null", sim::Reply::json(200, R"({"return_code":0,"access_token":null})"), kResponse, 0},
        // A good code without a usable token is still answered.
        {"access_token missing", sim::Reply::json(200, R"({"return_code":0})"), kResponse, 0},
        {"access_token a number", sim::Reply::json(200, R"({"return_code":0,"access_token":5})"), kResponse, 0},
        {"access_token an object", sim::Reply::json(200, R"({"return_code":0,"access_token":{}})"), kResponse, 0},
        {"refresh_token a number", sim::Reply::json(200, R"({"return_code":0,"access_token":"t","refresh_token":5})"),
         kException, 0},
        {"body not JSON", sim::Reply::json(200, "not json"), kException, 0},
        {"body empty", sim::Reply::json(200, ""), kException, 0},
        {"connection reset", sim::Reply::reset(), kException, 0},
        // No answer: the export returns once the transport gave up.
        {"no answer", sim::Reply::silence(), kException, 0},
    };
    std::size_t failures = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        rec().clear();
        platform.auth->setReply(Endpoint::onlineToken, row.reply);
        ASSERT_EQ(OrlixPC_GetCommunityPopup(), 0);
        ++failures;
        ASSERT_TRUE(pumpUntilCall("OnError"));
        platform.auth->clearScripts();
        ASSERT_EQ(OrlixPC_GetCommunityPopup(), 0);
        ASSERT_TRUE(pumpUntilCall("OnGetCommunityPopup"));
        const Received r = rec().snapshot();
        ASSERT_EQ(r.calls, (std::vector<std::string>{"OnError", "OnGetCommunityPopup"}));
        EXPECT_EQ(r.errors[0].functionType, ORLIX_PC_FUNC_GET_COMMUNITY_POPUP);
        EXPECT_EQ(r.errors[0].result, row.result);
        EXPECT_EQ(r.errors[0].externalError, row.externalError);
        const std::string message = r.errors[0].message ? r.errors[0].message : "<null>";
        EXPECT_EQ(message, row.result == kHttp       ? "Auth call api http(s) error"
                           : row.result == kResponse ? "Auth call api response error"
                                                     : "AuthRest exception");
    }
    // Each failure was reported once to the log service, under the community page.
    const auto communityErrors = [&] {
        std::size_t n = 0;
        for (const auto& e : platform.events()) {
            if (e.type != "pcsdk.onerror") continue;
            const auto func = e.params.find("error_func");
            n += func != e.params.end() && func->second == "ORLIX_PC_GET_COMMUNITY_POPUP" ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(platform.waitForEvent("pcsdk.onerror", failures));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (communityErrors() < failures && std::chrono::steady_clock::now() < deadline) {
        platform.service().waitForRequests(platform.service().requestCount() + 1, 50ms);
    }
    EXPECT_EQ(communityErrors(), failures);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

// What the popup exports answer at once, where the shared export table does not show it: the game
// profile is required, an empty resource key is refused, and after UnInit nothing is sent.
SCENARIO(PopupPages, SynchronousAnswers) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    initAndComplete(platform, fullCallbacks());
    const auto refusedWithoutProfile = [] {
        EXPECT_EQ(OrlixPC_GetAutoPopup(), ORLIX_PC_RESULT_NO_GAME_PROFILE);
        EXPECT_EQ(OrlixPC_GetManualPopup("shop"), ORLIX_PC_RESULT_NO_GAME_PROFILE);
        EXPECT_EQ(OrlixPC_GetNewsPopup(), ORLIX_PC_RESULT_NO_GAME_PROFILE);
        EXPECT_EQ(OrlixPC_GetCommunityPopup(), ORLIX_PC_RESULT_NO_GAME_PROFILE);
    };
    refusedWithoutProfile();
    // A character number of 0 is no profile either.
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 0), 0);
    refusedWithoutProfile();
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 42), 0);
    EXPECT_EQ(OrlixPC_GetManualPopup(""), ORLIX_PC_RESULT_POPUP_EMPTY_RESOURCE_KEY);

    // Something accepted afterwards is the first thing to reach the platform and the game.
    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetNewsPopup"));
    EXPECT_EQ(popups->requests().size(), 1u);
    EXPECT_EQ(platform.auth->requestCount(Endpoint::onlineToken), 0u);
    Received r = rec().snapshot();
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.manualPopupLists.size() + r.autoPopupLists.size() + r.communityPages.size(), 0u);

    ASSERT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_EQ(OrlixPC_GetAutoPopup(), ORLIX_PC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(OrlixPC_GetManualPopup("shop"), ORLIX_PC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(OrlixPC_GetNewsPopup(), ORLIX_PC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(OrlixPC_GetCommunityPopup(), ORLIX_PC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(popups->requests().size(), 1u);
    EXPECT_EQ(platform.auth->requestCount(Endpoint::onlineToken), 0u);
}

// Four popup requests in flight at once, the game profile and the language changed between them: every
// delivery carries the page headers of its own request, and each request is delivered once.
SCENARIO(PopupPages, OverlappingRequestsKeepTheirOwnHeaders) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    const std::string token = ready(platform, "w1", 1, "EN");
    ASSERT_FALSE(token.empty());

    // Each answer names its request: the popup id is the world's number, the resource key echoed.
    const auto gate = std::make_shared<AnswerGate>();
    const GateOpener opener{gate};
    popups->setScript([gate](const sim::RecordedRequest& request) {
        gate->wait();
        const std::string world = request.header("World-Id").value_or("w0");
        const auto key = request.params.find("resource_key");
        sim::PopupRoutes::Popup p = sim::PopupRoutes::Popup::minimal(std::stoi(world.substr(1)), "https://p/" + world);
        if (key != request.params.end()) p.resourceKey = key->second;
        return sim::Reply::json(200, "{\"code\":0,\"value\":[" + p.json() + "]}");
    });

    ASSERT_EQ(OrlixPC_GetManualPopup("key-a"), 0);
    ASSERT_EQ(OrlixPC_SetGameProfile("w2", 2), 0);
    ASSERT_EQ(OrlixPC_SetLanguage("KO"), 0);
    ASSERT_EQ(OrlixPC_GetManualPopup("key-b"), 0);
    ASSERT_EQ(OrlixPC_SetGameProfile("w3", 3), 0);
    ASSERT_EQ(OrlixPC_GetAutoPopup(), 0);
    ASSERT_EQ(OrlixPC_SetGameProfile("w4", 4), 0);
    ASSERT_EQ(OrlixPC_SetLanguage("JA"), 0);
    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    // All four are held at the platform before any answer leaves it.
    ASSERT_TRUE(waitForPopupRequests(platform, *popups, 4));
    EXPECT_EQ(successCalls(), 0u);
    gate->open();
    ASSERT_TRUE(pumpUntil([] { return successCalls() >= 4; }));

    // Each request went out with its own values.
    std::map<std::string, const sim::RecordedRequest*> byWorld;
    const auto requests = popups->requests();
    for (const auto& request : requests) byWorld[header(request, "World-Id")] = &request;
    ASSERT_EQ(byWorld.size(), 4u);
    expectGatewayHeaders(*byWorld["w1"], token, "w1", "1", "en");
    expectGatewayHeaders(*byWorld["w2"], token, "w2", "2", "ko");
    expectGatewayHeaders(*byWorld["w3"], token, "w3", "3", "ko");
    expectGatewayHeaders(*byWorld["w4"], token, "w4", "4", "ja");

    // A further request after all four: anything delivered twice would have arrived before it.
    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetNewsPopup", 2));
    const Received r = rec().snapshot();
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.manualPopupLists.size(), 2u);
    std::map<std::string, std::pair<int, Headers>> manualByKey;
    for (std::size_t i = 0; i < r.manualPopupLists.size(); ++i) {
        ASSERT_EQ(r.manualPopupLists[i].size(), 1u);
        manualByKey[r.manualResourceKeys[i].at(0)] = {r.manualPopupLists[i][0].id, r.manualPopupHeaders[i]};
    }
    ASSERT_EQ(manualByKey.size(), 2u);
    EXPECT_EQ(manualByKey["key-a"].first, 1);
    EXPECT_EQ(manualByKey["key-a"].second, pageHeaders(token, "w1", "1", "en"));
    EXPECT_EQ(manualByKey["key-b"].first, 2);
    EXPECT_EQ(manualByKey["key-b"].second, pageHeaders(token, "w2", "2", "ko"));
    ASSERT_EQ(r.autoPopupLists.size(), 1u);
    ASSERT_EQ(r.autoPopupLists[0].size(), 1u);
    EXPECT_EQ(r.autoPopupLists[0][0].id, 3);
    EXPECT_EQ(r.autoPopupHeaders[0], pageHeaders(token, "w3", "3", "ko"));
    ASSERT_EQ(r.newsPopups.size(), 2u);
    EXPECT_EQ(r.newsPopups[0].id, 4);
    EXPECT_EQ(r.newsPopupHeaders[0], pageHeaders(token, "w4", "4", "ja"));
    EXPECT_EQ(r.newsPopups[1].id, 4);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

// Popup answers that arrive after UnInit, while the game runs a second session: they reach neither
// session's callbacks, and the second session's own request is delivered as usual.
SCENARIO(PopupPages, LateAnswersAfterUnInitReachNobody) {
    Platform platform;
    auto popups = sim::PopupRoutes::install(platform.service());
    ready(platform, "w1", 1, "EN");
    const auto gate = std::make_shared<AnswerGate>();
    const GateOpener opener{gate};
    popups->setScript([gate](const sim::RecordedRequest&) {
        gate->wait();
        return sim::Reply::json(200, R"({"code":0,"value":[{"id":9,"url":"https://p/late"}]})");
    });
    ASSERT_EQ(OrlixPC_GetAutoPopup(), 0);
    ASSERT_EQ(OrlixPC_GetManualPopup("shop"), 0);
    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    ASSERT_TRUE(waitForPopupRequests(platform, *popups, 3));
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    rec().clear();
    initAndComplete(platform, fullCallbacks());
    ASSERT_EQ(OrlixPC_SetGameProfile("w2", 2), 0);
    gate->open();
    // The first session's three answers were handled (and dropped) before the check below.
    const auto dropped = [&] {
        const std::string log = platform.logFileText();
        std::size_t n = 0;
        for (const char* method : {"GetAutoPopup", "GetManualPopup", "GetNewsPopup"}) {
            n += log.find(std::string("    ") + method + " answer dropped") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(pumpUntil([&] { return dropped() == 3; })) << platform.logFileText();

    popups->setScript({});
    popups->setPopups("EVENT_NEWS", {sim::PopupRoutes::Popup::minimal(10, "https://p/new")});
    ASSERT_EQ(OrlixPC_GetNewsPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetNewsPopup"));
    const Received r = rec().snapshot();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"OnInitComplete", "OnGetNewsPopup"}));
    ASSERT_EQ(r.newsPopups.size(), 1u);
    EXPECT_EQ(r.newsPopups[0].id, 10);
    EXPECT_EQ(r.newsPopupHeaders[0][1], Header("ServerID", "w2"));
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace exports_test

