#include "sdk/log/SDKLogger.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "sdk/log/LogSinks.h"
#include "sdk/base/Utf8.h"
#include "sdk/platform/Process.h"

namespace sdk {
namespace {

// Constant-initialised: set while the library loads, read for the life of the process.
std::atomic<bool> g_consoleMode{false};
std::once_flag g_fileLogOnce;

void startFileLog(const std::string& path, log::Severity mapped) {
    const bool console = SDKLogger::isConsoleMode();
    std::vector<log::SinkPtr> added{log::makeRollingFileSink(path)};
    if (console) added.push_back(std::make_shared<log::ColorConsoleAppender>());

    // The hold stays attached while its texts are copied, so a record logged meanwhile by another
    // thread is lost nowhere.
    const auto& hold = log::saveAppender();
    std::vector<log::SinkPtr> withHold{hold};
    withHold.insert(withHold.end(), added.begin(), added.end());
    log::replaceSinks(withHold, console ? log::Severity::verbose : mapped);

    // The severity is still the load-time one (verbose in console mode, info otherwise), so the held
    // texts reach the file and the console in console mode only.
    for (const auto& text : hold->copyMessages()) {
        if (log::exists() && static_cast<int>(log::maxSeverity()) >= static_cast<int>(log::Severity::debug))
            log::dispatch(added, log::Severity::debug, text);
    }
    hold->clearMessages();
    log::replaceSinks(added, console ? log::Severity::verbose : mapped);
}

}  // namespace

SDKLogger::SDKLogger() noexcept {
    try {
        if (consoleModeRequested(platform::commandLineArguments())) g_consoleMode.store(true);
    } catch (...) {
    }
}

bool SDKLogger::consoleModeRequested(const std::vector<std::string>& arguments) {
    if (::access(kConsoleMarkerFile, F_OK) == 0) return true;
    for (const auto& argument : arguments)
        if (argument == kConsoleSwitch) return true;
    return false;
}

bool SDKLogger::isConsoleMode() noexcept { return g_consoleMode.load(); }

log::Severity SDKLogger::mapLogLevel(int logLevel) noexcept {
    switch (logLevel) {
        case 2: return log::Severity::error;
        case 3: return log::Severity::info;
        case 4: return log::Severity::debug;
        default: return log::Severity::none;
    }
}

std::string SDKLogger::logFilePath(const wchar_t* logPath) {
    if (logPath == nullptr || *logPath == L'\0') {
        const std::string cwd = platform::currentDirectory();
        // An unreadable current directory must not turn into the file system's root.
        return cwd.empty() ? std::string(kLogFileName) : cwd + "/" + kLogFileName;
    }
    return Util::toUtf8(logPath) + "/" + kLogFileName;
}

void SDKLogger::writeFileLog(int& logLevel, const wchar_t* logPath) const noexcept {
    try {
        const std::string path = logFilePath(logPath);
        const log::Severity mapped = mapLogLevel(logLevel);
        std::call_once(g_fileLogOnce, startFileLog, path, mapped);
        log::setMaxSeverity(isConsoleMode() ? log::Severity::verbose : mapped);
    } catch (...) {
    }
}

void SDKLogger::startAtLoad() noexcept {
    try {
        log::start(isConsoleMode() ? log::Severity::verbose : log::Severity::info, {log::saveAppender()});
    } catch (...) {
    }
}

void SDKLogger::resetAfterLoadFailure() noexcept { log::stop(); }

}  // namespace sdk
