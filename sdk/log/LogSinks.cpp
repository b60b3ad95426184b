#include "sdk/log/LogSinks.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "sdk/log/LogText.h"
#include "sdk/platform/Console.h"
#include "sdk/platform/Process.h"
#include "sdk/platform/SafeFile.h"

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
    // A message the facade built is already as a line shows it, and goes in unchanged; whatever reached
    // a sink another way (the sinks' own lines, the early records copied into the file) is escaped here.
    appendEscapedWhole(line, message);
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

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// "dir/OrlixPCSDK.log" rolls into "dir/OrlixPCSDK.1.log": the number goes before the extension.
std::string rolledName(const std::string& path, std::size_t index) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    const std::string number = "." + std::to_string(index);
    if (dot == std::string::npos || dot <= nameStart) return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}


// The rolling file, on a descriptor of our own: spdlog's file helper opens with fopen, which blocks for
// ever on a FIFO, follows a planted link, and sleeps and retries on the caller's thread when a roll fails.
// The file is written unbuffered, so every line is on the disk when the game crashes.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RollingFileSink(std::string path, SteadyNow now)
        : path_(std::move(path)),
          now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {
        open();
    }
    ~RollingFileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    RollingFileSink(const RollingFileSink&) = delete;
    RollingFileSink& operator=(const RollingFileSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (fd_ < 0 && !reopened()) {
            ++dropped_;
            return;
        }
        const std::string line = formatMessage(msg);
        // A file holding no more than its mark is not rolled for one long line.
        if (size_ + line.size() > kLogFileMaxSize && size_ > kByteOrderMark.size()) roll();
        if (fd_ >= 0) {
            platform::writeAll(fd_, line, &size_);
        } else {
            ++dropped_;
        }
    }
    void flush_() override {}
    // The library's line format is fixed.
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

  private:
    // A FIFO, device, link or folder at the name, or a file that cannot be opened: the lines are dropped,
    // and the console says so once (the log itself is what failed) until the file opens again.
    void open() {
        const platform::FileAppend opened = platform::openRegularForAppend(path_);
        if (opened.status != platform::FileReadStatus::ok) {
            drop(platform::describe(opened));
            return;
        }
        fd_ = opened.fd;
        toldConsole_ = false;
        struct stat info {};
        size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
        if (size_ == 0) platform::writeAll(fd_, kByteOrderMark, &size_);
        if (dropped_ > 0) {
            const std::string gap = "    " + std::to_string(dropped_) +
                                    " log lines were dropped while the log file could not be opened";
            platform::writeAll(
                fd_,
                formatLine(Severity::warning, std::chrono::system_clock::now(), platform::threadId(), gap),
                &size_);
            dropped_ = 0;
        }
    }

    // Checked as each record comes while the file is closed: no thread waits for the retry.
    bool reopened() {
        if (now_() < retryAt_) return false;
        open();
        return fd_ >= 0;
    }

    void roll() {
        // Oldest first; a missing copy is no failure.
        for (std::size_t i = kLogFileRolledCopies; i > 1; --i) {
            ::rename(rolledName(path_, i - 1).c_str(), rolledName(path_, i).c_str());
        }
        if (::rename(path_.c_str(), rolledName(path_, 1).c_str()) != 0 && errno != ENOENT) {
            // The file cannot move away (a folder stands at the first copy's name): it starts over, so
            // that it never grows without bound.
            if (::ftruncate(fd_, 0) == 0) {
                size_ = 0;
                platform::writeAll(fd_, kByteOrderMark, &size_);
            }
            return;
        }
        ::close(fd_);
        fd_ = -1;
        size_ = 0;
        open();
    }

    void drop(const std::string& why) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        retryAt_ = now_() + kLogFileRetry;
        if (toldConsole_) return;
        toldConsole_ = true;
        // The path is the game's text: written as any logged text is.
        const std::string message =
            "the log file " + escapedItem(path_) + " " + why + ": its lines are dropped";
        platform::Console::write(
            platform::ConsoleColour::brightRed,
            formatLine(Severity::error, std::chrono::system_clock::now(), platform::threadId(), message));
    }

    const std::string path_;
    const SteadyNow now_;
    int fd_ = -1;
    std::size_t size_ = 0;  // bytes in the file, the mark included
    bool toldConsole_ = false;
    std::chrono::steady_clock::time_point retryAt_{};  // while the file is closed: when to try it again
    std::size_t dropped_ = 0;                          // lines dropped since the file was closed
};

}  // namespace

SinkPtr makeRollingFileSink(const std::string& path, SteadyNow now) {
    try {
        return std::make_shared<RollingFileSink>(path, std::move(now));
    } catch (...) {
        return std::make_shared<spdlog::sinks::null_sink_mt>();
    }
}

}  // namespace sdk::log
