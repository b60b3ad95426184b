#pragma once
// How a text is written into a log record. One record is one line of the log, and every line is UTF-8
// without a control character, so a text never brings a line end, a terminal's control sequence or a
// byte a reader cannot decode into it; and one text costs a record a bounded number of bytes, whatever
// the game or the machine handed the library.
#include <cstddef>
#include <string>
#include <string_view>

namespace sdk::log {

// The most one item of a record (one operand of a log statement) takes in it; a longer one is cut
// there and its length noted.
constexpr std::size_t kItemCap = 1024;

// Appends text to out as a log line shows it, every control character (sdk::isControlCharacter, the
// rule header values are judged by) escaped:
// - CR, LF and TAB as \r, \n and \t, every other C0 control code and DEL as \xHH (\x1b, \x00, \x7f);
// - the C1 control codes U+0080 to U+009F as \u0080 to \u009f (U+009B starts a terminal's control
//   sequence; the \u form tells a character from a byte);
// - every byte that is not part of a valid UTF-8 sequence (an overlong form, a surrogate, a value
//   past U+10FFFF, a sequence cut short, a stray continuation byte, 0xC0, 0xC1, 0xF5 to 0xFF) as
//   \xHH, one escape per byte;
// - everything else (printable ASCII, backslashes, every other character) as it is.
// Appends at most room bytes and lowers room by what it appended. Answers how many bytes of text went
// in: all of them, or fewer when the next byte, escape or UTF-8 sequence did not fit (a sequence or an
// escape is never split). Reads no further into text than room allows, so a long text costs what fits,
// not its length.
//
// With more, the text is a piece of a longer one: a UTF-8 sequence begun at its very end and not yet
// wrong is left for the next piece (the answer then falls short of the text by that sequence's start,
// 1 to 3 bytes; see unfinishedTail).
std::size_t appendEscaped(std::string& out, std::string_view text, std::size_t& room, bool more = false);

// The length (1 to 3) of a UTF-8 sequence begun at the end of text that further bytes could still make
// valid, when text is exactly that; else 0.
std::size_t unfinishedTail(std::string_view text) noexcept;

// The length of the start of text that a log line shows unchanged (appendEscaped would copy it as it is).
std::size_t unchangedPrefix(std::string_view text) noexcept;

// Appends the whole text escaped as above, without a cap: for whole messages, whose items were cut.
void appendEscapedWhole(std::string& out, std::string_view text);

// "...(N bytes)": what follows an item cut at kItemCap, N its whole length.
void appendCutNote(std::string& out, std::size_t bytes);

// One text as one item of a record, escaped and cut: for the lines the sinks write themselves.
std::string escapedItem(std::string_view text);

}  // namespace sdk::log
