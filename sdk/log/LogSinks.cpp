#include "sdk/log/LogSinks.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "sdk/platform/Console.h"

namespace sdk::log {

spdlog::level::level_enum toSpdlogLevel(Severity severity) noexcept {
    switch (severity) {
        case Severity::none: return spdlog::level::off;
        case Severity::fatal: return spdlog::level::critical;
        case Severity::error: return spdlog::level::err;
        case Severity::warning: return spdlog::level::warn;
        case Severity::info: return spdlog::level::info;
        case Severity::debug: return spdlog::level::debug;
        case Severity::verbose: return spdlog::level::trace;
    }
    return spdlog::level::off;
}

Severity fromSpdlogLevel(spdlog::level::level_enum level) noexcept {
    switch (level) {
        case spdlog::level::off: return Severity::none;
        case spdlog::level::critical: return Severity::fatal;
        case spdlog::level::err: return Severity::error;
        case spdlog::level::warn: return Severity::warning;
        case spdlog::level::info: return Severity::info;
        case spdlog::level::debug: return Severity::debug;
        case spdlog::level::trace: return Severity::verbose;
        default: break;
    }
    return Severity::none;
}

std::string formatLine(Severity severity, std::chrono::system_clock::time_point time, unsigned long long threadId,
                       std::string_view message) {
    using namespace std::chrono;
    const auto sinceEpoch = time.time_since_epoch();
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - seconds).count();
    if (millis < 0) {  // before 1970 the remainder is negative
        seconds -= std::chrono::seconds(1);
        millis += 1000;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&whole, &local);

    char head[96];
    const int n = std::snprintf(head, sizeof head, "%d-%02d-%02d %02d:%02d:%02d.%03d %-5s [%llu] ",
                                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec, static_cast<int>(millis), severityName(severity), threadId);
    std::string line;
    line.reserve(static_cast<size_t>(n > 0 ? n : 0) + message.size() + 1);
    if (n > 0) line.append(head, static_cast<size_t>(n) < sizeof head ? static_cast<size_t>(n) : sizeof head - 1);
    line.append(message);
    line += '\n';
    return line;
}

namespace {
std::string formatMessage(const spdlog::details::log_msg& msg) {
    return formatLine(fromSpdlogLevel(msg.level), msg.time, msg.thread_id,
                      std::string_view(msg.payload.data(), msg.payload.size()));
}
}  // namespace

void ReleaseFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const std::string line = formatMessage(msg);
    dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> ReleaseFormatter::clone() const { return std::make_unique<ReleaseFormatter>(); }

void SaveAppender::log(const spdlog::details::log_msg& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keeping_) messages_.emplace_back(msg.payload.data(), msg.payload.size());
}

std::vector<std::string> SaveAppender::copyMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void SaveAppender::clearMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
    messages_.shrink_to_fit();
    keeping_ = false;
}

void ColorConsoleAppender::log(const spdlog::details::log_msg& msg) {
    using platform::ConsoleColour;
    ConsoleColour colour = ConsoleColour::unchanged;
    switch (fromSpdlogLevel(msg.level)) {
        case Severity::fatal: colour = ConsoleColour::whiteOnRed; break;
        case Severity::error: colour = ConsoleColour::brightRed; break;
        case Severity::warning: colour = ConsoleColour::brightYellow; break;
        case Severity::debug:
        case Severity::verbose: colour = ConsoleColour::brightCyan; break;
        case Severity::info:
        case Severity::none: break;
    }
    platform::Console::write(colour, formatMessage(msg));
}

SinkPtr makeRollingFileSink(const std::string& path) {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        // Programs the game starts (an updater, a crash reporter) must not inherit the log file.
        if (file) {
            const int fd = fileno(file);
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        struct stat st {};
        if (file && ::fstat(fileno(file), &st) == 0 && st.st_size == 0) {
            static const char bom[] = "\xEF\xBB\xBF";
            std::fwrite(bom, 1, 3, file);
            // The sink reads the file's size right after opening; it must see the mark.
            std::fflush(file);
        }
    };
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLogFileMaxSize, kLogFileRolledCopies,
                                                                           false, handlers);
        sink->set_formatter(std::make_unique<ReleaseFormatter>());
        return sink;
    } catch (...) {
        return std::make_shared<spdlog::sinks::null_sink_mt>();
    }
}

}  // namespace sdk::log
