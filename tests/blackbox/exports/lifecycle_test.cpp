// OrlixPC_Init, its network part, OrlixPC_UnInit, OrlixPC_RunCallback and OrlixPC_GetInitState as a
// game sees them, each scenario in a process of its own.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/support/blackbox/Harness.h"

namespace exports_test {
namespace {

// The one recorder of the process: what a callback recorded in one session is still there in the
// next until clear() is called.
Recorder& rec() { return Recorder::instance(); }

// Blocks the first request of a route until released; later ones answer as the route does.
struct Gate {
    // Guards open, which the test thread sets and the thread answering the request reads.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Counts the requests of the gated route. The test thread reads it without taking the mutex,
    // so it has to be atomic.
    std::atomic<int> arrived{0};
    // Changes open under the lock, so a waiter cannot miss the wake-up between testing the flag
    // and going to sleep. Nothing closes the gate again: a wait that starts after the release
    // returns at once.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    void waitOpen() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers spurious wake-ups and a release that came before the wait. The
        // limit lets the blocked request go on after a minute if the test stops at an assertion
        // before releasing it.
        cv.wait_for(lock, 60s, [&] { return open; });
    }
};

}  // namespace

SCENARIO(Lifecycle, InitCompletesWithEnvironmentLauncherData) {
    Platform platform;
    OrlixPCConfig config = platform.config();
    const OrlixPCCallback table = fullCallbacks();
    EXPECT_EQ(OrlixPC_GetInitState(), 0);
    // A game starts its service calls from inside OnInitComplete: the state is 3 by then.
    int stateInCallback = -1;
    // The hook runs inside the pump, so it sees the state a game would see there. The starting
    // value of -1 makes the later comparison with 3 fail if the hook did not run.
    rec().onCall("OnInitComplete", [&] { stateInCallback = OrlixPC_GetInitState(); });
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    // The network part may be done already; it never was when Init returned.
    ASSERT_TRUE(pumpUntilCall("OnInitComplete"));
    EXPECT_EQ(stateInCallback, 3);
    EXPECT_EQ(OrlixPC_GetInitState(), 3);
    // Comparing the whole list also rules out an OnError, a second completion or an unasked
    // shutdown notice.
    EXPECT_EQ(rec().snapshot().calls, (std::vector<std::string>{"OnInitComplete"}));

    // The synchronous steps in their order: configuration, policy totals, member, shutdown policy.
    const std::size_t configAt = platform.requestIndex(sim::ServerConfigRoutes::kPath);
    const std::size_t policyAt = platform.requestIndex(sim::PolicyRoutes::kPath);
    const std::size_t memberAt = platform.requestIndex(sim::MemberRoutes::kPath);
    const std::size_t shutdownAt = platform.requestIndex(sim::ShutdownRoutes::kPath);
    // Testing the last index is enough: the strict chain below puts the other three under it, so
    // none of them can be SIZE_MAX, the index of a path that was not requested.
    ASSERT_NE(shutdownAt, SIZE_MAX);
    EXPECT_LT(configAt, policyAt);
    EXPECT_LT(policyAt, memberAt);
    EXPECT_LT(memberAt, shutdownAt);
    EXPECT_TRUE(platform.requestsTo(sim::ServerConfigRoutes::kPath).at(0).tls);
    EXPECT_EQ(platform.requestsTo(sim::MemberRoutes::kPath).at(0).header("Qx-Param-Access-Token").value_or(""),
              "launcher-access");

    // The events of the network part (the ones before it went to the log address of the build).
    for (const char* type : {"pcsdk.init.try_async", "pcsdk.ongettotal", "pcsdk.onmember", "pcsdk.onshutdown",
                             "pcsdk.oninitcomplete"}) {
        // Events arrive some time after the step that sends them, so the wait comes first and the
        // count afterwards shows there was no duplicate.
        EXPECT_TRUE(platform.waitForEvent(type)) << type;
        EXPECT_EQ(platform.eventCount(type), 1u) << type;
    }
    const auto events = platform.events();
    for (const auto& e : events) {
        if (e.type == "pcsdk.oninitcomplete") {
            EXPECT_NE(e.body.find("\"event_tag\":\"orlix_pc_sdk\""), std::string::npos);
            EXPECT_NE(e.body.find("\"member_no\":\"1001\""), std::string::npos);
            EXPECT_NE(e.body.find("\"country_ip\":\"KR\""), std::string::npos);
        }
    }
    // A second Init is refused while running.
    EXPECT_EQ(OrlixPC_Init(&config, &table), 101);
    // The refusal moves the state from 3 to 2 although a session was running. That is why the
    // UnInit below answers 100 and not the 0 a completed session gets, yet it still brings the
    // state back to 0.
    EXPECT_EQ(OrlixPC_GetInitState(), 2);
    EXPECT_EQ(OrlixPC_UnInit(), 100);
    EXPECT_EQ(OrlixPC_GetInitState(), 0);
    EXPECT_EQ(OrlixPC_RunCallback(), 100);
}

namespace {

// One way for the network part to fail. breakIt runs before the first Init and mendIt between the
// two sessions. externalError is the HTTP status of the failed request, or 0 when there was none,
// and pathsNotReached lists the routes of the later steps.
struct FailureRow {
    const char* name;
    std::function<void(Platform&)> breakIt;
    std::function<void(Platform&)> mendIt;
    int result;
    const char* message;
    int externalError;
    std::vector<std::string> pathsNotReached;
};

// Runs a broken session to its single OnError, ends it, then mends the cause and runs a second
// session in the same process, so a row also proves that the failure leaves nothing behind that
// would stop the next Init.
void runFailureRow(const FailureRow& row) {
    Platform platform;
    row.breakIt(platform);
    OrlixPCConfig config = platform.config();
    const OrlixPCCallback table = fullCallbacks();
    // Init still answers 0: its argument checks pass, and the failure comes later through OnError.
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    // Waits for both the state and the delivered callback, so that the test does not depend on
    // which of the two shows first.
    ASSERT_TRUE(pumpUntil([] { return OrlixPC_GetInitState() == 2 && rec().count("OnError") >= 1; }));
    // Whatever is still queued arrives in the next pumps: exactly one OnError and nothing else.
    for (int i = 0; i < 5; ++i) OrlixPC_RunCallback();
    const Received got = rec().snapshot();
    ASSERT_EQ(got.calls, (std::vector<std::string>{"OnError"}));
    EXPECT_EQ(got.errors[0].functionType, 0);
    EXPECT_EQ(got.errors[0].result, row.result);
    EXPECT_STREQ(got.errors[0].message, row.message);
    EXPECT_EQ(got.errors[0].externalError, row.externalError);
    for (const auto& path : row.pathsNotReached) EXPECT_EQ(platform.requestsTo(path).size(), 0u) << path;
    EXPECT_EQ(platform.eventCount("pcsdk.oninitcomplete"), 0u);
    // A service call in the failed state is turned down at once by its return value.
    EXPECT_EQ(OrlixPC_GetStat("kills"), 100);

    // A failed network part is cleaned up by UnInit, and a new Init completes.
    EXPECT_EQ(OrlixPC_UnInit(), 100);
    EXPECT_EQ(OrlixPC_GetInitState(), 0);
    row.mendIt(platform);
    // Drops the first session's OnError; otherwise the count below could not tell whether the
    // second session reported one.
    rec().clear();
    initAndComplete(platform, table);
    EXPECT_EQ(rec().count("OnError"), 0u);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// The routes behind the configuration step. The token row uses the list too: a missing token stops
// the network part before the policy totals are asked for.
const std::vector<std::string> kAfterConfig = {sim::PolicyRoutes::kPath, sim::MemberRoutes::kPath,
                                               sim::ShutdownRoutes::kPath};

}  // namespace

SCENARIO(Lifecycle, FailureRowConfigurationStatus) {
    runFailureRow({"config 500", [](Platform& p) { p.serverConfig->setReply(sim::Reply::json(500, "{}")); },
                   [](Platform& p) { p.serverConfig->clearScript(); }, 54, "Get Server Config is fail(response)", 500,
                   kAfterConfig});
}

// A connection reset gives the same code and message as a bad status, but there is no HTTP status
// to pass on, so the external error is 0 where the row above has 500.
SCENARIO(Lifecycle, FailureRowConfigurationNoAnswer) {
    runFailureRow({"config reset", [](Platform& p) { p.serverConfig->setReply(sim::Reply::reset()); },
                   [](Platform& p) { p.serverConfig->clearScript(); }, 54, "Get Server Config is fail(response)", 0,
                   kAfterConfig});
}

SCENARIO(Lifecycle, FailureRowToken) {
    // A launcher number that does not convert: the environment task has no token to give.
    runFailureRow({"token", [](Platform&) { setenv("expire_in", "soon", 1); },
                   [](Platform&) { setenv("expire_in", "3600", 1); }, 157, "Fail to get token", 0, kAfterConfig});
}

// The member and shutdown requests must not follow a failed policy fetch. The configuration is not
// listed, since it was fetched before.
SCENARIO(Lifecycle, FailureRowPolicyTotals) {
    runFailureRow({"policy 503", [](Platform& p) { p.policy->setReply(sim::Reply::json(503, "{}")); },
                   [](Platform& p) { p.policy->setScript(nullptr); }, 602, "Fail to get kvr info from api", 503,
                   {sim::MemberRoutes::kPath, sim::ShutdownRoutes::kPath}});
}

SCENARIO(Lifecycle, FailureRowMember) {
    runFailureRow({"member 500",
                   [](Platform& p) { p.member->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(500, "{}"); }); },
                   [](Platform& p) { p.member->setScript(nullptr); }, 402, "Fail to get member from api", 500,
                   {sim::ShutdownRoutes::kPath}});
}

// Unlike the steps before it, the shutdown policy may fail without ending the session:
// OnInitComplete still comes. The extra pumps give a late OnError the chance to show up, and the
// single request shows no retry in that time.
SCENARIO(Lifecycle, FailedShutdownFetchIsNoFailure) {
    Platform platform;
    platform.shutdown->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(500, "{}"); });
    initAndComplete(platform, fullCallbacks());
    for (int i = 0; i < 5; ++i) OrlixPC_RunCallback();
    EXPECT_EQ(rec().snapshot().calls, (std::vector<std::string>{"OnInitComplete"}));
    EXPECT_EQ(platform.requestsTo(sim::ShutdownRoutes::kPath).size(), 1u);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(Lifecycle, ImmediateShutdownNoticeFollowsInitComplete) {
    Platform platform;
    // A shutdown time of 0 with no advance minutes makes the notice due at once. Its text must be
    // shutdown_message, "bye now", and not the alert text "soon".
    platform.shutdown->setPolicy(
        R"({"shutdown_user":true,"shutdown_time":0,"current_time":1700000000,"inadvance_minutes":[],)"
        R"("exposure_time":7,"messages":[{"language":"en","shutdown_alert_message":"soon","shutdown_message":"bye now"}]})");
    OrlixPCConfig config = platform.config();
    const OrlixPCCallback table = fullCallbacks();
    // Set before Init, so that the locale agrees with "en", the one language the policy has a
    // message for.
    setenv("LC_ALL", "en_US.UTF-8", 1);
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(pumpUntilCall("OnShutdown"));
    const Received got = rec().snapshot();
    EXPECT_EQ(got.calls, (std::vector<std::string>{"OnInitComplete", "OnShutdown"}));
    EXPECT_EQ(got.shutdowns.at(0).inadvanceTime, 0);
    EXPECT_EQ(got.shutdowns.at(0).exposureTimeInSeconds, 7);
    EXPECT_EQ(got.shutdownTexts.at(0), L"bye now");
    EXPECT_TRUE(platform.waitForEvent("pcsdk.onshutdown", 2));  // the fetch's and the notice's
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(Lifecycle, NoShutdownCallbackNoShutdownFetch) {
    Platform platform;
    OrlixPCCallback table = fullCallbacks();
    // OnShutdown may be left out, while a table without OnError or OnInitComplete is refused with
    // 51. Without it the policy has no receiver, so its request is saved.
    table.OnShutdown = nullptr;
    initAndComplete(platform, table);
    EXPECT_EQ(platform.requestsTo(sim::ShutdownRoutes::kPath).size(), 0u);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

// Three sessions in one process: the first points the events at the platform, the second gets an
// empty log address, the third gets the address back. The counts at the end tell which session
// sent what.
SCENARIO(Lifecycle, EmptyLogServiceAddressTurnsRemoteEventsOff) {
    Platform platform;
    routeEventsToPlatform(platform);
    // The baseline for the counts below: one try_async, from the session that did the routing.
    ASSERT_EQ(platform.eventCount("pcsdk.init.try_async"), 1u);

    auto addresses = sim::ServerConfigRoutes::allAddresses(platform.service().httpUrl());
    addresses["logs_tallyhub"] = "";
    platform.serverConfig->setAddresses(addresses);
    initAndComplete(platform, fullCallbacks());
    // Still on before the network part (the first session's went to the build's log address).
    ASSERT_TRUE(platform.waitForEvent("pcsdk.init.try_sync", 1));
    EXPECT_STREQ(OrlixPC_GetSDKVersion(), "2.6.0");                 // would send two events
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    // A third session with the address again: its events arrive, the second session's never came.
    auto back = sim::ServerConfigRoutes::allAddresses(platform.service().httpUrl());
    back["logs_tallyhub"] = platform.service().httpUrl() + Platform::kLogPath;
    platform.serverConfig->setAddresses(back);
    initAndComplete(platform, fullCallbacks());
    // Two in total, the first session's and this one's; the second session adds none. Waiting for
    // this session's events also gives any stray event of the second one time to arrive before the
    // zero check below.
    ASSERT_TRUE(platform.waitForEvent("pcsdk.init.try_async", 2));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.oninitcomplete", 2));
    EXPECT_EQ(platform.eventCount("pcsdk.getsdkversion.try"), 0u);
    ASSERT_TRUE(platform.waitForEvent("pcsdk.uninit.try", 1));
    // Has to be read before this session's own UnInit, which would send another one.
    EXPECT_EQ(platform.eventCount("pcsdk.uninit.try"), 1u);  // the first session's only
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(Lifecycle, InitArgumentChecks) {
    Platform platform;
    routeEventsToPlatform(platform);  // also starts the log file
    const OrlixPCCallback table = fullCallbacks();
    struct Row {
        const char* name;
        // Spoils the fresh config and table made for its row; it is null in the rows that pass a
        // null pointer instead.
        std::function<void(OrlixPCConfig&, OrlixPCCallback&)> spoil;
        bool nullConfig;
        bool nullCallback;
        int code;
        const char* errorMsg;
        const char* logLine;
    };
    const std::string missing = platform.scratch() + "/no-such-folder";
    // Copies character by character, which is right for an ASCII path only. The config keeps just
    // a pointer into this string, so it must live until the loop is done.
    const std::wstring missingWide(missing.begin(), missing.end());
    // The code names the argument at fault: 50 the config, 51 the callbacks, 52 the log level, 53
    // the log path. A negative level counts as a bad config (50), while 0 and 5 give 52.
    const std::vector<Row> rows = {
        {"null config", nullptr, true, false, 50, "config is invalid", "    config is invalid"},
        {"empty app key", [](OrlixPCConfig& c, OrlixPCCallback&) { c.appKey = ""; }, false, false, 50,
         "config is invalid", "OrlixPCConfig appkey invalid"},
        {"null secret key", [](OrlixPCConfig& c, OrlixPCCallback&) { c.secretKey = nullptr; }, false, false, 50,
         "config is invalid", "OrlixPCConfig secretkey invalid"},
        {"empty game id", [](OrlixPCConfig& c, OrlixPCCallback&) { c.gameId = L""; }, false, false, 50,
         "config is invalid", "OrlixPCConfig gameid invalid"},
        {"negative log level", [](OrlixPCConfig& c, OrlixPCCallback&) { c.logLevel = -1; }, false, false, 50,
         "config is invalid", "OrlixPCConfig loglevel invalid"},
        {"log level 0", [](OrlixPCConfig& c, OrlixPCCallback&) { c.logLevel = 0; }, false, false, 52,
         "invalid log level", "invalid log level"},
        {"log level 5", [](OrlixPCConfig& c, OrlixPCCallback&) { c.logLevel = 5; }, false, false, 52,
         "invalid log level", "invalid log level"},
        {"missing log path", [&](OrlixPCConfig& c, OrlixPCCallback&) { c.logPath = missingWide.c_str(); }, false,
         false, 53, "invalid log path", "invalid log path"},
        {"null callback table", nullptr, false, true, 51, "callback is invalid", "    callback is invalid"},
        {"no OnError", [](OrlixPCConfig&, OrlixPCCallback& t) { t.OnError = nullptr; }, false, false, 51,
         "callback is invalid", "OrlixPCCallback OnError invalid"},
        {"no OnInitComplete", [](OrlixPCConfig&, OrlixPCCallback& t) { t.OnInitComplete = nullptr; }, false, false,
         51, "callback is invalid", "OnInitComplete invalid"},
    };
    // The platform keeps the events of earlier rows, so each row waits for a total one higher than
    // the last.
    std::size_t onerrors = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OrlixPCConfig config = platform.config();
        OrlixPCCallback callbacks = table;
        if (row.spoil) row.spoil(config, callbacks);
        EXPECT_EQ(OrlixPC_Init(row.nullConfig ? nullptr : &config, row.nullCallback ? nullptr : &callbacks), row.code);
        EXPECT_EQ(OrlixPC_GetInitState(), 2);
        ++onerrors;
        ASSERT_TRUE(platform.waitForEvent("pcsdk.onerror", onerrors));
        EXPECT_NE(platform.logFileText().find(row.logLine), std::string::npos) << row.logLine;
        // A failed synchronous call leaves the library ready for the next one.
        EXPECT_EQ(OrlixPC_RunCallback(), 100);
    }
    std::map<std::string, int> messages;
    for (const auto& e : platform.events()) {
        if (e.type != "pcsdk.onerror") continue;
        EXPECT_EQ(e.params.at("error_func"), "ORLIX_PC_INIT");
        ++messages[e.params.at("error_type") + " " + e.params.at("error_msg")];
    }
    // The tallies add up to the eleven rows: 5 bad configs, 2 levels, 1 path and 3 callback
    // faults. A key that is absent reads as 0 and fails its check.
    EXPECT_EQ(messages["50 config is invalid"], 5);
    EXPECT_EQ(messages["52 invalid log level"], 2);
    EXPECT_EQ(messages["53 invalid log path"], 1);
    EXPECT_EQ(messages["51 callback is invalid"], 3);
    // The try_sync event carries the masked keys, never the keys.
    std::size_t masked = 0;
    for (const auto& e : platform.events()) {
        if (e.type != "pcsdk.init.try_sync") continue;
        // The masked form is the key's first six and last six characters around a tilde. Not each
        // event has it, since some rows pass no config or an empty key, so one match is enough.
        masked += e.params.at("app") == "app-ke~klmnop" ? 1 : 0;
        EXPECT_EQ(e.body.find("secret-key-0123456789"), std::string::npos);
        EXPECT_EQ(e.body.find("app-key-0123456789"), std::string::npos);
    }
    EXPECT_GE(masked, 1u);
    // A call after the failures proceeds normally.
    initAndComplete(platform, table);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    // A call that fails a check starts no session: UnInit answers 100 and changes nothing (the
    // state stays 2), and the next call proceeds normally.
    OrlixPCConfig config = platform.config();
    config.logLevel = 5;
    ASSERT_EQ(OrlixPC_Init(&config, &table), 52);
    EXPECT_EQ(OrlixPC_GetInitState(), 2);
    // Differs from a refused Init during a running session, where UnInit also answers 100 but
    // resets the state to 0.
    EXPECT_EQ(OrlixPC_UnInit(), 100);
    EXPECT_EQ(OrlixPC_GetInitState(), 2);
    initAndComplete(platform, table);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_EQ(OrlixPC_GetInitState(), 0);
}

SCENARIO(Lifecycle, RefusalCounter) {
    Platform platform;
    initAndComplete(platform, fullCallbacks());
    OrlixPCConfig config = platform.config();
    const OrlixPCCallback table = fullCallbacks();
    // Refusals 1 to 4 answer 101; the fifth and the sixth answer 900 and send pcsdk.init.fail in
    // place of pcsdk.onerror.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(OrlixPC_Init(&config, &table), 101);
        EXPECT_EQ(OrlixPC_GetInitState(), 2);
    }
    EXPECT_EQ(OrlixPC_Init(&config, &table), 900);
    EXPECT_EQ(OrlixPC_GetInitState(), 2);
    EXPECT_EQ(OrlixPC_Init(&config, &table), 900);
    ASSERT_TRUE(platform.waitForEvent("pcsdk.init.fail", 2));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.onerror", 4));
    std::vector<std::string> counts;
    for (const auto& e : platform.events()) {
        if (e.type == "pcsdk.onerror" && e.params.count("try_count")) {
            EXPECT_EQ(e.params.at("error_type"), "101");
            EXPECT_EQ(e.params.at("error_msg"), "already initialize");
            counts.push_back(e.params.at("try_count"));
        }
        if (e.type == "pcsdk.init.fail") {
            EXPECT_EQ(e.params.at("what"), "'wrongInitCount' is max.");
        }
    }
    // Sorted because the order of arrival is not part of the check. Sorting as text is fine for
    // single digits.
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4"}));
    // UnInit of the failed state resets the counter; the next Init completes.
    EXPECT_EQ(OrlixPC_UnInit(), 100);
    EXPECT_EQ(OrlixPC_GetInitState(), 0);
    initAndComplete(platform, table);
    // Answers 101 and not 900, which shows that the count started again.
    EXPECT_EQ(OrlixPC_Init(&config, &table), 101);
    EXPECT_EQ(OrlixPC_UnInit(), 100);
}

SCENARIO(Lifecycle, UnInitDuringNetworkPart) {
    Platform platform;
    // Shared with the route's script, so the gate outlives this scope if a request is still
    // waiting in it.
    auto gate = std::make_shared<Gate>();
    platform.policy->setScript([gate](const sim::RecordedRequest&) {
        // fetch_add returns the value before the addition, so only the first request sees 0 and
        // blocks. The second session's request sees 1 and gets the default totals at once.
        if (gate->arrived.fetch_add(1) == 0) {
            gate->waitOpen();
            return sim::Reply::json(500, "{}");  // the old session would fail here
        }
        return sim::Reply::json(200, sim::PolicyRoutes::kDefaultBody);
    });
    OrlixPCConfig config = platform.config();
    const OrlixPCCallback table = fullCallbacks();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    // Makes sure the first session is in the middle of its policy request before UnInit is called.
    ASSERT_TRUE(pumpUntil([&] { return gate->arrived.load() >= 1; }));
    EXPECT_EQ(OrlixPC_GetInitState(), 1);
    // The gate is still closed here, so UnInit has to return without the answer it cuts off.
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_EQ(OrlixPC_GetInitState(), 0);

    initAndComplete(platform, table);
    // UnInit ended the first session's wait for its answer: the late answer reaches nobody, and the
    // ended session reports nothing, neither to the new session nor to the log service.
    gate->release();
    // Gives the late 500 a chance to surface as an OnError before the counts are read.
    for (int i = 0; i < 20; ++i) OrlixPC_RunCallback();
    EXPECT_EQ(platform.eventCount("pcsdk.onerror"), 0u);
    EXPECT_EQ(OrlixPC_GetInitState(), 3);
    EXPECT_EQ(rec().count("OnInitComplete"), 1u);
    EXPECT_EQ(rec().count("OnError"), 0u);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(Lifecycle, UnInitFromInsideACallback) {
    Platform platform;
    // A notice due at once is queued right behind OnInitComplete, which is what the UnInit inside
    // the callback has to discard.
    platform.shutdown->setPolicy(
        R"({"shutdown_user":true,"shutdown_time":0,"current_time":1700000000,"inadvance_minutes":[],"exposure_time":5})");
    std::atomic<int> answer{-1};
    // Ends the session while the pump is still delivering its callback, so the pump must cope with
    // losing the session under it.
    rec().onCall("OnInitComplete", [&] { answer = OrlixPC_UnInit(); });
    OrlixPCConfig config = platform.config();
    const OrlixPCCallback table = fullCallbacks();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(pumpUntilCall("OnInitComplete"));
    EXPECT_EQ(answer.load(), 0);
    EXPECT_EQ(OrlixPC_GetInitState(), 0);
    EXPECT_EQ(OrlixPC_RunCallback(), 100);
    // The notice queued behind OnInitComplete was discarded with the session.
    EXPECT_EQ(rec().snapshot().calls, (std::vector<std::string>{"OnInitComplete"}));
    // Removes the hook, which would otherwise end the next session from inside its own
    // OnInitComplete.
    rec().onCall("OnInitComplete", nullptr);
    initAndComplete(platform, table);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

SCENARIO(Lifecycle, LifecycleExportsCodesAndEvents) {
    Platform platform;
    EXPECT_EQ(OrlixPC_RunCallback(), 100);
    EXPECT_EQ(OrlixPC_UnInit(), 100);
    EXPECT_EQ(OrlixPC_GetInitState(), 0);
    routeEventsToPlatform(platform);
    ASSERT_TRUE(platform.waitForEvent("pcsdk.uninit.success", 1));
    EXPECT_EQ(OrlixPC_UnInit(), 100);
    ASSERT_TRUE(platform.waitForEvent("pcsdk.uninit.fail", 1));
    for (const auto& e : platform.events()) {
        if (e.type == "pcsdk.uninit.fail") {
            EXPECT_EQ(e.params.at("error_type"), "100");
            EXPECT_EQ(e.params.at("error_func"), "OrlixPC_UnInit");
            EXPECT_EQ(e.params.at("error_msg"), "orlixexception");
        }
    }
    ASSERT_TRUE(platform.waitForEvent("pcsdk.uninit.try", 2));
    // The routing session's call and the one just above. The UnInit at the top of the scenario
    // came before the events were routed here, so it is not counted.
    EXPECT_EQ(platform.eventCount("pcsdk.uninit.try"), 2u);
    // The pump and the state query send no try event, though both were called; a game may call
    // them every frame.
    EXPECT_EQ(platform.eventCount("pcsdk.runcallback.try"), 0u);
    EXPECT_EQ(platform.eventCount("pcsdk.getinitstate.try"), 0u);
    // The entry of the pump is logged once in the process.
    const std::string log = platform.logFileText();
    // The first and the last place of the line are the same, so the many pumps of this process did
    // not repeat it.
    EXPECT_EQ(log.find("OrlixPC_RunCallback start"), log.rfind("OrlixPC_RunCallback start"));
}

}  // namespace exports_test
