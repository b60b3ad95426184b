// Token renewal end to end: a token task in a real core, its own authentication client talking to the
// simulated platform, the core's callback queue pumped as the game would, on a manual clock. Also the
// paths where the chain must leave nothing behind: destroyed while sleeping, un-initialised while a
// request is in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/Core.h"
#include "sdk/state/ServerConfig.h"
#include "sdk/tasks/ManualTimerClock.h"
#include "sim/platform/AuthRoutes.h"
#include "sim/platform/PolicyRoutes.h"
#include "support/SimPlatform.h"
#include "tests/support/SigninSupport.h"

namespace {

using namespace std::chrono_literals;
using sim::AuthRoutes;
using Endpoint = sim::AuthRoutes::Endpoint;
using signin_test::TestTokenTask;

// Function-local static because the callback table takes plain function pointers, which cannot
// carry a fixture. It outlives each test, so SetUp clears it.
std::vector<std::string>& gameTokens() {
    static std::vector<std::string> tokens;
    return tokens;
}
// Building a std::string from a null pointer is undefined, so null is recorded as a visible marker
// that fails any token comparison.
void onRenewToken(const char* token) { gameTokens().push_back(token ? token : "<null>"); }
void onError(OrlixPCError) {}
void onInitComplete() {}

// Two threads matter in these tests: the test's own, and the renewal chain that task->start() sets
// going. The chain sleeps on the manual clock, so a test waits until the n-th sleep has begun,
// advances the clock, then waits for sleep n + 1. By then the renewal in between has been handled
// and its effects can be read without polling.
class RenewalWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        gameTokens().clear();
        // The service has to run before the configuration is filled in, since all three base
        // addresses come from its URL.
        platform = orlix::test::startPlatform();
        auth = AuthRoutes::install(*platform);
        policy = sim::PolicyRoutes::install(*platform);
        sdk::ServerConfig config;
        config.valid = true;
        config.api_quarnet = platform->httpsUrl();
        config.auth_quarnet = platform->httpsUrl();
        config.sapi_quarnet = platform->httpsUrl();
        sdk::setGlobalServerConfig(config);

        OrlixPCCallback callbacks{};
        callbacks.OnError = &onError;
        callbacks.OnInitComplete = &onInitComplete;
        callbacks.OnRenewToken = &onRenewToken;
        sdk::InternalConfig internal;
        internal.appKey = "app-key";
        internal.gameId = "game-1";
        core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(internal), callbacks,
                                           nullptr);
        task = std::make_shared<TestTokenTask>(
            sdk::RenewalSettings{ORLIX_PC_RESULT_COMMAND_LINE_TOKEN_ERROR, sdk::ClientIdRule::marketGameIdFirst});
        // Set before any start(), so that the first sleep is already on the manual clock and no
        // test sits through a real 54 s.
        task->setRenewalClock(clock);
        // The list is filled while the chain works, before any pump turn, and read by the test
        // thread, hence the lock on both sides.
        task->addAddInCallback([this](const char* token) {
            std::lock_guard<std::mutex> lock(mutex);
            addIns.push_back(token);
        });
        core->AddTask(task);
        ASSERT_EQ(core->InitTask(), 0);  // the task keeps this core's records
        // The starting records. With expire at 60 the first sleep is 90 % of 60 s, that is 54 s;
        // A0 and R0 differ from what the service issues, so a test can tell an untouched record
        // from a renewed one.
        core->getToken()->update([](sdk::InternalToken& t) {
            t.accessToken = "A0";
            t.refreshToken = "R0";
            t.expire = 60;
        });
    }

    void TearDown() override {
        // One test has already released its core and another has already un-initialised it, so
        // this allows for both a null core and a second UnInit.
        if (core) core->UnInit();
        sdk::setGlobalServerConfig(sdk::ServerConfig{});
    }

    std::vector<std::string> addInTokens() {
        std::lock_guard<std::mutex> lock(mutex);
        return addIns;
    }

    signin_test::RemoteLogInstall remote;
    // Members are destroyed in reverse order, so the fixture's task and core references go before
    // the service and the clock they work with.
    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<AuthRoutes> auth;
    std::shared_ptr<sim::PolicyRoutes> policy;
    std::shared_ptr<sdk::ManualTimerClock> clock = std::make_shared<sdk::ManualTimerClock>();
    std::shared_ptr<sdk::Core> core;
    std::shared_ptr<TestTokenTask> task;
    std::mutex mutex;
    std::vector<std::string> addIns;
};

TEST_F(RenewalWireTest, AShortLivedTokenIsRenewedOnTheWireAndTheGameIsToldThroughTheQueue) {
    // Applies to the tokens the service issues, not to the seeded one: the first sleep still
    // follows the 60 s record, and the second is 90 % of 1 s, or 900 ms.
    auth->setLifetime(1);
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    EXPECT_EQ(clock->nextTimeout(), 54000ms) << "90 % of a one-minute token";
    clock->advance(54000ms);

    // The second sleep begins only once the first renewal is finished, which is what makes the
    // record, add-in and log checks below free of races.
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), 900ms) << "the next one from the renewed lifetime";
    const auto requests = auth->requests(Endpoint::renew);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "refresh_token=R0&ip=127.0.0.1");

    const sdk::InternalToken token = core->getToken()->get();
    EXPECT_EQ(token.accessToken, "access-1");
    EXPECT_EQ(token.refreshToken, "refresh-1");
    EXPECT_EQ(token.expire, 1);
    // The add-in callback has its token before any pump turn, unlike the game's callback, which
    // waits in the queue until RunCallback.
    EXPECT_EQ(addInTokens(), std::vector<std::string>{"access-1"});
    ASSERT_EQ(remote.log->events("pcsdk.onrenewtoken").size(), 1u);
    EXPECT_EQ(remote.log->events("pcsdk.onrenewtoken")[0].params.at("expire_in"), "1");

    EXPECT_TRUE(gameTokens().empty()) << "only the pump calls the game";
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_EQ(gameTokens(), std::vector<std::string>{"access-1"});

    // The second renewal sends the refresh token the first one brought.
    clock->advance(900ms);
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    ASSERT_EQ(auth->requests(Endpoint::renew).size(), 2u);
    EXPECT_EQ(auth->requests(Endpoint::renew)[1].query, "refresh_token=refresh-1&ip=127.0.0.1");
    EXPECT_EQ(core->getToken()->get().accessToken, "access-2");
}

// Each separator has to be percent-encoded: a bare & would start a second parameter named evil, a
// bare # would end the query, and a bare + is commonly decoded as a space.
TEST_F(RenewalWireTest, ARefreshTokenWithQuerySeparatorsReachesTheServiceAsOneValue) {
    const std::string refresh = "R+T/0=1&evil=2#frag";
    core->getToken()->update([&](sdk::InternalToken& t) { t.refreshToken = refresh; });
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    clock->advanceToNextDeadline();
    ASSERT_TRUE(clock->awaitWaitsBegun(2));

    const auto requests = auth->requests(Endpoint::renew);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "refresh_token=R%2BT%2F0%3D1%26evil%3D2%23frag&ip=127.0.0.1");
    // Comparing the whole multimap also catches an extra or repeated parameter, which looking up
    // refresh_token alone would miss.
    EXPECT_EQ(requests[0].params,
              (std::multimap<std::string, std::string>{{"refresh_token", refresh}, {"ip", "127.0.0.1"}}));
    EXPECT_EQ(core->getToken()->get().accessToken, "access-1") << "the renewal went through";
}

TEST_F(RenewalWireTest, AGuidRenewalFetchesThePolicyTotalsThenRenewsWithThem) {
    // The guid in the user record is the only thing changed from the plain renewal, and it moves
    // the chain to the other endpoint.
    core->getUserInfo()->update([](sdk::InternalUserInfo& u) { u.guid = "77"; });
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    clock->advanceToNextDeadline();
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    ASSERT_EQ(policy->requests().size(), 1u);
    EXPECT_EQ(policy->requests()[0].params.find("policy_grp")->second, "launcher");
    const auto guid = auth->requests(Endpoint::guidRefresh);
    ASSERT_EQ(guid.size(), 1u);
    EXPECT_NE(guid[0].body.find("\"kvr_info\""), std::string::npos);
    EXPECT_NE(guid[0].body.find("\"client_id\":\"app-key\""), std::string::npos);
    // The plain endpoint issues access-1 here, so the guid prefix shows which answer was stored.
    EXPECT_EQ(core->getToken()->get().accessToken, "guid-access-1");
}

// Three requests in all: the regular one after the first sleep, then retries after 60 s and 120 s.
// The third refusal ends the chain without another sleep.
TEST_F(RenewalWireTest, RefusedRenewalsAreRetriedAndThenGivenUp) {
    auth->setReply(Endpoint::renew, sim::Reply::json(401, "{}"));
    ASSERT_TRUE(task->start());
    for (std::size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(clock->awaitWaitsBegun(n));
        // The first sleep is the normal one from the token's lifetime, so the retry formula holds
        // only from n = 2: (2 - 1) * 60000 ms, then (3 - 1) * 60000 ms.
        if (n > 1) {
            EXPECT_EQ(clock->nextTimeout(), std::chrono::milliseconds((n - 1) * 60000)) << "retry " << n - 1;
        }
        clock->advanceToNextDeadline();
    }
    // No fourth sleep begins that could be awaited, so the end of the chain is polled for.
    ASSERT_TRUE(signin_test::eventually([&] { return !task->renewalRunning(); }));
    EXPECT_EQ(auth->requests(Endpoint::renew).size(), 3u);
    EXPECT_EQ(core->getToken()->get().externalError, 401);
    const auto errors = remote.log->events("pcsdk.onerror");
    // One more event than there were requests: the last one reports the final failure with its own
    // error type and message.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].params.at("error_type"), "10054");
    EXPECT_EQ(errors[3].params.at("error_type"), "158");
    EXPECT_EQ(errors[3].params.at("error_msg"), "token invalid");
    EXPECT_EQ(core->RunCallback(), 0);
    EXPECT_TRUE(gameTokens().empty());
}

TEST_F(RenewalWireTest, DestroyingATaskWithASleepingRenewalLeavesNoRequestAndNoThread) {
    // The transport starts threads of its own (and curl's resolver comes and goes), so the renewal's own thread is followed.
    const std::set<std::string> earlier = signin_test::threadsNamed("orlix-renewal");
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    std::vector<std::string> chain;
    // Only names that appeared since the snapshot count, so a renewal thread still ending from an
    // earlier test is not mistaken for this one.
    for (const auto& id : signin_test::threadsNamed("orlix-renewal")) {
        if (!earlier.count(id)) chain.push_back(id);
    }
    ASSERT_EQ(chain.size(), 1u) << "one thread per chain";

    core->UnInit();  // the core lets the task go...
    core.reset();
    // Taken before the last reset, to prove that the sleeping thread does not keep the task alive.
    std::weak_ptr<TestTokenTask> weak = task;
    task.reset();  // ...and so does the last owner
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(signin_test::eventually([&] { return !signin_test::threadAlive(chain[0]); })) << "woken, it ends";

    // Ten minutes is well past the 54 s deadline, so a sleep that had survived would now send its
    // request.
    clock->advance(10min);
    EXPECT_EQ(platform->requestCount(), 0u);
    EXPECT_TRUE(remote.log->events().empty());
}

TEST_F(RenewalWireTest, UnInitDuringARequestDoesNotWaitForItAndTheLateAnswerWritesNothing) {
    // The service holds its answer until UnInit has returned.
    struct Hold {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
    };
    // Shared ownership, because the script kept by the service may outlive this test body and
    // still needs the mutex and the flag.
    auto hold = std::make_shared<Hold>();
    auth->setScript(Endpoint::renew, [hold](const sim::RecordedRequest&) {
        std::unique_lock<std::mutex> lock(hold->mutex);
        // The predicate covers spurious wake-ups and also a release that comes before the wait
        // begins.
        hold->released.wait(lock, [&] { return hold->open; });
        // A successful answer with a usable token, so that only the stopped chain keeps LATE out
        // of the records.
        return sim::Reply::json(200, R"({"result":"000","value":{"access_token":"LATE","expire_in":60}})");
    });
    const auto release = [hold] {
        {
            std::lock_guard<std::mutex> lock(hold->mutex);
            hold->open = true;
        }
        hold->released.notify_all();
    };
    ASSERT_TRUE(task->start());
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    clock->advanceToNextDeadline();
    // FAIL returns from the test, so the script is released first; otherwise it would stay blocked
    // on the closed flag.
    if (!platform->waitForRequests(1, 20000ms)) {
        release();
        FAIL() << "no renewal request";
    }

    // Closes the queue and stops the chain; the request stays held (the transport's deadline is 5 s).
    const auto begun = std::chrono::steady_clock::now();
    // Timed while the answer is still held. Had UnInit waited for the request, it would have taken
    // about the full 5 s, twice the 2500 ms limit below.
    core->UnInit();
    const auto took = std::chrono::steady_clock::now() - begun;
    release();
    EXPECT_TRUE(task->renewalStopped());
    // Far below a wait for the request: its 5 s deadline.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2500) << "UnInit waited";

    // The chain must have finished with the late answer before the checks below mean anything;
    // made earlier, they could pass simply because nothing had arrived yet.
    ASSERT_TRUE(signin_test::eventually([&] { return !task->renewalRunning(); }));
    EXPECT_EQ(core->getToken()->get().accessToken, "A0");
    EXPECT_TRUE(addInTokens().empty());
    EXPECT_TRUE(remote.log->events().empty());
    // Still only the first sleep: the late answer led neither to a retry nor to a next renewal.
    EXPECT_EQ(clock->waitsBegun(), 1u);
}

}  // namespace
