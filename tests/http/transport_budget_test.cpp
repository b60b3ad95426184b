// The answer budget on the wire: large answers beyond it wait (their transfers paused) and go on as
// bytes come back, partial bodies that fill it still finish, small answers and a handler's own
// synchronous request never wait behind large ones, and every way a transfer ends gives its bytes
// back. Each test runs in a process of its own, with a budget of 256 KiB: a few answers fill it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/http/AnswerBudget.h"
#include "sdk/http/Restful.h"
#include "sdk/http/SyncCancel.h"
#include "support/Gate.h"
#include "support/ScenarioChild.h"
#include "support/SimPlatform.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using orlix::test::Gate;
using orlix::test::waitUntil;
using sdk::transport::AnswerBudget;
using sim::Reply;

constexpr std::size_t kKiB = 1024;
// Room for every size: 256 - 64 - 8 * 2 = 176 KiB; the leader's reserve 64 KiB.
constexpr AnswerBudget::Limits kLimits{256 * kKiB, 64 * kKiB, 2 * kKiB, 8};
// Four of them fill the room every size shares exactly.
constexpr std::size_t kLarge = 44 * kKiB;

// What the handlers of a test received. Shared with the handlers: a test that stops early leaves
// them something to write to.
class Outcomes : public std::enable_shared_from_this<Outcomes> {
  public:
    struct Outcome {
        int status = 0;
        std::size_t size = 0;
        bool timedOut = false;
        bool failed = false;
        bool expected = false;  // the body was the one given to the handler
    };

    // expected: the body the answer must carry, if any.
    sdk::ResponseHandler handler(std::shared_ptr<const std::string> expected = nullptr) {
        return [self = shared_from_this(), expected](const sdk::HttpResponse& response, std::exception_ptr failure) {
            self->note(response, failure, expected);
        };
    }
    void note(const sdk::HttpResponse& response, const std::exception_ptr& failure,
              const std::shared_ptr<const std::string>& expected = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back({response.status, response.body.size(), sdk::Restful::isTimeout(failure), failure != nullptr,
                        expected && response.body == *expected});
        changed_.notify_all();
    }
    // The deadline only guards against a hang: the transport's own bound is a few seconds.
    std::vector<Outcome> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return got_.size() >= count; });
        return got_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Outcome> got_;
};

std::shared_ptr<const std::string> bodyOf(std::size_t size) {
    return std::make_shared<const std::string>(size, 'x');
}

sdk::RequestOptions inQueue(sdk::ServiceQueue queue) {
    sdk::RequestOptions options;
    options.queue = queue;
    return options;
}

class TransportBudgetTest : public ::testing::Test {
  protected:
    void SetUp() override { budget.setLimits(kLimits); }
    void TearDown() override {
        EXPECT_TRUE(waitUntil([&] { return budget.held() == 0; })) << budget.held() << " bytes still counted";
        EXPECT_EQ(budget.waiting(), 0u);
    }

    // Fills the budget with large answers in the stats queue whose handlers wait at gate, until one of
    // them waits for room.
    void fillWithStats(const std::shared_ptr<Gate>& gate, const std::shared_ptr<Outcomes>& outcomes,
                       int requests) {
        platform->route("GET", "/large", [body = bodyOf(kLarge)](const sim::RecordedRequest&) {
            return Reply::sharedJson(200, body);
        });
        for (int i = 0; i < requests; ++i) {
            restful.Request(platform->httpUrl() + "/large", inQueue(sdk::ServiceQueue::stats),
                            [gate, outcomes](const sdk::HttpResponse& response, std::exception_ptr failure) {
                                gate->wait();
                                outcomes->note(response, failure);
                            });
        }
        if (!waitUntil([&] { return budget.waiting() > 0; })) {
            const std::size_t held = budget.held();
            gate->open();
            std::string ends;
            for (const auto& outcome : outcomes->waitFor(static_cast<std::size_t>(requests))) {
                ends += " " + std::to_string(outcome.status) + (outcome.timedOut ? "(timed out)" : "");
            }
            FAIL() << "no answer ever waited for room; " << held << " bytes held; the answers:" << ends;
        }
        EXPECT_LE(budget.held(), kLimits.bound);
    }

    AnswerBudget& budget = AnswerBudget::instance();
    std::unique_ptr<sim::PlatformService> platform = orlix::test::startPlatform();
    sdk::Restful restful;
};

TEST_F(TransportBudgetTest, LargeAnswersPastTheBoundWaitAndGoOnAsBytesComeBack) {
    auto gate = std::make_shared<Gate>();
    auto outcomes = std::make_shared<Outcomes>();
    // One handler at a time holds its answer; the answers behind it wait for their handlers, counted,
    // until the budget is full and the rest wait for room.
    constexpr int kRequests = 6;
    fillWithStats(gate, outcomes, kRequests);
    gate->open();
    if (HasFatalFailure()) return;
    const auto got = outcomes->waitFor(kRequests);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kRequests));
    for (const auto& outcome : got) {
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.size, kLarge);
    }
    EXPECT_LE(budget.peak(), kLimits.bound);
}

TEST_F(TransportBudgetTest, SmallAnswersAndAHandlersOwnRequestDoNotWaitBehindLargeOnes) {
    auto gate = std::make_shared<Gate>();
    auto stats = std::make_shared<Outcomes>();
    fillWithStats(gate, stats, 6);
    if (HasFatalFailure()) {
        gate->open();
        return;
    }
    platform->route("GET", "/small", [body = bodyOf(1 * kKiB)](const sim::RecordedRequest&) {
        return Reply::sharedJson(200, body);
    });

    // A small answer while the stats hold the budget and their handlers wait.
    auto ranks = std::make_shared<Outcomes>();
    restful.Request(platform->httpUrl() + "/small", inQueue(sdk::ServiceQueue::ranks), ranks->handler());
    // A handler's synchronous request for a large answer: the bytes the budget waits for are those of
    // the answers waiting for the handler threads.
    auto own = std::make_shared<Outcomes>();
    restful.Request(platform->httpUrl() + "/small", inQueue(sdk::ServiceQueue::member),
                    [own, url = platform->httpUrl() + "/large"](const sdk::HttpResponse&, std::exception_ptr) {
                        sdk::Restful().RequestSync(url, inQueue(sdk::ServiceQueue::member), own->handler());
                    });
    const auto rank = ranks->waitFor(1);
    const auto sync = own->waitFor(1);
    gate->open();
    ASSERT_EQ(rank.size(), 1u);
    EXPECT_EQ(rank[0].status, 200) << "a small answer waited behind large ones";
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].status, 200) << "a handler's own request waited for bytes only handlers give back";
    EXPECT_EQ(sync[0].size, kLarge);
    EXPECT_EQ(stats->waitFor(6).size(), 6u);
}

TEST_F(TransportBudgetTest, AnswersArriveWholeAcrossTheirTurnsAndWaits) {
    // Room for one at a time and the leader: the others wait for room, and each is read in turns.
    budget.setLimits({512 * kKiB, 200 * kKiB, 8 * kKiB, 8});
    constexpr int kAnswers = 4;
    std::vector<std::shared_ptr<const std::string>> bodies;
    for (int i = 0; i < kAnswers; ++i) {
        // Every 4 KiB block turned by its own amount: a block lost, repeated or moved shows.
        std::string block;
        for (int at = 0; at < 4096; ++at) block += static_cast<char>('a' + (at * 7 + at / 26) % 26);
        std::string body;
        for (std::size_t turn = 0; body.size() < 180 * kKiB; ++turn) {
            const std::size_t by = (turn * 31 + static_cast<std::size_t>(i)) % block.size();
            body.append(block, by, std::string::npos).append(block, 0, by);
        }
        body.resize(body.size() + static_cast<std::size_t>(i), '#');
        bodies.push_back(std::make_shared<const std::string>(std::move(body)));
        platform->route("GET", "/whole/" + std::to_string(i), [body = bodies.back(), i](const sim::RecordedRequest&) {
            Reply reply = Reply::sharedJson(200, body);
            reply.chunked = i % 2 == 1;  // half of them without a length
            return reply;
        });
    }
    auto outcomes = std::make_shared<Outcomes>();
    for (int i = 0; i < kAnswers; ++i) {
        restful.Request(platform->httpUrl() + "/whole/" + std::to_string(i), {}, outcomes->handler(bodies[i]));
    }
    const auto got = outcomes->waitFor(kAnswers);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kAnswers));
    for (const auto& outcome : got) {
        EXPECT_EQ(outcome.status, 200) << (outcome.timedOut ? "timed out" : "failed");
        EXPECT_TRUE(outcome.expected || outcome.status != 200) << "an answer came changed";
    }
    EXPECT_LE(budget.peak(), 512 * kKiB);
}

// Eight answers stall midway, their partial bodies filling the budget between them (each holds 32 KiB
// for its first 25); each needs more room to finish than the others leave.
class PartialBodies {
  public:
    static constexpr std::size_t kSize = 60 * kKiB;
    static constexpr int kRequests = 8;

    PartialBodies(sim::PlatformService& platform, sdk::Restful& restful, Outcomes& outcomes) {
        platform.route("GET", "/partial", [hold = hold_, body = bodyOf(kSize)](const sim::RecordedRequest&) {
            Reply reply = Reply::sharedJson(200, body);
            reply.chunked = true;  // no length: the bodies grow in steps
            reply.midwayBytes = 25 * kKiB;
            reply.midwayHold = hold;
            return reply;
        });
        for (int i = 0; i < kRequests; ++i) restful.Request(platform.httpUrl() + "/partial", {}, outcomes.handler());
    }
    ~PartialBodies() { hold_->release(); }

    void release() { hold_->release(); }

  private:
    std::shared_ptr<sim::Hold> hold_ = std::make_shared<sim::Hold>();
};

TEST_F(TransportBudgetTest, PartialBodiesThatFillTheBudgetAllFinish) {
    auto outcomes = std::make_shared<Outcomes>();
    PartialBodies partial(*platform, restful, *outcomes);
    ASSERT_TRUE(waitUntil([&] { return budget.waiting() > 0; })) << "no answer ever waited for room";
    EXPECT_LE(budget.held(), kLimits.bound);
    partial.release();
    const auto got = outcomes->waitFor(PartialBodies::kRequests);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(PartialBodies::kRequests));
    for (const auto& outcome : got) {
        EXPECT_EQ(outcome.status, 200) << (outcome.timedOut ? "timed out" : "failed");
        EXPECT_EQ(outcome.size, PartialBodies::kSize);
    }
}

TEST_F(TransportBudgetTest, PartialBodiesThatCannotFinishEndAtTheirDeadlines) {
    auto outcomes = std::make_shared<Outcomes>();
    PartialBodies partial(*platform, restful, *outcomes);
    ASSERT_TRUE(waitUntil([&] { return budget.waiting() > 0; })) << "no answer ever waited for room";
    const auto got = outcomes->waitFor(PartialBodies::kRequests);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(PartialBodies::kRequests));
    for (const auto& outcome : got) EXPECT_TRUE(outcome.timedOut);
}

TEST_F(TransportBudgetTest, AnAnswerThatFailsMidwayGivesItsBytesBack) {
    struct Case {
        const char* what;
        Reply reply;
        bool timesOut;
    };
    std::string cut = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400000\r\n\r\n";
    cut += std::string(100000, 'x');
    Reply tooLarge = Reply::sharedJson(200, bodyOf((16u << 20) + 1));
    tooLarge.chunked = true;
    const std::vector<Case> cases = {
        {"the connection closes midway", Reply::raw(cut), false},
#if !defined(__SANITIZE_THREAD__)
        // Sixteen mebibytes take the thread sanitizer's build most of a deadline.
        {"the answer grows past its cap", tooLarge, false},
#endif
    };
    // The cap is the transport's own: the budget at its full size lets the body reach it.
    budget.setLimits({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform->route("GET", "/fails", [reply = c.reply](const sim::RecordedRequest&) { return reply; });
        auto outcomes = std::make_shared<Outcomes>();
        restful.Request(platform->httpUrl() + "/fails", {}, outcomes->handler());
        const auto got = outcomes->waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].failed);
        EXPECT_EQ(got[0].timedOut, c.timesOut);
        EXPECT_TRUE(waitUntil([&] { return budget.held() == 0; })) << budget.held() << " bytes still counted";
    }
}

TEST_F(TransportBudgetTest, AGivenUpRequestGivesItsBytesBack) {
    auto hold = std::make_shared<sim::Hold>();
    platform->route("GET", "/stalls", [hold, body = bodyOf(kLarge)](const sim::RecordedRequest&) {
        Reply reply = Reply::sharedJson(200, body);
        reply.midwayBytes = 16 * kKiB;
        reply.midwayHold = hold;
        return reply;
    });
    auto token = std::make_shared<sdk::SyncCancel>();
    std::thread caller([token, url = platform->httpUrl() + "/stalls"] {
        sdk::SyncCancel::Scope scope(token);
        sdk::Restful().RequestSync(url, {}, std::make_shared<Outcomes>()->handler());
    });
    // Its body holds bytes while the service stalls midway; then its caller gives it up.
    EXPECT_TRUE(hold->waitForHeld(1, 30s));
    EXPECT_TRUE(waitUntil([&] { return budget.held() > 0; }));
    token->cancel();
    caller.join();
    hold->release();
}

// At exit the transport keeps what it dropped, but not the bytes of their bodies.
ORLIX_SCENARIO(TransportBudgetExit, TheReleasedTransportHoldsNoAnswerBytes) {
    AnswerBudget& budget = AnswerBudget::instance();
    budget.setLimits(kLimits);
    auto platform = orlix::test::startPlatform();
    sdk::Restful restful;
    auto outcomes = std::make_shared<Outcomes>();
    {
        PartialBodies partial(*platform, restful, *outcomes);
        ASSERT_TRUE(waitUntil([&] { return budget.waiting() > 0; })) << "no answer ever waited for room";
        sdk::Restful::releaseTransport();
    }
    EXPECT_TRUE(waitUntil([&] { return budget.held() == 0; })) << budget.held() << " bytes still counted";
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
