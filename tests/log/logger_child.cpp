// Runs the logger's life in a fresh process, as the library does it, from commands on the command
// line (the file logger starts once per process, so each scenario needs a process of its own):
//   load                      make the SDKLogger (console-mode detection) and start the logger as the
//                             library's load does, then log the load banner at severity none
//   load-failed               make the SDKLogger, then take the load's failure path
//   log:<severity>:<text>     log one record (severity: none fatal error warning info debug verbose)
//   init:<level>:<path>       writeFileLog(level, path) as OrlixPC_Init does; the path may be empty
//   race-init:<n>:<level>:<prefix>  n threads call writeFileLog at once, thread i with "<prefix><i>"
//   spam:<n>:<count>          n threads log <count> info records each, "spam t<i> r<j>"
//   mode                      print "console=<0|1>" to standard error
//   fds                       print the target of every open descriptor, one a line, to standard output
// Any other argument (such as "-orlixconsole") is only there to be seen by the console-mode detection.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/log/Log.h"
#include "sdk/log/SDKLogger.h"
#include "sdk/base/Utf8.h"

namespace {

using sdk::log::Severity;

constexpr const char* kBanner = "<<<<< ---------------- OrlixSDK Module Load ---------------- >>>>>";

bool parseSeverity(const std::string& name, Severity& out) {
    static const std::pair<const char*, Severity> names[] = {
        {"none", Severity::none}, {"fatal", Severity::fatal}, {"error", Severity::error},
        {"warning", Severity::warning}, {"info", Severity::info}, {"debug", Severity::debug},
        {"verbose", Severity::verbose}};
    for (const auto& [text, severity] : names) {
        if (name == text) {
            out = severity;
            return true;
        }
    }
    return false;
}

// Splits "a:b:c" into at most `parts` pieces; the last keeps any further colons.
std::vector<std::string> fields(const std::string& command, size_t parts) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < parts) {
        const size_t colon = command.find(':', start);
        if (colon == std::string::npos) break;
        out.push_back(command.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(command.substr(start));
    return out;
}

void logAt(Severity severity, const std::string& text) {
    switch (severity) {
        case Severity::none: LOG_NONE << text; break;
        case Severity::fatal: LOG_FATAL << text; break;
        case Severity::error: LOG_ERROR << text; break;
        case Severity::warning: LOG_WARN << text; break;
        case Severity::info: LOG_INFO << text; break;
        case Severity::debug: LOG_DEBUG << text; break;
        case Severity::verbose: LOG_VERBOSE << text; break;
    }
}

// Releases all threads at once, so that they really race.
class StartLine {
public:
    explicit StartLine(int count) : waiting_(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) cv_.notify_all();
        cv_.wait(lock, [this] { return waiting_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_;
};

std::shared_ptr<sdk::SDKLogger> g_logger;  // the library keeps it in its provider slot

int run(const std::string& command) {
    if (command == "load") {
        g_logger = std::make_shared<sdk::SDKLogger>();
        sdk::SDKLogger::startAtLoad();
        LOG_NONE << kBanner;
        return 0;
    }
    if (command == "load-failed") {
        g_logger = std::make_shared<sdk::SDKLogger>();
        sdk::SDKLogger::resetAfterLoadFailure();
        return 0;
    }
    if (command == "fds") {
        // What this process inherited from the one that started it.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code linkError;
            const auto target = std::filesystem::read_symlink(entry.path(), linkError);
            if (!linkError) std::printf("%s\n", target.c_str());
        }
        std::fflush(stdout);
        return 0;
    }
    if (command == "mode") {
        std::fprintf(stderr, "console=%d\n", sdk::SDKLogger::isConsoleMode() ? 1 : 0);
        return 0;
    }
    if (command.rfind("log:", 0) == 0) {
        const auto f = fields(command, 3);
        Severity severity;
        if (f.size() != 3 || !parseSeverity(f[1], severity)) return 2;
        logAt(severity, f[2]);
        return 0;
    }
    if (command.rfind("init:", 0) == 0) {
        const auto f = fields(command, 3);
        if (f.size() != 3 || !g_logger) return 2;
        int level = std::stoi(f[1]);
        const std::wstring path = Util::fromUtf8(f[2]);
        g_logger->writeFileLog(level, path.c_str());
        return 0;
    }
    if (command.rfind("race-init:", 0) == 0) {
        const auto f = fields(command, 4);
        if (f.size() != 4 || !g_logger) return 2;
        const int n = std::stoi(f[1]);
        const int level = std::stoi(f[2]);
        StartLine start(n);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                int ownLevel = level;
                const std::wstring path = Util::fromUtf8(f[3] + std::to_string(i));
                start.arriveAndWait();
                g_logger->writeFileLog(ownLevel, path.c_str());
                LOG_INFO << "after init t" << i;
            });
        }
        for (auto& t : threads) t.join();
        return 0;
    }
    if (command.rfind("spam:", 0) == 0) {
        const auto f = fields(command, 3);
        if (f.size() != 3) return 2;
        const int n = std::stoi(f[1]);
        const int count = std::stoi(f[2]);
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([i, count] {
                for (int j = 0; j < count; ++j) LOG_INFO << "spam t" << i << " r" << j;
            });
        }
        for (auto& t : threads) t.join();
        return 0;
    }
    return 0;  // not a command: an argument for the console-mode detection
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const int rc = run(argv[i]);
        if (rc != 0) {
            std::fprintf(stderr, "bad command: %s\n", argv[i]);
            return rc;
        }
    }
    return 0;
}
