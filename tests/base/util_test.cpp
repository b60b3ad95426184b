/*
 * Checks the text, time and file helpers of Util, mostly with tables of inputs and expected
 * results that a loop runs through, so a new case is a new row. Where a helper has a second form,
 * for wide text or for a clock's time point, the same rows are converted and run through that form
 * too, which keeps both in step. The tests share no objects. The time zone test changes TZ for the
 * whole process and the file test works in a temporary directory, each within its own scope.
 */
#include "sdk/base/Util.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "sdk/base/Utf8.h"
#include "tests/support/TestEnv.h"

namespace {

using orlix_test::ScopedEnv;
using orlix_test::TempDir;

TEST(Util, BoolToString) {
    EXPECT_EQ(Util::boolToString(true), "true");
    EXPECT_EQ(Util::boolToString(false), "false");
}

TEST(Util, ToLowerChangesAsciiLettersOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"LIVE", "live"},
        {"Dev2", "dev2"},
        {"ko-KR_x.Y", "ko-kr_x.y"},
        {"\xED\x95\x9C", "\xED\x95\x9C"},  // UTF-8 bytes pass unchanged, whatever the locale
        {"\xC4\xB0I", "\xC4\xB0i"},          // a Turkish capital dotted I is no ASCII letter
        {"\xC0\xDD\xFF@[`{", "\xC0\xDD\xFF@[`{"},  // Latin-1 capitals and the neighbours of A-Z and a-z
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::toLower(c.in), c.out) << c.in;
}

TEST(Util, SplitKeepsEmptyPieces) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text, delimiter;
        V pieces;
    };
    // Every match of the delimiter adds one piece, so a text without a match, even an empty one,
    // gives exactly one. Matches do not overlap: in "aaa" the first "aa" leaves an empty piece
    // before it, and the remaining "a" is too short to match again.
    const Case cases[] = {
        {"2.6.0", ".", {"2", "6", "0"}},
        {"", ".", {""}},
        {"a..b", ".", {"a", "", "b"}},
        {"a.", ".", {"a", ""}},
        {".a", ".", {"", "a"}},
        {"abc", ".", {"abc"}},
        {"k=v&&x=y", "&&", {"k=v", "x=y"}},
        {"aaa", "aa", {"", "a"}},
        {"a.b", "", {"a.b"}},  // an empty delimiter cannot cut anything
        {"", "", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "' by '" + c.delimiter + "'");
        EXPECT_EQ(Util::split(c.text, c.delimiter), c.pieces);
        // The wide result is derived from the same row, so split and wsplit cannot drift apart
        // unnoticed.
        std::vector<std::wstring> wide;
        for (const auto& piece : c.pieces) wide.push_back(Util::fromUtf8(piece));
        EXPECT_EQ(Util::wsplit(Util::fromUtf8(c.text), Util::fromUtf8(c.delimiter)), wide);
    }
    EXPECT_EQ(Util::wsplit(L"-OrlixLauncherData:\uD55C=1", L":"),
              (std::vector<std::wstring>{L"-OrlixLauncherData", L"\uD55C=1"}));
}

TEST(Util, ToWcsdupHandsOverAHeapCopy) {
    // Taken by value because the elements of an initializer list are const; a move from a const
    // reference would only copy, and the source would not end up empty.
    for (std::wstring text : {std::wstring(L"\uD55C\uAE00 name"), std::wstring()}) {
        const std::wstring expected = text;
        wchar_t* copy = Util::toWcsdup(std::move(text));
        // Fatal on failure, since building a std::wstring from a null pointer below is undefined.
        // An empty text must still give a terminated buffer.
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::wstring(copy), expected);
        EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): the source is left empty on purpose
        // The caller owns the copy and releases it with free, so it must come from the malloc
        // family and not from new[].
        std::free(copy);
    }
}

TEST(Util, DurationText) {
    struct Case {
        std::int32_t ms;
        const char* text;
    };
    // Parts of a second are cut off, and hours run on past 24 instead of turning into days.
    // 2147483647 ms is 2147483 s: 596 h take 2145600 s, and the remaining 1883 s are 31 min 23 s.
    const Case cases[] = {
        {0, "0h 0m 0s"},       {999, "0h 0m 0s"},       {59999, "0h 0m 59s"},         {60000, "0h 1m 0s"},
        {3723000, "1h 2m 3s"}, {86400000, "24h 0m 0s"}, {2147483647, "596h 31m 23s"}, {-1, ""},
        {INT32_MIN, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::toDurationText(c.ms), c.text) << c.ms;
}

TEST(Util, UtcTimeText) {
    using namespace std::chrono;
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    // Milliseconds round down, not towards zero: -1 belongs to the last second of 1969. The rows
    // on either side of each limit fix the accepted years at 0 to 9999.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00"},
        {1700000000000, "2023-11-14T22:13:20"},
        {1700000000999, "2023-11-14T22:13:20"},
        {-1, "1969-12-31T23:59:59"},
        {-62167219200000, "0000-01-01T00:00:00"},
        {253402300799999, "9999-12-31T23:59:59"},
        {253402300800000, ""},  // year 10000
        {-62167219200001, ""},  // before year 0
        {INT64_MAX, ""},
        {INT64_MIN, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(Util::millisToUtcTimeText(c.ms), c.text);
        // The time-point form over the clock's own range (nanoseconds: about 1678 to 2261).
        if (c.ms > -9000000000000 && c.ms < 9000000000000) {
            // 9000000000000 ms are 9e18 ns, just below the signed 64-bit limit of about 9.22e18,
            // so this conversion cannot overflow for the rows let through.
            const system_clock::time_point point{duration_cast<system_clock::duration>(milliseconds(c.ms))};
            EXPECT_EQ(Util::toUtcTimeText(point), c.text);
        }
    }
}

TEST(Util, LocalTimeTextFollowsTheTimeZone) {
    std::string text, expected, later;
    {
        ScopedEnv tz("TZ", "UTC-9");  // POSIX spelling of nine hours east of UTC
        tzset();
        const std::time_t now = std::time(nullptr);
        text = Util::getLocalTimeText();
        expected = Util::millisToUtcTimeText((static_cast<std::int64_t>(now) + 9 * 3600) * 1000);
        // The clock is read before the call, so the hour may turn in between: with now at 13:59:59
        // the text may say 14:00:00, which only this later reading matches.
        later = Util::millisToUtcTimeText((static_cast<std::int64_t>(now) + 9 * 3600 + 2) * 1000);
    }
    tzset();  // the C library reads TZ again only when told
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << text;
    // Same hour as UTC+9 (allowing for the hour changing between the readings).
    EXPECT_TRUE(text.substr(0, 13) == expected.substr(0, 13) || text.substr(0, 13) == later.substr(0, 13))
        << text << " vs " << expected;
}

TEST(Util, NowMillisTextIsTheSystemClock) {
    using namespace std::chrono;
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::string text = Util::nowMillisText();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Thirteen digits tell milliseconds from seconds, which have ten digits at present.
    EXPECT_TRUE(std::regex_match(text, std::regex("[1-9][0-9]{12}"))) << text;
    const long long value = std::stoll(text);
    EXPECT_LE(before, value);
    EXPECT_LE(value, after);
}

TEST(Util, FileExistsForAnyKindOfEntry) {
    TempDir dir;
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before it is looked up.
    std::ofstream(dir.file("plain")) << "x";
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    std::ofstream(dir.file("\xED\x95\x9C.json")) << "{}";
    struct Case {
        std::wstring path;
        bool exists;
    };
    const Case cases[] = {
        {Util::fromUtf8(dir.file("plain")), true},
        {Util::fromUtf8(dir.file("folder")), true},
        {Util::fromUtf8(dir.path()) + L"/\uD55C.json", true},
        {Util::fromUtf8(dir.file("missing")), false},
        {Util::fromUtf8(dir.file("plain/below")), false},
        {L"", false},
        // A NUL must not cut the name down to an existing path.
        {Util::fromUtf8(dir.file("plain")) + std::wstring(1, L'\0') + L"ghost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::fileExists(c.path), c.exists) << Util::toUtf8Lossy(c.path);
}

}  // namespace
