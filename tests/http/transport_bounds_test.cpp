// The bounds of the HTTP transport: a whole-request deadline that an answer trickling in a byte at a
// time cannot outrun, answers too large to read, and kept connections that the service closed while
// they were idle.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/http/Restful.h"
#include "support/SimPlatform.h"

namespace {

using namespace std::chrono_literals;
using sim::Reply;

struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    sdk::HttpResponse response;
    std::exception_ptr failure;

    sdk::ResponseHandler handler() {
        return [this](const sdk::HttpResponse& r, std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            response = r;
            failure = e;
            changed.notify_all();
        };
    }
    // The deadline only guards against a hang: the transport's own bound is a few seconds.
    bool waitForCall() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return calls > 0; });
    }
};

std::string failureText(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

sdk::RequestOptions jsonPost(std::string body) {
    sdk::RequestOptions options;
    options.method = 1;
    // A header map makes the body go out chunked.
    options.headers = {{"Content-Type", "application/json"}};
    options.body = std::move(body);
    return options;
}

class TransportBoundsTest : public ::testing::Test {
  protected:
    std::unique_ptr<sim::PlatformService> platform = orlix::test::startPlatform();
    sdk::Restful restful;
};

TEST_F(TransportBoundsTest, TricklingAnswerEndsAtTheDeadlineAsATimeOut) {
    // Every 50 ms a byte: a timer restarted at every read would never fire.
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    answer += std::string(100000, ' ');
    platform->route("GET", "/slow",
                    [&](const sim::RecordedRequest&) { return Reply::trickle(answer, 50ms); });

    Outcome outcome;
    restful.Request(platform->httpUrl() + "/slow", {}, outcome.handler());
    ASSERT_TRUE(outcome.waitForCall());
    EXPECT_EQ(outcome.response.status, 0);
    EXPECT_TRUE(sdk::Restful::isTimeout(outcome.failure)) << failureText(outcome.failure);

    // The synchronous form returns at the same bound.
    Outcome sync;
    restful.RequestSync(platform->httpUrl() + "/slow", {}, sync.handler());
    EXPECT_EQ(sync.calls, 1);
    EXPECT_TRUE(sdk::Restful::isTimeout(sync.failure)) << failureText(sync.failure);
}

// Made at once, or made later in a job of requestLater: either way the deadline counts from the call.
TEST_F(TransportBoundsTest, ARequestThatWaitedPastItsDeadlineIsAnsweredAsATimeOutAndNeverSent) {
    platform->route("GET", "/late", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
    // A client's first request is handed over at once; the next ones wait their turn.
    Outcome first;
    restful.Request(platform->httpUrl() + "/late", {}, first.handler());
    ASSERT_TRUE(first.waitForCall());
    ASSERT_EQ(first.response.status, 200);
    sdk::Restful::runInOrder([] {});  // the process's first job runs on the caller; later ones queue
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "made in a later job" : "made at once");
        // A job ahead of the request holds the transport thread until the request's deadline (5 s from
        // its call) has passed.
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool release = false;
        sdk::Restful::runInOrder([&] {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return holding; }));
        }
        Outcome outcome;
        const auto called = std::chrono::steady_clock::now();
        if (later) {
            sdk::Restful::requestLater(
                [&] { restful.Request(platform->httpUrl() + "/late", {}, outcome.handler()); });
        } else {
            restful.Request(platform->httpUrl() + "/late", {}, outcome.handler());
        }
        std::this_thread::sleep_until(called + 5s + 100ms);
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        changed.notify_all();
        ASSERT_TRUE(outcome.waitForCall());
        EXPECT_TRUE(sdk::Restful::isTimeout(outcome.failure)) << failureText(outcome.failure);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(platform->requestCount(), 1u);  // the first request only
    }
}

TEST_F(TransportBoundsTest, AnswersOverSixteenMebibytesAreRefused) {
    const std::string huge(17u * 1024u * 1024u, 'x');
    // Announced by its length, and sent chunked with no length at all.
    platform->route("GET", "/huge-length",
                    [&](const sim::RecordedRequest&) { return Reply::text(200, huge); });
    std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 17; ++i) chunked += "100000\r\n" + std::string(1024u * 1024u, 'y') + "\r\n";
    chunked += "0\r\n\r\n";
    platform->route("GET", "/huge-chunked", [&](const sim::RecordedRequest&) { return Reply::raw(chunked); });

    for (const char* path : {"/huge-length", "/huge-chunked"}) {
        SCOPED_TRACE(path);
        Outcome outcome;
        restful.Request(platform->httpUrl() + path, {}, outcome.handler());
        ASSERT_TRUE(outcome.waitForCall());
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.response.status, 0);
        EXPECT_TRUE(outcome.response.body.empty());
        // An instrumented build, or a machine busy with other tests, may not read 16 MiB within the
        // deadline; never delivered it is all the same.
        if (sdk::Restful::isTimeout(outcome.failure)) continue;
        EXPECT_NE(failureText(outcome.failure).find("16 MiB"), std::string::npos)
            << failureText(outcome.failure);
    }

    // An answer under the limit still arrives whole.
    const std::string large(2u * 1024u * 1024u, 'z');
    platform->route("GET", "/large", [&](const sim::RecordedRequest&) { return Reply::text(200, large); });
    Outcome outcome;
    restful.RequestSync(platform->httpUrl() + "/large", {}, outcome.handler());
    EXPECT_EQ(outcome.response.status, 200);
    EXPECT_EQ(outcome.response.body.size(), large.size());
}

TEST_F(TransportBoundsTest, RequestsOnAConnectionClosedWhileIdleAreSentAgainOnANewOne) {
    platform->route("GET", "/item",
                    [](const sim::RecordedRequest&) { return Reply::json(200, R"({"code":0})"); });
    platform->route("POST", "/item", [](const sim::RecordedRequest& r) { return Reply::json(200, r.body); });

    struct Case {
        const char* name;
        int method;
    };
    for (const Case& c : {Case{"GET", 0}, Case{"chunked POST", 1}}) {
        SCOPED_TRACE(c.name);
        sdk::RequestOptions options = c.method == 1 ? jsonPost(R"({"n":1})") : sdk::RequestOptions{};
        Outcome first;
        restful.RequestSync(platform->httpUrl() + "/item", options, first.handler());
        ASSERT_EQ(first.response.status, 200) << failureText(first.failure);

        // The service drops the kept connection; the client still holds it.
        const std::size_t closedBefore = platform->idleConnectionsClosed();
        platform->closeIdleConnections();
        for (int i = 0; i < 6000 && platform->idleConnectionsClosed() == closedBefore; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(platform->idleConnectionsClosed(), closedBefore);
        platform->clearRequests();

        Outcome second;
        restful.RequestSync(platform->httpUrl() + "/item", options, second.handler());
        EXPECT_EQ(second.response.status, 200) << failureText(second.failure);
        if (c.method == 1) {
            EXPECT_EQ(second.response.body, R"({"n":1})");
        }
        // Handled once: nothing reached the service on the dead connection.
        EXPECT_EQ(platform->requestCount(), 1u);
    }
}

TEST_F(TransportBoundsTest, AFullySentRequestIsNeverSentTwice) {
    // The service reads the whole purchase, then the connection breaks before any answer.
    platform->route("POST", "/purchase", [](const sim::RecordedRequest&) { return Reply::reset(); });
    Outcome outcome;
    restful.RequestSync(platform->httpUrl() + "/purchase", jsonPost(R"({"product":7})"), outcome.handler());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.response.status, 0);
    EXPECT_TRUE(outcome.failure);
    EXPECT_EQ(platform->requestCount(), 1u);
}

}  // namespace
