// The line format, the severity names, the severity filter of the facade and the message building.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "sdk/log/Log.h"
#include "sdk/log/LogSinks.h"

namespace {

using sdk::log::Severity;
using Clock = std::chrono::system_clock;

// The given local date and time plus milliseconds as a time point.
Clock::time_point localTime(int year, int month, int day, int hour, int minute, int second, int millis) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

// Restores the facade's process-wide severity and capture after a test.
class FacadeState : public ::testing::Test {
protected:
    void TearDown() override {
        sdk::log::setCapture({});
        sdk::log::setMaxSeverity(saved_);
    }
    Severity saved_ = sdk::log::maxSeverity();
};

TEST(LineFormat, ReadsDateTimeSeverityThreadAndMessage) {
    EXPECT_EQ(sdk::log::formatLine(Severity::info, localTime(2026, 3, 1, 9, 5, 7, 42), 4180, "--> OrlixPC_Init"),
              "2026-03-01 09:05:07.042 INFO  [4180] --> OrlixPC_Init\n");
    EXPECT_EQ(sdk::log::formatLine(Severity::fatal, localTime(1999, 12, 31, 23, 59, 59, 999), 7, ""),
              "1999-12-31 23:59:59.999 FATAL [7] \n");
    // The message is written as it is: indents, UTF-8 and a "%" stay untouched.
    EXPECT_EQ(sdk::log::formatLine(Severity::debug, localTime(2026, 11, 20, 0, 0, 0, 0), 1, "    \xED\x95\x9C %d"),
              "2026-11-20 00:00:00.000 DEBUG [1]     \xED\x95\x9C %d\n");
}

TEST(LineFormat, NamesEverySeverityInFiveColumns) {
    struct Case {
        Severity severity;
        const char* name;
        const char* column;
    };
    const Case cases[] = {
        {Severity::none, "NONE", "NONE "},   {Severity::fatal, "FATAL", "FATAL"}, {Severity::error, "ERROR", "ERROR"},
        {Severity::warning, "WARN", "WARN "}, {Severity::info, "INFO", "INFO "},   {Severity::debug, "DEBUG", "DEBUG"},
        {Severity::verbose, "VERB", "VERB "},
    };
    const auto t = localTime(2026, 3, 1, 9, 5, 7, 42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(sdk::log::severityName(c.severity), c.name);
        EXPECT_EQ(sdk::log::formatLine(c.severity, t, 12, "m"), std::string("2026-03-01 09:05:07.042 ") + c.column + " [12] m\n");
        // The severity survives the trip through spdlog's message type.
        EXPECT_EQ(sdk::log::fromSpdlogLevel(sdk::log::toSpdlogLevel(c.severity)), c.severity);
    }
}

TEST(LineFormat, FormatterWritesTheRecordsSeverityAndThread) {
    const auto t = localTime(2026, 3, 1, 9, 5, 7, 42);
    spdlog::details::log_msg msg(t, spdlog::source_loc{"file.cpp", 10, "function"}, "name",
                                 sdk::log::toSpdlogLevel(Severity::warning), "careful");
    msg.thread_id = 99;
    spdlog::memory_buf_t out;
    sdk::log::ReleaseFormatter formatter;
    formatter.format(msg, out);
    // Function name, source line and logger name are not written.
    EXPECT_EQ(std::string(out.data(), out.size()), "2026-03-01 09:05:07.042 WARN  [99] careful\n");
    spdlog::memory_buf_t again;
    formatter.clone()->format(msg, again);
    EXPECT_EQ(std::string(again.data(), again.size()), std::string(out.data(), out.size()));
}

TEST_F(FacadeState, MaximumSeverityLetsThroughWhatIsNotAboveIt) {
    sdk::log::setMaxSeverity(Severity::warning);
    EXPECT_TRUE(sdk::log::isEnabled(Severity::none));
    EXPECT_TRUE(sdk::log::isEnabled(Severity::fatal));
    EXPECT_TRUE(sdk::log::isEnabled(Severity::warning));
    EXPECT_FALSE(sdk::log::isEnabled(Severity::info));
    EXPECT_FALSE(sdk::log::isEnabled(Severity::verbose));

    // Severity none always passes, even when the game asked for no log at all.
    sdk::log::setMaxSeverity(Severity::none);
    EXPECT_TRUE(sdk::log::isEnabled(Severity::none));
    EXPECT_FALSE(sdk::log::isEnabled(Severity::fatal));
}

TEST_F(FacadeState, DisabledStatementBuildsNoMessage) {
    std::vector<std::pair<Severity, std::string>> seen;
    sdk::log::setCapture([&](Severity s, const std::string& m) { seen.emplace_back(s, m); });
    sdk::log::setMaxSeverity(Severity::info);
    int built = 0;
    auto expensive = [&] {
        ++built;
        return "x";
    };
    LOG_DEBUG << expensive();
    LOG_INFO << expensive();
    EXPECT_EQ(built, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, Severity::info);
}

TEST_F(FacadeState, StoppedLoggerLetsNothingThroughAndRestartsWithItsSeverity) {
    std::vector<std::string> seen;
    sdk::log::setCapture([&](Severity, const std::string& m) { seen.push_back(m); });
    sdk::log::stop();
    EXPECT_FALSE(sdk::log::exists());
    EXPECT_FALSE(sdk::log::isEnabled(Severity::none));
    LOG_NONE << "lost";
    const Severity stopped = sdk::log::maxSeverity();

    sdk::log::setMaxSeverity(Severity::debug);
    EXPECT_TRUE(sdk::log::exists());
    LOG_DEBUG << "seen";
    // A saved "stopped" severity, handed back, stops the logger again (what test captures do).
    sdk::log::setMaxSeverity(stopped);
    EXPECT_FALSE(sdk::log::exists());
    EXPECT_EQ(seen, std::vector<std::string>{"seen"});
}

TEST_F(FacadeState, LineJoinsItemsAndWritesWideTextAsUtf8) {
    std::vector<std::string> seen;
    sdk::log::setCapture([&](Severity, const std::string& m) { seen.push_back(m); });
    sdk::log::setMaxSeverity(Severity::verbose);
    const std::wstring nick = L"\uD55C\uAE00";
    const wchar_t* nullText = nullptr;
    const char* nullNarrow = nullptr;
    LOG_VERBOSE << "    nick : " << nick << " id " << 42 << L' ' << nullText << nullNarrow << L"\U0001F600";
    // A wide text that is not valid is logged with replacement characters, never dropped or thrown.
    LOG_VERBOSE << std::wstring(1, static_cast<wchar_t>(0xD800)) << "!";
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "    nick : \xED\x95\x9C\xEA\xB8\x80 id 42 \xF0\x9F\x98\x80");
    EXPECT_EQ(seen[1], "\xEF\xBF\xBD!");
}

// Collects the messages of the records written while alive, at the most verbose level.
class Captured : public FacadeState {
  protected:
    void SetUp() override {
        sdk::log::setCapture([this](Severity, const std::string& m) { seen_.push_back(m); });
        sdk::log::setMaxSeverity(Severity::verbose);
    }
    const std::string& last() const { return seen_.back(); }
    std::vector<std::string> seen_;
};

// An item written through a stream of its own (as a JSON value is), holding control characters.
struct Streamed {
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const Streamed& s) {
    return out << "<" << s.text << ">";
}

// One record is one line: every control character of an item, whatever the item's type, is written
// escaped; everything else (UTF-8, backslashes) as it is.
TEST_F(Captured, ControlCharactersOfEveryItemAreEscaped) {
    const std::string withNul("a\0b", 3);
    struct Case {
        const char* name;
        std::function<void()> log;
        std::string expected;
    };
    const Case cases[] = {
        {"C text", [] { LOG_INFO << "x\n2030-01-01 00:00:00.000 ERROR [1] FORGED"; },
         "x\\n2030-01-01 00:00:00.000 ERROR [1] FORGED"},
        {"string", [] { LOG_INFO << std::string("cr\r lf\n tab\t esc\x1b[2J del\x7f bell\x07 us\x1f"); },
         "cr\\r lf\\n tab\\t esc\\x1b[2J del\\x7f bell\\x07 us\\x1f"},
        {"string with a NUL", [&] { LOG_INFO << withNul; }, "a\\x00b"},
        {"string view", [] { LOG_INFO << std::string_view("\r\n"); }, "\\r\\n"},
        {"character", [] { LOG_INFO << '\n'
                                    << 'x'; }, "\\nx"},
        {"wide text", [] { LOG_INFO << std::wstring(L"\uD55C\n\u00E9"); }, "\xED\x95\x9C\\n\xC3\xA9"},
        {"wide character", [] { LOG_INFO << L'\r'; }, "\\r"},
        {"streamed item", [] { LOG_INFO << Streamed{"a\nb"}; }, "<a\\nb>"},
        {"kept as they are", [] { LOG_INFO << "C:\\logs\\ \xF0\x9F\x98\x80 ~"; },
         "C:\\logs\\ \xF0\x9F\x98\x80 ~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.log();
        EXPECT_EQ(last(), c.expected);
    }
}

// Each item takes at most kItemCap bytes of its record, escapes counted as written; a longer one is cut
// there (never inside an escape or a UTF-8 sequence) and its length noted, whatever kind of text it is.
TEST_F(Captured, LongItemsAreCutWithTheirLengthNoted) {
    const std::size_t cap = sdk::log::kItemCap;
    const std::string exact(cap, 'a');
    const std::string over(cap + 1, 'b');
    const std::string large(20 * 1024 * 1024, 'c');
    const std::string splitCharacter = std::string(cap - 1, 'd') + "\xC3\xA9";
    const std::string escapes(600, '\n');
    const std::wstring wide(5000, L'\u00E9');
    std::string escapedHalf;
    for (std::size_t i = 0; i < cap / 2; ++i) escapedHalf += "\\n";
    std::string wideKept;
    for (std::size_t i = 0; i < cap / 2; ++i) wideKept += "\xC3\xA9";
    struct Case {
        const char* name;
        std::function<void()> log;
        std::string expected;
    };
    const Case cases[] = {
        {"exactly the cap", [&] { LOG_INFO << exact; }, exact},
        {"one byte over", [&] { LOG_INFO << over; }, std::string(cap, 'b') + "...(1025 bytes)"},
        {"20 MiB C text", [&] { LOG_INFO << large.c_str(); }, std::string(cap, 'c') + "...(20971520 bytes)"},
        {"20 MiB string", [&] { LOG_INFO << large; }, std::string(cap, 'c') + "...(20971520 bytes)"},
        {"a character the cap would split", [&] { LOG_INFO << splitCharacter; },
         std::string(cap - 1, 'd') + "...(1025 bytes)"},
        {"escapes fill the cap", [&] { LOG_INFO << escapes; }, escapedHalf + "...(600 bytes)"},
        {"wide text, its UTF-8 length noted", [&] { LOG_INFO << wide; }, wideKept + "...(10000 bytes)"},
        {"streamed item", [&] { LOG_INFO << Streamed{over}; },
         "<" + std::string(cap - 1, 'b') + "...(1027 bytes)"},
        {"each item its own cap", [&] { LOG_INFO << "[" << over << "] [" << over << "]"; },
         "[" + std::string(cap, 'b') + "...(1025 bytes)] [" + std::string(cap, 'b') + "...(1025 bytes)]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.log();
        EXPECT_EQ(last(), c.expected);
    }
}

// Numbers are written the same whatever the game's locale; characters as characters.
TEST_F(Captured, NumbersAndCharactersOfEveryWidth) {
    LOG_INFO << std::int64_t{-9223372036854775807 - 1} << ' ' << std::uint64_t{18446744073709551615u} << ' '
             << 1234567 << ' ' << true << false << ' ' << static_cast<unsigned char>('u') << ' ' << 1.5 << ' '
             << std::size_t{42};
    EXPECT_EQ(last(), "-9223372036854775808 18446744073709551615 1234567 10 u 1.5 42");
}

}  // namespace
