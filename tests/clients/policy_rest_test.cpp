// The policy-totals client on the wire: its request (no token of any kind) and its answer rows,
// judged on "res_code" and "res_data".
#include "sdk/clients/GlobalDomainRest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/platform/PolicyRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "tests/support/SigninSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using sim::PolicyRoutes;
using sim::Reply;
using Sev = sdk::log::Severity;
using PolicyOutcome = signin_test::Outcome<sdk::InternalKvrInfo>;

// Expected with result 603, the code for an answer whose envelope is not acceptable. The answer
// table picks it by result and compares it by content.
constexpr const char* kResponseError = "GlobalDomain call api response error";

// Each test gets its own simulated platform and a client made by the factory. The host is an
// argument of every call, so a test can aim the same client at a port where nothing listens.
class PolicyRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = orlix::test::startPlatform();
        // The routes are installed on the running platform, so it has to be started first.
        routes = PolicyRoutes::install(*platform);
        policy = sdk::makeGlobalDomainRest();
    }

    // The call is expected to return true in every test here, even where the answer is an error,
    // where no closure runs or where the connection is refused. The result therefore says nothing
    // about success; only the outcome does. The outcome is passed by reference because its
    // closures record into it.
    void fetch(PolicyOutcome& outcome, const std::string& host) {
        EXPECT_TRUE(policy->GetTotal(host, "launcher", "ko", "KR", outcome.onSuccess(), outcome.onError()));
    }

    // Members are destroyed in reverse order, so the client and the routes go before the platform
    // they work against.
    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<PolicyRoutes> routes;
    std::shared_ptr<sdk::GlobalDomainService> policy;
};

TEST_F(PolicyRestTest, GetTotalAsksWithoutAnyTokenAndParsesTheTotals) {
    LogCapture capture;
    PolicyOutcome outcome;
    fetch(outcome, platform->httpsUrl());
    // The count is read right after the call, with no wait, so a client that answered later from
    // another thread would fail here. The other tests rely on this too.
    ASSERT_EQ(outcome.successes(), 1) << "synchronous: answered when the call returns";
    EXPECT_EQ(outcome.errors(), 0);
    // No reply was set, so these values come from the default answer of the installed routes. A
    // change to that default has to be followed here.
    const sdk::InternalKvrInfo info = outcome.value();
    EXPECT_FALSE(info.isDefault);
    EXPECT_EQ(info.nation, "KR");
    EXPECT_EQ(info.regulation, "GRAC");
    EXPECT_EQ(info.timeZone, "Asia/Seoul");
    EXPECT_EQ(info.utcOffset, 9);
    EXPECT_EQ(info.lang, "ko");
    EXPECT_EQ(info.externalError, 0);

    const auto requests = routes->requests();
    ASSERT_EQ(requests.size(), 1u);
    const sim::RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/kvr/v2/client/policy/total");
    // The three parameters are the group, language and nation arguments of fetch, compared as one
    // text, so their order counts as well.
    EXPECT_EQ(r.query, "policy_grp=launcher&client_lang=ko&device_nation=KR");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("x-device-type"), "C02");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The lookup result is tested as a condition rather than compared with an empty text: the
    // header has to be absent.
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_TRUE(capture.has(Sev::info, "    - parseGetTotal"));
}

// One answer and the end it must lead to. Error rows fill result and external, success rows fill
// info. A row that stops early keeps the defaults: "nation as a number" names only 900, so its
// external code is expected to be 0.
struct Row {
    const char* name;
    Reply reply;
    enum class Kind { success, error, none } kind;
    int result = 0;
    int external = 0;
    sdk::InternalKvrInfo info{};
};

// Leaves regulation and timeZone untouched, which is why the success branch expects both to be
// empty for every row.
sdk::InternalKvrInfo info(bool isDefault, std::string nation, std::int32_t utcOffset, std::string lang) {
    sdk::InternalKvrInfo i;
    i.isDefault = isDefault;
    i.nation = std::move(nation);
    i.utcOffset = utcOffset;
    i.lang = std::move(lang);
    return i;
}

TEST_F(PolicyRestTest, EveryAnswerRowEndsInOneClosureOrNone) {
    // The envelope is judged first: res_code has to be the integer 0, otherwise the result is 603,
    // with the number as external code (1 gives 1) or 0 when it is a text or missing. A null
    // res_data is also 603, while a missing one or a text ends in neither closure. Inside res_data
    // a wrongly typed is_default or nation gives 900, but utc_offset is lenient: "9" reads as 0
    // and 5.5 as 5.
    const Row rows[] = {
        {"totals", Reply::json(200, R"({"res_code":0,"res_data":{"is_default":true,"nation":"JP","utc_offset":9,"lang":"ja"}})"),
         Row::Kind::success, 0, 0, info(true, "JP", 9, "ja")},
        {"offset as a text", Reply::json(200, R"({"res_code":0,"res_data":{"utc_offset":"9"}})"), Row::Kind::success, 0,
         0, info(false, "", 0, "")},
        {"fractional offset", Reply::json(200, R"({"res_code":0,"res_data":{"utc_offset":5.5}})"), Row::Kind::success,
         0, 0, info(false, "", 5, "")},
        {"is_default as a number", Reply::json(200, R"({"res_code":0,"res_data":{"is_default":1}})"), Row::Kind::error,
         900},
        {"nation as a number", Reply::json(200, R"({"res_code":0,"res_data":{"nation":82}})"), Row::Kind::error, 900},
        {"res_code 1", Reply::json(200, R"({"res_code":1,"res_data":{}})"), Row::Kind::error, 603, 1},
        {"res_code as a text", Reply::json(200, R"({"res_code":"0","res_data":{}})"), Row::Kind::error, 603, 0},
        {"the other services' keys", Reply::json(200, R"({"code":0,"value":{"nation":"KR"}})"), Row::Kind::error, 603,
         0},
        {"res_data null", Reply::json(200, R"({"res_code":0,"res_data":null})"), Row::Kind::error, 603, 0},
        {"no res_data", Reply::json(200, R"({"res_code":0})"), Row::Kind::none},
        {"res_data a text", Reply::json(200, R"({"res_code":0,"res_data":"KR"})"), Row::Kind::none},
        {"status 500", Reply::json(500, "{}"), Row::Kind::error, 602, 500},
        {"not JSON", Reply::text(200, "<html>"), Row::Kind::error, 900},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Platform and client are shared by all rows, so each row replaces the previous answer
        // before it calls.
        routes->setReply(row.reply);
        PolicyOutcome outcome;
        fetch(outcome, platform->httpsUrl());
        switch (row.kind) {
            case Row::Kind::success: {
                // A failed ASSERT leaves the whole test function, so the rows after it do not run.
                ASSERT_EQ(outcome.successes(), 1);
                EXPECT_EQ(outcome.errors(), 0);
                const sdk::InternalKvrInfo got = outcome.value();
                EXPECT_EQ(got.isDefault, row.info.isDefault);
                EXPECT_EQ(got.nation, row.info.nation);
                EXPECT_EQ(got.regulation, "");
                EXPECT_EQ(got.timeZone, "");
                EXPECT_EQ(got.utcOffset, row.info.utcOffset);
                EXPECT_EQ(got.lang, row.info.lang);
                EXPECT_EQ(got.externalError, 0);
                break;
            }
            case Row::Kind::error: {
                EXPECT_EQ(outcome.successes(), 0);
                ASSERT_EQ(outcome.errors(), 1);
                const OrlixPCError e = outcome.error();
                EXPECT_EQ(e.functionType, ORLIX_PC_FUNC_INTERNAL_GET_TOTAL);
                EXPECT_EQ(e.result, row.result);
                EXPECT_EQ(e.externalError, row.external);
                // Three texts cover all error rows: 603 for the envelope, 602 for the HTTP status,
                // and the last one for 900.
                const char* message = row.result == 603   ? kResponseError
                                      : row.result == 602 ? "GlobalDomain call api http(s) error"
                                                          : "GlobalDomainRest exception";
                EXPECT_STREQ(e.message, message);
                break;
            }
            case Row::Kind::none:
                // Because the call is synchronous, zero on both counts right after it means that
                // neither closure ran.
                EXPECT_EQ(outcome.successes(), 0);
                EXPECT_EQ(outcome.errors(), 0);
                break;
        }
    }
}

TEST_F(PolicyRestTest, TheEnvelopeLogsNameWhatWasWrong) {
    {
        // Each half has its own block, so the second capture starts after the first is gone and
        // cannot match its lines.
        LogCapture capture;
        routes->setReply(Reply::json(200, R"({"res_code":"0"})"));
        PolicyOutcome outcome;
        fetch(outcome, platform->httpsUrl());
        EXPECT_TRUE(capture.has(Sev::error, "    response code is null or not integer or not exists"));
    }
    {
        LogCapture capture;
        // A number other than 0 is well formed, so the log names the value; the text "0" above is
        // reported as a type problem instead.
        routes->setReply(Reply::json(200, R"({"res_code":4})"));
        PolicyOutcome outcome;
        fetch(outcome, platform->httpsUrl());
        EXPECT_TRUE(capture.has(Sev::error, "    res_code 4"));
    }
}

// Failing to connect and connecting without getting a reply both end as 900, the result also used
// for a body that is not JSON.
TEST_F(PolicyRestTest, NoAnswerAtAllIsTheExceptionRecord) {
    orlix::test::ClosedPort closed;
    PolicyOutcome refused;
    fetch(refused, closed.url());
    ASSERT_EQ(refused.errors(), 1);
    EXPECT_EQ(refused.error().result, 900);

    // The host can be reached this time, so the failure comes from the missing reply and not from
    // the connection.
    routes->setReply(Reply::silence());
    PolicyOutcome silent;
    fetch(silent, platform->httpsUrl());
    ASSERT_EQ(silent.errors(), 1);
    EXPECT_EQ(silent.error().result, 900);
    EXPECT_EQ(silent.error().externalError, 0);
}

}  // namespace
