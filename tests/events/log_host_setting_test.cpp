// The environment's log host (ORLIX_LOG_HOST): which values name a host and become the endpoint of
// the first remote events, which are refused and why, and that a refusal never shows the value.
#include <gtest/gtest.h>

#include <string>

#include "sdk/events/LogHostSetting.h"
#include "sdk/log/Log.h"
#include "tests/support/LogCapture.h"

namespace {

using sdk::LogHostSetting;

const std::string kBuiltIn = "http://127.0.0.1:9/std_orlix";

struct Case {
    const char* value;
    const char* endpoint;  // null: refused
};

TEST(LogHostSetting, AValueThatNamesAHostBecomesTheEndpoint) {
    const Case cases[] = {
        {"https://localhost:40123", "https://localhost:40123/std_orlix"},
        {"https://localhost:40123/", "https://localhost:40123/std_orlix"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/std_orlix"},
        {"HTTPS://Log.Example.test", "https://Log.Example.test/std_orlix"},
        {"http://log.example.test.", "http://log.example.test./std_orlix"},
        {"http://[::1]:8080", "http://[::1]:8080/std_orlix"},
        {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]/std_orlix"},
        {"http://a-b.c:65535", "http://a-b.c:65535/std_orlix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto choice = LogHostSetting::choose(kBuiltIn, c.value);
        EXPECT_EQ(choice.endpoint, c.endpoint);
        EXPECT_TRUE(choice.fromEnvironment);
        EXPECT_EQ(choice.refusal, "");
    }
}

TEST(LogHostSetting, AValueThatIsNotAUrlOfAHostLeavesTheBuiltInHost) {
    const struct {
        std::string value;
        const char* why;
    } cases[] = {
        {"localhost:40123", "not an http:// or https:// URL"},
        {"ftp://localhost", "not an http:// or https:// URL"},
        {"https:/localhost", "not an http:// or https:// URL"},
        {" https://localhost", "not an http:// or https:// URL"},
        {"https://", "names no host"},
        {"https://:443", "names no host"},
        {"https:///std_orlix", "holds a path"},
        {"https://user:secret@localhost:443", "holds user information"},
        {"https://localhost/std_orlix", "holds a path"},
        {"https://localhost//", "holds a path"},
        {"https://localhost?key=secret", "holds a query or a fragment"},
        {"https://localhost/#x", "holds a query or a fragment"},
        {"https://local host", "the host holds a character a host name cannot hold"},
        {"https://localhost\n", "the host holds a character a host name cannot hold"},
        {"https://log..test", "the host holds a character a host name cannot hold"},
        {"https://.test", "the host holds a character a host name cannot hold"},
        {"https://h\xC3\xA9te", "the host holds a character a host name cannot hold"},
        {"https://localhost:0", "the port is not a number from 1 to 65535"},
        {"https://localhost:65536", "the port is not a number from 1 to 65535"},
        {"https://localhost:", "the port is not a number from 1 to 65535"},
        {"https://localhost:44x", "the port is not a number from 1 to 65535"},
        {"https://localhost:1:2", "the port is not a number from 1 to 65535"},
        {"https://[::1", "the host is not an IPv6 address in brackets"},
        {"https://[localhost]", "the host is not an IPv6 address in brackets"},
        {"https://[::1]x", "the host is not an IPv6 address in brackets"},
        {"https://" + std::string(300, 'a'), "longer than 300 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto choice = LogHostSetting::choose(kBuiltIn, c.value.c_str());
        EXPECT_EQ(choice.endpoint, kBuiltIn);
        EXPECT_FALSE(choice.fromEnvironment);
        EXPECT_EQ(choice.refusal, c.why);
    }
}

TEST(LogHostSetting, AnUnsetOrEmptyVariableLeavesTheBuiltInHostSilently) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        const auto choice = LogHostSetting::choose(kBuiltIn, value);
        EXPECT_EQ(choice.endpoint, kBuiltIn);
        EXPECT_FALSE(choice.fromEnvironment);
        EXPECT_EQ(choice.refusal, "");
    }
}

// This program does not load the library's globals: the first atLoad here reads the variable.
TEST(LogHostSetting, TheVariableIsReadOnceAndARefusalIsLoggedWithoutTheValue) {
    ASSERT_EQ(setenv(LogHostSetting::kVariable, "https://user:hunter2@localhost:443", 1), 0);
    EXPECT_EQ(LogHostSetting::atLoad(kBuiltIn), kBuiltIn);
    ASSERT_EQ(setenv(LogHostSetting::kVariable, "https://localhost:443", 1), 0);
    EXPECT_EQ(LogHostSetting::atLoad(kBuiltIn), kBuiltIn);  // read once: the later value changes nothing
    unsetenv(LogHostSetting::kVariable);

    orlix::test::LogCapture capture;
    LogHostSetting::logChoice();
    const auto lines = capture.messages(sdk::log::Severity::warning);
    ASSERT_EQ(lines.size(), 1u) << capture.all();
    EXPECT_NE(lines[0].find("ORLIX_LOG_HOST ignored (holds user information): remote events go to " + kBuiltIn),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
}

}  // namespace
