// The stats client on the wire against the simulated platform: the requests it sends, and every kind
// of answer examined by the shared answer checks into exactly one closure call.
#include "sdk/clients/StatsRest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/platform/StatsRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StatsOutcome.h"

namespace {

using namespace std::chrono_literals;
using orlix::test::LogCapture;
using services_test::StatsEvent;
using services_test::StatsOutcome;
using Sev = sdk::log::Severity;

// The paths expected further down spell this number out in decimal as the segment 1001, so
// changing it means changing those literals as well.
constexpr std::uint64_t kMember = 1001;
constexpr const char* kToken = "tok-123";
// These three texts pair with the result of an error record: kHttpError with 255 (a status other
// than 200), kResponseError with 256 (a fault in code or value), kException with 900 (the answer
// could not be read or none came).
constexpr const char* kHttpError = "Stats call api http(s) error";
constexpr const char* kResponseError = "Stats call api response error";
constexpr const char* kException = "StatsRest exception";

// Each test gets its own platform, routes, client and recorder. The client answers asynchronously,
// so tests wait on the recorder instead of reading a result from the call.
class StatsRestTest : public ::testing::Test {
protected:
    // The platform has to run before the routes can be installed on it. The stat added here, value
    // 7 with update time 1700000000000, is what the GET test expects to read back and what the
    // refusal test expects to find untouched.
    void SetUp() override {
        platform = orlix::test::startPlatform();
        stats = sim::StatsRoutes::install(*platform, "mygame");
        stats->addStat(kMember, "kills", sim::StatsRoutes::Stat{7, 1700000000000});
        rest = std::make_shared<sdk::StatsRest>();
        arm("only");
    }

    // Binds the three closures to the recorder under one tag. A request keeps the closures that
    // were set when it was made, so arming again changes later requests and leaves a pending one
    // with its old tag.
    void arm(const std::string& tag) {
        rest->getStatCallback.set(outcome.onStat(tag));
        rest->setStatCallback.set(outcome.onStatValue(tag));
        rest->errorCallback.set(outcome.onError(tag));
    }

    // One request of the kind and its one event (and no second one).
    StatsEvent requestOne(bool set, const std::string& host, const std::string& statId = "kills") {
        // Events of an earlier request would satisfy waitFor(1) at once and spoil the count below,
        // so the recorder starts empty.
        outcome.clear();
        if (set) {
            // A true return says the request was taken on, not that it succeeded: the failing
            // answers tested below return true here as well and report through the error closure.
            EXPECT_TRUE(rest->SetStat(host, "mygame", kMember, statId, 25, kToken));
        } else {
            EXPECT_TRUE(rest->GetStat(host, "mygame", kMember, statId, kToken));
        }
        EXPECT_TRUE(outcome.waitFor(1));
        std::this_thread::sleep_for(20ms);  // room for a wrong second call to show
        auto events = outcome.events();
        EXPECT_EQ(events.size(), 1u);
        // EXPECT_EQ does not stop the function, so an empty list can get this far. The placeholder
        // error event avoids front() on an empty vector and lets the caller's check of the kind
        // fail.
        return events.empty() ? StatsEvent(StatsEvent::Kind::error, "none") : events.front();
    }

    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<sim::StatsRoutes> stats;
    // Shared ownership is needed because a pending request holds the client too, which is how an
    // answer can still arrive after the test has dropped this pointer.
    std::shared_ptr<sdk::StatsRest> rest;
    StatsOutcome outcome;
};

TEST_F(StatsRestTest, GetStatSendsAnAuthorisedGetOfTheStatPath) {
    const StatsEvent e = requestOne(false, platform->httpUrl());
    // An assertion that stops the test, since front() on an empty list would be undefined.
    ASSERT_EQ(platform->requestCount(), 1u);
    const sim::RecordedRequest r = platform->requests().front();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/stats/v2.0/service/mygame/member/1001/kills");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-device-type"), "C02");
    // A header sent twice could still pass the value checks above, so the count is tested by
    // itself. For transaction-id, caller-id and caller-detail this is the whole check, as no value
    // is expected of them here.
    for (const char* name : {"Authorization", "Content-Type", "x-device-type", "transaction-id", "caller-id",
                             "caller-detail"}) {
        EXPECT_EQ(r.headerCount(name), 1u) << name;
    }

    ASSERT_EQ(e.kind, StatsEvent::Kind::stat);
    EXPECT_TRUE(e.flag);
    EXPECT_EQ(e.serviceId, L"mygame");
    EXPECT_EQ(e.statId, "kills");
    EXPECT_EQ(e.memberNo, kMember);
    EXPECT_EQ(e.currentValue, 7);
    EXPECT_EQ(e.updatedAt, 1700000000000u);
}

TEST_F(StatsRestTest, SetStatPostsTheValueAsJson) {
    // A positive, a negative and a zero value: -7 must go out as {"value":-7}, and 0 must be
    // written as a number, not left out as if unset.
    for (const int value : {25, -7, 0}) {
        outcome.clear();
        // Both recorders are emptied in each round, so at(0) below is this round's request and
        // event and not those of the value before.
        platform->clearRequests();
        ASSERT_TRUE(rest->SetStat(platform->httpsUrl(), "mygame", kMember, "kills", value, kToken));
        ASSERT_TRUE(outcome.waitFor(1));
        const sim::RecordedRequest r = platform->requests().at(0);
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.tls);
        EXPECT_EQ(r.path, "/stats/v2.0/service/mygame/member/1001/kills");
        EXPECT_EQ(r.body, "{\"value\":" + std::to_string(value) + "}");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("x-device-type"), "C02");

        const StatsEvent e = outcome.events().at(0);
        ASSERT_EQ(e.kind, StatsEvent::Kind::statValue);
        EXPECT_EQ(e.currentValue, value);
        EXPECT_TRUE(e.updated);
        EXPECT_EQ(e.errorMessage, "");
        // The stored value shows that the service read the body and applied it; the event alone
        // could be an echo of what was sent.
        EXPECT_EQ(stats->stat(kMember, "kills")->currentValue, value);
    }
}

TEST_F(StatsRestTest, StatIdsReachTheServerPercentEncoded) {
    // The two bytes at the end are one character in UTF-8. They are encoded byte by byte, giving
    // %C3%A9, and the space becomes %20, while the event must bring the id back in its plain form.
    const std::string id = "best lap \xC3\xA9";
    stats->addStat(kMember, id, sim::StatsRoutes::Stat{3});
    const StatsEvent e = requestOne(false, platform->httpUrl(), id);
    EXPECT_EQ(platform->requests().at(0).path, "/stats/v2.0/service/mygame/member/1001/best%20lap%20%C3%A9");
    ASSERT_EQ(e.kind, StatsEvent::Kind::stat);
    EXPECT_EQ(e.statId, id);
    EXPECT_EQ(e.currentValue, 3);
}

// A stat id stands in the URL's path as one segment. One that would not ('/' adds a segment, '?'
// starts a query, '#' a fragment, '%' spells another id, "." and ".." name folders) is refused as the
// transport refuses a URL: the operation throws, no closure is called and nothing is sent, so no such
// id reaches another stat. Any other id goes out as itself, encoded where a URL needs it.
TEST_F(StatsRestTest, AStatIdThatCannotStandAsOneSegmentIsRefusedUnsent) {
    // The row with %6C shows the danger best: decoded it reads "kills", so sending it would touch
    // a stat the caller did not name.
    for (const char* id : {"kills/2", "kills?lap=1 2", "kills#lap", "kil%6Cs", "..", "."}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(rest->GetStat(platform->httpUrl(), "mygame", kMember, id, kToken), std::invalid_argument);
        EXPECT_THROW(rest->SetStat(platform->httpUrl(), "mygame", kMember, id, 1, kToken), std::invalid_argument);
    }
    // The count is asked for again after the good request below, where a refused one that went out
    // late would make it 2.
    EXPECT_EQ(platform->requestCount(), 0u);
    EXPECT_TRUE(outcome.events().empty());

    // The request made after them is the only one the service sees.
    const StatsEvent e = requestOne(false, platform->httpUrl());
    ASSERT_EQ(e.kind, StatsEvent::Kind::stat);
    ASSERT_EQ(platform->requestCount(), 1u);
    EXPECT_EQ(platform->requests().at(0).target, "/stats/v2.0/service/mygame/member/1001/kills");
    // The refused SetStat calls carried the value 1, so a stored 7 shows that none of them reached
    // this stat.
    EXPECT_EQ(stats->stat(kMember, "kills")->currentValue, 7);
}

// Every way an answer can fail, for both operations: one OnError-bound call with the right record.
TEST_F(StatsRestTest, EveryFailedAnswerEndsInOneErrorCallWithItsRecord) {
    // A code too large for an int is held at this limit. The row with 4294967296 is two to the
    // power of 32: cut down to 32 bits it would be 0, and the failure would read as success.
    constexpr int kMax = std::numeric_limits<int>::max();
    const std::string goodValue = R"({"stats_full_id":{"service_id":"g","stats_id":"k"},"current_value":1})";
    // Written raw: the server would otherwise add a content type of its own.
    const std::string goodBody = R"({"code":0,"value":)" + goodValue + "}";
    // The length is taken from the body itself, so the answer is complete and well formed and the
    // absent content type is the one thing that can fail it.
    const auto noContentType = sim::Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(goodBody.size()) +
                                               "\r\nConnection: close\r\n\r\n" + goodBody);
    // The rows follow the order of the checks. The status comes first, so a 404 carrying code 0 is
    // still 255. A body that does not parse is 900. Then code must be an integer 0 and value an
    // object, else 256. Members of the wrong type inside value are 900 again, because they fail in
    // the parser of the result.
    const struct {
        const char* name;
        sim::Reply reply;
        int result;
        // Holds the HTTP status for 255 and the service's own code for 256 where an integer could
        // be read, such as 7 or -2. It is 0 when there is no such number, as for a code given as
        // text or one beyond 64 bits.
        int external;
    } rows[] = {
        {"404", sim::Reply::json(404, R"({"code":0,"value":{}})"), 255, 404},
        {"500 without body", sim::Reply::text(500, ""), 255, 500},
        {"201 is not 200", sim::Reply::json(201, R"({"code":0,"value":{}})"), 255, 201},
        {"not JSON", sim::Reply::json(200, "<html>busy</html>"), 900, 0},
        {"empty body", sim::Reply::json(200, ""), 900, 0},
        {"truncated JSON", sim::Reply::json(200, R"({"code":0,"value":{"current_value":)"), 900, 0},
        {"no code", sim::Reply::json(200, R"({"value":{}})"), 256, 0},
        {"code null", sim::Reply::json(200, R"({"code":null,"value":{}})"), 256, 0},
        {"code 0.0", sim::Reply::json(200, R"({"code":0.0,"value":{}})"), 256, 0},
        {"code 0e0", sim::Reply::json(200, R"({"code":0e0,"value":{}})"), 256, 0},
        {"code text", sim::Reply::json(200, R"({"code":"0","value":{}})"), 256, 0},
        {"code 7", sim::Reply::json(200, R"({"code":7,"value":{"current_value":1}})"), 256, 7},
        {"code -2", sim::Reply::json(200, R"({"code":-2,"value":{}})"), 256, -2},
        {"huge code", sim::Reply::json(200, R"({"code":4294967296,"value":{}})"), 256, kMax},
        {"code beyond 64 bits", sim::Reply::json(200, R"({"code":99999999999999999999999,"value":{}})"), 256, 0},
        {"value null", sim::Reply::json(200, R"({"code":0,"value":null})"), 256, 0},
        {"value missing", sim::Reply::json(200, R"({"code":0})"), 256, 0},
        {"value array", sim::Reply::json(200, R"({"code":0,"value":[{}]})"), 256, 0},
        {"value text", sim::Reply::json(200, R"({"code":0,"value":"{}"})"), 256, 0},
        {"value number", sim::Reply::json(200, R"({"code":0,"value":5})"), 256, 0},
        {"envelope array", sim::Reply::json(200, R"([{"code":0,"value":{}}])"), 256, 0},
        {"object member holding a text, text member an array",
         sim::Reply::json(200, R"({"code":0,"value":{"stats_full_id":"x","error_message":[1]}})"), 900, 0},
        {"text members holding numbers",
         sim::Reply::json(200, R"({"code":0,"value":{"stats_full_id":{"stats_id":5},"error_message":5}})"), 900, 0},
        {"invalid UTF-8", sim::Reply::json(200, "{\"code\":0,\"value\":{\"stats_full_id\":{\"stats_id\":\"a\xFF\"},"
                                                "\"error_message\":\"a\xC3\"}}"), 900, 0},
        {"no content type", noContentType, 900, 0},
        {"connection reset", sim::Reply::reset(), 900, 0},
    };
    // Both operations run through the same table, since their answers must be judged alike; only
    // functionType tells them apart.
    for (const bool set : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(set ? "SetStat " : "GetStat ") + row.name);
            // The reply is captured by value, so the script does not depend on the loop's row.
            stats->setScript([reply = row.reply](const sim::RecordedRequest&) { return reply; });
            const StatsEvent e = requestOne(set, platform->httpUrl());
            // For an event of another kind the error fields below would mean nothing, so the first
            // such row ends the whole test; SCOPED_TRACE names it.
            ASSERT_EQ(e.kind, StatsEvent::Kind::error);
            EXPECT_EQ(e.error.functionType, set ? 5 : 4);
            EXPECT_EQ(e.error.result, row.result);
            EXPECT_EQ(e.error.externalError, row.external);
            const char* message = row.result == 255 ? kHttpError : row.result == 256 ? kResponseError : kException;
            EXPECT_STREQ(e.error.message, message);
        }
    }
}

TEST_F(StatsRestTest, ARefusedConnectionIsAnException) {
    orlix::test::ClosedPort closed;
    // The capture has to exist before the requests are made, or their log lines would be missed.
    LogCapture log(Sev::error);
    for (const bool set : {false, true}) {
        const StatsEvent e = requestOne(set, closed.url());
        ASSERT_EQ(e.kind, StatsEvent::Kind::error);
        EXPECT_EQ(e.error.functionType, set ? 5 : 4);
        EXPECT_EQ(e.error.result, 900);
        EXPECT_STREQ(e.error.message, kException);
        EXPECT_EQ(e.error.externalError, 0);
    }
    // Only the start of the line is compared, because the exception's text after it is not fixed
    // by this test.
    EXPECT_TRUE(log.hasPrefix("    StatsRest exception: ")) << log.all();
}

TEST_F(StatsRestTest, ASilentServerTimesOutIntoAnException) {
    orlix::test::SilentEndpoint silent;
    // Taken before the request so that the measured time covers the whole wait. The lower bound of
    // 4 seconds tells a real timeout from a connection that failed at once, which would give the
    // same record.
    const auto start = std::chrono::steady_clock::now();
    const StatsEvent e = requestOne(false, silent.url());
    ASSERT_EQ(e.kind, StatsEvent::Kind::error);
    EXPECT_EQ(e.error.result, 900);
    EXPECT_STREQ(e.error.message, kException);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(StatsRestTest, EnvelopeFailuresLogAtErrorForGetStatAndAtDebugForSetStat) {
    // Captures from debug up, so that both severities can be counted separately: a SetStat that
    // logged at error would make the first count 2 and the second 0.
    LogCapture log(Sev::debug);
    stats->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":7,"value":{}})"); });
    requestOne(false, platform->httpUrl());
    requestOne(true, platform->httpUrl());
    EXPECT_EQ(log.count(Sev::error, "    code 7"), 1) << log.all();
    EXPECT_EQ(log.count(Sev::debug, "    code 7"), 1) << log.all();
    EXPECT_EQ(log.count(Sev::debug, "    -stats rest: response is 200"), 2) << log.all();

    stats->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":0,"value":null})"); });
    requestOne(false, platform->httpUrl());
    EXPECT_TRUE(log.has(Sev::error, "    response value is null ")) << log.all();
    // This body lacks a value too, yet the line expected names the code: the code is examined
    // first and its fault ends the check.
    stats->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":"0"})"); });
    requestOne(true, platform->httpUrl());
    EXPECT_TRUE(log.has(Sev::debug, "    response code is null or not integer or not exists")) << log.all();

    // A good answer announces its parser at info severity; the URL is logged at debug.
    stats->setScript(nullptr);
    // With the script removed the routes answer from their stored stats again, so this request
    // succeeds and gets as far as the parser.
    requestOne(false, platform->httpUrl());
    EXPECT_TRUE(log.has(Sev::info, "    - parseGetStat")) << log.all();
    EXPECT_TRUE(log.has(Sev::debug, "    URL: " + platform->httpUrl() + "/stats/v2.0/service/mygame/member/1001/kills"))
        << log.all();
    // Searches all that was captured, which by now covers failed and good requests of both
    // operations.
    EXPECT_EQ(log.all().find(kToken), std::string::npos) << "the token is never logged";
}

// With one shared closure per operation, the first answer would go to the second request's closures.
TEST_F(StatsRestTest, OverlappingRequestsAreEachAnsweredThroughTheirOwnClosures) {
    stats->addStat(kMember, "slow", sim::StatsRoutes::Stat{1});
    stats->addStat(kMember, "fast", sim::StatsRoutes::Stat{2});
    stats->setScript([](const sim::RecordedRequest& r) {
        // The answer is picked by path, so the slow request can be held back while the fast one,
        // sent later, overtakes it.
        const bool slow = r.path.find("/slow") != std::string::npos;
        auto reply = sim::Reply::json(200, std::string(R"({"code":0,"value":{"stats_full_id":{"stats_id":")") +
                                               (slow ? "slow" : "fast") + R"("},"current_value":)" + (slow ? "1" : "2") +
                                               "}}");
        if (slow) reply.delay = 300ms;
        return reply;
    });
    arm("A");
    ASSERT_TRUE(rest->GetStat(platform->httpUrl(), "mygame", kMember, "slow", kToken));
    // The slow request must have reached the service before the closures are changed, so that the
    // two really overlap.
    ASSERT_TRUE(platform->waitForRequests(1, 5s));
    arm("B");
    ASSERT_TRUE(rest->GetStat(platform->httpUrl(), "mygame", kMember, "fast", kToken));
    ASSERT_TRUE(outcome.waitFor(2));
    const auto events = outcome.events();
    ASSERT_EQ(events.size(), 2u);
    // Events stand in order of arrival. Closures looked up only when an answer comes would turn
    // the second line into B:slow.
    EXPECT_EQ(events[0].tag + ":" + events[0].statId, "B:fast");
    EXPECT_EQ(events[1].tag + ":" + events[1].statId, "A:slow");
}

TEST_F(StatsRestTest, AnAnswerAfterTheOwnerLetGoStillFindsItsClientAlive) {
    stats->setScript([](const sim::RecordedRequest&) {
        auto reply = sim::Reply::json(200, R"({"code":0,"value":{"current_value":9}})");
        reply.delay = 200ms;
        return reply;
    });
    ASSERT_TRUE(rest->GetStat(platform->httpUrl(), "mygame", kMember, "kills", kToken));
    // A weak pointer watches the client without keeping it alive. The reset below falls within the
    // 200 ms delay, so the pending request is then the sole owner.
    std::weak_ptr<sdk::StatsRest> watch = rest;
    rest.reset();
    EXPECT_FALSE(watch.expired()) << "the request's handler holds the client";
    ASSERT_TRUE(outcome.waitFor(1));
    EXPECT_EQ(outcome.events().at(0).currentValue, 9);
    // The request may let go of the client a moment after the closure has run, so this polls for
    // up to 2 seconds (200 times 10 ms) instead of asking once.
    for (int i = 0; i < 200 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << "released once the answer was handled";
}

TEST_F(StatsRestTest, AThrowingClosureIsCaughtAndNeverFollowedByASecondCall) {
    LogCapture log(Sev::error);
    // Atomic because the closure runs on another thread than the one that reads the count.
    std::atomic<int> errors{0};
    rest->getStatCallback.set([](bool, sdk::StatResult) { throw std::runtime_error("boom"); });
    rest->errorCallback.set([&errors](OrlixPCError) {
        ++errors;
        throw std::logic_error("error closure failed");
    });
    // These closures record nothing in outcome, so the log is the sign that one has run. Polls for
    // up to 5 seconds, then looks once more for the final answer.
    auto threw = [&log](const std::string& what) {
        for (int i = 0; i < 500 && !log.has(Sev::error, "    StatsRest result closure threw: " + what); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return log.has(Sev::error, "    StatsRest result closure threw: " + what);
    };
    ASSERT_TRUE(rest->GetStat(platform->httpUrl(), "mygame", kMember, "kills", kToken));
    ASSERT_TRUE(threw("boom")) << log.all();
    // The first answer was good and its result closure threw. This one fails with 404, so now the
    // error closure is called and throws in its turn, on the same client.
    stats->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(404, "{}"); });
    ASSERT_TRUE(rest->GetStat(platform->httpUrl(), "mygame", kMember, "kills", kToken));
    ASSERT_TRUE(threw("error closure failed")) << log.all();
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.has(Sev::error, "    StatsRest result closure threw: boom")) << log.all();
    EXPECT_TRUE(log.has(Sev::error, "    StatsRest result closure threw: error closure failed")) << log.all();
    // The one counted call belongs to the 404.
    EXPECT_EQ(errors, 1) << "a delivered result is never followed by an error call";
}

TEST_F(StatsRestTest, AHeaderBreakingTokenFailsUnsentThroughTheErrorClosure) {
    // The line break inside the token would start a header line of its own. Unlike a bad stat id
    // or URL, which throw to the caller, this is found after GetStat has returned true and so
    // arrives as a 900 event.
    const StatsEvent e = [&] {
        outcome.clear();
        EXPECT_TRUE(rest->GetStat(platform->httpUrl(), "mygame", kMember, "kills", "tok\r\nX-Evil: 1"));
        EXPECT_TRUE(outcome.waitFor(1));
        return outcome.events().at(0);
    }();
    ASSERT_EQ(e.kind, StatsEvent::Kind::error);
    EXPECT_EQ(e.error.result, 900);
    EXPECT_EQ(platform->requestCount(), 0u);
}

TEST_F(StatsRestTest, AUrlWithoutAHostThrowsToTheCallerAndCallsNoClosure) {
    EXPECT_ANY_THROW(rest->GetStat("http://", "mygame", kMember, "kills", kToken));
    // Leaves time for a closure call that should not come, as an empty list right after the throw
    // would prove little.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(outcome.events().empty());
}

}  // namespace
