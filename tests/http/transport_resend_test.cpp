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
#include <thread>
#include <utility>
#include <vector>

#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "support/Endpoints.h"
#include "support/Timed.h"

namespace {

using namespace std::chrono_literals;
using orlix::test::OneAnswerEndpoint;

using orlix::test::kTimed;

// What a request's handler received, and how often it ran.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int status = 0;
    std::string failure;
    bool timedOut = false;

    sdk::ResponseHandler handler() {
        return [this](const sdk::HttpResponse& response, std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            status = response.status;
            timedOut = sdk::Restful::isTimeout(e);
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

// A handler that keeps its outcome alive: the request may end after a failed wait has gone on.
sdk::ResponseHandler keeping(const std::shared_ptr<Outcome>& outcome) {
    return [outcome, handler = outcome->handler()](const sdk::HttpResponse& r, std::exception_ptr e) {
        handler(r, e);
    };
}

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
            auto outcome = std::make_shared<Outcome>();
            const sdk::ResponseHandler handler = keeping(outcome);
            if (sync) {
                restful.RequestSync(endpoint.url() + target, options, handler);
            } else {
                restful.Request(endpoint.url() + target, options, handler);
            }
            ASSERT_TRUE(outcome->waitForCall()) << target << ": the handler was never called";
            std::lock_guard<std::mutex> lock(outcome->mutex);
            if (get) {
                getsFailed += outcome->status == 200 ? 0 : 1;
                // A sanitizer build on a busy machine may take longer than a request's 5 s to write
                // a GET of 512 KiB: there a time-out is an answer too, once.
                if (kTimed || !outcome->timedOut) {
                    EXPECT_EQ(outcome->status, 200) << target << " failed: " << outcome->failure;
                }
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

// A request sent again keeps its place in its queue and its deadline. Every place is taken and more
// requests wait when the service resets its kept connection while the request is being written: it
// goes out again at once, on a new connection, ahead of those waiting, and (the service silent there)
// ends at its deadline. A GET of a full queue (the reset comes as its head is written), and a remote
// event while game-facing requests wait for room (as its body is written). The libcurl of this
// system sends both again by itself; the transport's own resend, where curl does not, keeps the same
// place and deadline.
TEST(TransportResend, ARequestSentAgainWhileEveryPlaceIsTakenKeepsItsPlaceAndEndsAtItsDeadline) {
    struct Case {
        const char* what;
        sdk::ServiceQueue queue;
        // What takes every place: per queue, how many requests to a service that never answers.
        std::vector<std::pair<sdk::ServiceQueue, int>> fill;
        std::size_t started;  // of those, how many start
    };
    const Case cases[] = {
        {"a GET of a full queue", sdk::ServiceQueue::stats, {{sdk::ServiceQueue::stats, 26}}, 23},
        // 24 + 24, then 4 of which the last waits for room (within the total of 72, 2 kept for each
        // other queue): the remote events get no place.
        {"a remote event while game-facing requests wait for room",
         sdk::ServiceQueue::events,
         {{sdk::ServiceQueue::stats, 24}, {sdk::ServiceQueue::ranks, 24}, {sdk::ServiceQueue::achievements, 4}},
         51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneAnswerEndpoint endpoint(OneAnswerEndpoint::AtSecond::hold);
        orlix::test::SilentEndpoint silent;
        sdk::Restful restful;
        sdk::RequestOptions options;
        options.queue = c.queue;
        if (c.queue == sdk::ServiceQueue::events) {
            options.method = 1;
            options.resendable = true;
        }
        auto first = std::make_shared<Outcome>();
        restful.Request(endpoint.url() + "/first", options, keeping(first));
        ASSERT_TRUE(first->waitForCall());
        ASSERT_EQ(first->status, 200) << first->failure;

        // Out on the kept connection, where the service stops reading it: far larger than the socket
        // buffers take, it is still being written when the reset comes.
        auto again = std::make_shared<Outcome>();
        sdk::RequestOptions large = options;
        if (options.method == 1) {
            large.headers.emplace("Content-Type", "application/json");
            large.body.assign(16 * 1024 * 1024, ' ');
        } else {
            large.headers.emplace("x-padding", std::string(512 * 1024, 'p'));
        }
        const auto called = std::chrono::steady_clock::now();
        restful.Request(endpoint.url() + "/again", large, keeping(again));
        for (const auto giveUp = called + 60s; endpoint.arrivals("/again") == 0;) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
            std::this_thread::sleep_for(1ms);
        }
        std::vector<std::shared_ptr<Outcome>> others;
        for (const auto& [queue, count] : c.fill) {
            sdk::RequestOptions other;
            other.queue = queue;
            for (int i = 0; i < count; ++i) {
                others.push_back(std::make_shared<Outcome>());
                restful.Request(silent.url() + "/other", other, keeping(others.back()));
            }
        }
        for (const auto giveUp = called + 60s; silent.connectionCount() < c.started;) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
            std::this_thread::sleep_for(1ms);
        }

        // The places end at their deadlines, before the next case takes them.
        auto settle = [&others] {
            for (const auto& other : others) EXPECT_TRUE(other->waitForCall());
        };
        // The connection is reset half way into the request's time: a deadline counted again from
        // its sending again would end it 2.5 s late, beyond the margin below.
        const auto resetAt = called + 2500ms;
        if (std::chrono::steady_clock::now() > resetAt) {
            // A sanitizer build may spend most of the deadline taking every place: too little is left
            // to see the request sent again before it.
            EXPECT_FALSE(kTimed) << "taking every place took half the request's deadline";
            settle();
            continue;
        }
        std::this_thread::sleep_until(resetAt);
        endpoint.answerNoMore();
        endpoint.closeHeld();
        ASSERT_TRUE(again->waitForCall());
        const auto took = std::chrono::steady_clock::now() - called;
        {
            std::lock_guard<std::mutex> lock(again->mutex);
            EXPECT_EQ(again->calls, 1);
            EXPECT_TRUE(again->timedOut) << again->status << " " << again->failure;
        }
        EXPECT_EQ(endpoint.arrivals("/again"), 2u) << "it was not sent again";
        EXPECT_EQ(silent.connectionCount(), c.started) << "a waiting request took its place";
        if (kTimed) {
            EXPECT_GE(took, 5s - 50ms);
            EXPECT_LT(took, 5s + 2s);
        }
        settle();
    }
}

}  // namespace
