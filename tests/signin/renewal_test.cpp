// Token renewal and retry on a manual clock, with in-process authentication and policy services (no
// HTTP, so this suite also runs under ThreadSanitizer): the delay table, the scheduled renewal and
// what it tells, the failure -> retry -> give-up chain, the answers that count as failures, the guid
// renewal with its policy fetch, and stopping a chain while it sleeps or while it is requesting.
#include "sdk/signin/TokenRenewal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/state/CallbackQueue.h"
#include "sdk/base/Guarded.h"
#include "sdk/state/ServerConfig.h"
#include "sdk/tasks/ManualTimerClock.h"
#include "tests/support/FakeServices.h"
#include "tests/support/SigninSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using signin_test::AuthAnswer;
using signin_test::FakeAuth;
using signin_test::FakePolicy;
using signin_test::TestTokenTask;
using Sev = sdk::log::Severity;

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr const char* kResponseError = "Auth call api response error";

// Lifetimes are in seconds and delays in milliseconds. Above 600 seconds the delay ends ten
// minutes before expiry, so 3600 gives 3000 seconds. Up to 600 it is nine tenths of the life, so
// 600 gives 540 seconds while 601 gives just one. Zero or less gives no delay. 3000000 seconds
// would come to 2999400000 milliseconds, past the 32-bit limit, so the limit itself is returned.
TEST(RenewalDelayTest, ScheduledDelayFollowsTheLifetimeAndStaysWithinThirtyTwoBits) {
    struct Row {
        std::int64_t lifetime;
        std::int32_t delay;
    };
    const Row rows[] = {
        {3600, 3000000},  // ten minutes early
        {601, 1000},      // the jump at the boundary
        {600, 540000},    // 90 % of the life
        {60, 54000},
        {1, 900},
        {0, 0},
        {-1, 0},                      // an expiry already past renews at once
        {-7200, 0},
        {2147484, 2146884000},        // beyond what 32-bit milliseconds could hold, computed in 64 bits
        {3000000, kInt32Max},         // clamped, never wrapped into a negative or short delay
        {std::numeric_limits<std::int64_t>::max(), kInt32Max},
        {std::numeric_limits<std::int64_t>::min(), 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sdk::TokenRenewal::calculateRenewDuration(row.lifetime), row.delay) << row.lifetime;
    }
}

// After a renewal, a lifetime of zero or less must not give a delay of zero, or a service that
// keeps answering so would be asked again without pause. Positive lifetimes follow the ordinary
// table.
TEST(RenewalDelayTest, AfterARenewalWithoutAPositiveLifetimeTheNextWaitsSixtySeconds) {
    orlix::test::LogCapture capture;
    for (const std::int64_t lifetime : {0LL, -1LL, -3600LL}) {
        EXPECT_EQ(sdk::TokenRenewal::delayAfterRenewal(lifetime), 60000) << lifetime;
    }
    EXPECT_TRUE(capture.hasContaining(Sev::info, "next renewal in 0h 1m 0s"));
    EXPECT_EQ(sdk::TokenRenewal::delayAfterRenewal(60), 54000);
    EXPECT_EQ(sdk::TokenRenewal::delayAfterRenewal(601), 1000);
}

TEST(RenewalDelayTest, TheDelayIsLoggedAsADuration) {
    orlix::test::LogCapture capture;
    sdk::TokenRenewal::calculateRenewDuration(3600);
    // 3600 seconds of life give a delay of 3000000 milliseconds, which is 50 minutes.
    EXPECT_TRUE(capture.has(Sev::debug, "    token timer duration : 0h 50m 0s"));
}

// Records what the game's OnRenewToken received (one test at a time).
std::vector<std::string>& renewedTokens() {
    // The callback is a plain function pointer and cannot carry state, so the received tokens live
    // in a static list that outlasts a single test.
    static std::vector<std::string> tokens;
    return tokens;
}
// A null token is recorded as text, since building a std::string from a null pointer is undefined.
void onRenewToken(const char* token) { renewedTokens().push_back(token ? token : "<null>"); }

// Builds one renewal session from fakes and a manual clock. A chain runs on its own thread and
// sleeps on the clock, so a test waits for a sleep to begin, moves the clock, and then waits for
// the next sleep before it looks at results. At that point the renewal step is finished and the
// chain is idle, which keeps the checks free of races.
class RenewalChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list is shared by the whole process, so entries from an earlier test must go first.
        renewedTokens().clear();
        sdk::ServerConfig config;
        config.valid = true;
        config.api_quarnet = "https://api.test";
        config.auth_quarnet = "https://auth.test";
        config.sapi_quarnet = "https://sapi.test";
        // Three different hosts let a test tell which service a request went to: auth for the
        // plain renewal, sapi for the guid renewal and api for the policy fetch.
        sdk::setGlobalServerConfig(config);

        session.token = std::make_shared<sdk::Guarded<sdk::InternalToken>>();
        session.token->update([](sdk::InternalToken& t) {
            t.accessToken = "A0";
            t.refreshToken = "R0";
            // With a lifetime of 3600 the first sleep is 3000000 ms, which is the first step many
            // tests advance by.
            t.expire = 3600;
        });
        session.userInfo = std::make_shared<sdk::Guarded<sdk::InternalUserInfo>>();
        session.gameProfile = std::make_shared<sdk::Guarded<sdk::InternalGameProfile>>();
        session.config = std::make_shared<sdk::Guarded<sdk::InternalConfig>>();
        session.config->update([](sdk::InternalConfig& c) {
            c.appKey = "app-key";
            c.gameId = "game-1";
        });
        session.queue = queue;
        session.callbacks.OnRenewToken = &onRenewToken;
    }

    // The task gets the members as they are at the time of the call, so a test must replace the
    // clock, a service or a session field before calling this. Changes to what a shared record or
    // fake holds still reach a running chain.
    std::shared_ptr<TestTokenTask> makeTask(sdk::RenewalSettings settings = {ORLIX_PC_RESULT_COMMAND_LINE_TOKEN_ERROR,
                                                                             sdk::ClientIdRule::marketGameIdFirst}) {
        auto task = std::make_shared<TestTokenTask>(settings);
        task->setRenewalClock(clock);
        task->setRenewalServices(auth, policy);
        task->setRenewalSession(session);
        // Add-ins run on the chain's thread while the test reads the list from its own, hence the
        // lock.
        task->addAddInCallback([this](const char* token) {
            std::lock_guard<std::mutex> lock(addInMutex);
            addIns.push_back(token);
        });
        return task;
    }

    // Waits until the chain sleeps for the n-th time; answers how long it means to sleep.
    std::optional<std::chrono::milliseconds> awaitSleep(std::size_t n) {
        // n counts from the clock's creation, so a new clock starts again at 1. The 20 seconds are
        // real time and only bound a failing test; the empty result then fails the caller's
        // comparison.
        if (!clock->awaitWaitsBegun(n, 20000ms)) return std::nullopt;
        return clock->nextTimeout();
    }

    std::vector<std::string> addInTokens() {
        std::lock_guard<std::mutex> lock(addInMutex);
        return addIns;
    }

    // Runs what the queue holds, as the pump would.
    int pump() {
        int ran = 0;
        OrlixPCCallback table{};
        table.OnRenewToken = &onRenewToken;
        sdk::QueuedCallback closure;
        // Closures run on the test's thread and receive the callback table here, not when they
        // were queued.
        while (queue->try_pop(closure)) {
            closure(table);
            ++ran;
        }
        return ran;
    }

    // Returns a copy, so several fields can be checked without the chain changing them in between.
    sdk::InternalToken token() const { return session.token->get(); }

    signin_test::RemoteLogInstall remote;
    std::shared_ptr<sdk::ManualTimerClock> clock = std::make_shared<sdk::ManualTimerClock>();
    std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
    std::shared_ptr<sdk::CallbackQueue> queue = std::make_shared<sdk::CallbackQueue>();
    sdk::RenewalSession session;
    std::mutex addInMutex;
    std::vector<std::string> addIns;
};

TEST_F(RenewalChainTest, ScheduledRenewalWritesTheTokenTellsEveryoneAndSchedulesFromTheNewLifetime) {
    auto task = makeTask();
    auth->script(AuthAnswer::success("A1", "R1", 600));
    ASSERT_TRUE(task->start());

    ASSERT_EQ(awaitSleep(1), 3000000ms);
    EXPECT_TRUE(auth->calls().empty()) << "nothing is requested before the delay ends";
    clock->advance(3000000ms);

    // The second sleep marks the end of the renewal step. 600 seconds of life give 540000 ms.
    ASSERT_EQ(awaitSleep(2), 540000ms) << "the next renewal is scheduled from the answer's lifetime";
    ASSERT_EQ(auth->calls().size(), 1u);
    const signin_test::AuthCall call = auth->calls().at(0);
    // No guid is stored, so the plain renewal is used.
    EXPECT_FALSE(call.guid);
    EXPECT_EQ(call.host, "https://auth.test");
    EXPECT_EQ(call.refreshToken, "R0");

    const sdk::InternalToken t = token();
    EXPECT_EQ(t.accessToken, "A1");
    EXPECT_EQ(t.refreshToken, "R1");
    EXPECT_EQ(t.expire, 600);
    EXPECT_EQ(t.externalError, 0);
    EXPECT_EQ(task->retryCount(), 0);

    const auto events = remote.log->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onrenewtoken");
    EXPECT_EQ(events[0].params, (std::map<std::string, std::string>{{"expire_in", "600"}}));
    EXPECT_EQ(addInTokens(), std::vector<std::string>{"A1"});

    // The game's callback reads the token current when it runs.
    session.token->update([](sdk::InternalToken& tk) { tk.accessToken = "A1-later"; });
    // Exactly one closure is queued for one renewal.
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(renewedTokens(), std::vector<std::string>{"A1-later"});
}

TEST_F(RenewalChainTest, WithoutOnRenewTokenTheAddInsAreStillCalledAndNothingIsQueued) {
    // Cleared before makeTask, because the task is given the session there.
    session.callbacks.OnRenewToken = nullptr;
    auto task = makeTask();
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    clock->advance(3000000ms);
    ASSERT_TRUE(awaitSleep(2));
    // Nothing was scripted, so the fake gives its standard answer with access-1.
    EXPECT_EQ(addInTokens(), std::vector<std::string>{"access-1"});
    EXPECT_EQ(pump(), 0);
}

TEST_F(RenewalChainTest, ThreeFailuresInARowRetryAfterOneAndTwoMinutesThenGiveUp) {
    auto task = makeTask();
    const int type = ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN;
    // Each failure carries a different external code, so the checks can show that the record
    // follows the latest one: 503, then 401.
    auth->script(AuthAnswer::failure(type, 10054, "Auth call api http(s) error", 503));
    auth->script(AuthAnswer::failure(type, 10055, kResponseError, 401));
    auth->script(AuthAnswer::failure(type, 900, "AuthRest exception", 0));
    orlix::test::LogCapture capture;
    ASSERT_TRUE(task->start());

    ASSERT_EQ(awaitSleep(1), 3000000ms);
    clock->advance(3000000ms);
    // The wait grows with the retry count: one minute after the first failure, two after the
    // second.
    ASSERT_EQ(awaitSleep(2), 60000ms);
    EXPECT_EQ(task->retryCount(), 1);
    EXPECT_EQ(token().externalError, 503);
    clock->advance(60000ms);
    ASSERT_EQ(awaitSleep(3), 120000ms);
    EXPECT_EQ(task->retryCount(), 2);
    EXPECT_EQ(token().externalError, 401);
    clock->advance(120000ms);

    // After the third failure there is no further sleep to wait for, so the end of the chain is
    // polled instead.
    ASSERT_TRUE(signin_test::eventually([&] { return !task->renewalRunning(); })) << "the chain ends";
    EXPECT_EQ(clock->waitsBegun(), 3u) << "nothing further is scheduled";
    EXPECT_EQ(auth->calls().size(), 3u);
    // Giving up clears both the count and the external error and leaves the token alone.
    EXPECT_EQ(task->retryCount(), 0);
    EXPECT_EQ(token().accessToken, "A0") << "the last token stays";
    EXPECT_EQ(token().externalError, 0);

    const auto errors = remote.log->events("pcsdk.onerror");
    // Three failed renewals and one more for giving up.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].params, (std::map<std::string, std::string>{{"error_type", "10054"},
                                                                    {"error_func", "INTERNAL_RENEW_TOKEN"},
                                                                    {"error_msg", "Auth call api http(s) error"},
                                                                    {"error_external", "503"}}));
    // 158 comes from the result code in the settings given to makeTask, not from an answer of the
    // service.
    EXPECT_EQ(errors[3].params, (std::map<std::string, std::string>{{"error_type", "158"},
                                                                    {"error_func", "INTERNAL_RENEW_TOKEN"},
                                                                    {"error_msg", "token invalid"},
                                                                    {"error_external", "0"}}));
    EXPECT_TRUE(remote.log->events("pcsdk.onrenewtoken").empty());
    EXPECT_TRUE(addInTokens().empty());
    EXPECT_EQ(pump(), 0) << "no callback reaches the game";
    EXPECT_TRUE(capture.has(Sev::info, "    renew token retry count : 1"));
    EXPECT_TRUE(capture.has(Sev::debug, "    <renewToken> failed and retried : 0h 2m 0s"));
    EXPECT_TRUE(capture.has(Sev::error, "    the number of retries exceeds 3 and ends retries"));
}

TEST_F(RenewalChainTest, ASuccessAfterAFailureResetsTheCountAndTheExternalError) {
    auto task = makeTask();
    auth->script(AuthAnswer::failure(ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN, 10054, "Auth call api http(s) error", 500));
    auth->script(AuthAnswer::success("A2", "R2", 3600));
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    clock->advance(3000000ms);
    ASSERT_EQ(awaitSleep(2), 60000ms);
    EXPECT_EQ(token().externalError, 500);
    clock->advance(60000ms);
    // After a success the retry delays no longer apply: the wait is again worked out from the new
    // lifetime of 3600.
    ASSERT_EQ(awaitSleep(3), 3000000ms);
    EXPECT_EQ(task->retryCount(), 0);
    EXPECT_EQ(token().externalError, 0);
    EXPECT_EQ(token().accessToken, "A2");
    EXPECT_EQ(auth->calls().at(1).refreshToken, "R0") << "a retry uses the refresh token it still has";
    EXPECT_EQ(addInTokens(), std::vector<std::string>{"A2"});
}

// Answers that are not a usable token take the failure path: a retry, never an empty token written.
TEST_F(RenewalChainTest, AnswersWithoutAUsableTokenAreFailures) {
    struct Row {
        const char* name;
        AuthAnswer answer;
    };
    const Row rows[] = {
        {"no closure ran", AuthAnswer::noClosure()},
        {"success without an access token", AuthAnswer::success("", "R-new", 3600)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        remote.log->clear();
        // New clock and service for each row, so that sleeps and calls are counted from zero. This
        // has to come before makeTask, which passes them on.
        clock = std::make_shared<sdk::ManualTimerClock>();
        auth = std::make_shared<FakeAuth>();
        auto task = makeTask();
        auth->script(row.answer);
        ASSERT_TRUE(task->start());
        ASSERT_TRUE(awaitSleep(1));
        clock->advance(3000000ms);
        ASSERT_EQ(awaitSleep(2), 60000ms) << "retried after a minute";
        EXPECT_EQ(task->retryCount(), 1);

        const sdk::InternalToken t = token();
        EXPECT_EQ(t.accessToken, "A0");
        // The second answer did carry a refresh token, R-new. It is dropped with the rest of that
        // answer.
        EXPECT_EQ(t.refreshToken, "R0");
        const auto errors = remote.log->events("pcsdk.onerror");
        ASSERT_EQ(errors.size(), 1u);
        // Both rows end in the same response error, since neither an unanswered call nor an empty
        // access token has an error code of its own.
        EXPECT_EQ(errors[0].params.at("error_type"), "10055");
        EXPECT_EQ(errors[0].params.at("error_func"), "INTERNAL_RENEW_TOKEN");
        EXPECT_EQ(errors[0].params.at("error_msg"), kResponseError);
        EXPECT_EQ(errors[0].params.at("error_external"), "0");
        EXPECT_TRUE(remote.log->events("pcsdk.onrenewtoken").empty());
        EXPECT_TRUE(addInTokens().empty());
        EXPECT_EQ(pump(), 0);
    }
}

TEST_F(RenewalChainTest, ARenewalWithoutAPositiveLifetimeWaitsAMinuteBeforeTheNext) {
    auto task = makeTask();
    // 0 and -30 both lead to a one-minute wait, although the renewals themselves succeed and the
    // tokens are stored.
    auth->script(AuthAnswer::success("A1", "R1", 0));
    auth->script(AuthAnswer::success("A2", "R2", -30));
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    clock->advance(3000000ms);
    ASSERT_EQ(awaitSleep(2), 60000ms);
    clock->advance(60000ms);
    ASSERT_EQ(awaitSleep(3), 60000ms);
    EXPECT_EQ(auth->calls().size(), 2u);
    EXPECT_EQ(token().accessToken, "A2");
}

TEST_F(RenewalChainTest, AnExpiryAlreadyPastRenewsAtOnceAndAnEmptyTokenStartsWithTheFirstRetry) {
    session.token->update([](sdk::InternalToken& t) { t.expire = -100; });
    auto task = makeTask();
    ASSERT_TRUE(task->start());
    // The clock never moves: the first wait ends at once and the renewal is made.
    ASSERT_EQ(awaitSleep(2), 3000000ms);
    EXPECT_EQ(clock->now(), std::chrono::nanoseconds::zero());
    EXPECT_EQ(auth->calls().size(), 1u);
    // The first task must be gone before the record is changed, since both chains would work on
    // the same token.
    task.reset();

    session.token->update([](sdk::InternalToken& t) {
        // An empty access token counts as a failed renewal from the start, so the chain begins
        // with the first retry: count 1 and a wait of 60000 ms, not the 3000000 ms that the
        // lifetime would give.
        t.accessToken.clear();
        t.expire = 3600;
    });
    clock = std::make_shared<sdk::ManualTimerClock>();
    auto second = makeTask();
    orlix::test::LogCapture capture;
    ASSERT_TRUE(second->start());
    ASSERT_EQ(awaitSleep(1), 60000ms);
    EXPECT_EQ(second->retryCount(), 1);
    EXPECT_FALSE(capture.has(Sev::debug, "    token timer elapsed and call <renewToken>"));
    clock->advance(60000ms);
    ASSERT_TRUE(awaitSleep(2));
    EXPECT_TRUE(capture.has(Sev::debug, "    token timer elapsed and retry <renewToken>"));
}

TEST_F(RenewalChainTest, NoChainStartsForATokenInErrorOrASecondTime) {
    // A token record with an error code is not renewed, and the refusal leaves no chain running.
    session.token->update([](sdk::InternalToken& t) { t.errorCode = 5; });
    auto task = makeTask();
    EXPECT_FALSE(task->start());
    EXPECT_FALSE(task->renewalRunning());

    session.token->update([](sdk::InternalToken& t) { t.errorCode = 0; });
    auto other = makeTask();
    ASSERT_TRUE(other->start());
    EXPECT_FALSE(other->start()) << "at most one chain per task";
    // While a chain exists, renewPlain is refused as well, so the clock has exactly one sleeper.
    EXPECT_FALSE(other->renewPlain("A0", 0));
    ASSERT_TRUE(awaitSleep(1));
    EXPECT_EQ(clock->waiting(), 1u);
}

TEST_F(RenewalChainTest, GuidRenewalFetchesThePolicyFirstAndSendsTheMarketGameId) {
    // A non-empty guid is what switches the chain from the plain renewal to the guid renewal.
    session.userInfo->update([](sdk::InternalUserInfo& u) { u.guid = "1234"; });
    session.gameProfile->update([](sdk::InternalGameProfile& p) { p.marketGameId = "market-9"; });
    auth->script(AuthAnswer::success("G1", "GR1", 3600));
    auto task = makeTask();
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    clock->advance(3000000ms);
    ASSERT_TRUE(awaitSleep(2));

    ASSERT_EQ(policy->calls().size(), 1u);
    EXPECT_EQ(policy->calls()[0].host, "https://api.test");
    EXPECT_EQ(policy->calls()[0].group, "launcher");
    const signin_test::AuthCall call = auth->calls().at(0);
    EXPECT_TRUE(call.guid);
    EXPECT_EQ(call.host, "https://sapi.test");
    // With marketGameIdFirst the client id is the market game id, even though an application key
    // is set as well.
    EXPECT_EQ(call.clientId, "market-9");
    EXPECT_EQ(call.serviceId, "game-1");
    EXPECT_EQ(call.refreshToken, "R0");
    EXPECT_EQ(call.platformType, "PC");
    EXPECT_EQ(call.policy.externalError, 0);
    EXPECT_EQ(call.policy.nation, "KR");
    EXPECT_EQ(call.policy.utcOffset, 9);
    EXPECT_TRUE(call.policy.isDefault);
    EXPECT_EQ(token().accessToken, "G1");

    const auto events = remote.log->events();
    // The policy fetch is reported before the renewal, in the order of the two requests.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "pcsdk.ongettotal");
    EXPECT_EQ(events[0].params, (std::map<std::string, std::string>{{"nation", "KR"}, {"lang", "ko"}}));
    EXPECT_EQ(events[1].type, "pcsdk.onrenewguidtoken");
}

TEST_F(RenewalChainTest, GuidRenewalGoesAheadWithoutPolicyDataWhenTheFetchFailsOrAnswersNothing) {
    session.userInfo->update([](sdk::InternalUserInfo& u) { u.guid = "1234"; });
    session.gameProfile->update([](sdk::InternalGameProfile& p) { p.marketGameId = "market-9"; });
    for (const auto kind : {FakePolicy::Kind::error, FakePolicy::Kind::none}) {
        remote.log->clear();
        clock = std::make_shared<sdk::ManualTimerClock>();
        auth = std::make_shared<FakeAuth>();
        // The policy fake is kept and only its answer changes; the clock and the auth fake are
        // new, so their counts start again.
        policy->setAnswer(kind);
        // The launcher's sign-in always sends the application key.
        auto task = makeTask({ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR, sdk::ClientIdRule::appKeyOnly});
        ASSERT_TRUE(task->start());
        ASSERT_TRUE(awaitSleep(1));
        clock->advance(3000000ms);
        ASSERT_TRUE(awaitSleep(2));
        const signin_test::AuthCall call = auth->calls().at(0);
        EXPECT_EQ(call.policy.externalError, -1) << "kvr_info is left out";
        // appKeyOnly ignores the market game id that was set above.
        EXPECT_EQ(call.clientId, "app-key");
        const auto errors = remote.log->events("pcsdk.onerror");
        // A failed fetch is reported as an error, while a fetch that answers nothing leaves no
        // error event. In both cases the renewal still goes out.
        if (kind == FakePolicy::Kind::error) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].params.at("error_func"), "INTERNAL_GET_TOTAL");
            EXPECT_EQ(errors[0].params.at("error_type"), "602");
            EXPECT_EQ(errors[0].params.at("error_external"), "500");
        } else {
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_EQ(remote.log->events("pcsdk.onrenewguidtoken").size(), 1u);
    }
}

TEST_F(RenewalChainTest, GuidGiveUpNamesTheGuidRenewal) {
    session.userInfo->update([](sdk::InternalUserInfo& u) { u.guid = "1234"; });
    for (int i = 0; i < 3; ++i) auth->script(AuthAnswer::noClosure());
    auto task = makeTask({ORLIX_PC_RESULT_ENVIRONMENT_TOKEN_ERROR, sdk::ClientIdRule::marketGameIdFirst});
    ASSERT_TRUE(task->start());
    for (std::size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(awaitSleep(n));
        // Moves straight to the end of the current sleep, so the loop fits all three waits:
        // 3000000, 60000 and 120000 ms.
        clock->advanceToNextDeadline();
    }
    ASSERT_TRUE(signin_test::eventually([&] { return !task->renewalRunning(); }));
    const auto errors = remote.log->events("pcsdk.onerror");
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[2].params.at("error_func"), "INTERNAL_RENEW_GUID_TOKEN");
    // 159 follows from the environment result code in the settings, as 158 does for the command
    // line.
    EXPECT_EQ(errors[3].params.at("error_type"), "159");
    EXPECT_EQ(errors[3].params.at("error_func"), "INTERNAL_RENEW_GUID_TOKEN");
    EXPECT_EQ(errors[3].params.at("error_msg"), "token invalid");
}

// Threads are followed by id: the sanitizers start threads of their own at times of their choosing.
TEST_F(RenewalChainTest, DestroyingATaskWithASleepingRenewalLeavesNoRequestAndNoThread) {
    // The threads present before the start are noted, so that the new chain can be told from one
    // still ending from an earlier test.
    const std::set<std::string> earlier = signin_test::threadsNamed("orlix-renewal");
    auto task = makeTask();
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    const std::string chain = signin_test::newRenewalThread(earlier);
    ASSERT_FALSE(chain.empty()) << "one thread per chain";

    task.reset();  // wakes the sleeping chain, which ends on its own
    EXPECT_TRUE(signin_test::eventually([&] { return !signin_test::threadAlive(chain); }));
    // The clock passes the old deadline only after the thread has ended, to show that the sleep
    // was really dropped and does not fire late.
    clock->advance(3000000ms);
    EXPECT_TRUE(auth->calls().empty());
    EXPECT_TRUE(remote.log->events().empty());
    EXPECT_EQ(token().accessToken, "A0");
}

TEST_F(RenewalChainTest, UnInitStopsTheChainForGood) {
    const std::set<std::string> earlier = signin_test::threadsNamed("orlix-renewal");
    auto task = makeTask();
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    const std::string chain = signin_test::newRenewalThread(earlier);
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(task->UnInit(), 0);
    EXPECT_TRUE(signin_test::eventually([&] { return !signin_test::threadAlive(chain); })) << "woken, it ends";
    EXPECT_TRUE(task->renewalStopped());
    EXPECT_TRUE(*task->stopFlag());
    EXPECT_FALSE(task->start()) << "a stop is never undone";
    // The stop also covers renewPlain, and the refused call does not touch the retry count.
    EXPECT_FALSE(task->renewPlain("", 7));
    EXPECT_EQ(task->retryCount(), 0);
    EXPECT_TRUE(auth->calls().empty());
}

// UnInit runs on a thread of the test's own: a stop that waited for the held request would return
// only once the test lets the request go, which it does only after it looked.
class GameCall {
public:
    explicit GameCall(std::function<void()> call)
        : thread_([this, call = std::move(call)] {
              const auto begun = std::chrono::steady_clock::now();
              call();
              std::lock_guard<std::mutex> lock(mutex_);
              // Written under the lock and before returned_ is set, so a caller that saw true from
              // returned reads the finished time.
              took_ = std::chrono::steady_clock::now() - begun;
              returned_ = true;
          }) {}
    // Blocks until the call has returned, so whatever holds it up must be released before the
    // object goes out of scope.
    ~GameCall() { thread_.join(); }
    bool returned() {
        return signin_test::eventually([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return returned_;
        });
    }
    std::chrono::steady_clock::duration took() {
        std::lock_guard<std::mutex> lock(mutex_);
        return took_;
    }

private:
    std::mutex mutex_;
    bool returned_ = false;
    std::chrono::steady_clock::duration took_{};
    // Declared last because members are initialised in order: the thread starts in the constructor
    // and uses the mutex and both results.
    std::thread thread_;
};

TEST_F(RenewalChainTest, UnInitReturnsWhileTheServiceHoldsTheRenewalAndTheLateAnswerReachesNobody) {
    const std::set<std::string> earlier = signin_test::threadsNamed("orlix-renewal");
    auto task = makeTask();
    auth->script(AuthAnswer::success("LATE", "LATE-R", 3600));
    auth->hold();
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    const std::string chain = signin_test::newRenewalThread(earlier);
    ASSERT_FALSE(chain.empty());
    clock->advance(3000000ms);
    // The request is inside the service from here on, so the stop is sure to come during it and
    // not before.
    ASSERT_TRUE(auth->awaitHeldCall());

    {
        GameCall unInit([&] { EXPECT_EQ(task->UnInit(), 0); });
        // The request is held until the release below: UnInit did not wait for it.
        EXPECT_TRUE(unInit.returned()) << "UnInit waits for the renewal request";
        // UnInit is meant to return within 100 ms; the bound is wider for a busy machine, far below a
        // wait for the request (held until released, or its 5 s deadline).
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(unInit.took()).count(), 2500);
        EXPECT_TRUE(task->renewalStopped());
        // Released inside the block, before unInit is destroyed and joins. If UnInit did wait for
        // the request, the join would otherwise hang.
        auth->release();
    }

    // The released answer is handled on the chain's thread, so only after that thread has ended is
    // it certain that LATE was dropped.
    ASSERT_TRUE(signin_test::eventually([&] { return !signin_test::threadAlive(chain); })) << "it ends";
    EXPECT_FALSE(task->renewalRunning());
    EXPECT_EQ(token().accessToken, "A0");
    EXPECT_EQ(token().refreshToken, "R0");
    EXPECT_TRUE(remote.log->events().empty());
    EXPECT_TRUE(addInTokens().empty());
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(clock->waitsBegun(), 1u);
    EXPECT_EQ(auth->calls().size(), 1u) << "nothing sent after the late answer";
}

// An add-in that waits for a lock the game holds while it un-initialises the library.
TEST_F(RenewalChainTest, UnInitReturnsWhileAnAddInWaitsForTheGameAndNothingRunsAfterIt) {
    enum : int { notCalled, waiting, gotTheLock, gaveUp };
    // Shared with the add-ins, which may outlive a test that failed.
    struct Game {
        signin_test::CallGate lock;  // held: the game holds its lock
        std::atomic<int> blocked{notCalled};
        std::atomic<int> laterCalls{0};
    };
    const auto game = std::make_shared<Game>();
    const std::set<std::string> earlier = signin_test::threadsNamed("orlix-renewal");
    auto task = makeTask();  // its first add-in records the token
    task->addAddInCallback([game](const char*) {
        // Set before the wait begins, so the test can tell an add-in still waiting from one that
        // has finished.
        game->blocked = waiting;
        // Bounded only so that a library that waits for this add-in fails the test instead of hanging.
        if (game->lock.passWithin(20s)) {
            game->blocked = gotTheLock;
        } else {
            game->blocked = gaveUp;
        }
    });
    task->addAddInCallback([game](const char*) { ++game->laterCalls; });
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    const std::string chain = signin_test::newRenewalThread(earlier);
    ASSERT_FALSE(chain.empty());

    // Held before the clock moves, or the add-in could pass the gate before UnInit is called.
    game->lock.hold();
    clock->advance(3000000ms);
    // The result is checked only later. An assertion that left here would skip the release and
    // keep the add-in waiting.
    const bool called = game->lock.awaitHeldCall();
    // Events written before the stop are allowed, so the count is taken now and must not have
    // grown at the end.
    const std::size_t eventsBefore = remote.log->events().size();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(task->UnInit(), 0);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_TRUE(called) << "the add-in was not called";
    EXPECT_EQ(game->blocked, waiting) << "UnInit returned only after the add-in stopped waiting for the game";
    // UnInit is meant to return within 100 ms; the bound is wider for a busy machine, far below a
    // wait for the add-in (20 s).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2500);
    game->lock.release();

    // Once released, the add-in finishes and the chain goes on to its next step, where the stop
    // must keep the second add-in, the queue and the schedule untouched.
    ASSERT_TRUE(signin_test::eventually([&] { return game->blocked != waiting; }));
    EXPECT_EQ(game->blocked, gotTheLock);
    ASSERT_TRUE(signin_test::eventually([&] { return !signin_test::threadAlive(chain); })) << "it ends";
    EXPECT_EQ(game->laterCalls, 0) << "an add-in was called after UnInit";
    EXPECT_EQ(addInTokens(), std::vector<std::string>{"access-1"}) << "called before UnInit";
    EXPECT_EQ(pump(), 0) << "OnRenewToken queued after UnInit";
    EXPECT_EQ(remote.log->events().size(), eventsBefore);
    EXPECT_EQ(auth->calls().size(), 1u);
    EXPECT_EQ(clock->waitsBegun(), 1u) << "nothing scheduled after the stop";
}

// The guid renewal makes two requests; a stop during the first keeps the second (which spends the
// refresh token at the service) from going out.
TEST_F(RenewalChainTest, AGuidRenewalStoppedDuringItsPolicyFetchSendsNoRefreshRequest) {
    session.userInfo->update([](sdk::InternalUserInfo& u) { u.guid = "1234"; });
    policy->hold();
    auto task = makeTask();
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    clock->advance(3000000ms);
    ASSERT_TRUE(policy->awaitHeldCall());

    {
        GameCall unInit([&] { task->UnInit(); });
        // The fetch is released only once the stop is in place. Released earlier, it could finish
        // first and the refresh request would rightly follow.
        EXPECT_TRUE(signin_test::eventually([&] { return task->renewalStopped(); }));
        policy->release();
    }

    ASSERT_TRUE(signin_test::eventually([&] { return !task->renewalRunning(); }));
    EXPECT_EQ(policy->calls().size(), 1u);
    EXPECT_TRUE(auth->calls().empty()) << "the refresh request went out after UnInit";
    EXPECT_TRUE(remote.log->events().empty());
    EXPECT_EQ(token().refreshToken, "R0");
    EXPECT_TRUE(addInTokens().empty());
    EXPECT_EQ(pump(), 0);
}

TEST_F(RenewalChainTest, AnAddInThatShutsTheLibraryDownFromTheRenewingThreadEndsTheChain) {
    const std::set<std::string> earlier = signin_test::threadsNamed("orlix-renewal");
    auto task = makeTask();
    TestTokenTask* raw = task.get();
    // UnInit runs here on the chain's own thread, so it must not wait for that thread to end. The
    // raw pointer avoids a cycle in which the task would own a callback that owns the task.
    task->addAddInCallback([raw](const char*) { raw->UnInit(); });
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    const std::string chain = signin_test::newRenewalThread(earlier);
    ASSERT_FALSE(chain.empty());
    clock->advance(3000000ms);

    ASSERT_TRUE(signin_test::eventually([&] { return !task->renewalRunning(); }));
    ASSERT_TRUE(signin_test::eventually([&] { return !signin_test::threadAlive(chain); })) << "it ends on its own";
    EXPECT_EQ(clock->waitsBegun(), 1u) << "nothing scheduled after the stop";
    EXPECT_EQ(pump(), 0) << "the game is not told after the stop";
    EXPECT_EQ(token().accessToken, "access-1") << "written before the add-ins ran";
}

TEST_F(RenewalChainTest, AChainKeepsWorkingOnTheRecordsOfItsOwnSession) {
    auto task = makeTask();
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(awaitSleep(1));
    // A later core publishes other records; this chain must not touch them.
    auto other = std::make_shared<sdk::Guarded<sdk::InternalToken>>();
    // The global provider now hands out a different record, while the chain keeps the one from its
    // session.
    sdk::Provider<sdk::InternalToken>::set(other);
    clock->advance(3000000ms);
    ASSERT_TRUE(awaitSleep(2));
    EXPECT_EQ(token().accessToken, "access-1");
    EXPECT_EQ(other->get().accessToken, "");
    // The provider is process-wide, so it is cleared for the tests that follow.
    sdk::Provider<sdk::InternalToken>::set(nullptr);
}

}  // namespace
