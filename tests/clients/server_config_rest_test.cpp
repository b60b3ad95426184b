// The server-configuration fetch on the wire: the HTTPS request, every answer row, and the record the
// initialisation reads afterwards (valid with all seven addresses, or not valid with nothing half-copied).
#include "sdk/clients/ServerConfigRest.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "sim/platform/ServerConfigRoutes.h"
#include "support/Endpoints.h"
#include "support/SimPlatform.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using sim::ServerConfigRoutes;
using Sev = sdk::log::Severity;

sdk::Shared<sdk::InternalConfig> configFor(const std::string& apiHost) {
    sdk::InternalConfig config;
    config.apiHost = apiHost;
    return std::make_shared<sdk::Guarded<sdk::InternalConfig>>(config);
}

std::map<std::string, std::string> distinctAddresses() {
    std::map<std::string, std::string> addresses;
    for (const auto& key : ServerConfigRoutes::addressKeys()) addresses[key] = "https://" + key + ".example";
    return addresses;
}

// GoogleTest builds a new fixture for each test, so recorded requests and replies don't carry
// over. Members are destroyed in reverse order, so the fixture lets go of the client first and of
// the platform last.
class ServerConfigRestTest : public ::testing::Test {
protected:
    // The platform has to be running before the route can be installed on it.
    void SetUp() override {
        platform = orlix::test::startPlatform();
        routes = ServerConfigRoutes::install(*platform);
        rest = std::make_shared<sdk::ServerConfigRest>();
    }

    // Start against this platform with the route answering reply; the record afterwards.
    sdk::ServerConfig fetchWith(const sim::Reply& reply) {
        // The reply must be in place before Start, because the request goes out during that call
        // and the record is read as soon as it returns.
        routes->setReply(reply);
        // Start is expected to return true even for a bad answer; whether the configuration is
        // usable shows only in the record's valid flag. EXPECT is used because ASSERT needs a
        // function returning void.
        EXPECT_TRUE(rest->Start(configFor(ServerConfigRoutes::apiHost(*platform))));
        return rest->serverConfig();
    }

    std::unique_ptr<sim::PlatformService> platform;
    std::shared_ptr<ServerConfigRoutes> routes;
    std::shared_ptr<sdk::ServerConfigRest> rest;
};

TEST_F(ServerConfigRestTest, FetchesOverHttpsAndStoresTheSevenAddressesInOrder) {
    routes->setAddresses(distinctAddresses());
    LogCapture capture;
    ASSERT_TRUE(rest->Start(configFor(ServerConfigRoutes::apiHost(*platform))));

    const auto requests = routes->requests();
    // Stops here unless exactly one request arrived, since requests[0] would otherwise be read out
    // of range.
    ASSERT_EQ(requests.size(), 1u);
    const sim::RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.tls);
    EXPECT_EQ(r.path, "/pvx/default/clients/pcsdk/2.0.0/PCSDKConfig/");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The fetch carries no credentials.
    EXPECT_FALSE(r.header("Authorization"));

    const sdk::ServerConfig record = rest->serverConfig();
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(record.api_quarnet, "https://api_quarnet.example");
    EXPECT_EQ(record.auth_quarnet, "https://auth_quarnet.example");
    EXPECT_EQ(record.bill_quarnet, "https://bill_quarnet.example");
    EXPECT_EQ(record.sapi_quarnet, "https://sapi_quarnet.example");
    EXPECT_EQ(record.sdkpage_quarnet, "https://sdkpage_quarnet.example");
    EXPECT_EQ(record.apis_tessaro, "https://apis_tessaro.example");
    EXPECT_EQ(record.logs_tallyhub, "https://logs_tallyhub.example");
    EXPECT_EQ(record.status, 0);
    // The four leading spaces belong to the logged text.
    EXPECT_TRUE(capture.has(Sev::info, "    Get constants has succeed."));
    EXPECT_TRUE(capture.has(Sev::debug, "    Get Server Config(url: https://" + ServerConfigRoutes::apiHost(*platform) +
                                            "/pvx/default/clients/pcsdk/2.0.0/PCSDKConfig/)"));
    EXPECT_TRUE(capture.messages(Sev::warning).empty()) << "https addresses need no warning";
}

// No reply or address is set beforehand, so this pins what the route answers when a test leaves it
// alone.
TEST_F(ServerConfigRestTest, TheDefaultAnswerNamesThisServiceForEveryAddress) {
    ASSERT_TRUE(rest->Start(configFor(ServerConfigRoutes::apiHost(*platform))));
    const sdk::ServerConfig record = rest->serverConfig();
    ASSERT_TRUE(record.valid);
    EXPECT_EQ(record.auth_quarnet, platform->httpsUrl());
    EXPECT_EQ(record.logs_tallyhub, platform->httpsUrl());
}

// Every answer that does not carry a whole configuration leaves the record not valid, with one error
// log naming what was wrong, and no address of it in the record.
TEST_F(ServerConfigRestTest, AnswersWithoutAWholeConfigurationLeaveTheRecordNotValid) {
    // Six addresses are still good here and only the last one compared in the first test is gone.
    // A client that filled the record while reading would leave api_quarnet set, which the
    // empty-text checks below catch.
    auto withoutKey = distinctAddresses();
    withoutKey.erase("logs_tallyhub");
    std::string nonText = ServerConfigRoutes::configBody(distinctAddresses());
    // 29 is the length of the quoted address: 27 characters plus two quotes. The number 5 takes
    // its place, quotes included, so the body stays valid JSON with a member of the wrong type. If
    // the text were not found, replace would throw.
    nonText.replace(nonText.find("\"https://api_quarnet.example\""), 29, "5");
    // log is the expected message without its four leading spaces, which the check adds. status is
    // what the record must hold afterwards: the HTTP code for a refused request, 0 for a 200
    // answer whose body is unusable.
    struct Row {
        const char* name;
        sim::Reply reply;
        std::string log;
        int status;
    };
    // The rows also fix the order of the checks. "result 1" has an empty value, yet the log must
    // name the result code; the 503 body lacks a result, yet the log must name the HTTP code. For
    // the row that is not JSON only the prefix is compared.
    const Row rows[] = {
        {"result 1", sim::Reply::json(200, R"({"result":1,"value":{}})"), "http request is fail (result code: 1)", 0},
        {"no result", sim::Reply::json(200, R"({"value":{}})"), "http request is fail (not contain 'result' field)", 0},
        {"value a text", sim::Reply::json(200, R"({"result":0,"value":"x"})"),
         "http request is fail (not contain 'value' field)", 0},
        {"no categories", sim::Reply::json(200, R"({"result":0,"value":{}})"),
         "http request is fail (not contain 'categories' field)", 0},
        {"no urls", sim::Reply::json(200, R"({"result":0,"value":{"categories":{}}})"),
         "http request is fail (not contain 'urls' field)", 0},
        {"no log service", sim::Reply::json(200, ServerConfigRoutes::configBody(withoutKey)),
         "http request is fail (not contain 'logs_tallyhub' field)", 0},
        {"an address that is no text", sim::Reply::json(200, nonText),
         "http request is fail ('api_quarnet' field is not a text)", 0},
        {"status 503", sim::Reply::json(503, "{}"), "http request is fail (code: 503)", 503},
        {"not JSON", sim::Reply::text(200, "<html>"), "ServerConfigRest exception: ", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new client for each row, so a record left by the previous row cannot affect this one.
        rest = std::make_shared<sdk::ServerConfigRest>();
        LogCapture capture;
        const sdk::ServerConfig record = fetchWith(row.reply);
        EXPECT_FALSE(record.valid);
        EXPECT_EQ(record.status, row.status);
        EXPECT_EQ(record.api_quarnet, "");
        EXPECT_EQ(record.logs_tallyhub, "");
        EXPECT_TRUE(capture.hasContaining(Sev::error, "    " + row.log)) << capture.all();
        EXPECT_FALSE(capture.hasContaining(Sev::info, "Get constants has succeed."));
    }
}

TEST_F(ServerConfigRestTest, NoAnswerLeavesTheRecordNotValidWithStatusZero) {
    orlix::test::ClosedPort closed;
    LogCapture capture;
    // A failed connection still counts as a completed start: the exception is caught and logged,
    // and Start returns true.
    EXPECT_TRUE(rest->Start(configFor("127.0.0.1:" + std::to_string(closed.port()))));
    const sdk::ServerConfig record = rest->serverConfig();
    EXPECT_FALSE(record.valid);
    EXPECT_EQ(record.status, 0);
    EXPECT_TRUE(capture.hasContaining(Sev::error, "    ServerConfigRest exception: "));
}

// The test has no timer of its own, so it ends only because the client gives up waiting. fetchWith
// also checks that Start returns true in this case.
TEST_F(ServerConfigRestTest, AServiceThatNeverAnswersLeavesTheRecordNotValid) {
    const sdk::ServerConfig record = fetchWith(sim::Reply::silence());
    EXPECT_FALSE(record.valid);
    EXPECT_EQ(record.status, 0);
}

TEST_F(ServerConfigRestTest, AHostTheTransportRejectsIsARequestFailureNotACrash) {
    LogCapture capture;
    // With "/" as host the address has no host name at all. Unlike a failed connection, this makes
    // Start return false, though the log line has the same prefix.
    EXPECT_FALSE(rest->Start(configFor("/")));
    EXPECT_FALSE(rest->serverConfig().valid);
    EXPECT_TRUE(capture.hasContaining(Sev::error, "    ServerConfigRest exception: "));
    EXPECT_TRUE(routes->requests().empty());
}

TEST_F(ServerConfigRestTest, PlainHttpAddressesForTokensAndBillingAreUsedWithOneWarningEach) {
    auto addresses = distinctAddresses();
    addresses["api_quarnet"] = "http://api.example";
    // The upper-case scheme must be recognised as plain HTTP too, and the address must reach the
    // record unchanged rather than in lower case.
    addresses["auth_quarnet"] = "HTTP://auth.example";
    addresses["bill_quarnet"] = "http://bill.example";
    addresses["sapi_quarnet"] = "http://sapi.example";  // not one of the three
    routes->setAddresses(addresses);
    LogCapture capture;
    ASSERT_TRUE(rest->Start(configFor(ServerConfigRoutes::apiHost(*platform))));
    const sdk::ServerConfig record = rest->serverConfig();
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(record.auth_quarnet, "HTTP://auth.example");
    const auto warnings = capture.messages(Sev::warning);
    // Four addresses are plain HTTP but only three may warn. The size is asserted first because
    // the lines below index the list, which also fixes the order of the warnings.
    ASSERT_EQ(warnings.size(), 3u) << capture.all();
    EXPECT_NE(warnings[0].find("api_quarnet"), std::string::npos);
    EXPECT_NE(warnings[1].find("auth_quarnet"), std::string::npos);
    EXPECT_NE(warnings[2].find("bill_quarnet"), std::string::npos);
}

// The base class reports a successful start without fetching, so its record stays not valid. It
// already supplies the path that the REST client requests in the first test.
TEST_F(ServerConfigRestTest, TheBaseServiceFetchesNothing) {
    sdk::ServerConfigService base;
    EXPECT_TRUE(base.Start(configFor("anything")));
    EXPECT_EQ(base.path(), "/pvx/default/clients/pcsdk/2.0.0/PCSDKConfig/");
    EXPECT_FALSE(base.serverConfig().valid);
    EXPECT_TRUE(routes->requests().empty());
}

}  // namespace
