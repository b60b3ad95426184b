#pragma once
// Helpers of the logger's tests: a scratch directory, file reading, parsing log lines and running the
// logger_child program in a fresh process.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FileText.h"

namespace logtest {

namespace fs = std::filesystem;

constexpr const char* kBom = "\xEF\xBB\xBF";
constexpr const char* kBanner = "<<<<< ---------------- OrlixSDK Module Load ---------------- >>>>>";

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "orlix-logger-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

using orlix::test::readFile;
using orlix::test::writeFile;

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// One parsed log line.
struct LogLine {
    std::string severity;  // as written, blanks trimmed
    unsigned long long threadId = 0;
    std::string message;
};

// Parses one line of the library's shape: "YYYY-MM-DD HH:MM:SS.mmm SEVER [tid] message".
inline bool parseLine(const std::string& raw, LogLine& out) {
    const char* shape = "dddd-dd-dd dd:dd:dd.ddd ";
    const size_t head = std::strlen(shape);
    if (raw.size() < head + 6) return false;
    for (size_t i = 0; i < head; ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(raw[i])) : raw[i] != shape[i]) return false;
    }
    static const char* const names[] = {"NONE ", "FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "VERB "};
    const std::string severity = raw.substr(head, 5);
    if (std::find(std::begin(names), std::end(names), severity) == std::end(names)) return false;
    size_t at = head + 5;
    if (raw.compare(at, 2, " [") != 0) return false;
    at += 2;
    const size_t digits = at;
    while (at < raw.size() && std::isdigit(static_cast<unsigned char>(raw[at]))) ++at;
    if (at == digits || raw.compare(at, 2, "] ") != 0) return false;
    out.severity = severity.substr(0, severity.find_last_not_of(' ') + 1);
    out.threadId = std::stoull(raw.substr(digits, at - digits));
    out.message = raw.substr(at + 2);
    return true;
}

// Splits log text (an optional byte-order mark first) into lines and parses each; a line that does
// not have the library's shape is answered with severity "?" and the whole line as message.
inline std::vector<LogLine> parseLines(std::string text) {
    if (text.rfind(kBom, 0) == 0) text.erase(0, 3);
    std::vector<LogLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string raw = text.substr(start, end - start);
        LogLine line;
        if (!parseLine(raw, line)) line = {"?", 0, raw};
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

inline std::vector<std::string> messagesOf(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
}

struct ChildResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    std::string out;    // its standard output (the console)
    std::string err;
};

// Runs logger_child with `args` in the directory `cwd` and waits for it (killing it after a minute).
inline ChildResult runChild(const std::string& cwd, const std::vector<std::string>& args) {
    const std::string outPath = (fs::temp_directory_path() / ("orlix-child-" + std::to_string(::getpid()) + ".out")).string();
    const std::string errPath = outPath + ".err";
    std::vector<std::string> all{LOGGER_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildResult result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    if (pid < 0) return result;

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    return result;
}

}  // namespace logtest
