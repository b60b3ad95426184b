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
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>

namespace sdk::log {

// The SDK's seven severities; "none" always passes.
enum class Severity : int { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

// True when the logger exists and a record of this severity is not above its maximum severity.
bool isEnabled(Severity severity) noexcept;

// Hands one finished message (UTF-8, no line end) to the logger. Never throws.
void write(Severity severity, const std::string& message) noexcept;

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
// Cold and out of line: a released game logs errors only, so the compiler moves every log statement
// out of the code around it, and an export's own steps stay packed together. A game's thread runs an
// export after sleeping through its frame, with caches gone cold; every line of code it spans costs.
class Line {
public:
    // Numbers are written the same whatever global locale the game set ("1234567", never "1.234.567").
    [[gnu::cold]] explicit Line(Severity severity);
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    [[gnu::cold]] ~Line();

    template <class T>
    Line& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    Line& operator<<(const char* text) {
        stream_ << (text ? text : "");
        return *this;
    }
    Line& operator<<(const std::wstring& text) { return *this << std::wstring_view(text); }
    Line& operator<<(const wchar_t* text) { return *this << std::wstring_view(text ? text : L""); }
    Line& operator<<(wchar_t c) { return *this << std::wstring_view(&c, 1); }
    Line& operator<<(std::wstring_view text);

private:
    Severity severity_;
    std::ostringstream stream_;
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
