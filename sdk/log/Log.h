#pragma once
// The library's logging facade. Every log statement goes through ORLIX_LOG (or the LOG_* shorthands),
// which tests that the logger exists and lets the record's severity through before the message is
// built, so a disabled statement costs one atomic load.
//
//   LOG_INFO << "--> " << "OrlixPC_Init";
//   LOG_DEBUG << "    osVersion : " << text;      // wide texts are written as UTF-8
//
// Where the records go (the early-record hold, the rolling file, the console) is set up by
// sdk::SDKLogger (sdk/log/SDKLogger.h). The facade and everything it writes to live until the
// process ends, so a record logged from a static destructor or a late thread never reaches a
// destroyed sink. Until the library's load-time set-up runs (unit tests that link the SDK's objects),
// the logger exists at info with no destination but the test capture.
#include <charconv>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "sdk/log/LogText.h"

namespace sdk::log {

// The SDK's seven severities; "none" always passes.
enum class Severity : int { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

// True when the logger exists and a record of this severity is not above its maximum severity.
bool isEnabled(Severity severity) noexcept;

// The logger's maximum severity (what passes). Set at load and by the file logger's start. While the
// logger is stopped (see exists) it answers a value below Severity::none; handing that value back to
// setMaxSeverity stops the logger again, any other value starts it with the destinations it had.
Severity maxSeverity() noexcept;
void setMaxSeverity(Severity severity) noexcept;

// False while the logger is stopped: then no record passes, not even one of severity none.
bool exists() noexcept;

// The name a log line shows: "NONE", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB" ("" for a
// value outside the seven).
const char* severityName(Severity severity) noexcept;

// Test seam: while a capture is installed, every record that passes is also handed to it, on the
// logging thread, one record at a time (the capture must not log). Install an empty function to
// remove it.
using Capture = std::function<void(Severity, const std::string&)>;
void setCapture(Capture capture);

// Builds one record's message and writes it when the statement ends.
//
// One record is one line of UTF-8 without a control character, whatever its items hold: each item
// (every operand of <<) is written as it is appended, once, with its control characters escaped (\n,
// \r, \t, \x1b, \u009b, ...) and every byte that is not UTF-8 written as \xHH, and one that would
// take more than kItemCap bytes is cut there, its length in bytes noted: "...(20971520 bytes)". A
// text from outside can therefore neither start a line of its own nor make a record cost without
// bound. Nothing here throws: a record that runs out of memory is dropped.
//
// Cold and out of line: a released game logs errors only, so the compiler moves every log statement
// out of the code around it, and an export's own steps stay packed together. A game's thread runs an
// export after sleeping through its frame, with caches gone cold; every line of code it spans costs.
class Line {
public:
    [[gnu::cold]] explicit Line(Severity severity) noexcept;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    [[gnu::cold]] ~Line();

    Line& operator<<(std::string_view text) noexcept;
    Line& operator<<(const std::string& text) noexcept { return *this << std::string_view(text); }
    Line& operator<<(const char* text) noexcept;
    Line& operator<<(char* text) noexcept { return *this << static_cast<const char*>(text); }
    Line& operator<<(char c) noexcept { return *this << std::string_view(&c, 1); }
    // Wide texts are written as UTF-8, an unconvertible character as U+FFFD.
    Line& operator<<(std::wstring_view text) noexcept;
    Line& operator<<(const std::wstring& text) noexcept { return *this << std::wstring_view(text); }
    Line& operator<<(const wchar_t* text) noexcept { return *this << std::wstring_view(text ? text : L""); }
    Line& operator<<(wchar_t* text) noexcept { return *this << static_cast<const wchar_t*>(text); }
    Line& operator<<(wchar_t c) noexcept { return *this << std::wstring_view(&c, 1); }
    Line& operator<<(bool value) noexcept { return *this << std::string_view(value ? "1" : "0"); }

    // Integers in decimal; anything else (floating point, JSON values, ...) as a stream with the classic
    // locale writes it: the same whatever global locale the game set ("1234567", never "1.234.567").
    template <class T>
    Line& operator<<(const T& value) noexcept {
        if constexpr (std::is_integral_v<T> && !isCharacter<T>) {
            char digits[48];
            const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
            return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
        } else {
            try {
                if (std::ostream* out = stream()) *out << value;
            } catch (...) {
                failed_ = true;
            }
            endItem();
            return *this;
        }
    }

private:
    template <class T>
    static constexpr bool isCharacter =
        std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
        std::is_same_v<T, wchar_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

    class ItemStream;

    // Appends a piece of the current item, escaped, within what is left of its cap. A stream may hand
    // an item over in pieces that split a UTF-8 sequence: its start waits for the next piece.
    void append(std::string_view piece) noexcept;
    // Appends what text of the current item fits, as pieces continue; false when the item was cut.
    bool appendPart(std::string_view text);
    // Ends the current item: notes its length when it was cut.
    void endItem() noexcept;
    // The stream for items that are not texts or integers, made at the first such item.
    std::ostream* stream() noexcept;

    Severity severity_;
    bool failed_ = false;   // memory ran out: the record is dropped
    bool cut_ = false;      // the current item was cut
    std::size_t room_ = kItemCap;  // bytes the current item may still add
    std::size_t itemBytes_ = 0;    // bytes of the current item so far, as given
    // The start of a UTF-8 sequence the last piece of a streamed item ended inside: the next piece may
    // complete it.
    char carry_[3] = {};
    std::size_t carrySize_ = 0;
    std::string text_;
    std::unique_ptr<ItemStream> stream_;
};

}  // namespace sdk::log

#define ORLIX_LOG(sev)                                             \
    if (!::sdk::log::isEnabled(::sdk::log::Severity::sev)) {      \
    } else                                                         \
        ::sdk::log::Line(::sdk::log::Severity::sev)

#define LOG_NONE ORLIX_LOG(none)
#define LOG_FATAL ORLIX_LOG(fatal)
#define LOG_ERROR ORLIX_LOG(error)
#define LOG_WARN ORLIX_LOG(warning)
#define LOG_INFO ORLIX_LOG(info)
#define LOG_DEBUG ORLIX_LOG(debug)
#define LOG_VERBOSE ORLIX_LOG(verbose)
