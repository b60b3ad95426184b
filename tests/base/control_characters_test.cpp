// Which texts may become header values: none holding a C0 control, DEL or a C1 control, wherever it
// stands (after a byte that is no UTF-8, too). The log's escaping judges by the same rule
// (tests/log/log_text_test.cpp holds the two side by side).
#include "sdk/base/ControlCharacters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ControlCharacters, C0DelAndC1AreFound) {
    struct Case {
        std::string text;
        bool holds;
    };
    const Case cases[] = {
        {"", false},
        {"w1", false},
        {"en-US", false},
        {" blank and ~", false},
        {"\xED\x95\x9C\xEA\xB5\xAD", false},  // Hangul
        {"\xC2\xA0", false},                  // U+00A0, the first character past C1
        {"\xC3\x85", false},                  // U+00C5: its last byte looks like U+0085's
        {"\x85", false},                      // a stray byte, no character: not judged here
        {"\xC2", false},                      // cut short
        {std::string("a\0b", 3), true},
        {"\x01", true},
        {"a\tb", true},
        {"a\nb", true},
        {"a\rb", true},
        {"\x1F", true},
        {"\x7F", true},
        {"\xC2\x80", true},
        {"x\xC2\x85", true},
        {"\xC2\x9F", true},
        {"\xC2\x9B"
         "31m",
         true},
        {"\xE0\xC2\x85", true},          // a lead byte cut short, then U+0085
        {"\xF0\x9F\xC2\x85", true},      // the same after two bytes of a four-byte sequence
        {"\xFF\xC2\x85", true},          // after a byte that never starts one
        {"\xC0\x85", false},              // U+0005 overlong: no UTF-8, not judged here
        {"\xE0\x82\x85", false},          // U+0085 overlong
        {"\xC2\xC2\x85", true},          // a C1 lead cut short by U+0085
        {"\xEF\xBF\xBD", false},          // U+FFFD, what the value store makes of invalid bytes
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const unsigned char b : c.text) shown += std::to_string(b) + " ";
        EXPECT_EQ(sdk::holdsControlCharacter(c.text), c.holds) << shown;
    }
}

// Where a control character stands in a text and how many bytes it takes.
TEST(ControlCharacters, EachControlIsFoundWhereItStandsWithItsLength) {
    const std::string text = std::string("a\x01\xC2\x85\xC3\x85\x7F") + '\0';
    const std::size_t lengths[] = {0, 1, 2, 0, 0, 0, 1, 1, 0};  // the last: past the end
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
        EXPECT_EQ(sdk::controlCharacterAt(text, pos), lengths[pos]) << pos;
    }
}

}  // namespace
