// Synchronous requests given up through the calling thread's SyncCancel, on the wire against the
// simulated platform on 127.0.0.1: a cancel ends the wait at once and the handler hears "cancelled"
// exactly once; a token cancelled beforehand fails the request without sending it; the answer that
// comes after a cancel reaches nobody; a cancel racing the answer still calls the handler once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/http/Restful.h"
#include "sdk/http/SyncCancel.h"
#include "support/SimPlatform.h"

namespace {

using namespace std::chrono_literals;
using sim::Reply;

// What one handler saw.
struct Calls {
    std::mutex mutex;
    int count = 0;
    sdk::HttpResponse response;
    std::exception_ptr failure;
    std::thread::id thread;

    sdk::ResponseHandler handler() {
        return [this](const sdk::HttpResponse& r, std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
            response = r;
            failure = e;
            thread = std::this_thread::get_id();
        };
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    std::string failureText() {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

// Answers held at the service until the test opens the gate; arrivals are counted.
class Gate {
  public:
    Reply pass(Reply reply) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        // Bounded only so that a broken test cannot hang the service's thread for good.
        changed_.wait_for(lock, 60s, [this] { return open_; });
        return reply;
    }
    bool waitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return arrived_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// The two synchronous operations, each with what its held route answers.
struct Operation {
    const char* name;
    Reply answer;
    std::function<void(sdk::Restful&, const std::string& url, const std::string& file, Calls&)> call;
};

std::vector<Operation> operations() {
    return {
        {"RequestSync", Reply::json(200, R"({"late":true})"),
         [](sdk::Restful& restful, const std::string& url, const std::string&, Calls& calls) {
             restful.RequestSync(url, sdk::RequestOptions{}, calls.handler());
         }},
        {"Download", Reply::text(200, "late file", "application/octet-stream"),
         [](sdk::Restful& restful, const std::string& url, const std::string& file, Calls& calls) {
             restful.Download(url, file, 0, calls.handler());
         }},
    };
}

class SyncCancelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform = orlix::test::startPlatform();
        platform->route("GET", "/after", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    }
    void TearDown() override {
        gate.open();
        platform->stop();
        std::remove(file.c_str());
    }

    // A request without a token, on this thread: answered as ever. The transport keeps call order per
    // host, so what an earlier request of the host left behind has been dealt with once it returns.
    void expectAnAnswerWithoutAToken() {
        Calls after;
        restful.RequestSync(platform->httpUrl() + "/after", sdk::RequestOptions{}, after.handler());
        EXPECT_EQ(after.calls(), 1);
        EXPECT_EQ(after.response.status, 200) << after.failureText();
    }

    bool fileExists() const { return std::ifstream(file).good(); }

    // CTest runs the tests of this suite as parallel processes: each gets its own file.
    const std::string file = std::string(ORLIX_TEST_BINARY_DIR) + "/sync_cancel_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                             std::to_string(::getpid()) + ".bin";
    std::unique_ptr<sim::PlatformService> platform;
    sdk::Restful restful;
    Gate gate;
};

TEST_F(SyncCancelTest, ACancelEndsTheWaitAtOnceAndTheLateAnswerReachesNobody) {
    for (const Operation& operation : operations()) {
        SCOPED_TRACE(operation.name);
        Gate held;
        const std::string path = std::string("/held-") + operation.name;
        platform->route("GET", path, [&held, answer = operation.answer](const sim::RecordedRequest&) {
            return held.pass(answer);
        });
        auto token = std::make_shared<sdk::SyncCancel>();
        Calls calls;
        std::thread::id caller;
        std::string thrown;
        std::thread waiting([&] {
            caller = std::this_thread::get_id();
            const sdk::SyncCancel::Scope scope(token);
            try {
                operation.call(restful, platform->httpUrl() + path, file, calls);
            } catch (const std::exception& e) {
                thrown = e.what();  // a failed download throws: not what a cancel does
            }
        });
        ASSERT_TRUE(held.waitForArrivals(1));
        EXPECT_EQ(calls.calls(), 0) << "the call ended before the service answered";
        token->cancel();
        // Without the cancel the transport's deadline would end it, as a time-out: what the handler
        // got tells the two apart.
        waiting.join();
        EXPECT_EQ(thrown, "");
        EXPECT_TRUE(token->cancelled());
        EXPECT_EQ(calls.calls(), 1);
        EXPECT_EQ(calls.thread, caller);
        EXPECT_EQ(calls.response.status, 0);
        EXPECT_EQ(calls.response.body, "");
        EXPECT_TRUE(sdk::Restful::isCancelled(calls.failure)) << calls.failureText();
        EXPECT_FALSE(sdk::Restful::isTimeout(calls.failure));
        EXPECT_EQ(calls.failureText(), "cancelled");

        held.open();
        expectAnAnswerWithoutAToken();
        EXPECT_EQ(calls.calls(), 1) << "the late answer reached the handler";
        EXPECT_FALSE(fileExists()) << "the late answer was written to the file";
    }
}

TEST_F(SyncCancelTest, ACancelledTokenFailsTheCallAtOnceWithoutSendingIt) {
    platform->route("GET", "/never", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    for (const Operation& operation : operations()) {
        SCOPED_TRACE(operation.name);
        platform->clearRequests();
        auto token = std::make_shared<sdk::SyncCancel>();
        token->cancel();
        Calls calls;
        {
            const sdk::SyncCancel::Scope scope(token);
            operation.call(restful, platform->httpUrl() + "/never", file, calls);
            // Called before the call returned, on this thread.
            EXPECT_EQ(calls.calls(), 1);
            EXPECT_EQ(calls.thread, std::this_thread::get_id());
            EXPECT_EQ(calls.response.status, 0);
            EXPECT_EQ(calls.failureText(), "cancelled");
            EXPECT_TRUE(sdk::Restful::isCancelled(calls.failure));

            // A scope inside it puts the cancelled token back when it ends.
            {
                const sdk::SyncCancel::Scope inner(std::make_shared<sdk::SyncCancel>());
                expectAnAnswerWithoutAToken();
            }
            Calls again;
            operation.call(restful, platform->httpUrl() + "/never", file, again);
            EXPECT_EQ(again.calls(), 1);
            EXPECT_EQ(again.failureText(), "cancelled");
        }
        // Without the token, this thread's requests are answered; the cancelled calls never went out.
        expectAnAnswerWithoutAToken();
        EXPECT_EQ(calls.calls(), 1);
        std::vector<std::string> paths;
        for (const auto& request : platform->requests()) paths.push_back(request.path);
        EXPECT_EQ(paths, (std::vector<std::string>{"/after", "/after"}));
        EXPECT_FALSE(fileExists());
    }
}

// A request made from a handler runs its own handler on that thread; cancelled, it ends the same way,
// and the answer the transport hands over afterwards is let go, not left for a waiter that is gone.
TEST_F(SyncCancelTest, ARequestSyncInsideAHandlerIsCancelledLikeAnyOther) {
    platform->route("GET", "/held",
                    [this](const sim::RecordedRequest&) { return gate.pass(Reply::json(200, "{}")); });
    auto token = std::make_shared<sdk::SyncCancel>();
    Calls inner;
    Calls outer;
    std::atomic<bool> innerReturned{false};
    restful.Request(platform->httpUrl() + "/after", sdk::RequestOptions{},
                    [&, handler = outer.handler()](const sdk::HttpResponse& r, std::exception_ptr e) {
                        handler(r, e);
                        const sdk::SyncCancel::Scope scope(token);
                        restful.RequestSync(platform->httpUrl() + "/held", sdk::RequestOptions{},
                                            inner.handler());
                        innerReturned = true;
                    });
    ASSERT_TRUE(gate.waitForArrivals(1));
    token->cancel();
    for (int i = 0; i < 30000 && !innerReturned; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(innerReturned);
    EXPECT_EQ(outer.calls(), 1);
    EXPECT_EQ(inner.calls(), 1);
    EXPECT_EQ(inner.failureText(), "cancelled");
    gate.open();
    expectAnAnswerWithoutAToken();
    EXPECT_EQ(inner.calls(), 1);
}

// A cancel at any moment around a quick answer: the handler is called exactly once (with the answer
// or with the cancellation) and the call returns only after it returned. Under the thread sanitizer
// this also checks the hand-over between the caller, the canceller and the transport.
TEST_F(SyncCancelTest, ACancelRacingTheAnswerCallsTheHandlerOnceAndReturnsAfterIt) {
    platform->route("GET", "/quick", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    constexpr int kRounds = 100;
    std::vector<std::unique_ptr<std::atomic<int>>> calls;
    int answered = 0;
    int cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        calls.push_back(std::make_unique<std::atomic<int>>(0));
        std::atomic<int>& count = *calls.back();
        auto token = std::make_shared<sdk::SyncCancel>();
        std::atomic<bool> inHandler{false};
        std::atomic<bool> returnedInsideHandler{false};
        int status = -1;
        bool wasCancelled = false;
        std::thread caller([&] {
            const sdk::SyncCancel::Scope scope(token);
            restful.RequestSync(platform->httpUrl() + "/quick", sdk::RequestOptions{},
                                [&](const sdk::HttpResponse& r, std::exception_ptr e) {
                                    inHandler = true;
                                    ++count;
                                    status = r.status;
                                    wasCancelled = sdk::Restful::isCancelled(e);
                                    std::this_thread::yield();
                                    inHandler = false;
                                });
            returnedInsideHandler = inHandler.load();
        });
        // Spread the cancels over the request's life: before it is sent, while it is on the wire and
        // while its answer is delivered.
        for (int spin = 0; spin < (round % 40) * 50; ++spin) std::this_thread::yield();
        token->cancel();
        caller.join();
        ASSERT_EQ(count.load(), 1) << "round " << round;
        EXPECT_FALSE(returnedInsideHandler) << "round " << round;
        if (wasCancelled) {
            EXPECT_EQ(status, 0);
            ++cancelled;
        } else {
            EXPECT_EQ(status, 200) << "round " << round;
            ++answered;
        }
    }
    expectAnAnswerWithoutAToken();
    for (int round = 0; round < kRounds; ++round) EXPECT_EQ(calls[round]->load(), 1) << "round " << round;
    std::printf("[ figures  ] %d rounds: %d answered, %d cancelled\n", kRounds, answered, cancelled);
}

}  // namespace
