/*
 * Checks the record of launcher data from its defaults to its parsed form, and the two ways a
 * process learns that such data was given. Values go in as wide text through set, and parse turns
 * the whole record into typed values or into nothing, measuring expiry against a time the caller
 * passes. The log tests make sure that tokens appear only masked. The switch tests cover the
 * environment word, the search through arguments and detection on a real command line. The
 * environment variable and the stored text belong to the whole process, so tests that set them
 * clear them again.
 */
#include "sdk/signin/Protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "tests/support/LogCapture.h"

namespace {

using sdk::Protocol;

using orlix::test::LogCapture;

// The record has 19 slots: 17 with a key name checked here and two reserved ones that start empty.
// The indexes are fixed, so moving a key would break this table.
TEST(LifecycleProtocolTest, FreshRecordHoldsEveryKeyWithItsDefault) {
    const struct {
        int index;
        const wchar_t* name;
        const wchar_t* value;
    } cases[] = {
        {0, L"game_no", L"0"},          {1, L"game_id", L""},
        {2, L"access_token", L""},      {3, L"refresh_token", L""},
        {4, L"expire_in", L"0"},        {5, L"expired_time", L"0"},
        {6, L"guid", L""},              {7, L"cafe_key", L""},
        {8, L"account_type", L"0"},     {9, L"market_game_id", L""},
        {10, L"heartbeat_interval", L"-1"}, {11, L"playtime_interval", L"-1"},
        {12, L"playtime_retry_interval", L"-1"}, {13, L"ref_session_id", L""},
        {14, L"uuid", L""},             {15, L"service_protocol", L""},
        {16, L"ref_source_type", L""},
    };
    Protocol p;
    ASSERT_EQ(p.values().size(), 19u);
    ASSERT_EQ(p.names().size(), 19u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(p.name(c.index), c.name);
        EXPECT_EQ(p.value(c.index), c.value);
    }
    EXPECT_EQ(p.value(Protocol::Reserved17), L"");
    EXPECT_EQ(p.value(Protocol::Reserved18), L"");
    // 19 is one past the last slot and -1 one before the first; both must throw instead of reading
    // outside the record.
    EXPECT_THROW(p.value(19), std::out_of_range);
    EXPECT_THROW(p.value(-1), std::out_of_range);
}

TEST(LifecycleProtocolTest, SetMatchesWholeCaseSensitiveNames) {
    Protocol p;
    p.set(L"game_no", L"7");
    p.set(L"game_no", L"8");
    p.set(L"GAME_NO", L"9");
    p.set(L"game", L"10");
    p.set(L"unknown_key", L"11");
    EXPECT_EQ(p.value(Protocol::GameNo), L"8");
    // Index 0 is game_no, checked above. The other slots must still equal a fresh record, which
    // shows that the wrongly cased, shortened and unknown names wrote nothing.
    for (int i = 1; i < Protocol::keyCount; ++i) EXPECT_EQ(p.value(i), Protocol().value(i)) << i;
}

TEST(LifecycleProtocolTest, DebugLogMasksTheTokens) {
    const std::string access = "ACCESS-0123456789abcdefghijklmnopqrstuvwxyz";
    const std::string refresh = "REFRESH-0123456789abcdefghijklmnopqrstuvwxyz";
    Protocol p;
    // Copying character by character widens the text correctly only because it is plain ASCII.
    p.set(L"access_token", std::wstring(access.begin(), access.end()));
    p.set(L"refresh_token", std::wstring(refresh.begin(), refresh.end()));
    p.set(L"guid", L"12345");
    LogCapture capture;
    p.debugLog();
    // One record, one line.
    const auto lines = capture.messages(sdk::log::Severity::debug);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& text = lines[0];
    EXPECT_EQ(text.rfind("    protocol data: ", 0), 0u) << text;
    EXPECT_EQ(text.find(access), std::string::npos);
    EXPECT_EQ(text.find(refresh), std::string::npos);
    // The leading comma ties the match to the full key name, and the trailing one shows that the
    // masked value is followed directly by the next field.
    EXPECT_NE(text.find(", access_token : " + sdk::maskKey(access) + ","), std::string::npos) << text;
    EXPECT_NE(text.find(", refresh_token : " + sdk::maskKey(refresh)), std::string::npos) << text;
    EXPECT_NE(text.find(", guid : 12345"), std::string::npos) << text;
    EXPECT_NE(text.find(", heartbeat_interval : -1"), std::string::npos) << text;
}

TEST(LifecycleProtocolTest, DebugLogIsSilentBelowDebugLevel) {
    LogCapture capture;
    // Without the lower limit this call would log one debug line, as the test above shows.
    sdk::log::setMaxSeverity(sdk::log::Severity::info);
    Protocol().debugLog();
    EXPECT_EQ(capture.all(), "");
}

// Leading spaces and a plus sign are accepted, and reading stops at the first character that is
// not a digit, so 12abc gives 12. Text without digits or beyond the type's range gives no value;
// 2147483648 is one too many for 32 bits.
TEST(LifecycleProtocolParseTest, NumbersAreReadLikeStoiWithoutThrowing) {
    const struct {
        const wchar_t* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {L"0", 0},           {L"42", 42},          {L"  42", 42},      {L"+7", 7},
        {L"-1", -1},         {L"12abc", 12},       {L"2147483647", std::numeric_limits<std::int32_t>::max()},
        {L"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {L"2147483648", std::nullopt},            {L"-2147483649", std::nullopt},
        {L"", std::nullopt}, {L"abc", std::nullopt}, {L"-", std::nullopt}, {L" ", std::nullopt},
        {L"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::wcslen(c.text)));
        EXPECT_EQ(sdk::parseInt32(c.text), c.value);
    }
    // The same limits for 64 bits: the largest and smallest values convert, and one more than the
    // largest gives no value.
    EXPECT_EQ(sdk::parseInt64(L"9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(sdk::parseInt64(L"-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(sdk::parseInt64(L"9223372036854775808"), std::nullopt);
}

// A fixed time in seconds, passed to parse in place of a clock, so the expected lifetimes are
// exact.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(LifecycleProtocolParseTest, DefaultsConvertCleanly) {
    const auto v = Protocol().parse(kNow);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->gameNo, 0);
    EXPECT_EQ(v->accountType, 0);
    EXPECT_EQ(v->expire, 0);
    // The intervals default to -1, which parses to no value rather than to a number.
    EXPECT_FALSE(v->heartbeatInterval);
    EXPECT_FALSE(v->playtimeInterval);
    EXPECT_FALSE(v->playtimeRetryInterval);
    EXPECT_EQ(v->accessToken, "");
}

// A positive expired_time wins, and the lifetime is that time minus now: kNow + 7200 gives 7200,
// and kNow - 60 gives -60. Zero or a negative value falls back to expire_in. The largest 64-bit
// time would leave far more seconds than 32 bits hold, so the result stops at 2147483647. An
// interval is taken from 0 upward, and a negative one gives no value.
TEST(LifecycleProtocolParseTest, LifetimeAndIntervals) {
    const struct {
        const char* name;
        std::vector<std::pair<const wchar_t*, std::wstring>> set;
        std::int32_t expire;
        std::optional<std::int32_t> heartbeat;
    } cases[] = {
        {"expire_in when expired_time is 0", {{L"expired_time", L"0"}, {L"expire_in", L"3600"}}, 3600, std::nullopt},
        {"expired_time ahead wins", {{L"expired_time", std::to_wstring(kNow + 7200)}, {L"expire_in", L"5"}}, 7200,
         std::nullopt},
        {"expired_time in the past", {{L"expired_time", std::to_wstring(kNow - 60)}}, -60, std::nullopt},
        {"negative expired_time falls back", {{L"expired_time", L"-5"}, {L"expire_in", L"30"}}, 30, std::nullopt},
        {"far-off expiry is clamped, not wrapped", {{L"expired_time", L"9223372036854775807"}},
         std::numeric_limits<std::int32_t>::max(), std::nullopt},
        {"malformed expire_in unused when expired_time is set",
         {{L"expired_time", std::to_wstring(kNow + 10)}, {L"expire_in", L"soon"}}, 10, std::nullopt},
        {"heartbeat 0 is stored", {{L"heartbeat_interval", L"0"}}, 0, 0},
        {"heartbeat -1 keeps the profile's", {{L"heartbeat_interval", L"-1"}}, 0, std::nullopt},
        {"heartbeat -7 keeps the profile's", {{L"heartbeat_interval", L"-7"}}, 0, std::nullopt},
        {"heartbeat 60", {{L"heartbeat_interval", L"60"}}, 0, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Protocol p;
        for (const auto& [name, value] : c.set) p.set(name, value);
        const auto v = p.parse(kNow);
        // ASSERT is needed here because v is dereferenced below; it ends the whole test, so later
        // cases do not run.
        ASSERT_TRUE(v);
        EXPECT_EQ(v->expire, c.expire);
        EXPECT_EQ(v->heartbeatInterval, c.heartbeat);
    }
}

TEST(LifecycleProtocolParseTest, TextsAndNumbersAreTaken) {
    Protocol p;
    p.set(L"game_no", L"7");
    p.set(L"game_id", L"mygame");
    p.set(L"access_token", L"acc");
    p.set(L"refresh_token", L"ref");
    p.set(L"guid", L"");
    // The value keeps its '=', since set takes name and value apart and splits nothing.
    p.set(L"cafe_key", L"cafe=1");
    p.set(L"account_type", L"3");
    p.set(L"market_game_id", L"m1");
    p.set(L"playtime_interval", L"600");
    p.set(L"playtime_retry_interval", L"30");
    p.set(L"ref_session_id", L"rs");
    p.set(L"uuid", L"u");
    p.set(L"service_protocol", L"sp");
    p.set(L"ref_source_type", L"\u00e9t\u00e9");  // non-ASCII survives as UTF-8, not cut to low bytes
    const auto v = p.parse(kNow);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->gameNo, 7);
    EXPECT_EQ(v->gameId, "mygame");
    EXPECT_EQ(v->accessToken, "acc");
    EXPECT_EQ(v->refreshToken, "ref");
    EXPECT_EQ(v->guid, "");
    EXPECT_EQ(v->cafeKey, "cafe=1");
    EXPECT_EQ(v->accountType, 3);
    EXPECT_EQ(v->marketGameId, "m1");
    // The optional is compared with a plain number, which fails if no value was stored.
    EXPECT_EQ(v->playtimeInterval, 600);
    EXPECT_EQ(v->playtimeRetryInterval, 30);
    EXPECT_EQ(v->refSessionId, "rs");
    EXPECT_EQ(v->uuid, "u");
    EXPECT_EQ(v->serviceProtocol, "sp");
    // U+00E9 becomes the two bytes C3 A9 in UTF-8.
    EXPECT_EQ(v->refSourceType, "\xc3\xa9t\xc3\xa9");
}

// Outside input: one malformed number and nothing is handed over, so no record is half-written.
TEST(LifecycleProtocolParseTest, AnyMalformedNumberFailsTheWholeParse) {
    const struct {
        const wchar_t* name;
        const wchar_t* value;
    } cases[] = {
        {L"game_no", L"seven"},           {L"game_no", L"2147483648"},  {L"account_type", L""},
        {L"expired_time", L"x"},          {L"expired_time", L"99999999999999999999"},
        {L"expire_in", L"x"},             {L"heartbeat_interval", L""},
        {L"playtime_interval", L"abc"},   {L"playtime_retry_interval", L"-99999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
        Protocol p;
        // A valid token sits beside the bad number, to show that the message about the failure
        // names the key but does not reveal the token.
        p.set(L"access_token", L"secret-token-value-0123456789");
        p.set(c.name, c.value);
        LogCapture capture;
        EXPECT_FALSE(p.parse(kNow));
        const std::string log = capture.all();
        EXPECT_NE(log.find(std::string(c.name, c.name + std::wcslen(c.name))), std::string::npos) << log;
        EXPECT_EQ(log.find("secret-token-value"), std::string::npos);
    }
    // "1e3x" reads as 1 the way stoi reads it.
    Protocol p;
    p.set(L"expire_in", L"1e3x");
    ASSERT_TRUE(p.parse(kNow));
    EXPECT_EQ(p.parse(kNow)->expire, 1);
}

// The variable is process-wide. TearDown runs even when an assertion ended the test early, so the
// value cannot reach a later test.
class LifecycleEnvironmentSwitchTest : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("OrlixLauncherData"); }
};

TEST_F(LifecycleEnvironmentSwitchTest, OnlyTheExactWordSelectsTheEnvironment) {
    const struct {
        const char* value;  // null: unset
        bool expected;
    } cases[] = {
        {nullptr, false},
        {"FromEnvironment", true},
        {"fromenvironment", false},
        {"FROMENVIRONMENT", false},
        {"FromEnvironment ", false},
        {" FromEnvironment", false},
        {"", false},
        {"FromEnvironmentX", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv("OrlixLauncherData", c.value, 1); else unsetenv("OrlixLauncherData");
        EXPECT_EQ(sdk::isEnvironmentLauncherData(), c.expected);
    }
    // A very long value must simply fail the comparison.
    setenv("OrlixLauncherData", std::string(2000, 'F').c_str(), 1);
    EXPECT_FALSE(sdk::isEnvironmentLauncherData());
}

// An argument qualifies when it contains the switch in its exact case and has exactly one colon;
// the text is what follows the colon. In xx-OrlixLauncherDatayy:game_no=7 the characters around
// the switch are ignored and game_no=7 is returned. Empty text is still a match, which is why the
// result is an optional and not a bare string.
TEST(LifecycleCommandLineSwitchTest, WhichArgumentsQualify) {
    const struct {
        const char* name;
        std::vector<std::wstring> arguments;
        std::optional<std::wstring> text;
    } cases[] = {
        {"switch alone skipped, next one qualifies",
         {L"/games/game", L"-OrlixLauncherData", L"-OrlixLauncherData:access_token=abc"},
         L"access_token=abc"},
        {"colon and nothing else: empty text", {L"game", L"-OrlixLauncherData:"}, L""},
        {"two colons do not qualify", {L"game", L"-OrlixLauncherData:a:b"}, std::nullopt},
        {"switch inside other characters", {L"game", L"xx-OrlixLauncherDatayy:game_no=7"}, L"game_no=7"},
        {"case matters", {L"game", L"-orlixlauncherdata:game_no=7"}, std::nullopt},
        {"no switch at all", {L"game", L"-windowed", L"game_no=7"}, std::nullopt},
        {"first qualifying wins", {L"-OrlixLauncherData:one", L"-OrlixLauncherData:two"}, L"one"},
        {"program path counts", {L"/x/-OrlixLauncherData:p"}, L"p"},
        {"empty command line", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sdk::findCommandLineLauncherData(c.arguments), c.text);
    }
}

TEST(LifecycleCommandLineSwitchTest, ArgumentsWithTheSwitchAreLoggedMasked) {
    const std::wstring secret = L"access_token=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789&refresh_token=zyxwvu987654";
    LogCapture capture;
    ASSERT_TRUE(sdk::findCommandLineLauncherData({L"game", L"-OrlixLauncherData:" + secret}));
    const std::string log = capture.all();
    EXPECT_TRUE(capture.has(sdk::log::Severity::debug, "    commandline : game"));
    EXPECT_EQ(log.find("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << log;
    EXPECT_EQ(log.find("zyxwvu987654"), std::string::npos) << log;
    const std::string whole = "-OrlixLauncherData:" + std::string(secret.begin(), secret.end());
    // The argument is masked as one string, switch included, so the expected text is built from
    // the whole of it.
    EXPECT_TRUE(capture.has(sdk::log::Severity::debug, "    commandline : " + sdk::maskKey(whole)));
}

TEST(LifecycleCommandLineSwitchTest, ProcessCommandLineWithoutTheSwitchKeepsTheStoredText) {
    sdk::setCommandLineProtocolText(L"kept");
    // The test program itself was started without the switch, so detection answers false and must
    // not clear what is stored.
    EXPECT_FALSE(sdk::detectCommandLineLauncherData());
    EXPECT_EQ(sdk::commandLineProtocolText(), L"kept");
    sdk::setCommandLineProtocolText(L"");
    EXPECT_EQ(sdk::commandLineProtocolText(), L"");
}


// The process's own command line, as a launcher starts the game: detected and stored.
TEST(LifecycleCommandLineSwitchTest, ProcessStartedWithTheSwitchDetectsAndStoresItsText) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;  // after the program path
        std::string output;
    };
    const Case cases[] = {
        {"with the switch",
         {"-windowed", "-OrlixLauncherData:game_no=7&access_token=abc"},
         "found=1\ntext=game_no=7&access_token=abc\n"},
        {"switch with an empty text", {"-OrlixLauncherData:"}, "found=1\ntext=\n"},
        {"without the switch", {"-windowed"}, "found=0\ntext=\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> all{PROTOCOL_CHILD};
        all.insert(all.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // Both ends are closed on exec, and only the copy on standard output stays open in the
        // child. Reading therefore ends when the child exits, once the parent has closed its own
        // write end too.
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t pid = 0;
        // argv[0] is the program path, and the child inherits this process's environment.
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ASSERT_EQ(spawned, 0);
        std::string output;
        char buffer[256];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WEXITSTATUS has a meaning only for a normal exit, so a child ended by a signal must stop
        // the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Without the switch the text line is empty because nothing was stored in the new process.
        EXPECT_EQ(output, c.output);
    }
}

}  // namespace
