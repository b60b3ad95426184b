// OrlixPCConfig.env through the shared library: a text that is neither a named environment nor a host
// ends the initialisation before any request and is shown nowhere, neither in the log nor in a remote
// event; hosts and the named environments are taken and aimed at.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Loopback6Relay.h"
#include "support/SimPlatform.h"
#include "tests/support/blackbox/Harness.h"

namespace exports_test {
namespace {

Recorder& rec() {
    return Recorder::instance();
}

constexpr const char* kRefusalLine = "the environment is not a name or a host";

bool initEnded() {
    const int state = OrlixPC_GetInitState();
    return (state == 2 || state == 3) && rec().count("OnError") + rec().count("OnInitComplete") >= 1;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The remote events of that type whose record holds text.
std::size_t eventsHolding(const Platform& platform, const std::string& type, const std::string& text) {
    std::size_t n = 0;
    for (const auto& event : platform.eventsOf(type)) n += event.body.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Waits until at least count of them arrived; the deadline only guards against hangs. Events travel on
// connections of their own and may arrive in any order, so each is known by what it holds.
bool waitForEventsHolding(Platform& platform, const std::string& type, const std::string& text,
                          std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (eventsHolding(platform, type, text) < count && std::chrono::steady_clock::now() < deadline) {
        platform.service().waitForRequests(platform.service().requestCount() + 1, 50ms);
    }
    return eventsHolding(platform, type, text) >= count;
}

// The build's host setting as the configuration URL holds it: without a scheme or a trailing '/'.
std::string bareHost(std::string setting) {
    for (const std::string scheme : {"https://", "http://"}) {
        if (setting.rfind(scheme, 0) == 0) setting.erase(0, scheme.size());
    }
    while (!setting.empty() && setting.back() == '/') setting.pop_back();
    return setting;
}

}  // namespace

// Each environment aims at a service of its own, whose recorder must stay empty; the remote events go
// to the platform. Every distinctive part (the mark, as the library would lower-case it) is looked for
// in the log files and in every event afterwards.
SCENARIO(Environment, ATextThatIsNoHostEndsInitialisationBeforeAnyRequest) {
    Platform platform;
    routeEventsToPlatform(platform);
    const std::unique_ptr<sim::PlatformService> target = orlix::test::startPlatform();
    const std::string port = std::to_string(target->httpsPort());
    struct Refused {
        const char* name;
        std::string env;
        std::string mark;
    };
    const std::vector<Refused> rows = {
        {"path to another resource", "localhost:" + port + "/api/stats/v2.0/path-mark/kills?", "path-mark"},
        {"query", "localhost:" + port + "?query-mark=", "query-mark"},
        {"fragment after a path", "localhost:" + port + "/x/..#fragment-mark", "fragment-mark"},
        {"user information", "player:Password-Mark@localhost:" + port, "password-mark"},
        {"blank inside", "blank inside-mark:" + port, "inside-mark"},
        {"blank before", " lead-mark:" + port, "lead-mark"},
        {"blank after", "trail-mark:" + port + " ", "trail-mark"},
        {"line ends", "localhost:" + port + "\r\nX-Crlf-Mark: 1", "x-crlf-mark"},
        {"tab", "tab-mark\t.test:" + port, "tab-mark"},
        {"empty port", "empty-port-mark:", "empty-port-mark"},
        {"port 0", "zero-port-mark:0", "zero-port-mark"},
        {"port 65536", "big-port-mark:65536", "big-port-mark"},
        {"IPv6 address not closed", "[::1:" + port + "-bracket-mark", "bracket-mark"},
        {"escape", "local%68ost-escape-mark:" + port, "escape-mark"},
    };
    const OrlixPCCallback table = fullCallbacks();
    std::size_t refused = 0;
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.name);
        ++refused;
        rec().clear();
        OrlixPCConfig config = platform.config();
        config.env = row.env.c_str();
        ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
        ASSERT_TRUE(pumpUntil(initEnded));
        OrlixPC_RunCallback();

        // As a configuration that could not be fetched.
        EXPECT_EQ(OrlixPC_GetInitState(), 2);
        const Received got = rec().snapshot();
        ASSERT_EQ(got.calls, std::vector<std::string>{"OnError"});
        EXPECT_EQ(got.errors[0].functionType, ORLIX_PC_FUNC_INIT);
        EXPECT_EQ(got.errors[0].result, ORLIX_PC_RESULT_SERVER_CONFIG_FAIL);
        EXPECT_STREQ(got.errors[0].message, "Get Server Config is fail(request)");
        EXPECT_EQ(got.errors[0].externalError, 0);
        EXPECT_EQ(target->requestCount(), 0u);
        EXPECT_EQ(target->connectionCount(), 0u);
        // Its events carry no environment at all.
        for (const char* type : {"pcsdk.init.try_sync", "pcsdk.onerror"}) {
            EXPECT_TRUE(waitForEventsHolding(platform, type, "\"environment\":\"\"", refused)) << type;
        }
        EXPECT_EQ(OrlixPC_UnInit(), ORLIX_PC_RESULT_NOT_INITIALIZED);
    }

    const std::string log = platform.allLogText();
    EXPECT_EQ(occurrences(log, kRefusalLine), rows.size());
    const auto events = platform.events();
    for (const Refused& row : rows) {
        EXPECT_EQ(log.find(row.mark), std::string::npos) << row.name;
        for (const auto& event : events) EXPECT_EQ(event.body.find(row.mark), std::string::npos) << row.name;
    }
}

// A host name, an IPv4 address and an IPv6 address, each with its port, reach the platform and complete
// the initialisation; the events name the environment as given (lower-cased).
SCENARIO(Environment, HostsWithAPortAreTaken) {
    Platform platform;
    routeEventsToPlatform(platform);
    const std::string port = std::to_string(platform.service().httpsPort());
    Loopback6Relay relay(platform.service().httpsPort());
    struct Host {
        std::string env;
        std::string shown;
    };
    std::vector<Host> rows = {{"localhost:" + port, "localhost:" + port},
                              {"LocalHost:" + port, "localhost:" + port},
                              {"127.0.0.1:" + port, "127.0.0.1:" + port}};
    if (relay.problem().empty()) {
        rows.push_back({"[::1]:" + std::to_string(relay.port()), "[::1]:" + std::to_string(relay.port())});
    } else {
        std::printf("the row [::1] is skipped: %s\n", relay.problem().c_str());
    }
    const OrlixPCCallback table = fullCallbacks();
    // The completions seen so far by environment, the first session's included.
    std::map<std::string, std::size_t> completions{{"localhost:" + port, 1}};
    for (const Host& row : rows) {
        SCOPED_TRACE(row.env);
        rec().clear();
        const std::size_t fetches = platform.requestsTo(sim::ServerConfigRoutes::kPath).size();
        OrlixPCConfig config = platform.config();
        config.env = row.env.c_str();
        ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
        ASSERT_TRUE(pumpUntil(initEnded));
        EXPECT_EQ(OrlixPC_GetInitState(), 3);
        EXPECT_EQ(rec().snapshot().calls, std::vector<std::string>{"OnInitComplete"});
        EXPECT_EQ(platform.requestsTo(sim::ServerConfigRoutes::kPath).size(), fetches + 1);
        EXPECT_TRUE(waitForEventsHolding(platform, "pcsdk.oninitcomplete",
                                         "\"environment\":\"" + row.shown + "\"", ++completions[row.shown]));
        EXPECT_EQ(OrlixPC_UnInit(), 0);
    }
    if (relay.problem().empty()) {
        EXPECT_GE(relay.connectionCount(), 1u);
    }
}

// The named environments aim at their build's hosts (unreachable names in tests), and a host without a
// port at port 443 of that host: each reaches the configuration request, whose URL the log shows at
// debug level; none is refused. The session ends there, whatever became of the request.
SCENARIO(Environment, NamedEnvironmentsAndAHostWithoutAPortAreTaken) {
    Platform platform;
    struct Named {
        const char* env;
        std::string host;
    };
    const std::vector<Named> rows = {
        {"dev", bareHost(ORLIX_HOST_DEV)},   {"DEV2", bareHost(ORLIX_HOST_DEV2)},
        {"qa", bareHost(ORLIX_HOST_QA)},     {"qa2", bareHost(ORLIX_HOST_QA2)},
        {"Live", bareHost(ORLIX_HOST_LIVE)}, {"sandbox", bareHost(ORLIX_HOST_ZEPH7)},
        {"", bareHost(ORLIX_HOST_ZEPH7)},    {nullptr, bareHost(ORLIX_HOST_ZEPH7)},
        {"localhost", "localhost"},
    };
    const OrlixPCCallback table = fullCallbacks();
    for (const Named& row : rows) {
        SCOPED_TRACE(row.env ? row.env : "(null)");
        const std::string url = "Get Server Config(url: https://" + row.host + "/pvx/";
        const std::size_t logged = platform.logFileText().size();
        auto fresh = [&] {
            const std::string log = platform.logFileText();
            return log.size() > logged ? log.substr(logged) : std::string();
        };
        OrlixPCConfig config = platform.config();
        config.env = row.env;
        ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
        EXPECT_TRUE(
            pumpUntil([&] { return fresh().find(url) != std::string::npos || OrlixPC_GetInitState() == 2; }));
        const std::string log = fresh();
        EXPECT_NE(log.find(url), std::string::npos) << log;
        EXPECT_EQ(log.find(kRefusalLine), std::string::npos) << log;
        OrlixPC_UnInit();
        EXPECT_EQ(OrlixPC_GetInitState(), 0);
    }
}

}  // namespace exports_test
