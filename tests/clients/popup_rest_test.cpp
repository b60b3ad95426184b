// The popup client on the wire against the simulated popup gateway: what each request carries, what
// its closures receive, and every way an answer fails.
#include "sdk/clients/PopupRest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/platform/PopupRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using orlix::test::LogCapture;
using Sev = sdk::log::Severity;
using Popup = sim::PopupRoutes::Popup;

// Lets one test body run against all three requests; send turns each value into the matching
// client call.
enum class Op { autoPopup, manualPopup, newsPopup };

// What one request's closures received.
struct Received {
    // Names the request whose closure ran. Answers may arrive in another order than the requests
    // were sent, so tests match by tag and not by position.
    std::string tag;
    bool error = false;
    OrlixPCError record{};
    bool flag = false;
    std::vector<int> ids;
    std::vector<std::string> urls;
    std::vector<std::string> resourceKeys;
};

// Collects the answers of any number of requests. Each closure turns what it got into a Received
// and appends it under the mutex, because closures may run on a thread other than the test's. They
// hold a pointer to this object, so it has to stay in place and outlive every request that was
// given one.
class Outcome {
public:
    sdk::PopupService::GetAutoPopupCallback onAuto(std::string tag) {
        // The tag is captured by value, since the parameter is gone by the time the closure runs.
        // Ids and texts are copied out of the list, so the collected answer does not depend on how
        // long the popups live.
        return [this, tag](bool flag, sdk::AutoPopupResult list) {
            Received r;
            r.tag = tag;
            r.flag = flag;
            for (int i = 0; i < list->count; ++i) {
                r.ids.push_back(list->popups[i].id);
                r.urls.push_back(list->popups[i].url);
            }
            add(r);
        };
    }
    sdk::PopupService::GetManualPopupCallback onManual(std::string tag) {
        return [this, tag](bool flag, sdk::ManualPopupResult list) {
            Received r;
            r.tag = tag;
            r.flag = flag;
            for (int i = 0; i < list->count; ++i) {
                r.ids.push_back(list->popups[i].id);
                r.urls.push_back(list->popups[i].url);
                // Only the manual record has a resource key, so resourceKeys stays empty for the
                // other two requests.
                r.resourceKeys.push_back(list->popups[i].resourceKey);
            }
            add(r);
        };
    }
    sdk::PopupService::GetNewsPopupCallback onNews(std::string tag) {
        return [this, tag](bool flag, sdk::NewsPopupResult popup) {
            Received r;
            r.tag = tag;
            r.flag = flag;
            // News is a single record, so ids always gets one entry, even for an empty list, where
            // the parser gives a record with id 0.
            r.ids.push_back(popup->id);
            r.urls.push_back(popup->url);
            add(r);
        };
    }
    sdk::ErrorClosure onError(std::string tag) {
        return [this, tag](OrlixPCError e) {
            Received r;
            r.tag = tag;
            r.error = true;
            r.record = e;
            add(r);
        };
    }
    // Returns true once at least count answers are there and false after ten seconds. The
    // condition is checked under the lock before sleeping, so an answer that came earlier is not
    // missed. Extra answers also satisfy it, so a test that needs an exact number has to check the
    // size itself.
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return received_.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can read it while further answers arrive.
    std::vector<Received> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Meant for the start of a new round, when the answers of the last one are in; a late one
    // would be counted in the next round.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }

private:
    void add(Received r) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(std::move(r));
        changed_.notify_all();
    }
    // Guards received_; changed_ is signalled after each append.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
};

class PopupRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = orlix::test::startPlatform();
        routes = sim::PopupRoutes::install(*platform);
        rest = std::make_shared<sdk::PopupRest>();
    }
    void TearDown() override {
        // The outcome is declared last and so would be destroyed before the client. Resetting the
        // client here gives up the fixture's hold on it while the outcome its closures write to
        // still exists. The platform stops only afterwards.
        rest.reset();
        platform->stop();
    }

    // Both closures of a request get the same tag, so a test finds the answer whichever of them
    // ran. The resource key reaches the manual request alone; the other two ignore it.
    void send(Op op, const std::string& host, const std::string& tag, const std::string& resourceKey = "shop_enter",
              std::int64_t characterNo = 77, const std::string& token = "tok-1") {
        switch (op) {
            case Op::autoPopup:
                rest->GetAutoPopup(host, "ko", "world-1", characterNo, token, outcome.onAuto(tag), outcome.onError(tag));
                break;
            case Op::manualPopup:
                rest->GetManualPopup(host, "ko", "world-1", characterNo, resourceKey, token, outcome.onManual(tag),
                                     outcome.onError(tag));
                break;
            case Op::newsPopup:
                rest->GetNewsPopup(host, "ko", "world-1", characterNo, token, outcome.onNews(tag), outcome.onError(tag));
                break;
        }
    }

    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<sim::PopupRoutes> routes;
    std::shared_ptr<sdk::PopupRest> rest;
    Outcome outcome;
};

TEST_F(PopupRestTest, EachRequestCarriesItsTriggerAndTheProfileHeaders) {
    // The resource key is percent-encoded byte by byte as UTF-8: a space becomes %20 and not a
    // plus, and the two bytes of the accented letter become %C3%A9. In the last row the percent
    // sign itself becomes %25, so "%41" travels as %2541 and decodes back to "%41" and not to "A".
    // The character numbers run from -1 over 0 to the largest 64-bit value and have to arrive as
    // plain decimals.
    const struct {
        Op op;
        const char* resourceKey;
        std::int64_t characterNo;
        const char* query;
        const char* resourceParam;  // decoded; null: none
    } rows[] = {
        {Op::autoPopup, "", 77, "mashup_trigger_type=OPENING&device_type=PCSDK", nullptr},
        {Op::newsPopup, "", -1, "mashup_trigger_type=EVENT_NEWS&device_type=PCSDK", nullptr},
        {Op::manualPopup, "shop_enter", 0, "mashup_trigger_type=MANUAL&device_type=PCSDK&resource_key=shop_enter",
         "shop_enter"},
        // The key is one query value, whatever it holds: it cannot end early or add a parameter.
        {Op::manualPopup, "gate k\xC3\xA9y", 9223372036854775807LL,
         "mashup_trigger_type=MANUAL&device_type=PCSDK&resource_key=gate%20k%C3%A9y", "gate k\xC3\xA9y"},
        {Op::manualPopup, "a&b=c#d+e%41", 1,
         "mashup_trigger_type=MANUAL&device_type=PCSDK&resource_key=a%26b%3Dc%23d%2Be%2541", "a&b=c#d+e%41"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        // Requests and answers of the previous row are dropped, so that the counts below speak of
        // this row only.
        platform->clearRequests();
        outcome.clear();
        send(row.op, platform->httpsUrl(), "t", row.resourceKey, row.characterNo);
        ASSERT_TRUE(outcome.waitFor(1));
        EXPECT_FALSE(outcome.received()[0].error);

        const auto requests = routes->requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_TRUE(r.tls);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/popup-gw/v2.0/mashup-popups");
        EXPECT_EQ(r.query, row.query);
        EXPECT_EQ(r.body, "");
        // The decoded side of the same rule: exactly one resource_key with the original text, so
        // an ampersand or equals sign inside the key did not split it.
        if (row.resourceParam) {
            ASSERT_EQ(r.params.count("resource_key"), 1u);
            EXPECT_EQ(r.params.find("resource_key")->second, row.resourceParam);
        } else {
            EXPECT_EQ(r.params.count("resource_key"), 0u);
        }
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("x-device-type"), "C02");
        EXPECT_EQ(r.header("Accept-Language"), "ko");
        EXPECT_EQ(r.header("World-Id"), "world-1");
        EXPECT_EQ(r.header("Character-No"), std::to_string(row.characterNo));
    }
}

TEST_F(PopupRestTest, TheClosuresReceiveThePopupsOfTheirTrigger) {
    // This popup has a ui, so it needs a disallowedDay for the client's parser to accept it; the
    // minimal ones carry no settings of their own.
    Popup full{42, "https://pages.example/42", "event", "", Popup::Ui{}};
    full.ui->closeButton = true;
    full.ui->disallowedDay = 3;
    routes->setPopups("OPENING", {full, Popup::minimal(7, "https://pages.example/7")});
    // Two news popups are offered, but the closure may receive only the first, id 8.
    routes->setPopups("EVENT_NEWS", {Popup::minimal(8, "news-1"), Popup::minimal(9, "news-2")});
    Popup manual = Popup::minimal(5, "https://pages.example/5");
    manual.resourceKey = "shop_enter";
    routes->setManualPopups("shop_enter", {manual});

    send(Op::autoPopup, platform->httpUrl(), "auto");
    send(Op::manualPopup, platform->httpUrl(), "manual");
    send(Op::newsPopup, platform->httpUrl(), "news");
    // A key for which nothing was registered is still a success: the flag is true and the list is
    // empty.
    send(Op::manualPopup, platform->httpUrl(), "unknown key", "no_such_key");
    ASSERT_TRUE(outcome.waitFor(4));
    std::map<std::string, Received> byTag;
    // The four requests overlap, so their answers are sorted by tag. Four distinct tags among them
    // mean that each request got its answer.
    for (const auto& r : outcome.received()) byTag[r.tag] = r;
    ASSERT_EQ(byTag.size(), 4u);
    for (const auto& [tag, r] : byTag) {
        SCOPED_TRACE(tag);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.flag);
    }
    EXPECT_EQ(byTag["auto"].ids, (std::vector<int>{42, 7}));
    EXPECT_EQ(byTag["auto"].urls, (std::vector<std::string>{"https://pages.example/42", "https://pages.example/7"}));
    EXPECT_EQ(byTag["manual"].ids, (std::vector<int>{5}));
    EXPECT_EQ(byTag["manual"].resourceKeys, (std::vector<std::string>{"shop_enter"}));
    EXPECT_EQ(byTag["news"].ids, (std::vector<int>{8}));
    EXPECT_EQ(byTag["news"].urls, (std::vector<std::string>{"news-1"}));
    EXPECT_TRUE(byTag["unknown key"].ids.empty());
}

TEST_F(PopupRestTest, EveryFailureReachesTheErrorClosureOnce) {
    orlix::test::ClosedPort closed;
    constexpr const char* kHttp = "Popup call api http(s) error";
    constexpr const char* kResponse = "Popup call api response error";
    constexpr const char* kException = "PopupRest exception";
    // Three groups of results. 458 is an HTTP status other than success, with the status as
    // external code, whatever the body holds. 459 is a bad envelope: code has to be an integer 0
    // (0.0 is refused) and value an array; the external code is the service's number or 0. 900
    // covers everything that throws, from broken JSON to a refused connection. The "service code"
    // row also holds an invalid popup, so its 459 shows that the code is judged before the popups
    // are parsed.
    const struct {
        const char* name;
        sim::Reply reply;
        bool refused;
        int result;
        const char* message;
        int external;
    } rows[] = {
        {"HTTP status", sim::Reply::json(404, R"({"code":0,"value":[]})"), false, 458, kHttp, 404},
        {"HTTP status, text body", sim::Reply::text(503, "busy"), false, 458, kHttp, 503},
        {"service code", sim::Reply::json(200, R"({"code":7,"value":[{"origin":5}]})"), false, 459, kResponse, 7},
        {"code as text", sim::Reply::json(200, R"({"code":"0","value":[]})"), false, 459, kResponse, 0},
        {"code with fraction", sim::Reply::json(200, R"({"code":0.0,"value":[]})"), false, 459, kResponse, 0},
        {"no code", sim::Reply::json(200, R"({"value":[]})"), false, 459, kResponse, 0},
        {"value null", sim::Reply::json(200, R"({"code":0,"value":null})"), false, 459, kResponse, 0},
        {"value missing", sim::Reply::json(200, R"({"code":0})"), false, 459, kResponse, 0},
        {"value an object", sim::Reply::json(200, R"({"code":0,"value":{"id":1}})"), false, 459, kResponse, 0},
        {"not JSON", sim::Reply::json(200, "<html>"), false, 900, kException, 0},
        {"empty body", sim::Reply::json(200, ""), false, 900, kException, 0},
        {"invalid UTF-8", sim::Reply::json(200, "{\"code\":0,\"value\":[{\"url\":\"\xC0\xAF\"}]}"), false, 900,
         kException, 0},
        {"ui without disallowed_day",
         sim::Reply::json(200, R"({"code":0,"value":[{"id":2,"control":{"ui":{}}},{"id":1}]})"), false, 900, kException,
         0},
        {"text member of another type", sim::Reply::json(200, R"({"code":0,"value":[{"url":1}]})"), false, 900,
         kException, 0},
        {"refused", sim::Reply{}, true, 900, kException, 0},
    };
    const Op ops[] = {Op::autoPopup, Op::manualPopup, Op::newsPopup};
    for (const auto& row : rows) {
        for (const Op op : ops) {
            // The function types are written out as numbers, so the test also holds the values
            // fixed.
            const int type = op == Op::autoPopup ? 9 : op == Op::manualPopup ? 10 : 11;
            SCOPED_TRACE(std::string(row.name) + " / function type " + std::to_string(type));
            outcome.clear();
            // The reply is captured by value, so the script does not refer back to the row.
            routes->setScript([reply = row.reply](const sim::RecordedRequest&) { return reply; });
            // In the refused row the request goes to a closed port and never reaches the script.
            send(op, row.refused ? closed.url() : platform->httpUrl(), "t");
            ASSERT_TRUE(outcome.waitFor(1));
            // A second request proves nothing further arrives for the first.
            routes->setScript({});
            send(op, platform->httpUrl(), "after");
            ASSERT_TRUE(outcome.waitFor(2));
            const auto got = outcome.received();
            ASSERT_EQ(got.size(), 2u);
            // Two entries with one tag would mean that one request was answered twice and the
            // other not yet. The order is left open, so the failed answer is picked by tag below.
            ASSERT_NE(got[0].tag, got[1].tag) << "one answer each";
            const Received& failed = got[0].tag == "t" ? got[0] : got[1];
            ASSERT_TRUE(failed.error);
            EXPECT_EQ(failed.record.functionType, type);
            EXPECT_EQ(failed.record.result, row.result);
            EXPECT_STREQ(failed.record.message, row.message);
            EXPECT_EQ(failed.record.externalError, row.external);
        }
    }
}

// The same envelope error is logged at error severity for the automatic request and at debug for
// the manual and news requests, while the line with the response status is at debug for all three.
TEST_F(PopupRestTest, OnlyTheAutomaticRequestLogsEnvelopeErrorsAtErrorSeverity) {
    routes->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":7,"value":[]})"); });
    for (const Op op : {Op::autoPopup, Op::manualPopup, Op::newsPopup}) {
        // A new capture for each request, so a line from the previous one cannot satisfy the
        // check.
        LogCapture log(Sev::debug);
        outcome.clear();
        send(op, platform->httpUrl(), "t");
        ASSERT_TRUE(outcome.waitFor(1));
        EXPECT_TRUE(log.has(op == Op::autoPopup ? Sev::error : Sev::debug, "    code 7")) << log.all();
        EXPECT_TRUE(log.has(Sev::debug, "    -popup rest: response is 200")) << log.all();
    }
}

TEST_F(PopupRestTest, OverlappingRequestsAreEachAnsweredThroughTheirOwnClosures) {
    // The token tells the two requests apart: "slow" gets popup 1 after 200 ms and any other token
    // popup 2 at once. Comparing with an optional keeps a request without the header from
    // matching.
    routes->setScript([](const sim::RecordedRequest& r) {
        const bool slow = r.header("Authorization") == std::optional<std::string>("Bearer slow");
        auto reply = sim::Reply::json(200, std::string(R"({"code":0,"value":[{"id":)") + (slow ? "1" : "2") + "}]}");
        if (slow) reply.delay = 200ms;
        return reply;
    });
    send(Op::autoPopup, platform->httpUrl(), "slow", "", 1, "slow");
    // The second request is sent only when the first has reached the server, so the first is still
    // waiting for its delayed reply and the two really overlap.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    send(Op::autoPopup, platform->httpUrl(), "fast", "", 2, "fast");
    ASSERT_TRUE(outcome.waitFor(2));
    std::map<std::string, std::vector<int>> byTag;
    for (const auto& r : outcome.received()) byTag[r.tag] = r.ids;
    // If the client kept one shared place for the closures of a call, the second request would
    // replace those of the first, and popup 1 would arrive under "fast".
    EXPECT_EQ(byTag, (std::map<std::string, std::vector<int>>{{"fast", {2}}, {"slow", {1}}}));
}

TEST_F(PopupRestTest, StoredClosuresServeARequestSentWithoutAny) {
    routes->setPopups("OPENING", {Popup::minimal(3, "u")});
    // The stored closures have to be set before the call, which passes null for both of its own.
    // The error closure bears the same tag, so the check of the ids is what shows that the popup
    // closure ran.
    rest->getAutoPopupCallback.set(outcome.onAuto("stored"));
    rest->errorCallback.set(outcome.onError("stored"));
    rest->GetAutoPopup(platform->httpUrl(), "ko", "w", 1, "tok", nullptr, nullptr);
    ASSERT_TRUE(outcome.waitFor(1));
    EXPECT_EQ(outcome.received()[0].tag, "stored");
    EXPECT_EQ(outcome.received()[0].ids, (std::vector<int>{3}));
}

}  // namespace
