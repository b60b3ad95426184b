// Which texts may become header values: none holding a C0 control, DEL or a C1 control.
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
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const unsigned char b : c.text) shown += std::to_string(b) + " ";
        EXPECT_EQ(sdk::holdsControlCharacter(c.text), c.holds) << shown;
    }
}

}  // namespace
