/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, and the display form built for a
 * terminal. Malformed input never fails: each bad piece becomes U+FFFD, while ToDisplay also turns
 * control characters into question marks. A null pointer yields an empty string.
 */
#include "console/TextConversion.h"

#include <gtest/gtest.h>

namespace {

struct WideCase {
    const char* name;
    std::string narrow;
    std::u16string wide;
};

TEST(ToWide, ConvertsUtf8AndReplacesEachMaximalInvalidSequence) {
    // E0 must be followed by A0 to BF, so in E0 80 80 no two bytes belong together and three
    // replacements result; E2 82 is a valid start, so it yields one. The literal before "A" is
    // split because A would extend the hex escape.
    const WideCase cases[] = {
        {"ascii", "abc", u"abc"},
        {"empty", "", u""},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"invalid lead byte", "\xFF", u"\uFFFD"},
        {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated sequence is one replacement", "\xE2\x82" "A", u"\uFFFD" u"A"},
        {"truncated at the end", "x\xF0\x9F\x98", u"x\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(ToWide(c.narrow), c.wide) << c.name;
}

TEST(ToNarrow, ConvertsUtf16AndReplacesLoneSurrogates) {
    const WideCase cases[] = {
        {"ascii", "abc", u"abc"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"surrogate pair is one four-byte sequence", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"lone high surrogate", "\xEF\xBF\xBD", std::u16string(1, char16_t(0xD800))},
        {"lone low surrogate", "a\xEF\xBF\xBD", std::u16string(u"a") + char16_t(0xDC00)},
        {"high surrogate before a letter", "\xEF\xBF\xBD" "A", std::u16string(1, char16_t(0xD83D)) + u"A"},
        {"reversed pair", "\xEF\xBF\xBD\xEF\xBF\xBD", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToNarrow(c.wide), c.narrow) << c.name;
        // The pointer form stops at the terminator, so rows must not contain a null character.
        EXPECT_EQ(ToNarrow(c.wide.c_str()), c.narrow) << c.name;
        EXPECT_EQ(ToUtf8(c.wide), c.narrow) << c.name;
    }
    // The cast selects the pointer overload.
    EXPECT_EQ(ToNarrow(static_cast<const char16_t*>(nullptr)), "");
}

TEST(ToUtf8, RoundTripsEveryValidText) {
    const std::u16string text = u"Lobby \u00E9\u4E2D\U0001F600 end";
    EXPECT_EQ(ToWide(ToUtf8(text)), text);
    EXPECT_EQ(ToUtf8(u"abc").size(), 3u);
    EXPECT_EQ(ToUtf8(u"\u00E9").size(), 2u);
}

TEST(ToDisplay, ReplacesControlCharactersSoPeersCannotDriveTheTerminal) {
    EXPECT_EQ(ToDisplay(u"Mallory\x1b]0;owned\x07"), "Mallory?]0;owned?");
    EXPECT_EQ(ToDisplay(u"a\nb\tc\rd\x7f" u"e\u0085f\u009bg"), "a?b?c?d?e?f?g");
    EXPECT_EQ(ToDisplay(u"Chlo\u00e9 \U0001F600"), "Chlo\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(ToDisplay(static_cast<const char16_t*>(nullptr)), "");

    // C2 9B is the UTF-8 form of the control U+009B, so two bytes become one question mark; FF is
    // invalid and becomes U+FFFD.
    const char bytes[] = "ok\x1b[2J\xC2\x9B" "end\xFF";
    EXPECT_EQ(ToDisplay(bytes, sizeof bytes - 1), "ok?[2J?end\xEF\xBF\xBD");
    EXPECT_EQ(ToDisplay(nullptr, 5), "");
}

}  // namespace
