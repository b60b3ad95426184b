/*
 * Pins down how typed UTF-16 text becomes a number. Leading ASCII white space and one sign are
 * accepted, then digits count up to the first other character. Without digits, or out of range,
 * the ParseInt functions return the caller's fallback.
 */
#include "console/NumberParse.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::u16string typed;
    int64_t expected;
};

TEST(ParseInt32Or, FallsBackOnNoDigitsOrOutOfRange) {
    // No row types 32, so a 32 can only be the fallback. "0x10" gives 0 because reading stops at
    // the x.
    const Case cases[] = {
        {u"12", 12},        {u"abc", 32},          {u"12abc", 12},        {u" 7", 7},
        {u"\t\n-5", -5},    {u"+8", 8},            {u"-0", 0},            {u"00012", 12},
        {u"", 32},          {u"-", 32},            {u"+ 5", 32},          {u"- 5", 32},
        {u"0x10", 0},       {u"3.9", 3},           {u"1e3", 1},           {u"99999999999", 32},
        {u"2147483647", 2147483647},  {u"2147483648", 32},  {u"-2147483648", -2147483647 - 1},
        {u"-2147483649", 32},         {u"\uFF11\uFF12", 32},  // full-width digits are no digits
        {u"\u00A07", 32},             // only ASCII white space is skipped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInt32Or(c.typed, 32), c.expected) << std::string(c.typed.begin(), c.typed.end());
    }
}

TEST(ParseInt64Or, CoversTheWholeSignedRange) {
    // One past either limit must give the fallback 0, neither wrapping nor clamping.
    const Case cases[] = {
        {u"9223372036854775807", INT64_MAX},
        {u"9223372036854775808", 0},
        {u"-9223372036854775808", INT64_MIN},
        {u"-9223372036854775809", 0},
        {u"123456789012345678901234567890", 0},
        {u"abc", 0},
        {u"1001", 1001},
        {u"  -42xyz", -42},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInt64Or(c.typed, 0), c.expected) << std::string(c.typed.begin(), c.typed.end());
    }
}

TEST(ParseNumber, HonoursTheGivenBounds) {
    // Both bounds belong together with the range 0 to 5: 5 passes, 6 and -1 give nullopt.
    EXPECT_EQ(ParseNumber(u"5", 0, 5), std::optional<int64_t>(5));
    EXPECT_EQ(ParseNumber(u"6", 0, 5), std::nullopt);
    EXPECT_EQ(ParseNumber(u"-1", 0, 5), std::nullopt);
}

}  // namespace
