// The remote event log: the record on the wire, success and failure of a post, the on/off switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/Utf8.h"
#include "sdk/events/EventBacklog.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/OrlixLogRest.h"
#include "sdk/http/Restful.h"
#include "sdk/log/Log.h"
#include "support/Endpoints.h"
#include "support/ProcessCensus.h"
#include "support/ScenarioChild.h"
#include "support/SimPlatform.h"
#include "support/TransportHold.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using F = sdk::OrlixLogFeed;
using orlix::test::LogCapture;

// A feed in the state the library gives it at load, with a fixed operating-system text.
std::shared_ptr<sdk::OrlixLogFeed> loadTimeFeed() {
    auto feed = std::make_shared<sdk::OrlixLogFeed>();
    for (int i : {1, 2, 4, 5, 11, 6, 12, 19, 13, 14, 15, 16, 17}) feed->setField(i, "");
    feed->setField(F::log_source_type, "pc_sdk");
    feed->setField(F::device_os, "Linux 6(6.1), 6.1.0, 64bit");
    feed->setField(F::sdk_version, "2.6.0");
    return feed;
}

struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool success = false;
    std::int32_t status = -1;
    std::string body;

    // Shares the record: an answer may still be handled while a test that did not wait for it ends.
    static sdk::RemoteLogService::CompletionHandler handler(const std::shared_ptr<Completion>& self) {
        return [self](bool ok, std::int32_t s, const std::string& b) {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->calls;
            self->success = ok;
            self->status = s;
            self->body = b;
            self->changed.notify_all();
        };
    }
    bool wait() { return waitFor(1); }
    bool waitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return calls >= count; });
    }
};

class RemoteLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform = orlix::test::startPlatform();
        platform->route("POST", "/std_orlix",
                        [this](const sim::RecordedRequest&) { return sim::Reply::json(status, "{}"); });
        remote = std::make_shared<sdk::OrlixLogRest>();
        remote->setFeed(loadTimeFeed());
        remote->SetEnable(true);
        remote->SetHost(platform->httpUrl() + "/std_orlix");
        remote->setCompletionHandler(Completion::handler(completionRecord));
    }
    // Posts still in flight must not reach this fixture's completion once the fixture is gone.
    void TearDown() override {
        if (remote) remote->setCompletionHandler({});
    }

    std::string postAndGetBody(const std::string& name, const std::map<std::string, std::string>& params) {
        EXPECT_TRUE(remote->SendLog(name, params));
        EXPECT_TRUE(platform->waitForRequests(1, 5s));
        auto all = platform->requests();
        return all.empty() ? "" : all.front().body;
    }

    std::atomic<int> status{200};
    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<sdk::OrlixLogRest> remote;
    std::shared_ptr<Completion> completionRecord = std::make_shared<Completion>();
    Completion& completion = *completionRecord;
};

// client_time is the only field that changes per record; it is checked, then fixed for comparison.
std::string withFixedTime(const std::string& body) {
    static const std::regex time(R"("client_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")");
    EXPECT_TRUE(std::regex_search(body, time)) << body;
    return std::regex_replace(body, time, R"("client_time":"T")");
}

TEST_F(RemoteLogTest, PostsTheExactRecordOfTheFeed) {
    remote->setFeedField(F::game_id, "mygame");
    remote->setFeedField(F::environment, "qa");
    remote->setFeedField(F::session_id, "3f0c3e0e-0000-4000-8000-000000000001");
    std::string body =
        postAndGetBody("pcsdk.getstat.try", {{"stat_id", "kills"}, {"appkey", "abcdef~uvwxyz"}});
    EXPECT_EQ(
        withFixedTime(body),
        R"({"action_info":{"action_param":{"appkey":"abcdef~uvwxyz","stat_id":"kills"},"action_type":"pcsdk.getstat.try"},)"
        R"("character_info":null,"client_time":"T","country_ip":"","custom_action_info":null,)"
        R"("device_os":"Linux 6(6.1), 6.1.0, 64bit","environment":"qa","event_tag":"","game_id":"mygame","guid":"",)"
        R"("locale":"","log_source_type":"pc_sdk","member_no":"","protocol_type":"","ref_session_id":"",)"
        R"("ref_source_type":"","sdk_version":"2.6.0","service_protocol":"",)"
        R"("session_id":"3f0c3e0e-0000-4000-8000-000000000001","uuid":""})");

    auto req = platform->requests().front();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Transfer-Encoding"), "chunked");
    ASSERT_TRUE(completion.wait());
    EXPECT_TRUE(completion.success);
}

// An export notes its events and hands them over as it returns; a field it changes meanwhile (a game
// profile) shows in the events noted after the change only.
TEST_F(RemoteLogTest, EventsNotedInAHandOverCarryTheFeedAsItWasAtTheirCall) {
    remote->setFeedField(F::game_id, "before");
    {
        const sdk::Restful::HandOverBatch handOver;
        sdk::TakenEvent first;
        first.stem = "pcsdk.first.";
        first.suffix = "try";
        sdk::sendEventLater(std::move(first), remote);
        remote->setFeedField(F::game_id, "after");
        EXPECT_TRUE(remote->SendLog("pcsdk.second", {{"n", "2"}}));
    }
    ASSERT_TRUE(platform->waitForRequests(2, 5s));
    std::map<std::string, std::string> gameIdByEvent;
    for (const auto& request : platform->requests()) {
        const auto document = web::json::value::parse(request.body);
        gameIdByEvent[document.at("action_info").at("action_type").as_string()] =
            document.at("game_id").as_string();
    }
    EXPECT_EQ(gameIdByEvent,
              (std::map<std::string, std::string>{{"pcsdk.first.try", "before"}, {"pcsdk.second", "after"}}));
}

TEST_F(RemoteLogTest, EventWithoutParametersCarriesAnEmptyObject) {
    std::string body = postAndGetBody("heartbeat", {});
    EXPECT_NE(body.find(R"("action_info":{"action_param":{},"action_type":"heartbeat"})"), std::string::npos)
        << body;
}

TEST_F(RemoteLogTest, FeedObjectFieldsAndNeverSetFieldsStayApart) {
    auto feed = std::make_shared<sdk::OrlixLogFeed>();  // nothing set: every field null
    feed->setField(F::character_info, {{"character_no", web::json::value::string("77")},
                                       {"world_id", web::json::value::string("w1")}});
    remote->setFeed(feed);
    std::string body = withFixedTime(postAndGetBody("pcsdk.setgameprofile.try", {}));
    EXPECT_NE(body.find(R"("character_info":{"character_no":"77","world_id":"w1"})"), std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("game_id":null)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("custom_action_info":null)"), std::string::npos) << body;
}

TEST_F(RemoteLogTest, PostedTextIsValidUtf8) {
    std::string bad = "caf\xC3\xA9 \xFF\xFE end";
    remote->setFeedField(F::game_id, bad);
    std::string body = postAndGetBody(
        "pcsdk.on\xC0"
        "error",
        {{"error_msg", bad}, {"k\xFF", "v"}});
    EXPECT_TRUE(Util::isValidUtf8(body)) << body;
    EXPECT_NE(body.find(u8"caf\u00e9 \ufffd"), std::string::npos) << body;
    EXPECT_NO_THROW(web::json::value::parse(body));
}

TEST_F(RemoteLogTest, SuccessIsStatus200Or201Only) {
    struct Case {
        int status;
        bool success;
    };
    for (const Case c :
         {Case{200, true}, Case{201, true}, Case{204, false}, Case{404, false}, Case{500, false}}) {
        SCOPED_TRACE(c.status);
        status = c.status;
        auto record = std::make_shared<Completion>();
        Completion& done = *record;
        remote->setCompletionHandler(Completion::handler(record));
        ASSERT_TRUE(remote->SendLog("pcsdk.init.try_sync", {}));
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(done.success, c.success);
        EXPECT_EQ(done.status, c.status);
    }
}

TEST_F(RemoteLogTest, FailedPostIsOnlyLoggedAndReported) {
    orlix::test::ClosedPort closed;
    remote->SetHost(closed.url() + "/std_orlix");
    std::mutex m;
    std::vector<std::string> errors;
    sdk::log::setCapture([&](sdk::log::Severity s, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        if (s == sdk::log::Severity::error) errors.push_back(text);
    });
    EXPECT_TRUE(remote->SendLog("pcsdk.init.try_sync", {}));
    ASSERT_TRUE(completion.wait());
    sdk::log::setCapture({});
    EXPECT_FALSE(completion.success);
    EXPECT_EQ(completion.status, 0);
    EXPECT_EQ(completion.body, "exception occurred.");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("    OrlixLogRest exception: ", 0), 0u) << errors[0];
}

// Replacing the completion handler waits for a call of the old one in progress, and the old one is
// never called afterwards: its owner may go while posts are still in flight.
TEST_F(RemoteLogTest, AReplacedCompletionHandlerIsNeitherRunningNorCalledAgain) {
    struct OldHandler {
        std::mutex mutex;
        std::condition_variable changed;
        bool running = false;
        bool released = false;
        int calls = 0;
        bool replaced = false;
        bool runningWhenReplaced = false;
        int callsWhenReplaced = 0;
    };
    auto old = std::make_shared<OldHandler>();
    remote->setCompletionHandler([old](bool, std::int32_t, const std::string&) {
        std::unique_lock<std::mutex> lock(old->mutex);
        ++old->calls;
        old->running = true;
        old->changed.notify_all();
        old->changed.wait_for(lock, 30s, [&] { return old->released; });
        old->running = false;
    });
    ASSERT_TRUE(remote->SendLog("pcsdk.getstat.try", {}));
    {
        std::unique_lock<std::mutex> lock(old->mutex);
        ASSERT_TRUE(old->changed.wait_for(lock, 30s, [&] { return old->running; }));
    }
    std::thread replacer([&] {
        remote->setCompletionHandler(Completion::handler(completionRecord));
        std::lock_guard<std::mutex> lock(old->mutex);
        old->replaced = true;
        old->runningWhenReplaced = old->running;
        old->callsWhenReplaced = old->calls;
        old->changed.notify_all();
    });
    {
        // A replacement that does not wait returns meanwhile; one that waits is let go after this.
        std::unique_lock<std::mutex> lock(old->mutex);
        old->changed.wait_for(lock, 500ms, [&] { return old->replaced; });
        old->released = true;
        old->changed.notify_all();
    }
    replacer.join();
    EXPECT_FALSE(old->runningWhenReplaced);
    ASSERT_TRUE(remote->SendLog("pcsdk.getstat.success", {}));
    ASSERT_TRUE(completion.wait());
    std::lock_guard<std::mutex> lock(old->mutex);
    EXPECT_EQ(old->calls, old->callsWhenReplaced);
    EXPECT_EQ(old->calls, 1);
}

TEST_F(RemoteLogTest, DisabledLogSendsNothing) {
    remote->SetEnable(false);
    EXPECT_FALSE(remote->SendLog("pcsdk.getstat.try", {{"stat_id", "kills"}}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(platform->requestCount(), 0u);
    EXPECT_EQ(completion.calls, 0);
}

TEST_F(RemoteLogTest, SendLogOnABrokenUrlAnswersFalseWithoutThrowing) {
    std::mutex m;
    std::vector<std::string> errors;
    sdk::log::setCapture([&](sdk::log::Severity s, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        if (s == sdk::log::Severity::error) errors.push_back(text);
    });
    for (const char* url : {"", "ftp://127.0.0.1/std_orlix", "http://", "not a url"}) {
        SCOPED_TRACE(url);
        remote->SetHost(url);
        bool sent = true;
        EXPECT_NO_THROW(sent = remote->SendLog("pcsdk.getstat.try", {}));
        EXPECT_FALSE(sent);
    }
    sdk::log::setCapture({});
    EXPECT_EQ(errors.size(), 4u);
    EXPECT_EQ(platform->requestCount(), 0u);

    // The address is checked again once it changes: a good one after the broken ones is used, and
    // the same broken one set again is refused again.
    remote->SetHost(platform->httpUrl() + "/std_orlix");
    EXPECT_TRUE(remote->SendLog("pcsdk.getstat.success", {}));
    EXPECT_TRUE(platform->waitForRequests(1, 10s));
    remote->SetHost("not a url");
    EXPECT_FALSE(remote->SendLog("pcsdk.getstat.try", {}));
}

// The "n" parameters of the events handed to the transport, in that order, as the debug log shows
// each record's document when it goes.
std::vector<std::string> handedOver(const LogCapture& log) {
    std::vector<std::string> out;
    const std::regex n(R"re("n":"([^"]+)")re");
    for (const auto& text : log.messages(sdk::log::Severity::debug)) {
        std::smatch match;
        if (text.rfind("    log data:", 0) == 0 && std::regex_search(text, match, n)) out.push_back(match[1]);
    }
    return out;
}

TEST_F(RemoteLogTest, EveryEventOfABurstIsPostedOnceFromAnyThread) {
    // Two threads each send a burst faster than the transport posts them: records taken while a
    // post is pending ride along with it, none is lost or sent twice. What is handed over is counted
    // from the log: under load the simulated service may let a post run past its deadline.
    constexpr int kPerThread = 40;
    LogCapture log(sdk::log::Severity::debug);
    auto burst = [this](const std::string& thread) {
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_TRUE(remote->SendLog("pcsdk.burst", {{"n", thread + std::to_string(i)}}));
        }
    };
    std::thread a(burst, "a");
    std::thread b(burst, "b");
    a.join();
    b.join();
    ASSERT_TRUE(completion.waitFor(2 * kPerThread));
    const std::vector<std::string> posted = handedOver(log);
    const std::multiset<std::string> sent(posted.begin(), posted.end());
    ASSERT_EQ(sent.size(), 2u * kPerThread);
    std::multiset<std::string> arrived;
    const std::regex n(R"re("n":"([ab]\d+)")re");
    for (const auto& request : platform->requests()) {
        std::smatch match;
        if (std::regex_search(request.body, match, n)) arrived.insert(match[1]);
    }
    for (const char* thread : {"a", "b"}) {
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(sent.count(thread + std::to_string(i)), 1u);
            EXPECT_LE(arrived.count(thread + std::to_string(i)), 1u);
        }
    }
}

using orlix::test::TransportHold;

// Events taken while the transport is held up wait in a bounded backlog: the oldest give way, the
// drop is logged once per burst, and once the transport runs again the newest are handed over in the
// order they were taken, once each. (The posts go to a port that refuses them: what matters is what
// is handed over, and that each post is answered.)
TEST_F(RemoteLogTest, WhileTheTransportIsHeldTheBacklogKeepsOnlyTheNewestEvents) {
    constexpr int kEvents = 10000;
    constexpr int kMax = static_cast<int>(sdk::OrlixLogRest::kMaxBacklog);
    orlix::test::ClosedPort closed;
    remote->SetHost(closed.url() + "/std_orlix");
    int answers = 0;
    for (const int events : {kEvents, 2 * kMax}) {
        SCOPED_TRACE(events);
        LogCapture log(sdk::log::Severity::debug);
        {
            TransportHold hold;
            std::size_t largest = 0;
            for (int i = 0; i < events; ++i) {
                ASSERT_TRUE(remote->SendLog("pcsdk.burst", {{"n", std::to_string(i)}}));
                largest = std::max(largest, remote->backlogSize());
            }
            EXPECT_EQ(largest, sdk::OrlixLogRest::kMaxBacklog);
        }
        answers += kMax;
        ASSERT_TRUE(completion.waitFor(answers)) << completion.calls << " answers";
        const std::vector<std::string> posted = handedOver(log);
        ASSERT_EQ(posted.size(), static_cast<std::size_t>(kMax));
        for (int i = 0; i < kMax; ++i)
            ASSERT_EQ(posted[i], std::to_string(events - kMax + i)) << "not the newest in order";
        EXPECT_EQ(remote->backlogSize(), 0u);
        int warnings = 0;
        for (const auto& text : log.messages(sdk::log::Severity::warning)) {
            warnings += text.find("the oldest are dropped") != std::string::npos;
        }
        EXPECT_EQ(warnings, 1) << log.all();
    }
}

// Events noted by exports while the transport is held wait in the same backlog as SendLog's: however
// many come, 256 are kept and the process's memory stays flat; once the transport runs, those go out.
TEST_F(RemoteLogTest, EventsNotedByExportsWhileTheTransportIsHeldStayWithinTheBacklog) {
    constexpr int kEvents = 400000;
    orlix::test::ClosedPort closed;
    remote->SetHost(closed.url() + "/std_orlix");
    const std::size_t before = orlix::test::residentBytes();
    std::size_t grown = 0;
    {
        TransportHold hold;
        for (int i = 0; i < kEvents; ++i) {
            const sdk::Restful::HandOverBatch handOver;  // as an export's frame
            sdk::TakenEvent event;
            event.stem = "pcsdk.gettraceid.";
            event.suffix = "try";
            event.params = {{"n", std::to_string(i)}};
            sdk::sendEventLater(std::move(event), remote);
        }
        EXPECT_EQ(remote->backlogSize(), sdk::OrlixLogRest::kMaxBacklog);
        const std::size_t now = orlix::test::residentBytes();
        grown = now > before ? now - before : 0;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(grown, 16u << 20) << "bytes grown while the events were noted";
#endif
    (void)grown;
    ASSERT_TRUE(completion.waitFor(static_cast<int>(sdk::OrlixLogRest::kMaxBacklog)))
        << completion.calls << " answers";
    EXPECT_EQ(remote->backlogSize(), 0u);
}

// The process ends cleanly right after a held-up transport let a full backlog go: the posts are in
// flight when the log service goes away. Runs in a child process of its own, which the parent test
// checks for a clean exit.
TEST_F(RemoteLogTest, DISABLED_ExitWithAFullBacklogInFlightChild) {
    auto service = std::make_unique<orlix::test::SilentEndpoint>();
    remote->SetHost(service->url() + "/std_orlix");
    {
        TransportHold hold;
        for (int i = 0; i < 10000; ++i)
            ASSERT_TRUE(remote->SendLog("pcsdk.burst", {{"n", std::to_string(i)}}));
        ASSERT_EQ(remote->backlogSize(), sdk::OrlixLogRest::kMaxBacklog);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (service->connectionCount() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(service->connectionCount(), 0u);
    service.reset();  // the service goes away with the posts in flight; the process ends right after
}

TEST(RemoteLogExit, TheProcessEndsCleanlyWithAFullBacklogInFlightAndTheServiceGone) {
    // In a sanitizer build: posts still in flight when the process ends are, by design, never
    // completed, so their task state is still allocated at exit; the leak checker would report exactly
    // that. The child inherits the environment; every other check stays on.
    const char* previous = std::getenv("ASAN_OPTIONS");
    const std::string saved = previous ? previous : "";
    ::setenv("ASAN_OPTIONS", (saved.empty() ? std::string() : saved + ":").append("detect_leaks=0").c_str(),
             1);
    orlix::test::expectScenarioPasses("RemoteLogTest.DISABLED_ExitWithAFullBacklogInFlightChild");
    if (previous)
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
}

TEST_F(RemoteLogTest, WithoutAFeedNothingIsSent) {
    remote->setFeed(nullptr);
    std::vector<std::string> errors;
    sdk::log::setCapture([&](sdk::log::Severity s, const std::string& text) {
        if (s == sdk::log::Severity::error) errors.push_back(text);
    });
    EXPECT_FALSE(remote->SendLog("pcsdk.getstat.try", {}));
    EXPECT_FALSE(remote->setFeedField(F::game_id, "x"));
    sdk::log::setCapture({});
    EXPECT_EQ(errors, std::vector<std::string>{"    Log Feed is null."});
}

TEST_F(RemoteLogTest, AnswerArrivingAfterTheLoggerWasReleasedFindsItAlive) {
    platform->route("POST", "/slow", [](const sim::RecordedRequest&) {
        sim::Reply r = sim::Reply::json(201, "{}");
        r.delay = 200ms;
        return r;
    });
    remote->SetHost(platform->httpUrl() + "/slow");
    std::weak_ptr<sdk::OrlixLogRest> watch = remote;
    ASSERT_TRUE(remote->SendLog("pcsdk.uninit.success", {}));
    remote.reset();
    EXPECT_FALSE(watch.expired());  // the pending answer holds it
    ASSERT_TRUE(completion.wait());
    EXPECT_TRUE(completion.success);
    for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(watch.expired());
}

// Keeps the names of the events handed to it, in order; sends nothing.
class NameJournal : public sdk::RemoteLogService {
  public:
    bool SendLog(std::string actionType, const std::map<std::string, std::string>&) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(std::move(actionType));
        }
        changed_.notify_all();
        return true;
    }
    std::vector<std::string> awaitNames(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return names_.size() >= count; });
        return names_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

void noteEvent(const std::string& name, const std::shared_ptr<sdk::RemoteLogService>& to) {
    sdk::TakenEvent event;
    event.name = name;
    sdk::sendEventLater(std::move(event), to);
}

// As the library holds them until the game's first OrlixPC_Init: events made while held start no
// thread (the process's first here) and reach no logger; the 256 newest wait. Once let go, they are
// handed over oldest first, and ahead of those made after.
TEST(EventBacklogHold, HeldEventsStartNoThreadAndGoOnReleaseInTheirOrderAheadOfLaterOnes) {
    const std::size_t threads = orlix::test::baselineThreadCount();
    auto journal = std::make_shared<NameJournal>();
    sdk::EventBacklog::holdUntilReleased();
    constexpr int kMade = 300;
    for (int i = 0; i < kMade; ++i) noteEvent("early " + std::to_string(i), journal);
    {
        // Inside an export's frame as well.
        const sdk::Restful::HandOverBatch batch;
        noteEvent("early in a frame", journal);
    }
    EXPECT_EQ(orlix::test::threadCount(), threads) << "a thread started for events that wait";
    EXPECT_EQ(sdk::EventBacklog::size(), sdk::EventBacklog::kMax);
    EXPECT_EQ(journal->count(), 0u);

    sdk::EventBacklog::release();
    const std::size_t kept = sdk::EventBacklog::kMax;
    std::vector<std::string> names = journal->awaitNames(kept);
    ASSERT_EQ(names.size(), kept);
    const int firstKept = kMade + 1 - static_cast<int>(kept);
    for (std::size_t i = 0; i + 1 < kept; ++i) {
        ASSERT_EQ(names[i], "early " + std::to_string(firstKept + static_cast<int>(i))) << i;
    }
    EXPECT_EQ(names[kept - 1], "early in a frame");

    // Held again, with the transport running: the events made meanwhile go when let go, ahead of the
    // one made just after.
    sdk::EventBacklog::holdUntilReleased();
    for (const char* name : {"a", "b", "c"}) noteEvent(name, journal);
    sdk::EventBacklog::release();
    noteEvent("after", journal);
    names = journal->awaitNames(kept + 4);
    ASSERT_EQ(names.size(), kept + 4);
    EXPECT_EQ(std::vector<std::string>(names.begin() + kept, names.end()),
              (std::vector<std::string>{"a", "b", "c", "after"}));
    // A release of events not held changes nothing.
    sdk::EventBacklog::release();
    noteEvent("later", journal);
    EXPECT_EQ(journal->awaitNames(kept + 5).back(), "later");
}

TEST(OrlixLogFeed, FieldsAsOfAnEarlierChangeCount) {
    sdk::OrlixLogFeed feed;
    const auto gameId = [&](std::uint64_t count) { return feed.snapshotAsOf(count)->at("game_id"); };
    const std::uint64_t before = sdk::OrlixLogFeed::changeCount();
    feed.setField(F::game_id, "a");
    const std::uint64_t afterA = sdk::OrlixLogFeed::changeCount();
    feed.setField(F::game_id, "b");
    const std::uint64_t afterB = sdk::OrlixLogFeed::changeCount();
    EXPECT_TRUE(gameId(before).is_null());
    EXPECT_EQ(gameId(afterA).as_string(), "a");
    EXPECT_EQ(gameId(afterB).as_string(), "b");
    EXPECT_EQ(gameId(afterB + 100).as_string(), "b");  // a count from a later change of another feed

    // Only so many earlier sets are kept: a count older than all of them gets the oldest kept.
    for (std::size_t i = 0; i < sdk::OrlixLogFeed::kKeptChanges; ++i)
        feed.setField(F::member_no, std::to_string(i));
    EXPECT_EQ(gameId(afterA).as_string(), "b");
    EXPECT_TRUE(feed.snapshotAsOf(afterA)->at("member_no").is_null());  // the set as "b" made it
    EXPECT_EQ(feed.snapshotAsOf(sdk::OrlixLogFeed::changeCount())->at("member_no").as_string(),
              std::to_string(sdk::OrlixLogFeed::kKeptChanges - 1));
}

TEST(OrlixLogFeed, FieldIndicesOutsideTheTableAreRefused) {
    sdk::OrlixLogFeed feed;
    for (int index : {-1, 20, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(feed.setField(index, "x"));
        EXPECT_FALSE(feed.setField(index, {{"a", web::json::value::string("b")}}));
    }
    EXPECT_TRUE(feed.setField(0, "x"));
    EXPECT_TRUE(feed.setField(19, "x"));
    // makeDocument leaves the feed alone.
    feed.makeDocument(F::action_info, web::json::value::string("a"), "2026-01-01T00:00:00");
    EXPECT_TRUE(feed.field(F::action_info).is_null());
    EXPECT_EQ(feed.field(F::client_time).as_string(), "x");
}

TEST(OrlixLogFeed, ConcurrentWritesAndDocumentsNeverTear) {
    auto feed = loadTimeFeed();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) feed->setField(F::member_no, i % 2 ? "1111111111" : "22");
    });
    for (int i = 0; i < 2000; ++i) {
        auto doc =
            web::json::value::parse(feed->makeDocument(F::action_info, web::json::value::object(), "t"));
        auto member = doc.at("member_no").as_string();
        ASSERT_TRUE(member == "" || member == "1111111111" || member == "22") << member;
    }
    stop = true;
    writer.join();
}

}  // namespace
