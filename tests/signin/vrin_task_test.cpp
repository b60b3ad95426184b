// The launcher-library token task against the stand-in library (the same libvrin_api64.so the SDK
// links), with a real core and its callback queue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "sdk/core/Core.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/signin/VRINAPITask.h"
#include "sim/launcher/vrin_api_sim.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using sdk::log::Severity;

// Real time, used only as an upper bound: a ready future returns at once, so a passing test does
// not pay for it.
constexpr auto kHangGuard = std::chrono::seconds(30);

// Callbacks append rather than assign, so one comparison checks content, order and number of
// deliveries, and an empty string means the game heard nothing.
std::string g_delivered;
void onToken(const char* accessToken) { g_delivered += std::string("OnToken:") + (accessToken ? accessToken : "(null)"); }
// The fields are joined in a fixed order: function type 1, result 155, the message and external
// error 7 give "OnError:1,155,vrin_api return error,7".
void onError(OrlixPCError error) {
    g_delivered += "OnError:" + std::to_string(error.functionType) + "," + std::to_string(error.result) + "," +
                   (error.message ? error.message : "(null)") + "," + std::to_string(error.externalError);
}
void onInitComplete() {}

class VrinTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        VRINSim_Reset();
        g_delivered.clear();
        // No remote events: none of these cases is about them, and none may be in flight at exit.
        sdk::Provider<sdk::RemoteLogService>::set(nullptr);
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/orlix-vrin-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        sdk::InternalConfig config;
        config.appKey = "app-key-1";
        config.secretKey = "secret-key-1";
        config.gameId = "game-1";
        OrlixPCCallback table{};
        table.OnToken = onToken;
        table.OnError = onError;
        table.OnInitComplete = onInitComplete;
        auto store = std::make_shared<sdk::InternalDisallowedPopup>(dir_.wstring(), [] { return std::int64_t{0}; });
        core_ = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(config), table, nullptr,
                                            store);
        task_ = sdk::makeVRINAPITask();
        core_->AddTask(task_);
    }
    void TearDown() override {
        // Loops call TearDown and SetUp themselves and some tests release the core early, so this
        // has to cope with a null or already un-initialised core.
        if (core_) core_->UnInit();
        core_.reset();
        task_.reset();
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, so leftovers in the
        // temporary directory cannot fail a test.
        std::filesystem::remove_all(dir_, ignored);
    }

    // The initialisation thread's token request; answered once a pump turn delivered the launcher's
    // answer (the stand-in queues it during the request).
    int requestToken() {
        auto answer = std::async(std::launch::async, [task = task_] { return task->InitCallAccessToken(); });
        // Pumping before the request has been made would find nothing to deliver, and with no
        // later pump turn the waiting thread would stay blocked.
        EXPECT_EQ(VRINSim_WaitForCalls(VRINSIM_CALL_GET_AUTH_TOKEN, 1, 30000), 1);
        core_->RunCallback();
        EXPECT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
        return answer.get();
    }

    sdk::InternalToken token() const { return core_->getToken()->get(); }

    std::filesystem::path dir_;
    std::shared_ptr<sdk::Core> core_;
    std::shared_ptr<sdk::VRINAPITask> task_;
};

TEST_F(VrinTaskTest, InitFailureTerminatesOnceAndLeavesEveryOperationAt100) {
    VRINSim_SetInitResult(false);
    LogCapture log;
    EXPECT_EQ(core_->InitTask(), ORLIX_PC_RESULT_LAUNCHER_INIT_FAIL);
    EXPECT_TRUE(log.has(Severity::error, "    VRINAPI_Init is fail"));
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_INIT), 1);
    // With no library initialised the callback is not registered, yet Term is still called, once.
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_SET_CALLBACK), 0);
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_TERM), 1);

    // 100 is the result of each operation that finds no usable library; the same value comes back
    // after UnInit further down.
    EXPECT_EQ(task_->RunCallback(), 100);
    EXPECT_EQ(task_->GetToken(), 100);
    EXPECT_EQ(task_->InitCallAccessToken(), 100);
    EXPECT_EQ(task_->UnInit(), 100);
    // Destruction is the last place where a second Term or a stray library call could happen, so
    // the counts are taken after it.
    core_.reset();
    task_.reset();
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_RUN_CALLBACK), 0);
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_GET_AUTH_TOKEN), 0);
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_TERM), 1) << "Term exactly once, also after a failed Init";
    EXPECT_TRUE(g_delivered.empty());
}

TEST_F(VrinTaskTest, GrantedTokenFillsTheRecordsStartsRenewalAndReachesTheGame) {
    struct Case {
        const char* guid;
        const char* logLine;
    };
    // The two cases differ only in the guid. An empty one is stored as empty and logged as an
    // origin token; the rest of the path is the same.
    for (const Case c : {Case{"98765", "    received guid token from launcher"},
                         Case{"", "    received origin token from launcher"}}) {
        SCOPED_TRACE(c.logLine);
        // Each case needs fresh counters, records and core. The first TearDown here undoes the
        // SetUp that gtest has already run.
        TearDown();
        SetUp();
        const std::string access = "launcher-access-token-0123456789";
        const std::string refresh = "launcher-refresh-token-0123456789";
        // Error code 0 marks the answer as granted; 3600 is the lifetime that has to appear in the
        // record below.
        VRINSim_SetAnswer(0, access.c_str(), refresh.c_str(), 3600, c.guid);
        LogCapture log;
        ASSERT_EQ(core_->InitTask(), 0);
        EXPECT_EQ(VRINSim_CallbackId(), 1);
        EXPECT_EQ(requestToken(), 0);

        VRINSimRequest request{};
        VRINSim_LastRequest(&request);
        EXPECT_EQ(request.made, 1);
        EXPECT_STREQ(request.appKey, "app-key-1");
        EXPECT_STREQ(request.secretKey, "secret-key-1");
        EXPECT_STREQ(request.gameId, "game-1");
        EXPECT_EQ(request.reservedFlag, 0);
        // The request carries this process's own id, so the expected value has to be read at run
        // time.
        EXPECT_EQ(request.processId, static_cast<std::int32_t>(getpid()));

        const auto t = token();
        EXPECT_EQ(t.accessToken, access);
        EXPECT_EQ(t.refreshToken, refresh);
        EXPECT_EQ(t.errorCode, 0);
        EXPECT_EQ(t.expire, 3600);
        EXPECT_EQ(core_->getUserInfo()->get().guid, c.guid);
        EXPECT_TRUE(log.has(Severity::info, c.logLine));
        EXPECT_TRUE(task_->renewalRunning());
        EXPECT_EQ(task_->GetExternalError(), 0);

        // GetToken only queues the result and returns 0; the game's callback runs in the
        // RunCallback that follows.
        EXPECT_EQ(task_->GetToken(), 0);
        EXPECT_EQ(core_->RunCallback(), 0);
        EXPECT_EQ(g_delivered, "OnToken:" + access);
        // Searches the entire captured log for the full token text, so a leak on any line, not
        // just the expected one, fails the test.
        EXPECT_EQ(log.all().find(access), std::string::npos) << "tokens are logged masked only";
        EXPECT_EQ(log.all().find(refresh), std::string::npos);
    }
}

TEST_F(VrinTaskTest, ErrorAnswerFailsTheTokenStepAndGetTokenDeliversOnError) {
    // The non-zero code 7 is followed through the whole path: into the token record, out of
    // GetExternalError and into the last field of OnError.
    VRINSim_SetAnswer(7, "", "", 0, "");
    LogCapture log;
    ASSERT_EQ(core_->InitTask(), 0);
    EXPECT_EQ(requestToken(), ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR);
    EXPECT_TRUE(log.has(Severity::error, "    Get Initial Token Error "));
    EXPECT_EQ(task_->GetExternalError(), 7);
    EXPECT_EQ(token().errorCode, 7);
    EXPECT_FALSE(task_->renewalRunning()) << "a refused token is not renewed";

    // Returns 0 although the token was refused: the call itself succeeded, and the failure travels
    // to the game through the queue as OnError.
    EXPECT_EQ(task_->GetToken(), 0);
    EXPECT_EQ(core_->RunCallback(), 0);
    EXPECT_EQ(g_delivered, "OnError:1,155,vrin_api return error,7");
}

TEST_F(VrinTaskTest, UnInitDuringTheWaitEndsTheWaitingThreadAndNothingIsDelivered) {
    // Both ways of leaving the thread waiting are covered: an answer that never comes, and one the
    // launcher keeps back until released.
    for (const std::int32_t mode : {VRINSIM_DELIVER_NEVER, VRINSIM_DELIVER_HOLD}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        VRINSim_SetDelivery(mode);
        ASSERT_EQ(core_->InitTask(), 0);
        auto answer = std::async(std::launch::async, [task = task_] { return task->InitCallAccessToken(); });
        ASSERT_EQ(VRINSim_WaitForCalls(VRINSIM_CALL_GET_AUTH_TOKEN, 1, 30000), 1);
        core_->RunCallback();  // nothing to deliver yet
        EXPECT_EQ(core_->UnInit(), 0);
        // No answer was delivered, so only UnInit can have ended the wait; the request then
        // returns 100 and not a token error.
        ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(answer.get(), 100);

        EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_TERM), 1);
        EXPECT_EQ(VRINSim_PendingAnswers(), 0) << "Term drops what the launcher still held";
        // The pump turn above may already have reached the library, so later calls are compared
        // with this snapshot and not with zero.
        const int pumps = VRINSim_CallCount(VRINSIM_CALL_RUN_CALLBACK);
        // Lets go of a held answer. Term has already dropped it, so the run count below has to
        // stay at 0.
        VRINSim_Release();
        EXPECT_EQ(task_->RunCallback(), 100);
        EXPECT_EQ(task_->GetToken(), 100);
        EXPECT_EQ(task_->UnInit(), 100);
        EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_RUN_CALLBACK), pumps) << "no library call after UnInit";
        EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_RUN), 0);
        EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_TERM), 1);
        EXPECT_TRUE(token().accessToken.empty());
        EXPECT_TRUE(g_delivered.empty());
        EXPECT_FALSE(task_->renewalRunning());
    }
}

TEST_F(VrinTaskTest, DestroyingTheTaskWakesTheWaitAndTerminatesTheLibrary) {
    VRINSim_SetDelivery(VRINSIM_DELIVER_NEVER);
    ASSERT_EQ(core_->InitTask(), 0);
    // The waiter holds no reference here, so that the task can go while it waits.
    sdk::VRINAPITask* raw = task_.get();
    auto answer = std::async(std::launch::async, [raw] { return raw->InitCallAccessToken(); });
    // Makes sure the thread is already inside the request before the owners go; otherwise it could
    // call through a pointer to a destroyed task.
    ASSERT_EQ(VRINSim_WaitForCalls(VRINSIM_CALL_GET_AUTH_TOKEN, 1, 30000), 1);
    // UnInit is not called by the test here: dropping the two owners has to be enough to wake the
    // waiter and terminate the library.
    core_.reset();
    task_.reset();
    ASSERT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(answer.get(), 100);
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_TERM), 1);
    EXPECT_EQ(VRINSim_CallbackId(), -1);
}

TEST_F(VrinTaskTest, DuplicateAnswerIsTakenOnce) {
    VRINSim_SetDuplicateAnswer(true);
    VRINSim_SetAnswer(0, "first-access-token-abcdef", "first-refresh-token-abcdef", 3600, "");
    LogCapture log;
    ASSERT_EQ(core_->InitTask(), 0);
    EXPECT_EQ(requestToken(), 0);
    // The library did run the callback twice, so it is the task that drops the second answer, as
    // the two log counts below show.
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_RUN), 2);
    EXPECT_EQ(log.count(Severity::info, "<-- OnGetAccessToken"), 1);
    EXPECT_EQ(log.count(Severity::info, "    further launcher answer ignored"), 1);
    EXPECT_EQ(token().accessToken, "first-access-token-abcdef");
    EXPECT_TRUE(task_->renewalRunning());
    EXPECT_TRUE(g_delivered.empty()) << "an answer alone reaches the game only through GetToken";
}

// A full field has no terminating NUL, so the reader has to stop at the field's size. A plain
// C-string read would run on into the bytes behind it.
TEST_F(VrinTaskTest, TokenFillingItsWholeFieldIsReadWithoutTheNextField) {
    CBAuthTokenResponse_t record{};
    std::memset(record.accessToken, 'a', sizeof(record.accessToken));
    std::strcpy(record.refreshToken, "REFRESH");
    record.expire = 3600;
    record.errorCode = 0;
    // Non-zero filler, so that a read past a neighbouring field would pick up visible characters
    // and not stop at a convenient zero.
    std::memset(record.reserved1, 'x', sizeof(record.reserved1));
    std::memset(record.guid, 'g', sizeof(record.guid));  // also without a NUL
    // The whole record is handed over because the C strings taken by VRINSim_SetAnswer cannot
    // express a field without a terminator.
    VRINSim_SetRawAnswer(&record);
    ASSERT_EQ(core_->InitTask(), 0);
    EXPECT_EQ(requestToken(), 0);
    EXPECT_EQ(token().accessToken, std::string(1024, 'a'));
    EXPECT_EQ(token().refreshToken, "REFRESH");
    EXPECT_EQ(core_->getUserInfo()->get().guid, std::string(sizeof(record.guid), 'g'));
}

// The stand-in itself: answers only inside RunCallback, on the calling thread; Term drops them.
struct Sink {
    int answers = 0;
    std::thread::id thread;
    void on(CBAuthTokenResponse_t* response) {
        ++answers;
        thread = std::this_thread::get_id();
        EXPECT_EQ(response->expire, 3600);
    }
};

TEST(VrinStandIn, DeliversOnlyInsideRunCallbackAndNothingAfterTerm) {
    VRINSim_Reset();
    Sink sink;
    // Declared after the sink it points to, so it is destroyed first and does not outlive its
    // target.
    VRINCallback<Sink, CBAuthTokenResponse_t> callback(1, &Sink::on, &sink);
    const StudioAuthParam_t param{"k", "s", false, 42};

    ASSERT_TRUE(VRINAPI_Init(true));
    VRINAPI_SetCallback(&callback);
    VRINAPI_GetAuthTokenWithStudio(&param, "g");
    EXPECT_EQ(sink.answers, 0) << "the request does not answer by itself";
    EXPECT_EQ(VRINSim_PendingAnswers(), 1);
    // The join both ends the pump turn and orders its writes to the sink before the reads below,
    // so the sink needs no lock.
    std::thread([] { VRINAPI_RunCallback(); }).join();
    EXPECT_EQ(sink.answers, 1);
    EXPECT_NE(sink.thread, std::this_thread::get_id()) << "delivered on the thread that pumped";

    // A second request is left pending on purpose, so that Term has something to drop and the next
    // RunCallback could otherwise deliver it.
    VRINAPI_GetAuthTokenWithStudio(&param, "g");
    VRINAPI_Term();
    VRINAPI_RunCallback();
    EXPECT_EQ(sink.answers, 1) << "Term drops pending answers";
    VRINAPI_Term();  // harmless
    EXPECT_EQ(VRINSim_CallCount(VRINSIM_CALL_TERM), 2);
    EXPECT_EQ(VRINSim_CallbackId(), -1);

    char log[512];
    VRINSim_CallLog(log, sizeof(log));
    // The log fixes the order as well as the counts: Run appears after the first RunCallback only,
    // and the second Term is still recorded.
    EXPECT_STREQ(log,
                 "Init(1)\nSetCallback(1)\nGetAuthTokenWithStudio\nRunCallback\nRun(0)\nGetAuthTokenWithStudio\n"
                 "Term\nRunCallback\nTerm\n");
}

}  // namespace
