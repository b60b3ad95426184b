// The answer checks every REST client shares, on answers built in memory: each code rule (integral
// code, result text, code of the document itself), each payload kind, the two outcomes of a good code
// without a payload, the tag that reaches a tagged parser, and the log line of each rejection.
#include "sdk/http/ServiceAnswer.h"

#include <gtest/gtest.h>
// After gtest: the HTTP library defines a macro U that gtest's templates use as a name.
#include <cpprest/json.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using sdk::CodeRule;
using sdk::Delivery;
using sdk::MissingPayload;
using sdk::PayloadKind;
using sdk::ServiceOperation;
using Sev = sdk::log::Severity;

// The last two numbers are the record's result for a bad HTTP status and for a rejected answer, in
// that order. Operations keep the address of these objects, so they stay at namespace scope and
// outlive every operation built below.
const sdk::ServiceClient kMember{"MemberRest", "member", 402, 403};
const sdk::ServiceClient kStats{"StatsRest", "stats", 255, 256};
const sdk::ServiceClient kTotals{"GlobalDomainRest", "global domain", 602, 603};
const sdk::ServiceClient kCustom{"CustomLogRest", "customlog", 503, 504};
const sdk::ServiceClient kAuth{"AuthRest", "auth", 10054, 10055};

// Accepts an answer only when "result" is exactly the text "000", then takes the object under
// "value". The missing-payload setting keeps its default, so a good code without an object still
// ends in a 403 record.
ServiceOperation memberOperation() {
    ServiceOperation op{&kMember, 1005, "- parseGetMember", Sev::debug, PayloadKind::object, "result"};
    op.codeRule = CodeRule::resultText;
    op.expectedText = "000";
    return op;
}

// Sets neither keys nor a code rule, so the rows using it pin the defaults: an integral "code"
// that must be 0 and an object under "value".
ServiceOperation statsOperation() {
    return ServiceOperation{&kStats, 4, "- parseGetStat", Sev::error, PayloadKind::object};
}

ServiceOperation totalsOperation() {
    ServiceOperation op{&kTotals,   1002,      "- parseGetTotal", Sev::error, PayloadKind::object,
                        "res_code", "res_data"};
    // With noClosure, a good code whose payload is absent or of the wrong kind ends silently. An
    // explicit null is still an error: "res_data":null gives 603, while a missing "res_data" calls
    // nothing.
    op.onMissingPayload = MissingPayload::noClosure;
    return op;
}

ServiceOperation customOperation() {
    ServiceOperation op{&kCustom, 14, "- parseStashCustomEvent", Sev::error, PayloadKind::none, "result"};
    // Success is 200 inside the body here, separate from the HTTP status: a body of {"result":400}
    // under HTTP 200 gives 504 with external error 400.
    op.expectedCode = 200;
    return op;
}

// Combines the text rule with noClosure. A wrong "result" is still reported, as "401" gives 10055
// with external error 401; the silent outcome applies only after the code has been accepted.
ServiceOperation renewTokenOperation() {
    ServiceOperation op{&kAuth, 1003, "- parseRenewToken", Sev::error, PayloadKind::object, "result"};
    op.codeRule = CodeRule::resultText;
    op.expectedText = "000";
    op.onMissingPayload = MissingPayload::noClosure;
    return op;
}

// Under documentCode the parser receives the whole document instead of the value under the payload
// key, so the expected payload holds both "access_token" and "return_code". The payload key still
// decides acceptance: null gives 10055, and a number in place of text calls nothing.
ServiceOperation onlineTokenOperation() {
    ServiceOperation op{
        &kAuth,        1006,          "- parseConvertToOnlineToken", Sev::debug, PayloadKind::text,
        "return_code", "access_token"};
    op.codeRule = CodeRule::documentCode;
    op.onMissingPayload = MissingPayload::noClosure;
    return op;
}

// What one answer led to: the error record, or the payload the parser saw (serialised), or nothing.
struct Outcome {
    // Both closures add to this one counter, so a second delivery, or an error following a
    // success, shows up as 2.
    int calls = 0;
    std::optional<OrlixPCError> error;
    std::optional<std::string> payload;
    std::string tag;
};

// The closures write to a local through references and the result is read as soon as handle
// returns, so this helper relies on handle finishing its work before returning.
Outcome run(const ServiceOperation& op, int status, const std::string& body) {
    Outcome out;
    sdk::HttpResponse response;
    response.status = status;
    response.body = body;
    // The null third argument means that the transport reported no exception; the outcome then
    // depends on the status and body alone.
    sdk::ServiceAnswer::handle(
        op, response, nullptr,
        [&out](const web::json::value& payload) -> Delivery {
            // Parsing and delivery are separate steps: the parser serialises now and returns a
            // closure that owns the text, so delivery does not need the JSON value to be alive.
            // Counting happens only in the closure, so a parse that is never delivered leaves
            // calls at 0.
            const std::string text = payload.serialize();
            return [&out, text] {
                ++out.calls;
                out.payload = text;
            };
        },
        [&out](OrlixPCError e) {
            ++out.calls;
            out.error = e;
        });
    return out;
}

struct Row {
    const char* name;
    ServiceOperation (*operation)();
    int status;
    const char* body;
    // Expected: result 0 means success with the payload below; -1 means no closure at all.
    int result;
    // The HTTP status for a transport-level rejection, otherwise the code read from the body. It
    // is 0 when no code could be read, when the code was good but the payload was not, and for
    // exception records.
    int externalError;
    // Null in rows that expect no delivery. An operation without a payload expects the text "null"
    // instead, since its parser is handed a JSON null.
    const char* payload;
    const char* log;  // the envelope log line, or null
};

// The rows also fix the order of the checks. HTTP 401 with a perfect body gives 402, so the status
// is judged before the body; "result":"101" without any "value" still reports 101, so the code is
// judged before the payload. The text rule compares characters, not numbers: "0" is rejected
// although it reads as 0, and that 0 becomes the external error.
TEST(ServiceAnswerTest, EveryRuleEndsInItsRecordOrItsPayload) {
    // The two code rules treat overflow differently. An integral code of -99999999999 is clamped
    // to the lowest 32-bit value and reported under 256, while a text such as "2147483648" turns
    // the answer into a 900 exception record. The lowest value is written as -2147483647 - 1
    // because 2147483648 does not fit a 32-bit int before the minus is applied.
    const Row rows[] = {
        // Result text ("result" == "000").
        {"result 000", memberOperation, 200, R"({"result":"000","value":{"member_no":1}})", 0, 0,
         R"({"member_no":1})", nullptr},
        {"result 001", memberOperation, 200, R"({"result":"001","value":{}})", 403, 1, nullptr,
         "    result 001"},
        {"result 101", memberOperation, 200, R"({"result":"101"})", 403, 101, nullptr, "    result 101"},
        {"result 0 (a number, not the text)", memberOperation, 200, R"({"result":"0","value":{}})", 403, 0,
         nullptr, "    result 0"},
        {"result signed with blanks and a tail", memberOperation, 200, R"({"result":"  -7x"})", 403, -7,
         nullptr, nullptr},
        {"result at the 32-bit top", memberOperation, 200, R"({"result":"2147483647"})", 403, 2147483647,
         nullptr, "    result 2147483647"},
        {"result at the 32-bit bottom", memberOperation, 200, R"({"result":"-2147483648"})", 403,
         -2147483647 - 1, nullptr, nullptr},
        {"result with many leading zeros", memberOperation, 200, R"({"result":"+000000000000000000000042"})",
         403, 42, nullptr, nullptr},
        // A number that does not fit 32 bits is no service code: the answer fails as an exception.
        {"result one above 32 bits", memberOperation, 200, R"({"result":"2147483648"})", 900, 0, nullptr,
         "    result 2147483648"},
        {"result one below 32 bits", memberOperation, 200, R"({"result":"-2147483649"})", 900, 0, nullptr,
         nullptr},
        {"result beyond 32 bits", memberOperation, 200, R"({"result":"99999999999"})", 900, 0, nullptr,
         nullptr},
        {"result beyond 64 bits with a tail", memberOperation, 200,
         R"({"result":" 99999999999999999999999x"})", 900, 0, nullptr, nullptr},
        {"renewal result beyond 32 bits", renewTokenOperation, 200, R"({"result":"4294967297","value":{}})",
         900, 0, nullptr, nullptr},
        {"renewal result 401", renewTokenOperation, 200, R"({"result":"401"})", 10055, 401, nullptr,
         "    result 401"},
        {"result abc", memberOperation, 200, R"({"result":"abc","value":{}})", 900, 0, nullptr, nullptr},
        {"result empty text", memberOperation, 200, R"({"result":""})", 900, 0, nullptr, nullptr},
        {"result a number", memberOperation, 200, R"({"result":0,"value":{}})", 900, 0, nullptr, nullptr},
        {"result missing", memberOperation, 200, R"({"code":0,"value":{}})", 403, 0, nullptr,
         "    response code is null or not integer or not exists"},
        {"result null", memberOperation, 200, R"({"result":null,"value":{}})", 403, 0, nullptr,
         "    response code is null or not integer or not exists"},
        {"result value null", memberOperation, 200, R"({"result":"000","value":null})", 403, 0, nullptr,
         "    response value is null "},
        {"result value missing", memberOperation, 200, R"({"result":"000"})", 403, 0, nullptr, nullptr},
        {"result value an array", memberOperation, 200, R"({"result":"000","value":[]})", 403, 0, nullptr,
         nullptr},
        {"result http 401", memberOperation, 401, R"({"result":"000","value":{}})", 402, 401, nullptr,
         nullptr},
        // Integral code ("code" == 0).
        {"code 0", statsOperation, 200, R"({"code":0,"value":{"a":1}})", 0, 0, R"({"a":1})", nullptr},
        {"code 7", statsOperation, 200, R"({"code":7,"value":{}})", 256, 7, nullptr, "    code 7"},
        {"code as text", statsOperation, 200, R"({"code":"0","value":{}})", 256, 0, nullptr,
         "    response code is null or not integer or not exists"},
        {"code with a fraction", statsOperation, 200, R"({"code":0.5,"value":{}})", 256, 0, nullptr, nullptr},
        {"code beyond 32 bits saturates", statsOperation, 200, R"({"code":-99999999999})", 256,
         -2147483647 - 1, nullptr, nullptr},
        {"code body not JSON", statsOperation, 200, "<html>", 900, 0, nullptr, nullptr},
        {"code body not UTF-8", statsOperation, 200, "{\"code\":0,\"value\":{\"a\":\"\xff\"}}", 900, 0,
         nullptr, nullptr},
        {"code body a JSON array", statsOperation, 200, "[1]", 256, 0, nullptr, nullptr},
        {"code value a text", statsOperation, 200, R"({"code":0,"value":"x"})", 256, 0, nullptr,
         "    response value is not exists or not an object"},
        // "res_code" / "res_data", an operation that answers nothing without a payload.
        {"res_code 0", totalsOperation, 200, R"({"res_code":0,"res_data":{"lang":"ko"}})", 0, 0,
         R"({"lang":"ko"})", nullptr},
        {"res_code 1", totalsOperation, 200, R"({"res_code":1,"res_data":{}})", 603, 1, nullptr,
         "    res_code 1"},
        {"res_code missing (other keys)", totalsOperation, 200, R"({"code":0,"value":{}})", 603, 0, nullptr,
         "    response code is null or not integer or not exists"},
        {"res_data null", totalsOperation, 200, R"({"res_code":0,"res_data":null})", 603, 0, nullptr,
         "    response value is null "},
        {"res_data missing", totalsOperation, 200, R"({"res_code":0})", -1, 0, nullptr, nullptr},
        {"res_data an array", totalsOperation, 200, R"({"res_code":0,"res_data":[]})", -1, 0, nullptr,
         nullptr},
        // No payload ("result" == 200).
        {"custom 200", customOperation, 200, R"({"result":200})", 0, 0, "null", nullptr},
        {"custom 200 with code 7", customOperation, 200, R"({"result":200,"code":7,"value":null})", 0, 0,
         "null", nullptr},
        {"custom 400", customOperation, 200, R"({"result":400})", 504, 400, nullptr, "    result 400"},
        {"custom result as text", customOperation, 200, R"({"result":"200"})", 504, 0, nullptr,
         "    response result is null or not integer or not exists"},
        {"custom other keys only", customOperation, 200, R"({"code":0,"value":{}})", 504, 0, nullptr,
         nullptr},
        {"custom http 500", customOperation, 500, R"({"result":200})", 503, 500, nullptr, nullptr},
        // The document's own code, with a text payload.
        {"return_code 0", onlineTokenOperation, 200, R"({"return_code":0,"access_token":"T"})", 0, 0,
         R"({"access_token":"T","return_code":0})", nullptr},
        {"return_code 3", onlineTokenOperation, 200, R"({"return_code":3,"access_token":"T"})", 10055, 3,
         nullptr, "    return_code 3"},
        {"return_code missing", onlineTokenOperation, 200, R"({"access_token":"T"})", 10055, 0, nullptr,
         "    response return_code is null or not integer or not exists"},
        {"access_token null", onlineTokenOperation, 200, R"({"return_code":0,"access_token":null})", 10055, 0,
         nullptr, "    response access_token is null "},
        {"access_token a number", onlineTokenOperation, 200, R"({"return_code":0,"access_token":5})", -1, 0,
         nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Created anew for each row, so a line logged by an earlier row cannot satisfy a later
        // expectation.
        LogCapture log;
        const ServiceOperation op = row.operation();
        const Outcome out = run(op, row.status, row.body);
        // Leaves before the single-call assertion below, as neither closure may have run; the log
        // column is not checked for these rows.
        if (row.result == -1) {
            EXPECT_EQ(out.calls, 0);
            continue;
        }
        // A failed ASSERT ends the whole test, so the remaining rows do not run. That is needed
        // here because the code below dereferences the optional that this call should have filled.
        ASSERT_EQ(out.calls, 1);
        if (row.result == 0) {
            ASSERT_TRUE(out.payload.has_value());
            EXPECT_EQ(*out.payload, row.payload);
            // The operation's parse line is expected at info whatever its envelope severity is,
            // indented by four spaces like the envelope lines.
            EXPECT_TRUE(log.has(Sev::info, std::string("    ") + op.parseLog)) << log.all();
            continue;
        }
        ASSERT_TRUE(out.error.has_value());
        EXPECT_EQ(out.error->functionType, op.functionType);
        EXPECT_EQ(out.error->result, row.result);
        EXPECT_EQ(out.error->externalError, row.externalError);
        const std::string message = out.error->message;
        // 900 is shared by all clients, so the message has to carry the client name, as in
        // "MemberRest exception". The other two results are specific to a client and use fixed
        // wording.
        if (row.result == 900) {
            EXPECT_EQ(message, std::string(op.client->restName) + " exception");
        } else if (row.result == op.client->responseErrorCode) {
            EXPECT_NE(message.find("call api response error"), std::string::npos) << message;
        } else {
            // The only result left is the client's HTTP code. A row with a mistyped result lands
            // here and fails, instead of passing without a message check.
            EXPECT_EQ(row.result, op.client->httpErrorCode);
            EXPECT_NE(message.find("call api http(s) error"), std::string::npos) << message;
        }
        // A null log column means that the line is not checked, not that nothing was logged. The
        // severity comes from the operation: a rejected member answer logs at debug, a rejected
        // stats answer at error.
        if (row.log != nullptr) {
            EXPECT_TRUE(log.has(op.envelopeSeverity, row.log)) << log.all();
        }
    }
}

// The exception pointer decides the outcome before the empty response is looked at: the record
// carries 900, not the HTTP code 402. The reason "refused" goes to the log only, while the record
// keeps the fixed client message.
TEST(ServiceAnswerTest, ATransportFailureIsAnExceptionRecord) {
    LogCapture log;
    Outcome out;
    sdk::HttpResponse none;
    sdk::ServiceAnswer::handle(
        memberOperation(), none, std::make_exception_ptr(std::runtime_error("refused")),
        [](const web::json::value&) -> Delivery { return [] { FAIL() << "no payload was there"; }; },
        [&out](OrlixPCError e) {
            ++out.calls;
            out.error = e;
        });
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.error->result, 900);
    EXPECT_STREQ(out.error->message, "MemberRest exception");
    EXPECT_TRUE(log.has(Sev::error, "    MemberRest exception: refused")) << log.all();
}

// Covers both ways a text can fail to become a code: no leading number at all, and a number too
// large. The check depends on memberOperation logging its envelope at debug; with an operation
// that logs it at error, the last expectation would find the text there.
TEST(ServiceAnswerTest, ARejectedResultTextIsLoggedOnceAndNeverCarriedByTheException) {
    const struct {
        const char* text;
        const char* exception;
    } cases[] = {
        {"abcdefghijkl-token", "    MemberRest exception: result text is not a number"},
        {"98765432109876543210", "    MemberRest exception: result text is beyond 32 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log(Sev::debug);
        // The text is pasted into the JSON unescaped, so new cases must not contain quotes or
        // backslashes.
        const Outcome out = run(memberOperation(), 200, std::string(R"({"result":")") + c.text + R"("})");
        ASSERT_TRUE(out.error.has_value());
        EXPECT_EQ(out.error->result, 900);
        EXPECT_EQ(out.error->externalError, 0);
        EXPECT_TRUE(log.has(Sev::error, c.exception)) << log.all();
        // The envelope log shows the text once; the exception's text is the reason only.
        EXPECT_TRUE(log.has(Sev::debug, std::string("    result ") + c.text)) << log.all();
        // Searches for the text as a part of error lines, so it also catches a reason that merely
        // quotes the value.
        EXPECT_FALSE(log.hasContaining(Sev::error, c.text)) << log.all();
    }
}

// Uses one good answer twice, first with a parser that succeeds and then with one that throws, to
// show that the tag arrives unchanged and that a failed parse still ends in exactly one call.
TEST(ServiceAnswerTest, TheTagReachesTheTaggedParserAndAThrowingParserFailsOnce) {
    const ServiceOperation op = statsOperation();
    sdk::HttpResponse good;
    good.status = 200;
    good.body = R"({"code":0,"value":{"v":2}})";

    Outcome out;
    sdk::ServiceAnswer::handleTagged(
        op, good, nullptr, "1700000000123",
        [&out](const web::json::value& payload, const std::string& tag) -> Delivery {
            const std::string text = payload.serialize();
            // Text and tag are captured by value because the parser's arguments need not exist any
            // more when the closure runs.
            return [&out, text, tag] {
                ++out.calls;
                out.payload = text;
                out.tag = tag;
            };
        },
        [&out](OrlixPCError) { ++out.calls; });
    // The error closure raises the same counter, so the payload check that follows is needed to
    // tell a delivery from an error.
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.payload.value_or(""), R"({"v":2})");
    EXPECT_EQ(out.tag, "1700000000123");

    // A parser that throws part-way: one exception record, no delivery.
    Outcome failed;
    sdk::ServiceAnswer::handleTagged(
        op, good, nullptr, "t",
        [](const web::json::value& payload, const std::string&) -> Delivery {
            // The payload is {"v":2}, so asking for a string throws before any closure has been
            // returned. The answer can then be reported as 900 without the risk of a second call.
            payload.at("v").as_string();  // a number: throws
            return [] { FAIL() << "delivered after a failed parse"; };
        },
        [&failed](OrlixPCError e) {
            ++failed.calls;
            failed.error = e;
        });
    ASSERT_EQ(failed.calls, 1);
    EXPECT_EQ(failed.error->result, 900);
    EXPECT_STREQ(failed.error->message, "StatsRest exception");
}

// Once a result closure has started, the answer counts as delivered, even if the closure throws.
// The exception must be caught and logged inside handle: letting it out would fail this test, and
// turning it into an error record would call back twice for one answer.
TEST(ServiceAnswerTest, AThrowingClosureIsNeverFollowedByASecondCall) {
    LogCapture log;
    int errors = 0;
    sdk::HttpResponse good;
    good.status = 200;
    good.body = R"({"result":200})";
    sdk::ServiceAnswer::handle(
        customOperation(), good, nullptr,
        [](const web::json::value&) -> Delivery { return [] { throw std::runtime_error("game closure"); }; },
        [&errors](OrlixPCError) { ++errors; });
    // This differs from a throwing parser, which does produce a 900 record because nothing has
    // been delivered at that point.
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(log.hasContaining(Sev::error, "CustomLogRest result closure threw")) << log.all();
}

}  // namespace
