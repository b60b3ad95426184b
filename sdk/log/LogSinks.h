#pragma once
// The destinations behind the logging facade (sdk/log/Log.h), built on spdlog's sinks: the
// early-record hold, the rolling log file and the coloured console, all writing the library's own
// line format. Only the logger's set-up (sdk::SDKLogger) and tests need this header; everything else
// logs through Log.h.
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/log/Log.h"

namespace sdk::log {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// The seven severities map one to one onto spdlog's seven levels (none onto "off"), so a record
// keeps its severity through spdlog's message type.
spdlog::level::level_enum toSpdlogLevel(Severity severity) noexcept;
Severity fromSpdlogLevel(spdlog::level::level_enum level) noexcept;

// --- The logger's state (kept by the facade in Log.cpp) ---------------------------------------------

// Starts (or restarts) the logger at `max` with `sinks` as its only destinations, in this order.
void start(Severity max, std::vector<SinkPtr> sinks);

// Replaces the destinations. A stopped logger is started at `severityIfStopped`; a running one keeps
// its maximum severity.
void replaceSinks(std::vector<SinkPtr> sinks, Severity severityIfStopped);

// Stops the logger: nothing passes and no destination is left.
void stop() noexcept;

// The destinations every passing record currently goes to, in order.
std::vector<SinkPtr> currentSinks();

// Hands one record with the current time and thread id to the given destinations, in order. A
// destination that fails drops the record; the others still get it. Never throws.
void dispatch(const std::vector<SinkPtr>& sinks, Severity severity, std::string_view message) noexcept;

// --- The line format -----------------------------------------------------------------------------

// One log line: local date and time to the millisecond, the severity name left-aligned in five
// characters, the thread id in square brackets, the message and "\n", e.g.
// "2026-03-01 09:05:07.042 INFO  [4180] --> OrlixPC_Init\n". The message is escaped as a log shows any
// text (sdk/log/LogText.h), uncut, so that every line the sinks write is UTF-8 without a control
// character; a message the facade built is left as it is.
std::string formatLine(Severity severity, std::chrono::system_clock::time_point time, unsigned long long threadId,
                       std::string_view message);

// The line format as an spdlog formatter. A new file gets no header line, only the byte-order mark.
class ReleaseFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// --- The early-record hold ------------------------------------------------------------------------

// Holds the bare message text of every record (no time, severity or thread id) until the file logger
// starts; after clearMessages it keeps nothing more.
class SaveAppender final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    // The line format plays no part here: only the bare texts are kept.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    std::vector<std::string> copyMessages() const;
    void clearMessages();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    bool keeping_ = true;
};

// The process's one hold. It lives until the process ends.
const std::shared_ptr<SaveAppender>& saveAppender();

// --- The console ----------------------------------------------------------------------------------

// Writes each line to the process's console (sdk/platform/Console.h) in its severity's colour: fatal
// bright white on red, error bright red, warning bright yellow, debug and verbose bright cyan, info
// and none unchanged.
class ColorConsoleAppender final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    // The library's line format is fixed.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// --- The rolling file -----------------------------------------------------------------------------

constexpr std::size_t kLogFileMaxSize = 1048576;  // bytes per file before it rolls
constexpr std::size_t kLogFileRolledCopies = 2;   // "name.1.ext" and "name.2.ext": three files in all
// A file that could not be opened is tried again this long after.
constexpr std::chrono::seconds kLogFileRetry{60};

// The rolling log file's clock: when to try a file that could not be opened again. Tests give their own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The rolling log file at `path`, opened for appending now, close-on-exec, and only when it is a regular
// file with one name: it is opened without blocking and never through a link, so a FIFO, device, socket,
// folder, symbolic link or hard link at the name (or at the name after a roll) is a file that cannot be
// opened. A file that is empty when opened (a new one, or the fresh file after a roll) starts with the
// UTF-8 byte-order mark. The rolled copies are only renamed, never opened. When the file cannot be opened
// the answer drops the lines, says so once on the console (sdk/platform/Console.h), and the library works
// on; the first line logged kLogFileRetry or more later tries the file again (no thread waits for it), and
// once it opens, its first line says how many lines were dropped. `now` is the clock of those retries
// (the steady clock when empty).
SinkPtr makeRollingFileSink(const std::string& path, SteadyNow now = {});

}  // namespace sdk::log
