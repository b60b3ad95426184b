// The member, play-time and shutdown-policy clients on the wire against the simulated platform, with
// every answer row of their envelopes; the service task's internal calls and the records they write;
// and the report task's play-time job over the real client, including shutdown while a report is in
// flight.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ReportTestSupport.h"
#include "sdk/clients/GameRest.h"
#include "sdk/clients/GlobalDomainRest.h"
#include "sdk/services/HttpTask.h"
#include "sdk/clients/MemberRest.h"
#include "sdk/clients/ShutdownRest.h"
#include "sdk/tasks/ManualTimerClock.h"
#include "sdk/report/ReportTask.h"
#include "sim/platform/GameRoutes.h"
#include "sim/platform/MemberRoutes.h"
#include "sim/platform/ShutdownRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "support/Timed.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using report_test::Session;
using Sev = sdk::log::Severity;
using Params = std::map<std::string, std::string>;

// What one synchronous request delivered.
template <class Result>
struct Outcome {
    // Both counters start at zero, so a request that runs neither closure can be told from one
    // that fails. An answer row of kind none expects exactly that.
    int successes = 0;
    int errors = 0;
    Result result{};
    OrlixPCError error{};

    // The closure keeps a pointer to this Outcome, so the Outcome must stay in place until the
    // request has been answered. The counters are plain ints: the synchronous calls are over
    // before the test reads them, and the asynchronous tests first wait for the promise that
    // onAnswered sets.
    std::function<void(bool, Result)> onSuccess() {
        return [this](bool ok, Result r) {
            EXPECT_TRUE(ok);
            ++successes;
            result = std::move(r);
        };
    }
    sdk::ErrorClosure onError() {
        return [this](OrlixPCError e) {
            ++errors;
            error = e;
        };
    }
    // The asynchronous report's: the record, and what became of the report.
    sdk::GameService::PlaytimeErrorClosure onReportError() {
        return [this](OrlixPCError e, sdk::ReportVerdict v) {
            ++errors;
            error = e;
            verdict = v;
        };
    }
    // Accepted is the one verdict the error closure is not called with, so if that closure fails
    // to run, or fails to set this, a comparison with an expected refused, unknown or neverSent
    // fails.
    sdk::ReportVerdict verdict = sdk::ReportVerdict::accepted;
};

// One row of an answer table: the reply, and what must come of it.
struct Row {
    const char* name;
    int status;
    std::string body;
    // With none, the answer runs neither closure: it is no failure, but there is no record to hand
    // over either.
    enum Kind { success, failure, none } kind;
    // Compared for failure rows only. The first is the library's code for the kind of failure, the
    // second the HTTP status or the service's own code, and 0 where neither could be read.
    int result = 0;
    int external = 0;
};

// The handler keeps a copy of the row, because callers also pass a temporary Row that is gone by
// the time the request arrives.
sim::RouteHandler replyWith(const Row& row) {
    return [row](const sim::RecordedRequest&) { return sim::Reply::json(row.status, row.body); };
}

// The function type is fixed per client: 1005 for member, 1007 for play time, 1008 for shutdown. A
// caller passes the three messages of its client, and the row decides which of them must have come
// with the error.
template <class Result>
void expectRow(const Row& row, const Outcome<Result>& outcome, int functionType, const char* httpMessage,
               const char* responseMessage, const char* exceptionMessage) {
    switch (row.kind) {
        case Row::success:
            EXPECT_EQ(outcome.successes, 1);
            EXPECT_EQ(outcome.errors, 0);
            break;
        case Row::none:
            EXPECT_EQ(outcome.successes, 0);
            EXPECT_EQ(outcome.errors, 0);
            break;
        case Row::failure: {
            EXPECT_EQ(outcome.successes, 0);
            // An ASSERT leaves this helper alone, not the calling test, so the rows after a
            // mismatch are still checked. Without it the lines below would compare a default error
            // record.
            ASSERT_EQ(outcome.errors, 1);
            EXPECT_EQ(outcome.error.functionType, functionType);
            EXPECT_EQ(outcome.error.result, row.result);
            EXPECT_EQ(outcome.error.externalError, row.external);
            // 900 is looked at first, since an exception can come with status 200 (a body that is
            // not JSON) or with no status at all (the offline row has 0). After that a status
            // other than 200 picks the HTTP message: 503 with 10154 expects httpMessage, 200 with
            // 10155 expects responseMessage.
            const char* expected = row.result == 900 ? exceptionMessage
                                                     : (row.status != 200 ? httpMessage : responseMessage);
            EXPECT_STREQ(outcome.error.message, expected);
            break;
        }
    }
}

class ReportWireTest : public ::testing::Test {
protected:
    // The routes are installed before a test can send anything, and without a script they answer
    // with their own defaults. The base address is read from the running platform, so it has to be
    // started first.
    void SetUp() override {
        platform = orlix::test::startPlatform();
        member = sim::MemberRoutes::install(*platform);
        game = sim::GameRoutes::install(*platform);
        shutdown = sim::ShutdownRoutes::install(*platform);
        host = platform->httpsUrl();
    }
    // Runs while the fixture's members still exist. Route handlers may point into the fixture, so
    // the platform is stopped before those members are destroyed.
    void TearDown() override { platform->stop(); }

    // Picks by path alone, as the query is recorded apart from it. The result is a copy in the
    // order of the platform's record, so it does not grow with later requests: a test calls this
    // again after each step whose requests it wants to see.
    std::vector<sim::RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<sim::RecordedRequest> out;
        for (auto& r : platform->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    // Declared before the platform and therefore destroyed after it. It supplies the records, the
    // journal and the event queue that the tasks work on, and also the game id G1 and the token
    // tok-123, which the task tests expect on the wire without passing them in.
    Session session;
    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<sim::MemberRoutes> member;
    std::shared_ptr<sim::GameRoutes> game;
    std::shared_ptr<sim::ShutdownRoutes> shutdown;
    std::string host;
};

// ---- member client ------------------------------------------------------------------------------------

TEST_F(ReportWireTest, MemberRequestCarriesTheTokenHeaderAndNoBearer) {
    member->setMember(1234, "닉네임");
    auto rest = std::make_shared<sdk::MemberRest>();
    Outcome<sdk::InternalMember> outcome;
    EXPECT_TRUE(rest->GetMember(host, "tok-123", outcome.onSuccess(), outcome.onError()));
    ASSERT_EQ(outcome.successes, 1);
    EXPECT_EQ(outcome.result.memberNo, 1234u);
    // The narrow text set at the service must come back as the same wide text, so the client has
    // to decode the characters; widening the bytes one by one would give a different string.
    EXPECT_EQ(outcome.result.nickname, L"닉네임");

    const auto requests = requestsTo(sim::MemberRoutes::kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header("Qx-Param-Access-Token"), std::optional<std::string>("tok-123"));
    EXPECT_EQ(requests[0].header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(requests[0].header("x-device-type"), std::optional<std::string>("C02"));
    // This client sends the bare token in a header of its own, while the play-time and shutdown
    // clients send it as a Bearer in Authorization.
    EXPECT_FALSE(requests[0].header("Authorization"));
}

TEST_F(ReportWireTest, MemberAnswerTable) {
    // A good record put into most of the rows, so that where such a row fails, its cause is the
    // result text or the status and not the value.
    const std::string value = R"({"member_no":1234,"nickname":"Nick"})";
    // Success needs the exact text "000". Other texts are read as a leading integer for the
    // external error: " -7x" gives -7 with its blank and its x skipped, and "0" fails with
    // external 0. A text without digits or outside 32 bits is an exception (900), as is a number
    // in place of a text. The status outranks the body: 401 fails with 402 even though its result
    // is "000". A null value is a failure, but a missing one or an array runs no closure.
    const Row rows[] = {
        {"good answer", 200, R"({"result":"000","value":)" + value + "}", Row::success},
        {"result text 0 is not 000", 200, R"({"result":"0","value":)" + value + "}", Row::failure, 403, 0},
        {"result text 101", 200, R"({"result":"101","value":)" + value + "}", Row::failure, 403, 101},
        {"result text with blanks and sign", 200, R"({"result":" -7x","value":{}})", Row::failure, 403, -7},
        {"result text at the 32-bit top", 200, R"({"result":"2147483647"})", Row::failure, 403, 2147483647},
        {"result text beyond 32 bits is an exception", 200, R"({"result":"99999999999"})", Row::failure, 900, 0},
        {"result text one below 32 bits is an exception", 200, R"({"result":"-2147483649","value":)" + value + "}",
         Row::failure, 900, 0},
        {"result as the number 0", 200, R"({"result":0,"value":)" + value + "}", Row::failure, 900, 0},
        {"result of letters", 200, R"({"result":"abc","value":{}})", Row::failure, 900, 0},
        {"result missing", 200, R"({"value":)" + value + "}", Row::failure, 403, 0},
        {"result null", 200, R"({"result":null,"value":{}})", Row::failure, 403, 0},
        {"value null", 200, R"({"result":"000","value":null})", Row::failure, 403, 0},
        {"value missing", 200, R"({"result":"000"})", Row::none},
        {"value an array", 200, R"({"result":"000","value":[1]})", Row::none},
        {"status 401", 401, R"({"result":"000","value":{}})", Row::failure, 402, 401},
        {"status 500 with any body", 500, "oops", Row::failure, 402, 500},
        {"not JSON", 200, "<html>", Row::failure, 900, 0},
        {"nickname a number", 200, R"({"result":"000","value":{"nickname":5}})", Row::failure, 900, 0},
    };
    // One client serves the whole table, so a failed row must leave nothing behind that changes
    // the next one.
    auto rest = std::make_shared<sdk::MemberRest>();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        member->setScript(replyWith(row));
        Outcome<sdk::InternalMember> outcome;
        // The return value is true in the failure rows as well. It does not tell how the request
        // went; the closures do.
        EXPECT_TRUE(rest->GetMember(host, "tok", outcome.onSuccess(), outcome.onError()));
        expectRow(row, outcome, 1005, "Member call api http(s) error", "Member call api response error",
                  "MemberRest exception");
    }

    struct Parsed {
        const char* name;
        std::string value;
        std::uint64_t memberNo;
        std::wstring nickname;
    };
    // A member number of the wrong type is skipped and stays 0, unlike a nickname of the wrong
    // type, which the table above expects to end in an exception. The last row is 2^64 - 1, which
    // a signed or floating-point detour would not bring through unchanged.
    const Parsed parsed[] = {
        {"member number as a text is left 0", R"({"member_no":"1234","nickname":"N"})", 0, L"N"},
        {"no nickname", R"({"member_no":77})", 77, L""},
        {"null members", R"({"member_no":null,"nickname":null})", 0, L""},
        {"largest member number", R"({"member_no":18446744073709551615})", 18446744073709551615ull, L""},
    };
    for (const auto& p : parsed) {
        SCOPED_TRACE(p.name);
        // The expected values belong to Parsed; the Row made here serves just to carry the status
        // and the body to the handler.
        member->setScript(replyWith({p.name, 200, R"({"result":"000","value":)" + p.value + "}", Row::success}));
        Outcome<sdk::InternalMember> outcome;
        rest->GetMember(host, "tok", outcome.onSuccess(), outcome.onError());
        ASSERT_EQ(outcome.successes, 1);
        EXPECT_EQ(outcome.result.memberNo, p.memberNo);
        EXPECT_EQ(outcome.result.nickname, p.nickname);
    }
}

TEST_F(ReportWireTest, MemberEnvelopeLogsAtDebugSeverity) {
    auto rest = std::make_shared<sdk::MemberRest>();
    // The capture has to exist before the request is made, and it has to include debug severity,
    // since the envelope lines are written there.
    orlix::test::LogCapture log(Sev::debug);
    member->setScript(replyWith({"101", 200, R"({"result":"101"})", Row::failure}));
    Outcome<sdk::InternalMember> outcome;
    rest->GetMember(host, "tok", outcome.onSuccess(), outcome.onError());
    EXPECT_TRUE(log.has(Sev::debug, "    result 101"));
    EXPECT_TRUE(log.has(Sev::debug, "    -member rest: response is 200"));
    // The access token passed above must not turn up in the debug lines. The check is for a part
    // of a line, so even a harmless debug line with these three letters in it would fail here.
    EXPECT_FALSE(log.hasContaining(Sev::debug, "tok"));
}

// ---- play-time client ------------------------------------------------------------------------------------

TEST_F(ReportWireTest, PlaytimeIsAPostWithItsDataInTheQueryAnEmptyBodyAndTheBearer) {
    auto rest = std::make_shared<sdk::GameRest>();
    Outcome<sdk::InternalPlaytime> outcome;
    EXPECT_TRUE(rest->SetPlaytime(host, "G1", 45, "T1", "tok-123", outcome.onSuccess(), outcome.onError()));
    ASSERT_EQ(outcome.successes, 1);
    // The minutes and the game id match what was sent. The name, the number and the date below are
    // not part of the request, so they show that the record is filled from the answer.
    EXPECT_EQ(outcome.result.play_time, 45);
    EXPECT_EQ(outcome.result.game_id, L"G1");
    EXPECT_EQ(outcome.result.game_name, L"Sample");
    EXPECT_EQ(outcome.result.game_no, 7);
    // Milliseconds, beyond 32 bits: the field has to be 64 bits wide to hold it.
    EXPECT_EQ(outcome.result.last_play_date, 1700000000000);

    const auto requests = requestsTo(sim::GameRoutes::kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The whole query is compared as one string, which pins the order of the three parameters as
    // well as their values.
    EXPECT_EQ(requests[0].query, "game_id=G1&play_time=45&transaction_id=T1");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer tok-123"));
    EXPECT_EQ(requests[0].header("x-device-type"), std::optional<std::string>("C02"));
}

TEST_F(ReportWireTest, PlaytimeTextsAreOneQueryValueEach) {
    // Characters with a meaning in a query must be percent-encoded. Sent as it is, the second game
    // id would end at its "&", add a parameter named evil, and lose what follows the "#". A blank
    // has to go as %20 and a plus as %2B, so that the two stay distinct after decoding.
    const struct {
        const char* name;
        std::string gameId;
        std::string onTheWire;
    } cases[] = {
        {"unreserved only: as before", "G1-a.b_c~", "G1-a.b_c~"},
        {"query separators", "G+1/0=1&evil=2#frag", "G%2B1%2F0%3D1%26evil%3D2%23frag"},
        {"brackets, a percent and a blank", "g[0] 5%", "g%5B0%5D%205%25"},
    };
    auto rest = std::make_shared<sdk::GameRest>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The platform keeps the requests of earlier cases, so the new one is found by its place
        // after them.
        const std::size_t before = requestsTo(sim::GameRoutes::kPath).size();
        Outcome<sdk::InternalPlaytime> outcome;
        EXPECT_TRUE(rest->SetPlaytime(host, c.gameId, 45, "T-1", "tok", outcome.onSuccess(), outcome.onError()));
        EXPECT_EQ(outcome.successes, 1);
        const auto requests = requestsTo(sim::GameRoutes::kPath);
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().query, "game_id=" + c.onTheWire + "&play_time=45&transaction_id=T-1");
        // The same request seen from the receiving side: decoded, it has to give back the original
        // game id and exactly three parameters. A multimap would also show a name that arrives
        // twice.
        EXPECT_EQ(requests.back().params, (std::multimap<std::string, std::string>{
                                              {"game_id", c.gameId}, {"play_time", "45"}, {"transaction_id", "T-1"}}));
    }
}

// A report is a write: the service adds its minutes up, so it must never reach it twice. Each goes on
// a connection of its own, never on a kept one the service may have closed meanwhile (whose request
// would fail, or be sent again): with a service that closes every kept connection at its second
// request, each report, waited for or not, is answered and arrives once.
TEST_F(ReportWireTest, PlaytimeReportsAreWritesEachSentOnceOnAConnectionOfItsOwn) {
    orlix::test::OneAnswerEndpoint endpoint(orlix::test::OneAnswerEndpoint::AtSecond::close);
    auto rest = std::make_shared<sdk::GameRest>();
    // The reads go through a transport object of their own, so that there is a kept connection the
    // following report could wrongly pick up.
    sdk::Restful restful;
    for (int i = 0; i < 4; ++i) {
        const std::string id = "T-" + std::to_string(i);
        SCOPED_TRACE(id);
        // A read leaves its connection kept for the next request.
        int readStatus = 0;
        restful.RequestSync(endpoint.url() + "/read-" + std::to_string(i), {},
                            [&](const sdk::HttpResponse& r, std::exception_ptr) { readStatus = r.status; });
        ASSERT_EQ(readStatus, 200);
        Outcome<sdk::InternalPlaytime> outcome;
        // Reports 0 and 2 are waited for, 1 and 3 go out asynchronously, so both ways of sending
        // follow a read that has just left a connection behind.
        if (i % 2 == 0) {
            rest->SetPlaytime(endpoint.url(), "G1", 5, id, "tok", outcome.onSuccess(), outcome.onError());
        } else {
            std::promise<void> answered;
            // onAnswered is the signal that the asynchronous report is finished. The Outcome below
            // may be read only after it.
            rest->SetPlaytimeAsync(endpoint.url(), "G1", 5, id, "tok", outcome.onSuccess(), outcome.onReportError(),
                                   [&answered](sdk::ReportVerdict) { answered.set_value(); });
            ASSERT_EQ(answered.get_future().wait_for(30s), std::future_status::ready);
        }
        // {"code":0} without a record: delivered, no closure.
        EXPECT_EQ(outcome.errors, 0) << outcome.error.result;
        // The transaction id differs on every turn, so this count belongs to one report: 0 would
        // be a lost report, 2 a report sent again.
        EXPECT_EQ(endpoint.arrivals(std::string(sim::GameRoutes::kPath) + "?game_id=G1&play_time=5&transaction_id=" + id),
                  1u);
    }
}

TEST_F(ReportWireTest, PlaytimeAnswerTable) {
    // Only an integer 0 counts as success: 0.0, "0" and a missing code fail with 10155 and
    // external 0. Once the code is 0 the report counts as delivered, so a value that is null,
    // missing or malformed is no failure and just yields no record. That differs from the member
    // and shutdown clients, where a null value fails. A status other than 200 is judged before the
    // body, which is why 503 with code 0 gives 10154.
    const Row rows[] = {
        {"empty record", 200, R"({"code":0,"value":{}})", Row::success},
        {"code 3", 200, R"({"code":3,"value":{"play_time":1}})", Row::failure, 10155, 3},
        {"code missing", 200, R"({"value":{}})", Row::failure, 10155, 0},
        {"code a fraction", 200, R"({"code":0.0,"value":{}})", Row::failure, 10155, 0},
        {"code a text", 200, R"({"code":"0","value":{}})", Row::failure, 10155, 0},
        {"value null: accepted, no closure", 200, R"({"code":0,"value":null})", Row::none},
        {"value missing: no closure", 200, R"({"code":0})", Row::none},
        {"value a text: no closure", 200, R"({"code":0,"value":"x"})", Row::none},
        {"status 503", 503, R"({"code":0,"value":{}})", Row::failure, 10154, 503},
        {"game name a number: accepted, no closure", 200, R"({"code":0,"value":{"game_name":5}})", Row::none},
        {"not JSON", 200, "{", Row::failure, 900, 0},
    };
    auto rest = std::make_shared<sdk::GameRest>();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        game->setScript(replyWith(row));
        Outcome<sdk::InternalPlaytime> outcome;
        EXPECT_TRUE(rest->SetPlaytime(host, "G1", 5, "T", "tok", outcome.onSuccess(), outcome.onError()));
        expectRow(row, outcome, 1007, "Game call api http(s) error", "Game call api response error",
                  "GameRest exception");
    }

    // Numbers with a fraction are cut towards zero, 30.9 to 30 and -3.7 to -3 (rounding down would
    // give -4). A number given as text is skipped and leaves 0.
    game->setScript(replyWith({"numbers", 200,
                               R"({"code":0,"value":{"play_time":30.9,"game_no":"12","last_play_date":-3.7}})",
                               Row::success}));
    Outcome<sdk::InternalPlaytime> outcome;
    rest->SetPlaytime(host, "G1", 5, "T", "tok", outcome.onSuccess(), outcome.onError());
    ASSERT_EQ(outcome.successes, 1);
    EXPECT_EQ(outcome.result.play_time, 30);
    EXPECT_EQ(outcome.result.game_no, 0);
    EXPECT_EQ(outcome.result.last_play_date, -3);

    // An unreachable service fails as an exception.
    orlix::test::ClosedPort closed;
    Outcome<sdk::InternalPlaytime> offline;
    rest->SetPlaytime(closed.url(), "G1", 5, "T", "tok", offline.onSuccess(), offline.onError());
    // No service answered, so the status 0 in this row is just a filler. Result 900 selects the
    // exception message, and the two empty messages are not compared.
    expectRow({"offline", 0, "", Row::failure, 900, 0}, offline, 1007, "", "", "GameRest exception");
}

// What each answer of a report makes of it, through the real transport: a success code is a delivery
// whatever comes with it; a readable refusal (a code other than 0, a 4xx) refuses it, and a report of
// which no byte left was never sent; anything else says nothing of it (the service may have taken it).
// The success closure runs for a record only; the error closure for every verdict but accepted, with
// the record every service makes; onAnswered once, with the verdict.
TEST_F(ReportWireTest, PlaytimeReportVerdicts) {
    using V = sdk::ReportVerdict;
    // The two ways to get no answer that matter for a write: here the connection is refused before
    // a byte leaves, while the endpoint below takes the request and stays silent.
    orlix::test::ClosedPort refusing;
    orlix::test::SilentEndpoint silent;
    struct Case {
        const char* name;
        sim::Reply reply;
        // The error result alone cannot decide whether to send again: a closed port, a hang-up and
        // a silent service all give 900, but only the closed port is neverSent.
        V verdict;
        int successes;
        int result;  // of the error closure; 0: it does not run
        int external;
        std::string url;  // empty: the simulated service
    };
    const std::string record = R"({"code":0,"value":{"play_time":9,"game_id":"G1"}})";
    // The status is judged before the code, so 401 with code 0 is refused and 500 with code 0 is
    // unknown. A code that is not an integer (0.5 or a text) is unknown, not refused, because it
    // cannot be read as a refusal. The row that is not UTF-8 is an ordinary literal, since a raw
    // string would keep \xff as four characters; that byte never occurs in valid UTF-8.
    const Case cases[] = {
        {"a record", sim::Reply::json(200, record), V::accepted, 1, 0, 0, ""},
        {"value null", sim::Reply::json(200, R"({"code":0,"value":null})"), V::accepted, 0, 0, 0, ""},
        {"value missing", sim::Reply::json(200, R"({"code":0})"), V::accepted, 0, 0, 0, ""},
        {"value an array", sim::Reply::json(200, R"({"code":0,"value":[1]})"), V::accepted, 0, 0, 0, ""},
        {"a member of the wrong type", sim::Reply::json(200, R"({"code":0,"value":{"game_name":5}})"), V::accepted, 0,
         0, 0, ""},
        {"201 with code 0", sim::Reply::json(201, R"({"code":0})"), V::accepted, 0, 0, 0, ""},
        {"no code", sim::Reply::json(200, R"({"value":{}})"), V::unknown, 0, 10155, 0, ""},
        {"code a text", sim::Reply::json(200, R"({"code":"0","value":{}})"), V::unknown, 0, 10155, 0, ""},
        {"code a fraction", sim::Reply::json(200, R"({"code":0.5})"), V::unknown, 0, 10155, 0, ""},
        {"not JSON", sim::Reply::json(200, "<html>"), V::unknown, 0, 900, 0, ""},
        {"not UTF-8", sim::Reply::json(200, "{\"code\":0,\"value\":{\"game_name\":\"\xff\"}}"), V::unknown, 0, 900, 0, ""},
        {"an array", sim::Reply::json(200, "[0]"), V::unknown, 0, 10155, 0, ""},
        {"code 7", sim::Reply::json(200, R"({"code":7,"value":{}})"), V::refused, 0, 10155, 7, ""},
        {"401", sim::Reply::json(401, R"({"code":0})"), V::refused, 0, 10154, 401, ""},
        {"404", sim::Reply::json(404, ""), V::refused, 0, 10154, 404, ""},
        {"500", sim::Reply::json(500, R"({"code":0})"), V::unknown, 0, 10154, 500, ""},
        {"502", sim::Reply::json(502, ""), V::unknown, 0, 10154, 502, ""},
        {"504", sim::Reply::json(504, ""), V::unknown, 0, 10154, 504, ""},
        {"hung up after reading it", sim::Reply::hangUp(), V::unknown, 0, 900, 0, ""},
        {"a closed port", {}, V::neverSent, 0, 900, 0, refusing.url()},
        {"a service that never answers", {}, V::unknown, 0, 900, 0, silent.url()},
    };
    auto rest = std::make_shared<sdk::GameRest>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is copied into the handler. For the rows with an address of their own the
        // script stays unused, because their request goes to another port.
        game->setScript([reply = c.reply](const sim::RecordedRequest&) { return reply; });
        Outcome<sdk::InternalPlaytime> outcome;
        // Shared with the closure, so the promise lives as long as either of them needs it. It can
        // be set once: a second set_value throws std::future_error.
        auto verdict = std::make_shared<std::promise<V>>();
        rest->SetPlaytimeAsync(c.url.empty() ? host : c.url, "G1", 5, "T", "tok", outcome.onSuccess(),
                               outcome.onReportError(), [verdict](V v) { verdict->set_value(v); });
        auto answered = verdict->get_future();
        // Long enough for the silent service, whose row ends only when the transport's deadline
        // has passed.
        ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(answered.get(), c.verdict);
        EXPECT_EQ(outcome.successes, c.successes);
        if (c.successes > 0) {
            // 9 comes from the answer; the report itself sent 5 minutes.
            EXPECT_EQ(outcome.result.play_time, 9);
        }
        // A result of 0 marks an accepted row, for which the error closure must not have run, so
        // there is no error record to compare.
        if (c.result == 0) {
            EXPECT_EQ(outcome.errors, 0);
            continue;
        }
        ASSERT_EQ(outcome.errors, 1);
        // The error closure and onAnswered have to be given the same verdict.
        EXPECT_EQ(outcome.verdict, c.verdict);
        EXPECT_EQ(outcome.error.functionType, 1007);
        EXPECT_EQ(outcome.error.result, c.result);
        EXPECT_EQ(outcome.error.externalError, c.external);
    }
}

// ---- shutdown-policy client -------------------------------------------------------------------------------

TEST_F(ReportWireTest, ShutdownPolicyParsedAndItsTextsStoredPerLanguage) {
    // Covers several rules at once: a text per language, a second entry for "en" that repeats
    // shutdown_message and has no alert text, and a minute with a fraction.
    shutdown->setPolicy(R"({"shutdown_user":true,"shutdown_time":1700003600,"current_time":1700000000,)"
                        R"("messages":[{"language":"ko","shutdown_alert_message":"{minutes}분 후 종료",)"
                        R"("shutdown_message":"종료"},{"language":"en","shutdown_alert_message":"{minutes} min",)"
                        R"("shutdown_message":"Bye"},{"language":"en","shutdown_message":"Later"}],)"
                        R"("inadvance_minutes":[60,30,10.5],"exposure_time":10})");
    // The client is given the session's text store, because the messages are not part of the
    // record handed to the closure: they are written to that store as the answer is parsed.
    auto rest = std::make_shared<sdk::ShutdownRest>(session.language, session.resource);
    Outcome<sdk::InternalShutdown> outcome;
    EXPECT_TRUE(rest->GetShutdown(host, "tok-123", outcome.onSuccess(), outcome.onError()));
    ASSERT_EQ(outcome.successes, 1);
    EXPECT_TRUE(outcome.result.shutdown_user);
    EXPECT_EQ(outcome.result.shutdown_time, 1700003600);
    EXPECT_EQ(outcome.result.current_time, 1700000000);
    // 10.5 is cut to 10, and the order of the list is kept.
    EXPECT_EQ(outcome.result.inadvance_minutes, (std::vector<std::int32_t>{60, 30, 10}));
    EXPECT_EQ(outcome.result.exposure_time, 10);
    EXPECT_EQ(session.resource->translate("shutdown_alert_message", "ko"), L"{minutes}분 후 종료");
    EXPECT_EQ(session.resource->translate("shutdown_message", "ko"), L"종료");
    EXPECT_EQ(session.resource->translate("shutdown_message", "en"), L"Bye") << "the first text of a language stays";
    EXPECT_EQ(session.resource->translate("shutdown_message", "fr"), L"Bye") << "English as the fallback";

    const auto requests = requestsTo(sim::ShutdownRoutes::kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer tok-123"));
    EXPECT_EQ(requests[0].header("x-device-type"), std::optional<std::string>("C02"));
}

TEST_F(ReportWireTest, ShutdownAnswerTable) {
    // As with the member client, a null value fails and a missing one or an array runs no closure.
    // A status other than 200 gives 653, a code other than the integer 0 gives 654. A text among
    // the minutes is an exception, although a text in place of shutdown_time is merely skipped, as
    // the second table shows.
    const Row rows[] = {
        {"empty policy", 200, R"({"code":0,"value":{}})", Row::success},
        {"code 7", 200, R"({"code":7,"value":{"shutdown_user":true}})", Row::failure, 654, 7},
        {"code missing", 200, R"({"value":{}})", Row::failure, 654, 0},
        {"code a text", 200, R"({"code":"0","value":{}})", Row::failure, 654, 0},
        {"value null", 200, R"({"code":0,"value":null})", Row::failure, 654, 0},
        {"value missing: no closure", 200, R"({"code":0})", Row::none},
        {"value an array: no closure", 200, R"({"code":0,"value":[]})", Row::none},
        {"status 404", 404, R"({"code":0,"value":{}})", Row::failure, 653, 404},
        {"a minute that is a text", 200, R"({"code":0,"value":{"inadvance_minutes":[30,"10"]}})", Row::failure,
         900, 0},
        {"not JSON", 200, "nope", Row::failure, 900, 0},
    };
    auto rest = std::make_shared<sdk::ShutdownRest>(session.language, session.resource);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        shutdown->setScript(replyWith(row));
        Outcome<sdk::InternalShutdown> outcome;
        EXPECT_TRUE(rest->GetShutdown(host, "tok", outcome.onSuccess(), outcome.onError()));
        expectRow(row, outcome, 1008, "Shutdown call api http(s) error", "Shutdown call api response error",
                  "ShutdownRest exception");
    }

    struct Parsed {
        const char* name;
        std::string value;
        bool user;
        std::int64_t shutdownTime;
        std::vector<std::int32_t> minutes;
    };
    // Fields of the wrong type keep their defaults, and the answer still counts as a success.
    // Minutes beyond 32 bits go to the nearest limit: 4294967297 is 2^32 + 1 and would become 1 if
    // just its low 32 bits were kept. The lower limit is written as -2147483647 - 1 because
    // 2147483648 does not fit an int literal.
    const Parsed parsed[] = {
        {"user as a number stays false", R"({"shutdown_user":1,"shutdown_time":5})", false, 5, {}},
        {"time as a text stays 0", R"({"shutdown_user":true,"shutdown_time":"5"})", true, 0, {}},
        {"minutes not an array", R"({"inadvance_minutes":5})", false, 0, {}},
        {"minutes beyond 32 bits saturate", R"({"inadvance_minutes":[4294967297,-1e12]})", false, 0,
         {2147483647, -2147483647 - 1}},
    };
    for (const auto& p : parsed) {
        SCOPED_TRACE(p.name);
        shutdown->setScript(replyWith({p.name, 200, R"({"code":0,"value":)" + p.value + "}", Row::success}));
        Outcome<sdk::InternalShutdown> outcome;
        rest->GetShutdown(host, "tok", outcome.onSuccess(), outcome.onError());
        ASSERT_EQ(outcome.successes, 1);
        EXPECT_EQ(outcome.result.shutdown_user, p.user);
        EXPECT_EQ(outcome.result.shutdown_time, p.shutdownTime);
        EXPECT_EQ(outcome.result.inadvance_minutes, p.minutes);
    }
}

TEST_F(ReportWireTest, ShutdownMessagesWithoutLanguageOrTextWarnAndABadMinuteKeepsTheTexts) {
    orlix::test::LogCapture log(Sev::debug);
    // Three entries: one without a language, one without an alert text, and a 7 that is no object
    // at all. The bad minute at the end turns the whole answer into an exception.
    shutdown->setScript(replyWith(
        {"messages", 200,
         R"({"code":0,"value":{"messages":[{"shutdown_message":"no language"},{"language":"de","shutdown_message":"Aus"},)"
         R"(7],"inadvance_minutes":[30,"10"]}})",
         Row::failure}));
    auto rest = std::make_shared<sdk::ShutdownRest>(session.language, session.resource);
    Outcome<sdk::InternalShutdown> outcome;
    rest->GetShutdown(host, "tok", outcome.onSuccess(), outcome.onError());
    EXPECT_EQ(outcome.errors, 1);
    EXPECT_EQ(outcome.error.result, 900);
    // The texts are there although the request ended with 900, so they have to be stored before
    // the minutes are read.
    const auto texts = session.resource->texts();
    // The key is the name of the text, a dot and the language, so a missing language leaves the
    // dot at the end.
    EXPECT_EQ(texts.at("shutdown_message."), L"no language");
    EXPECT_EQ(texts.at("shutdown_message.de"), L"Aus");
    EXPECT_EQ(texts.count("shutdown_alert_message.de"), 0u);
    EXPECT_TRUE(log.has(Sev::warning, "    shutdown_alert_message parsing warning : de"));
    // Whole lines are counted, so the warning that ends in "de" is not among these two.
    EXPECT_EQ(log.count(Sev::warning, "    shutdown_alert_message parsing warning : "), 2) << "no language, and 7";
    EXPECT_TRUE(log.has(Sev::warning, "    shutdown_message parsing warning : "));
}

// ---- the service task's internal calls ---------------------------------------------------------------------

class InternalCallsTest : public ReportWireTest {
protected:
    // The base goes first, as the route below needs its platform. The handler reads the status and
    // the body under the mutex that answerKvr also takes, so a request sees both from the same
    // call.
    void SetUp() override {
        ReportWireTest::SetUp();
        platform->route("GET", "/kvr/v2/client/policy/total", [this](const sim::RecordedRequest&) {
            std::lock_guard<std::mutex> lock(kvrMutex);
            return sim::Reply::json(kvrStatus, kvrBody);
        });
        // Only the domain, member and shutdown clients are given. The three internal calls under
        // test work without the other seven arguments.
        task = std::make_shared<sdk::HttpTask>(nullptr, nullptr, nullptr, sdk::makeGlobalDomainRest(),
                                               std::make_shared<sdk::MemberRest>(),
                                               std::make_shared<sdk::ShutdownRest>(session.language, session.resource),
                                               nullptr, nullptr, nullptr, nullptr);
    }
    // Applies to the requests that follow, until it is called again.
    void answerKvr(int status, std::string body) {
        std::lock_guard<std::mutex> lock(kvrMutex);
        kvrStatus = status;
        kvrBody = std::move(body);
    }

    std::mutex kvrMutex;
    int kvrStatus = 200;
    std::string kvrBody;
    std::shared_ptr<sdk::HttpTask> task;
};

TEST_F(InternalCallsTest, GetTotalWritesThePolicyRecordOrOnlyItsExternalError) {
    // Starts from values the answer does not contain, so that a field that was written can be told
    // from one that was left alone: nation and lang must change, the external error must stay 77.
    session.kvr->update([](sdk::InternalKvrInfo& k) {
        k.nation = "XX";
        k.lang = "xx";
        k.externalError = 77;
    });
    answerKvr(200, R"({"res_code":0,"res_data":{"is_default":true,"nation":"KR","utc_offset":9,"lang":"ko"}})");
    EXPECT_EQ(task->GetTotal(host), 0);
    auto kvr = session.kvr->get();
    EXPECT_TRUE(kvr.isDefault);
    EXPECT_EQ(kvr.nation, "KR");
    EXPECT_EQ(kvr.regulation, "");
    EXPECT_EQ(kvr.utcOffset, 9);
    EXPECT_EQ(kvr.lang, "ko");
    EXPECT_EQ(kvr.externalError, 77) << "a success leaves the external error";
    auto events = session.journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.ongettotal");
    // The event names just these two fields; the rest of the policy is found in the record.
    EXPECT_EQ(events[0].params, (Params{{"nation", "KR"}, {"lang", "ko"}}));
    const auto request = requestsTo("/kvr/v2/client/policy/total").at(0);
    EXPECT_EQ(request.params.find("policy_grp")->second, "launcher");
    EXPECT_FALSE(request.header("Authorization"));

    session.journal->clear();
    // The body carries a nation too, but with code 5 the answer is a failure: the nation stays
    // "KR" below and only the external error changes.
    answerKvr(200, R"({"res_code":5,"res_data":{"nation":"US"}})");
    EXPECT_EQ(task->GetTotal(host), 603);
    kvr = session.kvr->get();
    EXPECT_EQ(kvr.nation, "KR");
    EXPECT_EQ(kvr.externalError, 5);
    events = session.journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onerror");
    EXPECT_EQ(events[0].params, (Params{{"error_type", "603"},
                                        {"error_func", "INTERNAL_GET_TOTAL"},
                                        {"error_msg", "GlobalDomain call api response error"},
                                        {"error_external", "5"}}));

    // No "res_data": nothing runs, the record stays, initialisation goes on.
    session.journal->clear();
    answerKvr(200, R"({"res_code":0})");
    EXPECT_EQ(task->GetTotal(host), 0);
    EXPECT_EQ(session.kvr->get().nation, "KR");
    EXPECT_EQ(session.kvr->get().externalError, 5);
    EXPECT_TRUE(session.journal->events().empty());

    // An HTTP failure has its own return code, 602 against 603 for a refused answer, and stores
    // the status as the external error.
    answerKvr(503, "");
    EXPECT_EQ(task->GetTotal(host), 602);
    EXPECT_EQ(session.kvr->get().externalError, 503);
    EXPECT_TRUE(session.queue->empty()) << "nothing is queued for the game";
}

TEST_F(InternalCallsTest, GetMemberWritesNumberAndNicknameOnly) {
    // Sets fields that the member answer knows nothing about, so that a call which replaced the
    // whole record instead of two of its fields would be noticed.
    session.user->update([](sdk::InternalUserInfo& u) {
        u.guid = "987654";
        u.accountType = 3;
        u.externalError = 11;
    });
    member->setMember(1234, "Nick");
    EXPECT_EQ(task->GetMember(host), 0);
    auto user = session.user->get();
    EXPECT_EQ(user.memberNo, 1234);
    EXPECT_EQ(user.nickname, L"Nick");
    EXPECT_EQ(user.guid, "987654");
    EXPECT_EQ(user.accountType, 3);
    EXPECT_EQ(user.externalError, 11);
    // The test passes no token, so the task has to take it from the session.
    EXPECT_EQ(requestsTo(sim::MemberRoutes::kPath).at(0).header("Qx-Param-Access-Token"),
              std::optional<std::string>("tok-123"));
    auto events = session.journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onmember");
    EXPECT_TRUE(events[0].params.empty());

    struct Case {
        const char* name;
        int status;
        std::string body;
        int result;
        int external;
    };
    // These run one after another on the same record. The external error is replaced every time,
    // going 500, 101, 0, 0, so an exception clears what the failure before it left. The member
    // number stays the one the successful call wrote. 2147483648 is the first value above 32 bits.
    const Case failures[] = {
        {"status 500", 500, "", 402, 500},
        {"result 101", 200, R"({"result":"101"})", 403, 101},
        {"result beyond 32 bits", 200, R"({"result":"2147483648"})", 900, 0},
        {"exception", 200, "][", 900, 0},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        session.journal->clear();
        member->setScript([c](const sim::RecordedRequest&) { return sim::Reply::json(c.status, c.body); });
        EXPECT_EQ(task->GetMember(host), c.result);
        user = session.user->get();
        EXPECT_EQ(user.externalError, c.external);
        EXPECT_EQ(user.memberNo, 1234);
        events = session.journal->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].params.at("error_func"), "INTERNAL_GET_MEMBER");
        EXPECT_EQ(events[0].params.at("error_type"), std::to_string(c.result));
        EXPECT_EQ(events[0].params.at("error_external"), std::to_string(c.external));
    }
    // An accepted answer without a value runs neither closure, so the call returns 0 and leaves no
    // event, not even the one for success.
    session.journal->clear();
    member->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"result":"000"})"); });
    EXPECT_EQ(task->GetMember(host), 0);
    EXPECT_TRUE(session.journal->events().empty());
    EXPECT_TRUE(session.queue->empty());
}

TEST_F(InternalCallsTest, GetShutdownWritesThePolicyAndKeepsTheCoresFlag) {
    // This flag is not part of the policy answer, so writing the policy must not reset it.
    session.shutdown->update([](sdk::InternalShutdownInfo& s) { s.needShutdownCheck = true; });
    shutdown->setPolicy(R"({"shutdown_user":true,"shutdown_time":1700000600,"current_time":1700000000,)"
                        R"("messages":[{"language":"en","shutdown_alert_message":"{minutes} left","shutdown_message":"Off"}],)"
                        R"("inadvance_minutes":[10,5,1],"exposure_time":15})");
    // Opened before the call, because the policy is logged while GetShutdown runs.
    orlix::test::LogCapture log(Sev::debug);
    EXPECT_EQ(task->GetShutdown(host), 0);
    auto info = session.shutdown->get();
    EXPECT_TRUE(info.needShutdownCheck);
    EXPECT_TRUE(info.shutdownUser);
    EXPECT_EQ(info.shutdownTime, 1700000600);
    EXPECT_EQ(info.currentTime, 1700000000);
    EXPECT_EQ(info.vecInadvanceMinutes, (std::vector<std::int32_t>{10, 5, 1}));
    EXPECT_EQ(info.exposureTimeInSec, 15);
    EXPECT_EQ(info.externalError, 0);
    EXPECT_TRUE(log.hasContaining(Sev::debug, ", vecInadvanceMinutes : 10, 5, 1, exposureTimeInSec : 15"));
    EXPECT_TRUE(log.hasContaining(Sev::debug, ", shutdownMessage : Off, "));
    EXPECT_EQ(session.resource->translate("shutdown_message", "en"), L"Off");
    auto events = session.journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "pcsdk.onshutdown");
    EXPECT_TRUE(events[0].params.empty());

    session.journal->clear();
    // An empty value with code 9: the code alone makes it a failure, and the shutdown time of the
    // call before must survive it.
    shutdown->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":9,"value":{}})"); });
    EXPECT_EQ(task->GetShutdown(host), 654);
    info = session.shutdown->get();
    EXPECT_EQ(info.externalError, 9);
    EXPECT_EQ(info.shutdownTime, 1700000600) << "a failure changes only the external error";
    events = session.journal->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params, (Params{{"error_type", "654"},
                                        {"error_func", "INTERNAL_GET_SHUTDOWN"},
                                        {"error_msg", "Shutdown call api response error"},
                                        {"error_external", "9"}}));
    EXPECT_TRUE(session.queue->empty());
}

TEST_F(InternalCallsTest, MissingServicesAnswerTheirTaskCodes) {
    // With every service null the calls must return instead of using one. Their codes differ from
    // those of a failed request (602, 402, 653), so the two causes can be told apart.
    sdk::HttpTask empty(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(empty.GetTotal(host), 601);
    EXPECT_EQ(empty.GetMember(host), 401);
    EXPECT_EQ(empty.GetShutdown(host), 651);
}

// ---- the report task over the real client ----------------------------------------------------------------

TEST_F(ReportWireTest, PlaytimeJobReportsOverTheWireAndAReportInFlightAtUnInitRunsOn) {
    // In seconds: a report is due every 60, and after a failure the job waits 30 instead.
    session.profile->update([](sdk::InternalGameProfile& p) {
        p.playtimeInterval = 60;
        p.playtimeRetryInterval = 30;
    });
    // Time moves only when the test advances this clock, so the minutes in the reports can be
    // worked out exactly, however long the real requests take.
    auto clock = std::make_shared<sdk::ManualTimerClock>();
    auto task = std::make_shared<sdk::ReportTask>([this] { return host; }, std::make_shared<sdk::GameRest>(), clock);
    task->startReportingPlaytimeIfNeccessary(sdk::SignInSource::launcherData);
    // The count is of all waits begun since the start, so it goes up by one for each round of the
    // job. The test waits for it before moving the clock, as the job has to be in its wait for the
    // step to wake it.
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    // 90 s make one whole minute to report; the other 30 s are kept for a later report.
    clock->advance(90s);
    ASSERT_TRUE(session.journal->awaitCount("pcsdk.onplaytime", 1));
    EXPECT_EQ(session.journal->events("pcsdk.onplaytime")[0].params, (Params{{"play_time", "1"}}));
    auto requests = requestsTo(sim::GameRoutes::kPath);
    ASSERT_EQ(requests.size(), 1u);
    // The transaction id is new for each report, so just its form is checked: 36 characters of
    // hexadecimal digits and hyphens.
    EXPECT_TRUE(std::regex_match(requests[0].query,
                                 std::regex("game_id=G1&play_time=1&transaction_id=[0-9a-f-]{36}")));
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer tok-123"));

    // A 503 says nothing of the report: the failure goes out as an event, and the report goes again
    // unchanged at the retry interval; the minute played since goes in a report of its own.
    game->setScript([](const sim::RecordedRequest&) { return sim::Reply::json(503, "{}"); });
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    // With the 30 s kept before, 90 s are open: this report again carries 1 minute and leaves 30
    // s.
    clock->advance(60s);
    ASSERT_TRUE(session.journal->awaitCount("pcsdk.onerror", 1));
    EXPECT_EQ(session.journal->events("pcsdk.onerror")[0].params.at("error_external"), "503");
    // An empty script takes the 503 away and brings back the simulated service's default answer.
    game->setScript({});
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(30000ms));
    // The 30 s kept and these 30 s make another minute. So two reports go out now, the repeated
    // one and a new one, which brings the accepted events to 3 and the requests to 4 (the first,
    // the 503, its repeat, the new one).
    clock->advance(30s);
    ASSERT_TRUE(session.journal->awaitCount("pcsdk.onplaytime", 3));
    EXPECT_EQ(game->totalMinutes(), 3) << "3 minutes played: the 30 s left over after the first go with the next";
    requests = requestsTo(sim::GameRoutes::kPath);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].query, requests[1].query) << "the same minutes under the same transaction id";

    // A report held by the service when the library shuts down: UnInit does not wait for it (it never
    // waits for the network); it runs on, and the last report carries only the time played after it.
    auto hold = std::make_shared<sim::Hold>();
    auto arrived = std::make_shared<std::atomic<int>>(0);
    // Only the first report to arrive is held; one that came later would be answered at once, so a
    // last report sent by UnInit could not get stuck behind the hold.
    game->setScript([hold, arrived](const sim::RecordedRequest&) {
        const sim::Reply accepted = sim::Reply::json(200, R"({"code":0,"value":{"play_time":9}})");
        return arrived->fetch_add(1) == 0 ? sim::Reply::held(hold, accepted) : accepted;
    });
    ASSERT_TRUE(clock->awaitWaitsBegun(4));
    clock->advance(150s);  // two minutes and a half since the time the last report carried
    // The report has to be at the service before UnInit is called. Otherwise the test might shut
    // down a job that has not sent anything yet.
    ASSERT_TRUE(hold->waitForHeld(1, 10s));
    const auto unInitStart = std::chrono::steady_clock::now();
    task->UnInit();
    // Far below the report's 5 s deadline, which is what a wait for it would last.
    if (orlix::test::kTimed) {
        EXPECT_LT(std::chrono::steady_clock::now() - unInitStart, 2s);
    }
    EXPECT_EQ(sdk::ReportTask::finalReportsInFlight(), 1u) << "the held report, still on its way";
    hold->release();  // accepted after UnInit
    // The journal and the requests are read only after the released report has ended, since its
    // event is written while it runs on.
    ASSERT_TRUE(sdk::ReportTask::awaitFinalReports(10s));
    requests = requestsTo(sim::GameRoutes::kPath);
    ASSERT_EQ(requests.size(), 5u) << "30 s left: no last report";
    // The 150 s hold 2 whole minutes, and the 30 s that remain are too short for a last report.
    EXPECT_EQ(requests[4].params.find("play_time")->second, "2") << "the report that ran on";
    EXPECT_EQ(session.journal->events("pcsdk.onplaytime").size(), 4u);
    EXPECT_EQ(session.journal->events("pcsdk.onerror").size(), 1u) << "only the 503";

    const std::size_t events = session.journal->events().size();
    // An hour is many intervals, so a job that still ran after UnInit would report again. The task
    // is destroyed before the events are counted, so that its end is covered too.
    clock->advance(1h);
    task.reset();
    EXPECT_EQ(session.journal->events().size(), events) << "nothing after the last report";
}

// ---- a report that never left, and one that may have ---------------------------------------------------

// The unsent reports of a folder: transaction id to minutes.
std::map<std::string, std::int64_t> unsentIn(const std::string& folder) {
    // Keyed by transaction id, so a test can compare a file with the request that later carries
    // the same id.
    std::map<std::string, std::int64_t> found;
    static const std::regex minutes(R"re("playtime": ([0-9]+))re");
    // The delimiter "re" is needed here because the pattern itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    static const std::regex transaction(R"re("transaction_id": "([^"]+)")re");
    std::error_code error;
    // With an error code the iterator of a folder that does not exist is simply empty instead of
    // throwing, so a folder not yet created counts as no unsent reports.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::smatch m;
        std::smatch t;
        EXPECT_TRUE(std::regex_search(text, m, minutes) && std::regex_search(text, t, transaction)) << text;
        // A file that lacks one of the two fields has already failed the check above. It is left
        // out, as there would be no number to convert or no id to store it under.
        if (!m.empty() && !t.empty()) found[t[1]] = std::stoll(m[1]);
    }
    return found;
}

// The player's data folder in a scratch folder of the test's, for as long as it lives.
class ScratchDataHome {
public:
    ScratchDataHome() {
        // A writable array, because mkdtemp puts the name it made in place of the X characters.
        char pattern[] = "/tmp/orlix-report-wire-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "no scratch folder";
        folder_ = pattern;
        // Both are redirected: XDG_DATA_HOME normally decides where data goes, and HOME is the
        // usual fallback. The previous values are copied before setenv runs, since the pointer
        // from getenv may not stay valid after it.
        for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
            const char* previous = ::getenv(name);
            // An unset variable is kept apart from an empty one, so that the destructor can unset
            // it again instead of leaving it empty.
            saved_[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
        }
        ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
        ::setenv("HOME", folder_.c_str(), 1);
    }
    ~ScratchDataHome() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // With an error code the removal does not throw, which would end the program if it
        // happened in a destructor.
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
    // A copy would remove the folder and restore the variables while the first object is still in
    // use.
    ScratchDataHome(const ScratchDataHome&) = delete;
    ScratchDataHome& operator=(const ScratchDataHome&) = delete;
    std::string unsentFolder() const { return folder_ + "/ORLIX/Logs/Unsent"; }

private:
    std::string folder_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Waits until the journal holds count events of the type. Generous: a report's answer may take the
// transport's whole deadline.
bool awaitEvents(report_test::EventJournal& journal, const std::string& type, std::size_t count) {
    // Measured in real time, not on the manual clock. One awaitCount may give up earlier than the
    // transport does, so it is repeated until 60 s have passed; a count that is already reached
    // returns at once.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!journal.awaitCount(type, count)) {
        if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
}

// A report to a port that refuses the connection never left the machine: its service cannot have it.
// While the session runs it goes back to the retry (its minutes in the next report's file, and its own
// file gone), and the retry carries its minutes and those played since, once. A report whose service took the request and then let it run
// past its deadline may have been taken: its minutes stay in its file, with its transaction id, and it
// goes again unchanged at the retry interval; accepted then, its file goes, and the minute played
// since goes in a report of its own.
TEST_F(ReportWireTest, APlaytimeReportThatNeverLeftGoesToTheRetryAndOneThatMayHaveLeftGoesAgainUnchanged) {
    // Declared first, so the variables are redirected before the task is made and restored only
    // after it has been destroyed.
    ScratchDataHome data;
    orlix::test::ClosedPort refusing;
    orlix::test::SilentEndpoint silent;
    session.profile->update([](sdk::InternalGameProfile& p) {
        p.playtimeInterval = 60;
        p.playtimeRetryInterval = 30;
    });
    // The task asks for its address through a function, so the test can point later reports at
    // another service while the job runs. The mutex is there because the asking may happen on
    // another thread than the test's.
    auto target = std::make_shared<std::string>(refusing.url());
    auto targetMutex = std::make_shared<std::mutex>();
    auto aimAt = [&](const std::string& url) {
        std::lock_guard<std::mutex> lock(*targetMutex);
        *target = url;
    };
    auto clock = std::make_shared<sdk::ManualTimerClock>();
    auto task = std::make_shared<sdk::ReportTask>(
        [target, targetMutex] {
            std::lock_guard<std::mutex> lock(*targetMutex);
            return *target;
        },
        std::make_shared<sdk::GameRest>(), clock);
    task->startReportingPlaytimeIfNeccessary(sdk::SignInSource::launcherData);

    // 2 minutes 30 s: the report of 2 minutes finds the connection refused.
    ASSERT_TRUE(clock->awaitWaitsBegun(1));
    // 150 s are 2 whole minutes and 30 s left over.
    clock->advance(150s);
    ASSERT_TRUE(awaitEvents(*session.journal, "pcsdk.onerror", 1));
    EXPECT_EQ(session.journal->events("pcsdk.onerror")[0].params.at("error_type"), "900");
    ASSERT_TRUE(clock->awaitWaitsBegun(2));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(30000ms)) << "the retry";
    // Read once the second wait has begun, when the failed report has been dealt with: one file is
    // left and it holds the 2 minutes, so they are neither lost nor stored twice.
    const auto carried = unsentIn(data.unsentFolder());
    ASSERT_EQ(carried.size(), 1u) << "its file went once the next report's held its minutes";
    EXPECT_EQ(carried.begin()->second, 2);

    // The retry, a minute later: 3 minutes 30 s since the start, 3 whole minutes in one report.
    aimAt(host);
    // Makes 210 s since the start and goes well past the 30 s retry. Because the first report
    // never left, its 2 minutes can be joined with the time since, and one report of 3 minutes
    // goes out with 30 s left over.
    clock->advance(60s);
    ASSERT_TRUE(awaitEvents(*session.journal, "pcsdk.onplaytime", 1));
    auto requests = requestsTo(sim::GameRoutes::kPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].params.find("play_time")->second, "3");
    EXPECT_EQ(game->totalMinutes(), 3);
    // The job waits for the report's end, which its file's removal is part of.
    ASSERT_TRUE(clock->awaitWaitsBegun(3));
    EXPECT_TRUE(unsentIn(data.unsentFolder()).empty());

    // The next report reaches a service that reads it and never answers: past its deadline it may
    // have been taken. It keeps its file, and goes again unchanged after the retry interval.
    aimAt(silent.url());
    // After an accepted report the job is back at the normal interval.
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(60000ms));
    // The 30 s left over and these 60 s give a report of 1 minute and again 30 s.
    clock->advance(60s);
    ASSERT_TRUE(awaitEvents(*session.journal, "pcsdk.onerror", 2));
    ASSERT_TRUE(clock->awaitWaitsBegun(4));
    EXPECT_EQ(clock->nextTimeout(), std::optional<std::chrono::milliseconds>(30000ms)) << "the retry";
    // Proves that the request did leave, which is what separates this case from the refused
    // connection.
    EXPECT_GE(silent.bytesReceived(), 1u);
    const auto kept = unsentIn(data.unsentFolder());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->second, 1);

    aimAt(host);
    // The 30 s left over and these 30 s make one more minute. It is not added to the report that
    // may have been taken, because changed minutes under the same transaction id could not be
    // matched with the first sending.
    clock->advance(30s);
    ASSERT_TRUE(awaitEvents(*session.journal, "pcsdk.onplaytime", 3));
    ASSERT_TRUE(clock->awaitWaitsBegun(5));
    requests = requestsTo(sim::GameRoutes::kPath);
    // The refused and the silent attempts went to other ports, so the platform has seen three
    // requests: the one of 3 minutes, the repeated one and the new one.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].params.find("transaction_id")->second, kept.begin()->first);
    EXPECT_EQ(requests[1].params.find("play_time")->second, "1");
    EXPECT_EQ(requests[2].params.find("play_time")->second, "1") << "the minute since, in a report of its own";
    EXPECT_TRUE(unsentIn(data.unsentFolder()).empty()) << "accepted: its file went";
    task->UnInit();  // nothing played since: no last report
    // 150 + 60 + 60 + 30 s are 300 s, and the accepted reports carry 3 + 1 + 1 minutes: every
    // minute arrived once.
    EXPECT_EQ(game->totalMinutes(), 5) << "5 minutes played";
}

}  // namespace
