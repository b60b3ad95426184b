#pragma once
// How a text is written into a log record. One record is one line of the log, so a text never brings
// a line end or another control character of its own into it, and one text costs a record a bounded
// number of bytes, whatever the game or the machine handed the library.
#include <cstddef>
#include <string>
#include <string_view>

namespace sdk::log {

// The most one item of a record (one operand of a log statement) takes in it; a longer one is cut
// there and its length noted.
constexpr std::size_t kItemCap = 1024;

// Appends text to out as a log line shows it: CR, LF and TAB as \r, \n and \t, every other C0 control
// code and DEL as \xHH (\x1b, \x00, \x7f), everything else as it is. Appends at most room bytes and
// lowers room by what it appended. Answers how many bytes of text went in: all of them, or fewer when
// the next byte, escape or UTF-8 sequence did not fit (a sequence is never split). Reads no further
// into text than room allows, so a long text costs what fits, not its length.
std::size_t appendEscaped(std::string& out, std::string_view text, std::size_t& room);

// "...(N bytes)": what follows an item cut at kItemCap, N its whole length.
void appendCutNote(std::string& out, std::size_t bytes);

// One text as one item of a record, escaped and cut: for the lines the sinks write themselves.
std::string escapedItem(std::string_view text);

}  // namespace sdk::log
