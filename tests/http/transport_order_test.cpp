// The order requests start in, on the wire: first in first out within a queue, whether handed over in
// one round or one by one behind a full queue; and requests of one order key, whose writes reach the
// service one after another (each connecting only once the one before ended, however it ended) and
// whose reads wait for the writes before them, while requests behind a held-back one go on; a write
// made while another of its key waits, which takes its place; kept connections for resendable writes;
// and a session's end, which keeps a key's waiting write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/http/CurlEngine.h"
#include "sdk/http/Delivery.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "support/Timed.h"
#include "support/TransportCensus.h"

namespace {

using namespace std::chrono_literals;
using sim::Reply;

// The handler calls of a test's requests by name, shared with the handlers (which may outlive a test
// that failed). Waits are for conditions; their deadlines only guard against hangs.
struct Calls : std::enable_shared_from_this<Calls> {
    struct Call {
        int count = 0;
        int status = 0;
        std::string body;
        std::string failure;
        bool timedOut = false;
        bool cancelled = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Call> calls;

    sdk::ResponseHandler handler(const std::string& name) {
        return [self = shared_from_this(), name](const sdk::HttpResponse& r, std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(self->mutex);
            Call& call = self->calls[name];
            ++call.count;
            call.status = r.status;
            call.body = r.body;
            if (e) call.failure = sdk::transport::describe(e);
            call.timedOut = sdk::Restful::isTimeout(e);
            call.cancelled = sdk::Restful::isCancelled(e);
            self->changed.notify_all();
        };
    }
    bool waitFor(const std::vector<std::string>& names) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] {
            for (const auto& name : names) {
                if (calls[name].count == 0) return false;
            }
            return true;
        });
    }
    Call of(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return calls[name];
    }
};

sdk::RequestOptions inQueue(sdk::ServiceQueue queue) {
    sdk::RequestOptions options;
    options.queue = queue;
    return options;
}

// The paths of the requests the platform received under prefix, in arrival order.
std::vector<std::string> arrivals(const sim::PlatformService& platform, const std::string& prefix) {
    std::vector<std::string> paths;
    for (const auto& request : platform.requests()) {
        if (request.path.compare(0, prefix.size(), prefix) == 0) paths.push_back(request.path);
    }
    return paths;
}

constexpr std::size_t kQueueBound = 24;

using orlix::test::kTimed;

// Every request has its 5 s (a write of a key from when it is sent), and the tests never assume one
// got its answer within them: on a machine slow enough (a sanitizer build beside busy ones) a request
// may end by that deadline, before the service answered it (even one answered at once) or before the
// test let a held answer go, and perhaps unsent. That is a way it may end, and what comes after it is
// judged by the way it took. True when it was answered (status 200); when it timed out instead, a
// failure only where a build runs at the machine's own speed (see kTimed), never where it did not
// time out.
bool answeredInTime(const std::string& name, const Calls::Call& call) {
    EXPECT_EQ(call.count, 1) << name;
    if (call.count == 1 && call.status == 200) return true;
    EXPECT_FALSE(kTimed) << name << " was not answered in time: " << call.failure;
    EXPECT_TRUE(call.timedOut) << name << ": " << call.failure;
    return false;
}

// The transport started and its settings read (the trust store, off its thread), by a request to a
// port that refuses it: what a test counts on then runs on a transport that is up.
void warmUp(sdk::Restful& restful) {
    const orlix::test::ClosedPort refusing;
    restful.RequestSync(refusing.url(), sdk::RequestOptions{},
                        [](const sdk::HttpResponse&, std::exception_ptr) {});
}

// The stats queue with one place left: every other is held by a request the service holds. What waits
// for that place then starts one at a time, so the order the service sees is the order they started.
TEST(TransportOrder, RequestsStartInTheOrderTheyWereMade) {
    for (const bool oneRound : {true, false}) {
        SCOPED_TRACE(oneRound ? "handed over in one round" : "handed over one by one");
        auto platform = orlix::test::startPlatform(64);
        auto hold = std::make_shared<sim::Hold>();
        platform->route("GET", "/held", [hold](const sim::RecordedRequest&) {
            return Reply::held(hold, Reply::json(200, "{}"));
        });
        for (int i = 0; i < 8; ++i) {
            platform->route("GET", "/ordered/" + std::to_string(i),
                            [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
        }
        sdk::Restful restful;
        warmUp(restful);
        auto calls = std::make_shared<Calls>();
        std::vector<std::string> held;
        for (std::size_t i = 0; i + 1 < kQueueBound; ++i) {
            held.push_back("held " + std::to_string(i));
            restful.Request(platform->httpUrl() + "/held", inQueue(sdk::ServiceQueue::stats),
                            calls->handler(held.back()));
        }
        // The held requests end at their deadlines (5 s): a build many times slower may not take every
        // place, or not see the ordered ones through it, before the first of them ends.
        auto anyHeldEnded = [&] {
            for (const auto& name : held) {
                if (calls->of(name).count != 0) return true;
            }
            return false;
        };
        bool full = false;
        for (const auto giveUp = std::chrono::steady_clock::now() + 60s;
             !full && !anyHeldEnded() && std::chrono::steady_clock::now() < giveUp;) {
            full = hold->waitForHeld(kQueueBound - 1, 50ms);
        }
        if (!full) {
            ASSERT_FALSE(kTimed) << "the held requests did not take every place within their deadline";
            hold->release();
            ASSERT_TRUE(calls->waitFor(held));
            continue;
        }

        std::vector<std::string> names;
        std::vector<std::string> expected;
        {
            std::unique_ptr<sdk::Restful::HandOverBatch> batch;
            if (oneRound) batch = std::make_unique<sdk::Restful::HandOverBatch>();
            for (int i = 0; i < 8; ++i) {
                const std::string path = "/ordered/" + std::to_string(i);
                names.push_back(path);
                expected.push_back(path);
                restful.Request(platform->httpUrl() + path, inQueue(sdk::ServiceQueue::stats),
                                calls->handler(path));
            }
        }
        ASSERT_TRUE(calls->waitFor(names));
        if (anyHeldEnded()) {
            ASSERT_FALSE(kTimed) << "a held request ended before the ordered ones were answered";
        } else {
            // The ordered ones that arrived (all of them, unless one ran out of time) in the order made.
            std::vector<std::string> answered;
            for (const auto& name : names) {
                if (answeredInTime(name, calls->of(name))) answered.push_back(name);
            }
            std::vector<std::string> arrived = arrivals(*platform, "/ordered/");
            if (answered.size() == names.size()) {
                EXPECT_EQ(arrived, expected);
            } else {
                EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end())) << ::testing::PrintToString(arrived);
                EXPECT_GE(arrived.size(), answered.size());
            }
        }
        hold->release();
        ASSERT_TRUE(calls->waitFor(held));
    }
}

// The requests for /value, in the order they began to arrive.
std::vector<std::string> valueRequests(const sim::PlatformService& platform) {
    std::vector<std::pair<std::uint64_t, std::string>> requests;
    for (const auto& request : platform.requests()) {
        if (request.path == "/value")
            requests.emplace_back(request.arrival, request.method + " " + request.body);
    }
    std::sort(requests.begin(), requests.end());
    std::vector<std::string> out;
    for (const auto& request : requests) out.push_back(request.second);
    return out;
}

// A small store of one value behind /value: a POST stores its body; the answer to the POST of "first"
// waits for the test. A GET answers what is stored. It notes the writes that arrived while the first
// was still unanswered, and when each arrived.
struct ValueService {
    using Clock = std::chrono::steady_clock;

    explicit ValueService(sim::PlatformService& platform) {
        auto state = state_;
        platform.route("POST", "/value", [state](const sim::RecordedRequest& request) {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->value = request.body;
                if (request.body != "first") {
                    if (!state->firstAnswered) ++state->overlapping;
                    state->laterWrites.push_back(Clock::now());
                }
                state->arrived.notify_all();
            }
            const Reply answer = Reply::json(200, "{}");
            return request.body == "first" ? Reply::held(state->firstAnswer, answer) : answer;
        });
        platform.route("GET", "/value", [state](const sim::RecordedRequest&) {
            std::lock_guard<std::mutex> lock(state->mutex);
            return Reply::text(200, state->value);
        });
    }
    // Lets the first write's answer go, once a write after it arrived or within a second: a transport
    // that sends the next write before the first is answered shows it in that second.
    void answerFirst() {
        {
            std::unique_lock<std::mutex> lock(state_->mutex);
            state_->arrived.wait_for(lock, 1s, [&] { return state_->overlapping > 0; });
            state_->firstAnswered = true;
        }
        state_->firstAnswer->release();
    }
    // The first write reached the service (it may have ended since, by its deadline).
    bool firstArrived(std::chrono::milliseconds timeout) const {
        return state_->firstAnswer->waitForArrivals(1, timeout);
    }
    // The writes after the first that arrived before the first ended, by the way it ended: answered
    // (see answeredInTime), it ended once answerFirst let it go; else it timed out, at the
    // earliest 5 s after made, the moment before it was handed over.
    int overlapping(bool firstAnswered, Clock::time_point made) const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (firstAnswered) return state_->overlapping;
        return static_cast<int>(std::count_if(
            state_->laterWrites.begin(), state_->laterWrites.end(),
            [made](Clock::time_point at) { return at < made + sdk::transport::kRequestTimeout; }));
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        std::string value;
        bool firstAnswered = false;
        int overlapping = 0;  // writes that arrived before the first was answered
        std::vector<Clock::time_point> laterWrites;  // when each write after the first arrived
        std::shared_ptr<sim::Hold> firstAnswer = std::make_shared<sim::Hold>();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Writes of one key reach the service one after another, each once the one before it was answered:
// while the service holds the first's answer the second does not arrive. A read of the key waits for
// both and reads the second; a request behind it in its queue, of no key, goes at once. Both ways a
// body goes out: chunked (with a header map) and with its length.
TEST(TransportOrder, WritesOfAKeyGoOneAfterAnotherAndAReadWaitsForThemHoldingUpNoOther) {
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked bodies" : "bodies of known length");
        auto platform = orlix::test::startPlatform();
        ValueService service(*platform);
        platform->route("GET", "/other", [](const sim::RecordedRequest&) { return Reply::json(200, "{}"); });
        sdk::Restful restful;
        warmUp(restful);
        auto calls = std::make_shared<Calls>();
        const std::string url = platform->httpUrl() + "/value";
        const auto made = std::chrono::steady_clock::now();
        auto ordered = [&](int method, const std::string& body) {
            sdk::RequestOptions options = inQueue(sdk::ServiceQueue::stats);
            options.method = method;
            options.body = body;
            if (chunked) options.headers.emplace("Content-Type", "text/plain");
            options.orderKey = url;
            options.orderRole = method == 1 ? sdk::OrderRole::write : sdk::OrderRole::read;
            return options;
        };
        {
            const sdk::Restful::HandOverBatch oneRound;
            restful.Request(url, ordered(1, "first"), calls->handler("first write"));
            restful.Request(url, ordered(1, "second"), calls->handler("second write"));
            restful.Request(url, ordered(0, ""), calls->handler("read"));
            restful.Request(platform->httpUrl() + "/other", inQueue(sdk::ServiceQueue::stats),
                            calls->handler("other"));
        }
        // The request behind the held-back read, while the first's answer is held.
        ASSERT_TRUE(calls->waitFor({"other"}));
        (void)answeredInTime("other", calls->of("other"));
        ASSERT_TRUE(service.firstArrived(60s));
        service.answerFirst();
        ASSERT_TRUE(calls->waitFor({"first write", "second write", "read"}));
        const bool answered = answeredInTime("the first write", calls->of("first write"));
        EXPECT_EQ(service.overlapping(answered, made), 0) << "the second write was sent before the first ended";
        const bool secondAnswered = answeredInTime("the second write", calls->of("second write"));
        // A sanitizer build on a busy machine may hold the read past its last second to send: then it
        // ends as a time-out, unsent.
        if (secondAnswered && (kTimed || !calls->of("read").timedOut)) {
            EXPECT_EQ(calls->of("read").body, "second");
            EXPECT_EQ(valueRequests(*platform),
                      (std::vector<std::string>{"POST first", "POST second", "GET "}));
        }
    }
}

// However the write before it ends (answered late, failed in flight, timed out at a service that
// never answers, failed before a byte left, refused before it was handed over: its header, or its URL,
// which throws out of the call), the next write of its
// key starts only then, and is answered: waiting behind a write costs it nothing of its own time, so
// one that waited more than its 5 s behind a hung write is still sent and answered. The keys go on at
// once, side by side: one key's wait holds up no other. A first write the service holds, or answers
// only after a while, may end by its own 5 s on a machine slow enough (answeredInTime): the next
// is then judged against that end.
TEST(TransportOrder, TheNextWriteOfAKeyStartsOnceTheOneBeforeEndedHoweverItEnded) {
    using Clock = std::chrono::steady_clock;
    auto platform = orlix::test::startPlatform();
    const orlix::test::ClosedPort refusing;
    const orlix::test::SilentEndpoint silent;
    auto hold = std::make_shared<sim::Hold>();
    auto timesMutex = std::make_shared<std::mutex>();
    // When each second write arrived, and when the failing first write was answered with a reset.
    auto arrivedAt = std::make_shared<std::map<std::string, Clock::time_point>>();
    auto resetAt = std::make_shared<Clock::time_point>();
    platform->route("POST", "/held", [hold](const sim::RecordedRequest&) {
        return Reply::held(hold, Reply::json(200, "{}"));
    });
    platform->route("POST", "/reset", [timesMutex, resetAt](const sim::RecordedRequest&) {
        // A service that takes its time before it fails: the window in which a next write sent too
        // early arrives.
        std::this_thread::sleep_for(300ms);
        std::lock_guard<std::mutex> lock(*timesMutex);
        *resetAt = Clock::now();
        return Reply::reset();
    });
    struct Case {
        std::string name;
        std::string firstUrl;
        bool unsafeHeader;         // refused before it is handed over, its handler called at once
        std::string firstOutcome;  // "refused": the call throws, and no handler is called
        bool handedOver;           // to the transport: it may run out of its time on a slow machine
    };
    const std::vector<Case> cases = {
        {"answered late", platform->httpUrl() + "/held", false, "200", true},
        {"failed in flight", platform->httpUrl() + "/reset", false, "failed", true},
        {"timed out", silent.url() + "/hung", false, "timed out", true},
        {"failed unsent", refusing.url() + "/refused", false, "failed", true},
        {"refused for its header", platform->httpUrl() + "/held", true, "failed", false},
        {"refused for its URL", platform->httpUrl() + "/a[b]", false, "refused", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        platform->route("POST", "/next/" + std::to_string(i),
                        [timesMutex, arrivedAt, name = cases[i].name](const sim::RecordedRequest&) {
                            std::lock_guard<std::mutex> lock(*timesMutex);
                            (*arrivedAt)[name] = Clock::now();
                            return Reply::json(200, "{}");
                        });
    }
    sdk::Restful restful;
    warmUp(restful);
    auto calls = std::make_shared<Calls>();
    const auto made = Clock::now();
    std::vector<std::string> names;
    {
        const sdk::Restful::HandOverBatch oneRound;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            sdk::RequestOptions options = inQueue(sdk::ServiceQueue::stats);
            options.method = 1;
            options.body = "{}";
            options.orderKey = "key of " + c.name;
            options.orderRole = sdk::OrderRole::write;
            sdk::RequestOptions first = options;
            if (c.unsafeHeader) first.headers.emplace("X-Bad", "a\r\nb");
            if (c.firstOutcome == "refused") {
                EXPECT_THROW(restful.Request(c.firstUrl, first, calls->handler("first " + c.name)),
                             std::invalid_argument);
            } else {
                restful.Request(c.firstUrl, first, calls->handler("first " + c.name));
                names.push_back("first " + c.name);
            }
            const std::string next = platform->httpUrl() + "/next/" + std::to_string(i);
            restful.Request(next, options, calls->handler("next " + c.name));
            names.push_back("next " + c.name);
        }
    }
    // The next write behind the held one waits for its answer; the keys whose first ended at once go
    // on meanwhile. The held write arrived (it may have ended since, by its deadline): its answer goes.
    ASSERT_TRUE(calls->waitFor({"next failed in flight", "next failed unsent", "next refused for its header",
                                "next refused for its URL"}));
    ASSERT_TRUE(hold->waitForArrivals(1, 60s));
    const auto released = Clock::now();
    hold->release();
    ASSERT_TRUE(calls->waitFor(names));

    // Each next write arrived only once the write before it ended: the held one when its answer was
    // let go, the failing one at the reset, one that timed out not before 5 s after the requests were
    // made (its deadline counts from when it was sent), the others at once.
    const auto after = [made](Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - made).count();
    };
    std::lock_guard<std::mutex> lock(*timesMutex);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Calls::Call first = calls->of("first " + c.name);
        const std::string outcome = first.count == 0    ? "refused"
                                    : first.status != 0 ? std::to_string(first.status)
                                    : first.timedOut    ? "timed out"
                                                        : "failed";
        Clock::time_point firstEnded = made;
        if (outcome == "timed out" && c.handedOver) {
            firstEnded = made + sdk::transport::kRequestTimeout;
            if (c.firstOutcome != outcome) answeredInTime("the first write", first);
        } else {
            EXPECT_EQ(outcome, c.firstOutcome) << first.failure;
            if (c.name == "answered late") firstEnded = released;
            if (c.name == "failed in flight") firstEnded = *resetAt;
        }
        // A next write that ran out of its own time may not have been sent.
        if (answeredInTime("the next write", calls->of("next " + c.name))) {
            ASSERT_EQ(arrivedAt->count(c.name), 1u) << "the next write never reached the service";
        }
        if (arrivedAt->count(c.name) != 0) {
            EXPECT_GE(after(arrivedAt->at(c.name)), after(firstEnded)) << "it started before the one before it ended";
        }
    }
}

// The bodies of the POSTs the platform received under path, in the order they began to arrive.
std::vector<std::string> postedBodies(const sim::PlatformService& platform, const std::string& path) {
    std::vector<std::pair<std::uint64_t, std::string>> posts;
    for (const auto& request : platform.requests()) {
        if (request.method == "POST" && request.path == path)
            posts.emplace_back(request.arrival, request.body);
    }
    std::sort(posts.begin(), posts.end());
    std::vector<std::string> bodies;
    for (const auto& post : posts) bodies.push_back(post.second);
    return bodies;
}

sdk::RequestOptions writeOf(const std::string& key, const std::string& body, bool resendable) {
    sdk::RequestOptions options = inQueue(sdk::ServiceQueue::stats);
    options.method = 1;
    options.body = body;
    options.orderKey = key;
    options.orderRole = sdk::OrderRole::write;
    options.resendable = resendable;
    return options;
}

// Ten writes of a key in one round, the service holding the first's answer: the other nine wait as
// one, the newest taking the place of the one before, so the service gets two requests, the first and
// the tenth, and the tenth only once the first was answered. Every handler is called once: the first
// with its own answer, the other nine with the tenth's. Both ways a body goes out.
// A service at `path` that holds the write whose body is `heldBody` until released and answers every
// other at once ({"stored":"<body>"}), with a warmed-up transport and a record of the calls beside it.
struct HoldingService {
    HoldingService(const std::string& path, const std::string& heldBody)
        : platform(orlix::test::startPlatform()), hold(std::make_shared<sim::Hold>()) {
        platform->route("POST", path, [hold = hold, heldBody](const sim::RecordedRequest& request) {
            const Reply answer = Reply::json(200, "{\"stored\":\"" + request.body + "\"}");
            return request.body == heldBody ? Reply::held(hold, answer) : answer;
        });
        warmUp(restful);
        url = platform->httpUrl() + path;
    }

    decltype(orlix::test::startPlatform()) platform;
    std::shared_ptr<sim::Hold> hold;
    sdk::Restful restful;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::string url;
};

TEST(TransportOrder, WritesOfAKeyMadeWhileOneWaitsGoAsOneCarryingTheNewest) {
    for (const bool chunked : {true, false}) {
        SCOPED_TRACE(chunked ? "chunked bodies" : "bodies of known length");
        HoldingService service("/write", "0");
        auto& [platform, hold, restful, calls, url] = service;
        std::vector<std::string> names;
        {
            const sdk::Restful::HandOverBatch oneRound;
            for (int i = 0; i < 10; ++i) {
                names.push_back("write " + std::to_string(i));
                sdk::RequestOptions options = writeOf(url, std::to_string(i), true);
                if (chunked) options.headers.emplace("Content-Type", "application/json");
                restful.Request(url, options, calls->handler(names.back()));
            }
        }
        ASSERT_TRUE(hold->waitForArrivals(1, 60s));
        const std::size_t heldWrites = orlix::test::transportCensus().heldWrites;
        // A transport that sends a later write before the first is answered shows it within a second.
        (void)hold->waitForArrivals(2, 1s);
        const std::vector<std::string> postedWhileHeld = postedBodies(*platform, "/write");
        hold->release();
        ASSERT_TRUE(calls->waitFor(names));
        // What was seen while the first was held counts only if it was still held then, as its answer
        // tells.
        if (answeredInTime("write 0", calls->of("write 0"))) {
            EXPECT_EQ(heldWrites, 1u) << "more than one write waits";
            EXPECT_EQ(postedWhileHeld, (std::vector<std::string>{"0"}));
            EXPECT_EQ(calls->of("write 0").body, "{\"stored\":\"0\"}");
        }
        // The nine went as one: one outcome for all, the tenth's answer.
        bool nineAnswered = true;
        for (const auto& name : names) {
            if (name == "write 0") continue;
            if (!answeredInTime(name, calls->of(name))) {
                nineAnswered = false;
                continue;
            }
            EXPECT_EQ(calls->of(name).body, "{\"stored\":\"9\"}") << name;
        }
        const std::vector<std::string> posted = postedBodies(*platform, "/write");
        if (nineAnswered) {
            EXPECT_EQ(posted, (std::vector<std::string>{"0", "9"}));
        } else {
            EXPECT_TRUE(posted == std::vector<std::string>{"0"} || posted == (std::vector<std::string>{"0", "9"}))
                << ::testing::PrintToString(posted);
        }
    }
}

// A read made while a write of its key waits reads what that write stores, even when a later write
// took its place (the newest value, never an older one); a read made after both reads the same.
TEST(TransportOrder, AReadWaitsForTheWaitingWriteThatALaterWriteReplaced) {
    auto platform = orlix::test::startPlatform();
    ValueService service(*platform);
    sdk::Restful restful;
    warmUp(restful);
    auto calls = std::make_shared<Calls>();
    const std::string url = platform->httpUrl() + "/value";
    sdk::RequestOptions read = inQueue(sdk::ServiceQueue::stats);
    read.orderKey = url;
    const auto made = std::chrono::steady_clock::now();
    {
        const sdk::Restful::HandOverBatch oneRound;
        restful.Request(url, writeOf(url, "first", true), calls->handler("first"));
        restful.Request(url, writeOf(url, "second", true), calls->handler("second"));
        restful.Request(url, read, calls->handler("read between"));
        restful.Request(url, writeOf(url, "third", true), calls->handler("third"));
        restful.Request(url, read, calls->handler("read after"));
    }
    ASSERT_TRUE(service.firstArrived(60s));
    service.answerFirst();
    ASSERT_TRUE(calls->waitFor({"first", "second", "third", "read between", "read after"}));
    const bool answered = answeredInTime("the first write", calls->of("first"));
    EXPECT_EQ(service.overlapping(answered, made), 0) << "a write was sent before the first ended";
    // A sanitizer build on a busy machine may hold a read past its last second to send (a read's 5 s
    // count from its call, its wait behind the writes among them): then it ends as a time-out, and
    // perhaps never reaches the service.
    std::size_t readsAnswered = 0;
    for (const char* name : {"read between", "read after"}) {
        if (kTimed || !calls->of(name).timedOut) {
            EXPECT_EQ(calls->of(name).body, "third") << name;
            ++readsAnswered;
        }
    }
    // The two writes, then the reads that were sent.
    const std::vector<std::string> requests = valueRequests(*platform);
    ASSERT_GE(requests.size(), 2 + readsAnswered);
    ASSERT_LE(requests.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 2),
              (std::vector<std::string>{"POST first", "POST third"}));
    for (std::size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(requests[i], "GET ") << i;
}

// Writes of a key, one after another: a resendable one (a stat's set) travels on the kept connection,
// costing no new connection; one that is not goes on a connection of its own each time.
TEST(TransportOrder, AResendableWriteOfAKeyTravelsOnAKeptConnection) {
    for (const bool resendable : {true, false}) {
        SCOPED_TRACE(resendable ? "resendable" : "at most once");
        auto platform = orlix::test::startPlatform();
        using Clock = std::chrono::steady_clock;
        auto arrivals = std::make_shared<std::vector<Clock::time_point>>();
        auto arrivalsMutex = std::make_shared<std::mutex>();
        platform->route("POST", "/write", [arrivals, arrivalsMutex](const sim::RecordedRequest&) {
            std::lock_guard<std::mutex> lock(*arrivalsMutex);
            arrivals->push_back(Clock::now());
            return Reply::json(200, "{}");
        });
        sdk::Restful restful;
        warmUp(restful);
        auto calls = std::make_shared<Calls>();
        const std::string url = platform->httpUrl() + "/write";
        constexpr int kWrites = 5;
        // A write that ran out of its time leaves its connection closed: the next needs a new one.
        std::size_t timedOut = 0;
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "write " + std::to_string(i);
            restful.Request(url, writeOf(url, std::to_string(i), resendable), calls->handler(name));
            ASSERT_TRUE(calls->waitFor({name}));
            if (!answeredInTime(name, calls->of(name))) ++timedOut;
        }
        std::lock_guard<std::mutex> lock(*arrivalsMutex);
        if (!resendable) {
            EXPECT_GE(platform->connectionCount(), arrivals->size());
            if (timedOut == 0) {
                EXPECT_EQ(platform->connectionCount(), static_cast<std::size_t>(kWrites));
            }
            continue;
        }
        // The service closes a connection left idle for its keep-alive time (1 s): a machine slow
        // enough to leave that long between one write's answer and the next write's arrival lets it,
        // and that write then needs a new connection. A shorter pause leaves the connection kept.
        std::size_t longPauses = 0;
        for (std::size_t i = 1; i < arrivals->size(); ++i) {
            if ((*arrivals)[i] - (*arrivals)[i - 1] >= 1s) ++longPauses;
        }
        EXPECT_LE(platform->connectionCount(), 1 + longPauses + timedOut);
    }
}

// A session ends while a key's writes wait behind its first, which the service holds: the waiting
// ones (one request, the newest value) are kept and go once the first was answered, each handler
// called once with that answer; the transport holds nothing of the key after.
TEST(TransportOrder, ASessionsEndKeepsTheWaitingWriteOfAKey) {
    HoldingService service("/chain", "1");
    auto& [platform, hold, restful, calls, url] = service;
    const std::uint64_t session = sdk::Restful::beginSession();
    std::vector<std::string> waiting;
    {
        const sdk::Restful::HandOverBatch oneRound;
        for (int i = 1; i <= 6; ++i) {
            restful.Request(url, writeOf(url, std::to_string(i), true),
                            calls->handler("write " + std::to_string(i)));
            if (i > 1) waiting.push_back("write " + std::to_string(i));
        }
    }
    ASSERT_TRUE(hold->waitForArrivals(1, 60s));
    const std::size_t heldBefore = orlix::test::transportCensus().heldWrites;
    sdk::Restful::endSession(session);
    // What the session's end did is done once a job handed over after it ran.
    const std::size_t heldAfter = orlix::test::transportCensus().heldWrites;
    hold->release();
    ASSERT_TRUE(calls->waitFor(waiting));
    ASSERT_TRUE(calls->waitFor({"write 1"}));
    // The counts taken while the first was held tell only if it was still held then.
    if (answeredInTime("write 1", calls->of("write 1"))) {
        EXPECT_EQ(heldBefore, 1u);
        EXPECT_EQ(heldAfter, 1u) << "the session's end dropped the waiting write";
    }
    // The five waiting went as one: one outcome for all.
    bool waitingAnswered = true;
    for (const auto& name : waiting) waitingAnswered = answeredInTime(name, calls->of(name)) && waitingAnswered;
    const std::vector<std::string> posted = postedBodies(*platform, "/chain");
    if (waitingAnswered) {
        EXPECT_EQ(posted, (std::vector<std::string>{"1", "6"}));
    } else {
        EXPECT_TRUE(posted == std::vector<std::string>{"1"} || posted == (std::vector<std::string>{"1", "6"}))
            << ::testing::PrintToString(posted);
    }
    const auto census = orlix::test::transportCensus();
    EXPECT_EQ(census.orderKeys, 0u);
    EXPECT_EQ(census.heldWrites, 0u);
}

// A session's end keeps a key's waiting write; a write of the next session, made once that session's
// network settings (a proxy) are in use, goes with those settings: it does not travel in the kept
// write's place, with the settings of the session that ended.
TEST(TransportOrder, AWriteOfTheNextSessionGoesWithItsOwnSettingsNotInAKeptWritesPlace) {
    HoldingService service("/chain", "1");
    auto& [platform, hold, restful, calls, url] = service;
    const std::uint64_t first = sdk::Restful::beginSession();
    {
        const sdk::Restful::HandOverBatch oneRound;
        restful.Request(url, writeOf(url, "1", true), calls->handler("write 1"));
        restful.Request(url, writeOf(url, "2", true), calls->handler("write 2"));
    }
    ASSERT_TRUE(hold->waitForArrivals(1, 60s));
    sdk::Restful::endSession(first);

    // The next session's environment names a proxy for every host.
    const orlix::test::SilentEndpoint proxy;
    sdk::NetworkEnvironment environment;
    environment.httpProxy = proxy.url();
    environment.httpsProxy = proxy.url();
    ASSERT_EQ(sdk::Restful::loadNetworkSettings(environment, std::chrono::steady_clock::now() + 30s), "");
    const std::uint64_t second = sdk::Restful::beginSession();
    restful.Request(url, writeOf(url, "3", true), calls->handler("write 3"));
    // The kept write, and the next session's own behind it.
    EXPECT_LE(orlix::test::transportCensus().heldWrites, 2u);
    hold->release();
    ASSERT_TRUE(calls->waitFor({"write 1", "write 2", "write 3"}));
    sdk::Restful::endSession(second);
    const std::vector<std::string> bodies = postedBodies(*platform, "/chain");
    const std::size_t proxied = proxy.connectionCount();
    ASSERT_EQ(
        sdk::Restful::loadNetworkSettings(sdk::NetworkEnvironment{}, std::chrono::steady_clock::now() + 30s),
        "");
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "3"), 0)
        << "the next session's write went straight to the service, past the proxy its settings name";
    // The kept write, and the next session's, each unless it ran out of its time unsent.
    const auto keptSent = std::count(bodies.begin(), bodies.end(), "2");
    if (answeredInTime("write 2", calls->of("write 2"))) {
        EXPECT_EQ(keptSent, 1) << "the kept write of the session that ended";
    } else {
        EXPECT_LE(keptSent, 1);
    }
    if (kTimed) {
        EXPECT_GE(proxied, 1u) << "the next session's write never reached its proxy";
    }
}

}  // namespace
