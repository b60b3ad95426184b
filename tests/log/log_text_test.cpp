// How a text is written into a log line: UTF-8 without a control character. C0 controls and DEL are
// escaped as before, the C1 controls as \u0080 to \u009f, every byte that is not part of a valid UTF-8
// sequence as \xHH; every other character stays as it is. An item is cut at its cap before whatever
// would not fit whole, and reads no further into its text than what fits.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sdk/base/ControlCharacters.h"
#include "sdk/log/Log.h"
#include "sdk/log/LogSinks.h"
#include "sdk/log/LogText.h"

namespace {

using sdk::log::kItemCap;
using sdk::log::Severity;

struct Case {
    const char* name;
    std::string text;
    std::string shown;
};

// Each case once as a whole item and once after a prefix, so that a sequence is judged the same
// wherever it stands.
void expectShown(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sdk::log::escapedItem(c.text), c.shown);
        EXPECT_EQ(sdk::log::escapedItem("ab" + c.text + "z"), "ab" + c.shown + "z");
        std::string whole;
        sdk::log::appendEscapedWhole(whole, c.text);
        EXPECT_EQ(whole, c.shown);
    }
}

// Control characters escaped, C0 as bytes and C1 as characters; every other character as it is.
TEST(LogText, ControlCharactersAreEscapedAndEveryOtherCharacterKept) {
    expectShown({
        {"line feed", "\n", "\\n"},
        {"carriage return", "\r", "\\r"},
        {"tab", "\t", "\\t"},
        {"NUL", std::string(1, '\0'), "\\x00"},
        {"escape", "\x1b[2J", "\\x1b[2J"},
        {"unit separator", "\x1f", "\\x1f"},
        {"DEL", "\x7f", "\\x7f"},
        {"first C1, U+0080", "\xC2\x80", "\\u0080"},
        {"next line, U+0085", "\xC2\x85", "\\u0085"},
        {"control sequence introducer, U+009B", "\xC2\x9B" "31m", "\\u009b31m"},
        {"last C1, U+009F", "\xC2\x9F", "\\u009f"},
        {"printable ASCII and backslashes", " ~C:\\logs\\ %d \\x41", " ~C:\\logs\\ %d \\x41"},
        {"no-break space, U+00A0, the first after C1", "\xC2\xA0", "\xC2\xA0"},
        {"2 bytes, U+00FF", "\xC3\xBF", "\xC3\xBF"},
        {"2 bytes, U+07FF", "\xDF\xBF", "\xDF\xBF"},
        {"3 bytes, U+0800", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        {"3 bytes, U+D7FF below the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"3 bytes, U+E000 above the surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        {"3 bytes, U+FFFD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"3 bytes, Hangul", "\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80"},
        {"4 bytes, U+10000", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        {"4 bytes, an emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"4 bytes, U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    });
}

TEST(LogText, EveryByteOfAnInvalidSequenceIsEscapedOnItsOwn) {
    expectShown({
        {"0xFF", "\xFF", "\\xff"},
        {"0xFE", "\xFE", "\\xfe"},
        {"a stray continuation byte", "\x80", "\\x80"},
        {"continuation bytes only", "\xBF\x9B", "\\xbf\\x9b"},
        {"overlong NUL", "\xC0\x80", "\\xc0\\x80"},
        {"overlong 2 bytes", "\xC1\xBF", "\\xc1\\xbf"},
        {"overlong 3 bytes", "\xE0\x9F\xBF", "\\xe0\\x9f\\xbf"},
        {"overlong 4 bytes", "\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},
        {"overlong C1 (U+009B in 3 bytes)", "\xE0\x82\x9B", "\\xe0\\x82\\x9b"},
        {"high surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"low surrogate", "\xED\xBF\xBF", "\\xed\\xbf\\xbf"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead byte 0xF5", "\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        {"2 bytes cut short by ASCII", "\xC3" "A", "\\xc3A"},
        {"3 bytes cut short by ASCII", "\xE2\x82" "A", "\\xe2\\x82A"},
        {"4 bytes cut short by a new sequence", "\xF0\x9F\x98\xC3\xA9", "\\xf0\\x9f\\x98\xC3\xA9"},
        {"a lead byte before a lead byte", "\xC3\xC3\xA9", "\\xc3\xC3\xA9"},
        {"a C1 lead cut short", "\xC2" "\n", "\\xc2\\n"},
    });
    // Cut short by the end of the text (the prefix form of expectShown would put a 'z' after them).
    for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
             {"\xC2", "\\xc2"}, {"\xE2\x82", "\\xe2\\x82"}, {"\xF0\x9F\x98", "\\xf0\\x9f\\x98"}}) {
        EXPECT_EQ(sdk::log::escapedItem(text), shown);
    }
}

// The UTF-8 bytes of one character.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    const int length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    out += static_cast<char>((0xF00 >> length) | (c >> (6 * (length - 1))));
    for (int i = length - 2; i >= 0; --i) out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
}

// Whether a line shown from a text without backslashes holds the escape of a control character (\n,
// \r, \t, \x00 to \x1f, \x7f, \u....), not only that of a byte that is no UTF-8 (\x80 to \xff).
bool showsAControl(const std::string& shown) {
    for (std::size_t at = shown.find('\\'); at != std::string::npos; at = shown.find('\\', at + 1)) {
        const char kind = shown.at(at + 1);
        if (kind == 'n' || kind == 'r' || kind == 't' || kind == 'u') return true;
        const int byte = std::stoi(shown.substr(at + 2, 2), nullptr, 16);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// A log line and a header value judge control characters by one rule: a line escapes exactly the
// characters a header value may not hold, each character of Unicode one way or the other, and in
// every text of one or two bytes (valid UTF-8 or not) it shows a control where the header's check
// finds one.
TEST(LogText, ALineEscapesExactlyTheCharactersAHeaderRefuses) {
    std::string text;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        text.clear();
        appendUtf8(text, c);
        const bool escaped = sdk::log::unchangedPrefix(text) != text.size();
        ASSERT_EQ(escaped, sdk::holdsControlCharacter(text)) << "U+" << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(escaped, sdk::isControlCharacter(c)) << "U+" << std::hex << static_cast<unsigned>(c);
    }
    for (unsigned first = 0; first < 0x100; ++first) {
        for (int second = -1; second < 0x100; ++second) {
            std::string text(1, static_cast<char>(first));
            if (second >= 0) text += static_cast<char>(second);
            if (text.find('\\') != std::string::npos) continue;
            ASSERT_EQ(showsAControl(sdk::log::escapedItem(text)), sdk::holdsControlCharacter(text))
                << std::hex << first << " " << second;
        }
    }
}

// Memory of which only the first page can be read.
class GuardedText {
public:
    GuardedText() {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        memory_ = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory_ != MAP_FAILED) ::mprotect(static_cast<char*>(memory_) + page_, page_, PROT_NONE);
    }
    ~GuardedText() {
        if (memory_ != MAP_FAILED) ::munmap(memory_, 2 * page_);
    }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    bool ok() const { return memory_ != MAP_FAILED; }
    // The readable page filled with the pattern, claimed as a text a thousand pages long.
    std::string_view filledWith(const std::string& pattern) {
        char* bytes = static_cast<char*>(memory_);
        for (std::size_t i = 0; i < page_; ++i) bytes[i] = pattern[i % pattern.size()];
        return std::string_view(bytes, 1000 * page_);
    }

private:
    std::size_t page_ = 0;
    void* memory_ = MAP_FAILED;
};

// The cap is kItemCap bytes of the item as written: whatever would cross it (a character, an escape)
// is left out whole and the item's length noted. A long text is read only as far as what fits.
TEST(LogText, TheCapCutsBeforeWhatWouldNotFitWhole) {
    struct CutCase {
        const char* name;
        std::string tail;    // after filler up to the cap
        std::size_t shownAs;  // bytes the tail takes when written
    };
    const std::vector<CutCase> cases = {
        {"2-byte character", "\xC3\xA9", 2},  {"3-byte character", "\xE2\x82\xAC", 3},
        {"4-byte character", "\xF0\x9F\x98\x80", 4}, {"C1 escape", "\xC2\x9B", 6},
        {"byte escape", "\xFF", 4},           {"control escape", "\x1b", 4},
        {"line feed", "\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fits = std::string(kItemCap - c.shownAs, 'a') + c.tail;
        const std::string shown = sdk::log::escapedItem(fits);
        EXPECT_EQ(shown.size(), kItemCap) << "exactly at the cap, nothing is cut";
        EXPECT_EQ(shown.find("bytes)"), std::string::npos);

        const std::string over = std::string(kItemCap - c.shownAs + 1, 'a') + c.tail;
        EXPECT_EQ(sdk::log::escapedItem(over),
                  std::string(kItemCap - c.shownAs + 1, 'a') + "...(" + std::to_string(over.size()) + " bytes)");
    }

    // A text of which only the first page can be read: an escaper that read past what fits would fault.
    GuardedText guarded;
    ASSERT_TRUE(guarded.ok());
    for (const std::string& pattern : {std::string("\xFF"), std::string("\xC2\x9B"), std::string("\xE2\x82\xAC"),
                                       std::string("\xF0\x9F\x98\x80"), std::string("a\n")}) {
        const std::string_view text = guarded.filledWith(pattern);
        const std::string shown = sdk::log::escapedItem(text);
        EXPECT_LE(shown.size(), kItemCap + 32);
        EXPECT_NE(shown.find("...(" + std::to_string(text.size()) + " bytes)"), std::string::npos);
    }
}

TEST(LogText, UnfinishedTailsAndUnchangedPrefixes) {
    EXPECT_EQ(sdk::log::unfinishedTail("\xC3"), 1u);
    EXPECT_EQ(sdk::log::unfinishedTail("\xE2\x82"), 2u);
    EXPECT_EQ(sdk::log::unfinishedTail("\xF0\x9F\x98"), 3u);
    EXPECT_EQ(sdk::log::unfinishedTail("\xE0\x80"), 0u) << "already overlong";
    EXPECT_EQ(sdk::log::unfinishedTail("\xED\xA0"), 0u) << "already a surrogate";
    EXPECT_EQ(sdk::log::unfinishedTail("\xC3\xA9"), 0u) << "complete";
    EXPECT_EQ(sdk::log::unfinishedTail("a"), 0u);
    EXPECT_EQ(sdk::log::unfinishedTail(""), 0u);
    EXPECT_EQ(sdk::log::unchangedPrefix("ab\xC3\xA9 \xC2\x9B"), 5u);
    EXPECT_EQ(sdk::log::unchangedPrefix("plain"), 5u);
}

// Whatever reaches a sink another way than through the facade (the sinks' own lines, the early records
// copied into the file and the console) is written as the facade would write it.
TEST(LogText, EveryLineASinkWritesIsEscaped) {
    const auto t = std::chrono::system_clock::time_point{};
    const std::string line = sdk::log::formatLine(Severity::error, t, 7, "path /x\xC2\x9B\xFF\n.log");
    EXPECT_NE(line.find("] path /x\\u009b\\xff\\n.log\n"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // A message the facade built goes in unchanged.
    const std::string built = sdk::log::escapedItem("\xC2\x9B\xFF\\ \xC3\xA9");
    EXPECT_NE(sdk::log::formatLine(Severity::info, t, 7, built).find("] " + built + "\n"), std::string::npos);
}

// An item a stream hands over in pieces, one byte at a time: a sequence split between pieces is one
// character, as if whole.
struct ByteByByte {
    std::string text;
};
std::ostream& operator<<(std::ostream& out, const ByteByByte& b) {
    for (char c : b.text) out.put(c);
    return out;
}

class LogTextCaptured : public ::testing::Test {
protected:
    void SetUp() override {
        sdk::log::setCapture([this](Severity, const std::string& m) { seen_.push_back(m); });
        sdk::log::setMaxSeverity(Severity::verbose);
    }
    void TearDown() override {
        sdk::log::setCapture({});
        sdk::log::setMaxSeverity(saved_);
    }
    Severity saved_ = sdk::log::maxSeverity();
    std::vector<std::string> seen_;
};

TEST_F(LogTextCaptured, EveryKindOfItemIsWrittenAsValidUtf8WithoutControls) {
    const std::string longSplit = std::string(kItemCap - 1, 'a') + "\xC3\xA9";
    struct ItemCase {
        const char* name;
        std::function<void()> log;
        std::string expected;
    };
    const std::vector<ItemCase> cases = {
        {"string", [] { LOG_INFO << std::string("k\xC2\x9B\xFF"); }, "k\\u009b\\xff"},
        {"C text", [] { LOG_INFO << "k\xC2\x9B\xFF"; }, "k\\u009b\\xff"},
        {"character items, each on its own", [] { LOG_INFO << '\xC3' << '\xA9'; }, "\\xc3\\xa9"},
        {"wide C1 character", [] { LOG_INFO << std::wstring(L"\u009b\u00ff"); }, "\\u009b\xC3\xBF"},
        {"wide lone surrogate and past U+10FFFF",
         [] { LOG_INFO << std::wstring{static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0x110000)}; },
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"streamed byte by byte, split sequences",
         [] { LOG_INFO << ByteByByte{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC2\x9B"}; },
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u009b"},
        {"streamed byte by byte, invalid",
         [] { LOG_INFO << ByteByByte{"\xF0\x9F" "A\xED\xA0\x80\xFF"}; },
         "\\xf0\\x9fA\\xed\\xa0\\x80\\xff"},
        {"streamed, ending inside a sequence", [] { LOG_INFO << ByteByByte{"x\xE2\x82"} << "|"; },
         "x\\xe2\\x82|"},
        {"streamed, a split sequence at the cap", [&] { LOG_INFO << ByteByByte{longSplit}; },
         std::string(kItemCap - 1, 'a') + "...(1025 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.log();
        ASSERT_FALSE(seen_.empty());
        EXPECT_EQ(seen_.back(), c.expected);
    }
}

}  // namespace
