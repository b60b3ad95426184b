// A service that ends kept connections just as the client reuses them: it answers the first request of
// each connection and closes the connection at the second without answering it, or resets it while
// the second is being written. A GET whose kept connection turns out closed is sent once more on a
// new one, so every GET is answered; a write that changes state reaches the service at most once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "support/Endpoints.h"

namespace {

using namespace std::chrono_literals;
using orlix::test::OneAnswerEndpoint;

// What a request's handler received, and how often it ran.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int status = 0;
    std::string failure;

    sdk::ResponseHandler handler() {
        return [this](const sdk::HttpResponse& response, std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            status = response.status;
            try {
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& x) {
                failure = x.what();
            }
            changed.notify_all();
        };
    }
    // The deadline only guards against hangs.
    bool waitForCall() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return calls > 0; });
    }
};

TEST(TransportResend, EveryGetIsAnsweredOnceAndEveryWriteReachesTheServiceAtMostOnce) {
    for (const auto atSecond : {OneAnswerEndpoint::AtSecond::close, OneAnswerEndpoint::AtSecond::reset}) {
        const char* mode = atSecond == OneAnswerEndpoint::AtSecond::close ? "closed" : "reset";
        SCOPED_TRACE(std::string("the second request of a connection ") + mode);
        OneAnswerEndpoint endpoint(atSecond);
        sdk::Restful restful;
        int getsFailed = 0;
        // GETs and writes by turns, synchronous and not by pairs: every GET after the first finds a
        // connection kept from an earlier request, which the service ends at its second request.
        for (int i = 0; i < 16; ++i) {
            const bool get = i % 2 == 0;
            const bool sync = (i / 2) % 2 == 0;
            const std::string target = (get ? "/get-" : "/write-") + std::to_string(i);
            // A write as a service client makes one: a JSON body, not resendable.
            sdk::RequestOptions options;
            if (!get) {
                options.method = 1;
                options.headers.emplace("Content-Type", "application/json");
                options.body = R"({"value":1})";
            }
            // A GET far larger than the socket buffers: the reset comes while it is being written.
            if (get && atSecond == OneAnswerEndpoint::AtSecond::reset) {
                options.headers.emplace("x-padding", std::string(512 * 1024, 'p'));
            }
            // The handler may outlive a failed wait.
            auto outcome = std::make_shared<Outcome>();
            auto handler = [outcome, h = outcome->handler()](const sdk::HttpResponse& r,
                                                             std::exception_ptr e) { h(r, e); };
            if (sync) {
                restful.RequestSync(endpoint.url() + target, options, handler);
            } else {
                restful.Request(endpoint.url() + target, options, handler);
            }
            ASSERT_TRUE(outcome->waitForCall()) << target << ": the handler was never called";
            std::lock_guard<std::mutex> lock(outcome->mutex);
            if (get) {
                getsFailed += outcome->status == 200 ? 0 : 1;
                EXPECT_EQ(outcome->status, 200) << target << " failed: " << outcome->failure;
            } else {
                EXPECT_LE(endpoint.arrivals(target), 1u) << target << " reached the service more than once";
            }
        }
        std::printf(
            "[ figures  ] second request %s: %d of 8 GETs failed; %zu requests ended unanswered over %zu "
            "connections\n",
            mode, getsFailed, endpoint.endedUnanswered(), endpoint.connectionCount());
    }
}

}  // namespace
