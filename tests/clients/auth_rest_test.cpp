// The authentication client on the wire: the three requests as the service expects them, and every
// answer row examined into one closure call (or none, for a good envelope without a usable token).
#include "sdk/clients/AuthRest.h"

#include <gtest/gtest.h>
// After gtest: the JSON library defines a macro U that gtest uses as a name.
#include <cpprest/json.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "sdk/base/MaskKey.h"
#include "sim/platform/AuthRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "tests/support/SigninSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using sim::AuthRoutes;
using Endpoint = sim::AuthRoutes::Endpoint;
using Sev = sdk::log::Severity;
using TokenOutcome = signin_test::Outcome<sdk::InternalAuthToken>;

// Each text pairs with one result code in the table below: the http(s) error with 10054, the
// response error with 10055 and the exception with 900. They are compared by content, so a changed
// wording in the client fails these tests.
constexpr const char* kHttpError = "Auth call api http(s) error";
constexpr const char* kResponseError = "Auth call api response error";
constexpr const char* kException = "AuthRest exception";
// Long enough that its mask hides most of it.
const std::string kRefresh = "refresh-token-0123456789-abcdefghij";

// GoogleTest builds a new fixture object for each test, so a reply or script set on the routes in
// one test does not carry over to the next, and request counts are taken from routes installed for
// that test.
class AuthRestTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = orlix::test::startPlatform();
        // The routes are installed on the running platform, so this has to follow startPlatform.
        routes = AuthRoutes::install(*platform);
        auth = sdk::makeAuthRest();
    }

    // One call of the endpoint's operation against host; what its closures received.
    void call(Endpoint endpoint, const std::string& host, TokenOutcome& outcome) {
        // The operations answer true even when the request ends in an error or in no closure at
        // all, so the result has to be read from outcome and not from the return value. The ids
        // and tokens are fixed because the callers vary only the host and the scripted reply.
        switch (endpoint) {
            case Endpoint::renew:
                EXPECT_TRUE(auth->RenewToken(host, kRefresh, outcome.onSuccess(), outcome.onError()));
                break;
            case Endpoint::guidRefresh: {
                sdk::InternalKvrInfo policy;
                // A value other than 0 marks the policy as not fetched, so the request goes out
                // without kvr_info and the other policy fields need no values here.
                policy.externalError = -1;
                EXPECT_TRUE(auth->RenewGuidToken(host, "client", "game-1", kRefresh, policy, "PC", outcome.onSuccess(),
                                                 outcome.onError()));
                break;
            }
            case Endpoint::onlineToken:
                EXPECT_TRUE(auth->ConvertToOnlineToken(host, "game-1", "access-T", outcome.onSuccess(),
                                                       outcome.onError()));
                break;
        }
    }

    // Members are destroyed in reverse order, so the client goes first, then the routes, and the
    // platform they were installed on goes last. Keep this order when adding members.
    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<AuthRoutes> routes;
    std::shared_ptr<sdk::AuthService> auth;
};

TEST_F(AuthRestTest, RenewTokenPostsTheRefreshTokenInTheQueryAndLogsItMaskedOnly) {
    // Capturing starts before the call, because the URL line checked below is written while the
    // request is made.
    LogCapture capture;
    TokenOutcome outcome;
    ASSERT_TRUE(auth->RenewToken(platform->httpsUrl(), kRefresh, outcome.onSuccess(), outcome.onError()));
    ASSERT_EQ(outcome.successes(), 1) << "synchronous: answered when the call returns";
    EXPECT_EQ(outcome.errors(), 0);
    EXPECT_TRUE(outcome.flag());
    EXPECT_EQ(outcome.value().accessToken, "access-1");
    EXPECT_EQ(outcome.value().refreshToken, "refresh-1");
    EXPECT_EQ(outcome.value().expireIn, 3600);

    const auto requests = routes->requests(Endpoint::renew);
    ASSERT_EQ(requests.size(), 1u);
    const sim::RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.path, "/v1.0/common/renew");
    // The whole query is compared, so the order of the parameters counts as well. kRefresh can be
    // joined in as it is because it holds only letters, digits and hyphens, which percent-encoding
    // leaves alone.
    EXPECT_EQ(r.query, "refresh_token=" + kRefresh + "&ip=127.0.0.1");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-device-type"), "C02");
    // header yields an optional, so these two lines demand that the header is absent; an empty one
    // would fail.
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_FALSE(r.header("platform-type"));

    // The expected line is built with maskKey itself, so it follows the masking rule if that
    // changes. The last check of this test then searches everything captured, not just this line,
    // for the clear token.
    EXPECT_TRUE(capture.has(Sev::debug, "    URL: " + platform->httpsUrl() + "/v1.0/common/renew?refresh_token=" +
                                            sdk::maskKey(kRefresh) + "&ip=127.0.0.1"));
    EXPECT_TRUE(capture.has(Sev::info, "    - parseRenewToken"));
    EXPECT_EQ(capture.all().find(kRefresh), std::string::npos) << "the refresh token is never logged in clear";
}

TEST_F(AuthRestTest, RenewGuidTokenPostsTheIdsAndThePolicyOnlyWhenItWasFetched) {
    // Both rounds fill the policy with the same values and differ only in externalError, which
    // shows that this field alone decides whether kvr_info is sent: 0 sends it, -1 leaves it out.
    for (const int policyError : {0, -1}) {
        SCOPED_TRACE(policyError);
        sdk::InternalKvrInfo policy;
        policy.isDefault = true;
        policy.nation = "KR";
        policy.regulation = "GRAC";
        policy.timeZone = "Asia/Seoul";
        policy.utcOffset = 9;
        policy.lang = "ko";
        policy.externalError = policyError;
        TokenOutcome outcome;
        // The routes keep the requests of both rounds, so the count before the call is the index
        // of the request it makes: 0 in the first round, 1 in the second.
        const std::size_t before = routes->requestCount(Endpoint::guidRefresh);
        ASSERT_TRUE(auth->RenewGuidToken(platform->httpsUrl(), "client-7", "game-1", kRefresh, policy, "PC",
                                         outcome.onSuccess(), outcome.onError()));
        ASSERT_EQ(outcome.successes(), 1);
        // rfind with position 0 matches only at the start, so this is a prefix test; the rest of
        // the token is left open.
        EXPECT_EQ(outcome.value().accessToken.rfind("guid-access-", 0), 0u);

        const sim::RecordedRequest r = routes->requests(Endpoint::guidRefresh).at(before);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/sign/v1.0/game/refresh");
        EXPECT_EQ(r.query, "");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("x-device-type"), "C02");
        EXPECT_EQ(r.header("platform-type"), "PC");
        EXPECT_FALSE(r.header("Authorization"));

        const web::json::value body = web::json::value::parse(r.body);
        EXPECT_EQ(body.at("client_id").as_string(), "client-7");
        EXPECT_EQ(body.at("service_id").as_string(), "game-1");
        EXPECT_EQ(body.at("refresh_token").as_string(), kRefresh);
        if (policyError == 0) {
            ASSERT_TRUE(body.has_field("kvr_info"));
            const web::json::value& kvr = body.at("kvr_info");
            // With the count fixed at six and each of the six names read below, neither a missing
            // nor an additional policy field can pass.
            EXPECT_EQ(kvr.size(), 6u);
            EXPECT_TRUE(kvr.at("is_default").as_bool());
            EXPECT_EQ(kvr.at("nation").as_string(), "KR");
            EXPECT_EQ(kvr.at("regulation").as_string(), "GRAC");
            EXPECT_EQ(kvr.at("timezone").as_string(), "Asia/Seoul");
            // The type is checked on its own because as_integer would also convert a fractional
            // number; the offset has to travel as a JSON integer, neither 9.0 nor a text.
            EXPECT_TRUE(kvr.at("utc_offset").is_integer());
            EXPECT_EQ(kvr.at("utc_offset").as_integer(), 9);
            EXPECT_EQ(kvr.at("lang").as_string(), "ko");
            // The three ids and tokens plus kvr_info make four fields; the branch without a policy
            // expects the three alone, so the field is left out entirely and not sent as null.
            EXPECT_EQ(body.size(), 4u);
        } else {
            EXPECT_FALSE(body.has_field("kvr_info"));
            EXPECT_EQ(body.size(), 3u);
        }
    }
}

TEST_F(AuthRestTest, ConvertToOnlineTokenGetsWithTheBearerToken) {
    TokenOutcome outcome;
    ASSERT_TRUE(auth->ConvertToOnlineToken(platform->httpsUrl(), "game-1", "access-T", outcome.onSuccess(),
                                           outcome.onError()));
    ASSERT_EQ(outcome.successes(), 1);
    EXPECT_EQ(outcome.value().accessToken, "online-1");
    // This conversion yields an access token only. The refresh token stays empty and the lifetime
    // 0, so a 0 here does not mean that the token has expired.
    EXPECT_EQ(outcome.value().refreshToken, "");
    EXPECT_EQ(outcome.value().expireIn, 0);

    const sim::RecordedRequest r = routes->requests(Endpoint::onlineToken).at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/auth/v3/online/token");
    EXPECT_EQ(r.query, "game_id=game-1");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Authorization"), "Bearer access-T");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("x-device-type"), "C02");
}

// Texts from outside as they reach the service: each query value arrives whole, as one value, and one
// made only of unreserved characters travels exactly as before.
struct OutsideText {
    const char* name;
    std::string text;
    // The percent-encoded form expected in the raw query. For "t[0] 100%" the brackets become %5B
    // and %5D, the blank %20 and not a plus sign, and the percent sign itself %25.
    std::string onTheWire;
};
// The second row shows what encoding prevents: sent raw, its "&" would end the value and start a
// parameter named evil, and its "#" would cut off whatever follows as a fragment, including the ip
// parameter of the renewal.
const OutsideText kOutsideTexts[] = {
    {"unreserved only", "Az09-._~", "Az09-._~"},
    {"query separators", "R+T/0=1&evil=2#frag", "R%2BT%2F0%3D1%26evil%3D2%23frag"},
    {"brackets, a percent and a blank", "t[0] 100%", "t%5B0%5D%20100%25"},
};

TEST_F(AuthRestTest, TheRefreshTokenIsOneQueryValueAndTheParametersAfterItStay) {
    for (const OutsideText& c : kOutsideTexts) {
        SCOPED_TRACE(c.name);
        const std::size_t before = routes->requestCount(Endpoint::renew);
        TokenOutcome outcome;
        ASSERT_TRUE(auth->RenewToken(platform->httpsUrl(), c.text, outcome.onSuccess(), outcome.onError()));
        EXPECT_EQ(outcome.successes(), 1);
        EXPECT_EQ(outcome.errors(), 0);
        ASSERT_EQ(routes->requestCount(Endpoint::renew), before + 1);
        const sim::RecordedRequest r = routes->requests(Endpoint::renew).at(before);
        // The raw query proves the encoding and the decoded parameters prove the round trip.
        // Comparing the whole multimap also rules out an extra or repeated parameter, which
        // looking up refresh_token alone would miss.
        EXPECT_EQ(r.query, "refresh_token=" + c.onTheWire + "&ip=127.0.0.1");
        EXPECT_EQ(r.params, (std::multimap<std::string, std::string>{{"refresh_token", c.text}, {"ip", "127.0.0.1"}}));
    }
}

TEST_F(AuthRestTest, TheGameIdOfTheOnlineTokenConversionIsOneQueryValue) {
    for (const OutsideText& c : kOutsideTexts) {
        SCOPED_TRACE(c.name);
        const std::size_t before = routes->requestCount(Endpoint::onlineToken);
        TokenOutcome outcome;
        ASSERT_TRUE(auth->ConvertToOnlineToken(platform->httpsUrl(), c.text, "access-T", outcome.onSuccess(),
                                               outcome.onError()));
        EXPECT_EQ(outcome.successes(), 1);
        ASSERT_EQ(routes->requestCount(Endpoint::onlineToken), before + 1);
        const sim::RecordedRequest r = routes->requests(Endpoint::onlineToken).at(before);
        // The game id passes through the same texts as the refresh token, since it too is placed
        // in a query. It is the only parameter here, so the decoded map must hold exactly one
        // entry.
        EXPECT_EQ(r.query, "game_id=" + c.onTheWire);
        EXPECT_EQ(r.params, (std::multimap<std::string, std::string>{{"game_id", c.text}}));
    }
}

// The kind decides which other fields are read: success compares only token, error only result,
// message and external, and none compares nothing beyond the two closure counts.
struct Expect {
    enum class Kind { success, error, none } kind;
    int result = 0;
    const char* message = nullptr;
    int external = 0;
    sdk::InternalAuthToken token;
};
Expect success(std::string access, std::string refresh, std::int32_t expire) {
    return {Expect::Kind::success, 0, nullptr, 0, {std::move(access), std::move(refresh), expire}};
}
// The function type is not a parameter because it follows from the row's endpoint through typeOf.
Expect failure(int result, const char* message, int external) {
    return {Expect::Kind::error, result, message, external, {}};
}
Expect none() { return {Expect::Kind::none, 0, nullptr, 0, {}}; }

struct AnswerRow {
    const char* name;
    Endpoint endpoint;
    // Scripted for the endpoint just before the call, so a row does not depend on the default
    // answer of the routes.
    sim::Reply reply;
    Expect expect;
};

// The expected function type of an error record. The online token conversion has no internal type
// of its own: its case leaves the switch, and its errors carry the community popup type.
int typeOf(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::renew: return ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN;
        case Endpoint::guidRefresh: return ORLIX_PC_FUNC_INTERNAL_RENEW_GUID_TOKEN;
        case Endpoint::onlineToken: break;
    }
    return ORLIX_PC_FUNC_GET_COMMUNITY_POPUP;
}

// The HTTP status is judged before the body: the 503 row carries a good "000" and still ends in
// 10054 with 503. The renewal's result is a text read as a 32-bit number, so "401" gives 10055
// with external error 401 and "-2147483648" is still reported as it is, while "abc" and
// "10055000000", which is above 2147483647, end in 900. The other two operations expect an
// integer, and a text or missing code there gives 10055 with external error 0, not 900.
TEST_F(AuthRestTest, EveryAnswerRowEndsInOneClosureOrNone) {
    using sim::Reply;
    const std::string token = R"("access_token":"A","refresh_token":"R","expire_in":3600)";
    // A missing value or one of the wrong shape calls no closure, but an explicit null is a
    // response error. An access token of the wrong type ends in 900 for the renewal and in silence
    // for the online conversion. A lifetime never fails the answer: 3600.9 is cut to 3600, the
    // text "3600" counts as 0, and 4294967296060 is held at 2147483647. Keeping only its low 32
    // bits would give 60, so that row tells clamping from wrapping.
    const AnswerRow rows[] = {
        // RenewToken: the text result "000".
        {"renew ok", Endpoint::renew, Reply::json(200, R"({"result":"000","value":{)" + token + "}}"),
         success("A", "R", 3600)},
        {"renew refused 401", Endpoint::renew, Reply::json(200, R"({"result":"401"})"),
         failure(10055, kResponseError, 401)},
        {"renew result not a number", Endpoint::renew, Reply::json(200, R"({"result":"abc"})"),
         failure(900, kException, 0)},
        {"renew result at the 32-bit bottom", Endpoint::renew, Reply::json(200, R"({"result":"-2147483648"})"),
         failure(10055, kResponseError, std::numeric_limits<std::int32_t>::min())},
        {"renew result beyond 32 bits", Endpoint::renew, Reply::json(200, R"({"result":"10055000000"})"),
         failure(900, kException, 0)},
        {"renew result a number", Endpoint::renew, Reply::json(200, R"({"result":0,"value":{}})"),
         failure(900, kException, 0)},
        {"renew no result", Endpoint::renew, Reply::json(200, R"({"value":{}})"), failure(10055, kResponseError, 0)},
        {"renew no value", Endpoint::renew, Reply::json(200, R"({"result":"000"})"), none()},
        {"renew value a text", Endpoint::renew, Reply::json(200, R"({"result":"000","value":"x"})"), none()},
        {"renew value null", Endpoint::renew, Reply::json(200, R"({"result":"000","value":null})"),
         failure(10055, kResponseError, 0)},
        {"renew 503", Endpoint::renew, Reply::json(503, R"({"result":"000"})"), failure(10054, kHttpError, 503)},
        {"renew not JSON", Endpoint::renew, Reply::text(200, "<html>"), failure(900, kException, 0)},
        {"renew token of another type", Endpoint::renew,
         Reply::json(200, R"({"result":"000","value":{"access_token":5}})"), failure(900, kException, 0)},
        {"renew fractional lifetime", Endpoint::renew,
         Reply::json(200, R"({"result":"000","value":{"access_token":"A","expire_in":3600.9}})"),
         success("A", "", 3600)},
        {"renew lifetime as text", Endpoint::renew,
         Reply::json(200, R"({"result":"000","value":{"access_token":"A","expire_in":"3600"}})"), success("A", "", 0)},
        {"renew lifetime beyond 32 bits", Endpoint::renew,
         Reply::json(200, R"({"result":"000","value":{"access_token":"A","expire_in":4294967296060}})"),
         success("A", "", std::numeric_limits<std::int32_t>::max())},
        // RenewGuidToken: the integer "code".
        {"guid ok", Endpoint::guidRefresh, Reply::json(200, R"({"code":0,"value":{)" + token + "}}"),
         success("A", "R", 3600)},
        {"guid code a text", Endpoint::guidRefresh, Reply::json(200, R"({"code":"0","value":{}})"),
         failure(10055, kResponseError, 0)},
        {"guid code 7", Endpoint::guidRefresh, Reply::json(200, R"({"code":7})"), failure(10055, kResponseError, 7)},
        {"guid no value", Endpoint::guidRefresh, Reply::json(200, R"({"code":0})"), none()},
        {"guid value an array", Endpoint::guidRefresh, Reply::json(200, R"({"code":0,"value":[]})"), none()},
        {"guid value null", Endpoint::guidRefresh, Reply::json(200, R"({"code":0,"value":null})"),
         failure(10055, kResponseError, 0)},
        {"guid 500", Endpoint::guidRefresh, Reply::json(500, "{}"), failure(10054, kHttpError, 500)},
        {"guid not JSON", Endpoint::guidRefresh, Reply::text(200, "nope"), failure(900, kException, 0)},
        // ConvertToOnlineToken: the integer "return_code" and the document's own "access_token".
        {"online ok", Endpoint::onlineToken, Reply::json(200, R"({"return_code":0,"access_token":"T"})"),
         success("T", "", 0)},
        {"online token a number", Endpoint::onlineToken, Reply::json(200, R"({"return_code":0,"access_token":5})"),
         none()},
        {"online no token", Endpoint::onlineToken, Reply::json(200, R"({"return_code":0})"), none()},
        {"online token null", Endpoint::onlineToken, Reply::json(200, R"({"return_code":0,"access_token":null})"),
         failure(10055, kResponseError, 0)},
        {"online return code 3", Endpoint::onlineToken, Reply::json(200, R"({"return_code":3,"access_token":"T"})"),
         failure(10055, kResponseError, 3)},
        {"online no return code", Endpoint::onlineToken, Reply::json(200, R"({"access_token":"T"})"),
         failure(10055, kResponseError, 0)},
        {"online 401", Endpoint::onlineToken, Reply::json(401, "{}"), failure(10054, kHttpError, 401)},
        {"online not JSON", Endpoint::onlineToken, Reply::text(200, ""), failure(900, kException, 0)},
    };
    for (const AnswerRow& row : rows) {
        SCOPED_TRACE(row.name);
        routes->setReply(row.endpoint, row.reply);
        // A new outcome for each row keeps the counts at zero before the call, so a closure called
        // for an earlier row cannot satisfy this one.
        TokenOutcome outcome;
        call(row.endpoint, platform->httpsUrl(), outcome);
        switch (row.expect.kind) {
            case Expect::Kind::success:
                EXPECT_EQ(outcome.successes(), 1);
                EXPECT_EQ(outcome.errors(), 0);
                EXPECT_EQ(outcome.value().accessToken, row.expect.token.accessToken);
                EXPECT_EQ(outcome.value().refreshToken, row.expect.token.refreshToken);
                EXPECT_EQ(outcome.value().expireIn, row.expect.token.expireIn);
                break;
            case Expect::Kind::error: {
                EXPECT_EQ(outcome.successes(), 0);
                // This must stop the test, because the record read next exists only if the error
                // closure ran. A failure here also skips the remaining rows, unlike the EXPECT
                // checks around it.
                ASSERT_EQ(outcome.errors(), 1);
                const OrlixPCError e = outcome.error();
                EXPECT_EQ(e.functionType, typeOf(row.endpoint));
                EXPECT_EQ(e.result, row.expect.result);
                // The message is a C string, so EXPECT_STREQ compares the text where EXPECT_EQ
                // would compare the pointers.
                EXPECT_STREQ(e.message, row.expect.message);
                EXPECT_EQ(e.externalError, row.expect.external);
                break;
            }
            // call has already checked that the operation returned true, so a caller sees an
            // accepted call and then hears nothing. Code that waits for a closure has to allow for
            // this case.
            case Expect::Kind::none:
                EXPECT_EQ(outcome.successes(), 0);
                EXPECT_EQ(outcome.errors(), 0);
                break;
        }
    }
}

TEST_F(AuthRestTest, ARefusedConnectionAnswersTheExceptionRecord) {
    orlix::test::ClosedPort closed;
    // All three operations report an unreachable service with the same code and text as an
    // unreadable body, so result and message do not tell the two apart; only the function type
    // differs between the operations.
    for (const Endpoint endpoint : {Endpoint::renew, Endpoint::guidRefresh, Endpoint::onlineToken}) {
        TokenOutcome outcome;
        call(endpoint, closed.url(), outcome);
        ASSERT_EQ(outcome.errors(), 1);
        EXPECT_EQ(outcome.error().functionType, typeOf(endpoint));
        EXPECT_EQ(outcome.error().result, 900);
        EXPECT_STREQ(outcome.error().message, kException);
        EXPECT_EQ(outcome.successes(), 0);
    }
}

TEST_F(AuthRestTest, AServiceThatNeverAnswersAnswersTheExceptionRecord) {
    // The request gets no answer, so the call returns only once the client gives up waiting, and
    // this test takes that long. No HTTP status was received, which is why the external error
    // below is 0.
    routes->setReply(Endpoint::renew, sim::Reply::silence());
    TokenOutcome outcome;
    call(Endpoint::renew, platform->httpsUrl(), outcome);
    ASSERT_EQ(outcome.errors(), 1);
    EXPECT_EQ(outcome.error().result, 900);
    EXPECT_EQ(outcome.error().externalError, 0);
}

TEST_F(AuthRestTest, AHostTheTransportRejectsIsAnsweredNotThrown) {
    TokenOutcome outcome;
    // The address has a scheme but no host name, so it fails before any service could answer. The
    // failure has to arrive as an error record, since the caller is not expected to catch
    // exceptions.
    EXPECT_NO_THROW(call(Endpoint::renew, "https://", outcome));
    ASSERT_EQ(outcome.errors(), 1);
    EXPECT_EQ(outcome.error().result, 900);
}

TEST_F(AuthRestTest, TwoThreadsOnOneClientKeepTheirOwnOutcomes) {
    // The script puts the game id of each request into its token, so an answer that reached the
    // wrong caller would show up as "for-b" in first or "for-a" in second. It reads game_id
    // without checking for it and relies on the client sending that parameter.
    routes->setScript(Endpoint::onlineToken, [](const sim::RecordedRequest& request) {
        return sim::Reply::json(200, "{\"return_code\":0,\"access_token\":\"for-" +
                                         request.params.find("game_id")->second + "\"}");
    });
    // Declared before the threads and captured by reference, so both outcomes outlive the calls
    // that fill them. Only the client and the platform are shared between the threads.
    TokenOutcome first;
    TokenOutcome second;
    std::thread a([&] { auth->ConvertToOnlineToken(platform->httpsUrl(), "a", "T", first.onSuccess(), first.onError()); });
    std::thread b([&] {
        auth->ConvertToOnlineToken(platform->httpsUrl(), "b", "T", second.onSuccess(), second.onError());
    });
    // Both joins come before the first read: they make the threads' writes visible here, and
    // destroying a std::thread that is still joinable would end the process.
    a.join();
    b.join();
    EXPECT_EQ(first.value().accessToken, "for-a");
    EXPECT_EQ(second.value().accessToken, "for-b");
}

}  // namespace
