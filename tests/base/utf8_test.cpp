/*
 * Checks the conversions between wide text and UTF-8 in both directions, the strict and the lossy
 * encoder, and the validity check and clean-up of byte strings. The cases put a whole code point
 * into one wchar_t, up to U+10FFFF, so they need a wchar_t of 32 bits.
 */
#include "sdk/base/Utf8.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ToUtf8EncodesEachCodePoint) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    // The cases sit on both sides of each change in length: U+007F takes one byte and U+0080 two,
    // U+07FF two and U+0800 three, U+FFFF three and U+10000 four.
    const Case cases[] = {
        {L"", ""},
        {L"OrlixPC", "OrlixPC"},
        {std::wstring(1, L'\0'), std::string(1, '\0')},
        {L"\u007F", "\x7F"},
        {L"\u0080", "\xC2\x80"},
        {L"\u00E9", "\xC3\xA9"},
        {L"\u07FF", "\xDF\xBF"},
        {L"\u0800", "\xE0\xA0\x80"},
        {L"\uD55C\uAE00", "\xED\x95\x9C\xEA\xB8\x80"},
        {L"\uFFFD", "\xEF\xBF\xBD"},
        {std::wstring(1, static_cast<wchar_t>(0xFFFF)), "\xEF\xBF\xBF"},
        {std::wstring(1, static_cast<wchar_t>(0x10000)), "\xF0\x90\x80\x80"},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xF0\x9F\x98\x80"},
        {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Util::toUtf8(c.wide), c.utf8);
        EXPECT_EQ(Util::toUtf8Lossy(c.wide), c.utf8);
        EXPECT_EQ(Util::fromUtf8(c.utf8), c.wide) << "round trip";
    }
}

TEST(Utf8, ToUtf8RefusesWhatIsNoCodePoint) {
    // Both ends of the two surrogate ranges, the first value past U+10FFFF, and all bits set.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800),   static_cast<wchar_t>(0xDBFF),
                           static_cast<wchar_t>(0xDC00),   static_cast<wchar_t>(0xDFFF),
                           static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
    for (wchar_t c : bad) {
        SCOPED_TRACE(static_cast<long>(c));
        // The letters on both sides show that the lossy encoder puts one replacement for the bad
        // value and then carries on.
        const std::wstring text = std::wstring(L"ab") + c + L"cd";
        try {
            Util::toUtf8(text);
            ADD_FAILURE() << "no exception";
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "bad conversion");
        }
        EXPECT_EQ(Util::toUtf8Lossy(text), "ab" + kReplacement + "cd");
    }
}

TEST(Utf8, FromUtf8ReplacesEachMaximalInvalidSequence) {
    struct Case {
        const char* name;
        std::string utf8;
        std::wstring wide;
    };
    const std::wstring R(1, L'\uFFFD');
    // A sequence that is cut short but valid so far gives one replacement: F0 9F 98 becomes a
    // single U+FFFD. Where the second byte can't follow the lead, each byte counts alone: E0 must
    // be followed by A0 to BF, so E0 80 80 gives three. The same goes for ED before A0 and F4
    // before 90.
    const Case cases[] = {
        {"lone continuation", "a\x80z", L"a" + R + L"z"},
        {"two continuations", "\x80\xBF", R + R},
        {"truncated two-byte", "a\xC3", L"a" + R},
        {"truncated three-byte", "\xE0\xA0z", R + L"z"},
        {"truncated four-byte", "\xF0\x9F\x98", R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\x80", R + R + R},
        {"encoded surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"invalid lead", "\xF5\xFF", R + R},
        {"valid after invalid", "\xC3\x28", R + L"("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Util::fromUtf8(c.utf8), c.wide);
        EXPECT_FALSE(Util::isValidUtf8(c.utf8));
        // Sanitizing must equal decoding and encoding again, so the two replace invalid bytes by
        // one rule.
        EXPECT_EQ(Util::sanitizeUtf8(c.utf8), Util::toUtf8(c.wide));
        EXPECT_TRUE(Util::isValidUtf8(Util::sanitizeUtf8(c.utf8)));
    }
}

TEST(Utf8, SanitizeKeepsValidTextUnchanged) {
    // The explicit length keeps the NUL inside "a\0b", which must neither end the text nor count
    // as invalid.
    for (const std::string& text :
         {std::string(""), std::string("plain"), std::string("\xED\x95\x9C\xEA\xB8\x80"),
          std::string("a\0b", 3), std::string("\xF0\x9F\x98\x80")}) {
        EXPECT_TRUE(Util::isValidUtf8(text));
        EXPECT_EQ(Util::sanitizeUtf8(text), text);
    }
}

}  // namespace
