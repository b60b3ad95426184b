/*
 * Runs the console binary as a child process and lets a test drive it through pipes. Text goes in
 * through send, and drain is the one place that reads the child's stdout, adding it to output_,
 * which events and waitFor then search. A second channel is a temporary trace file, whose path the
 * child gets in its environment and which is reread on each query. The waiting methods poll
 * against a shared time limit and keep draining meanwhile.
 */
#include "ConsoleProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

}  // namespace

// Counts matches that do not overlap, so "aa" occurs once in "aaa". The needle must not be empty,
// because the search advances by its length.
int Count(const std::string& haystack, const std::string& needle) {
    int count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

ConsoleProcess::ConsoleProcess(const std::vector<std::string>& environment) {
    char path[] = "/tmp/orlix_console_trace_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    tracePath_ = path;

    int toChild[2], fromChild[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; if it held its own stdin's
    // write end, closeInput would never give it end of file. The dup2 copies stay open.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Inherited settings with this prefix are dropped so that the caller's shell cannot
        // influence a test.
        if (entry.rfind("ORLIX_MM_", 0) != 0) env.push_back(entry);
    }
    env.push_back("ORLIX_MM_TRACE=" + tracePath_);
    for (const auto& entry : environment) env.push_back(entry);
    std::vector<char*> envp;
    // These pointers refer into env, which must not change until the spawn is done.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ORLIX_CONSOLE_BIN), nullptr};
    int rc = posix_spawn(&pid_, ORLIX_CONSOLE_BIN, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    // Process-wide: writing to a child that has exited now fails in send instead of killing the
    // test.
    signal(SIGPIPE, SIG_IGN);
}

ConsoleProcess::~ConsoleProcess() {
    if (!exited_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    unlink(tracePath_.c_str());
}

void ConsoleProcess::send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void ConsoleProcess::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// Does at most one read, so callers loop. End of file sets out_ to -1, which waitFor and wait take
// as the end of output.
void ConsoleProcess::drain(int timeoutMs) {
    if (out_ < 0) return;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
        close(out_);
        out_ = -1;
    }
}

std::string ConsoleProcess::events() const {
    std::string text = output_;
    // Searching again from the same position catches adjacent prompts: "a>> >> b" becomes "ab".
    for (size_t at = text.find(">> "); at != std::string::npos; at = text.find(">> ", at)) text.erase(at, 3);
    return text;
}

// Counts over all output since the start, not since the previous call.
bool ConsoleProcess::waitFor(const std::string& text, int times) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Count(events(), text) < times) {
        if (std::chrono::steady_clock::now() > deadline || out_ < 0) return Count(events(), text) >= times;
        drain(50);
    }
    return true;
}

bool ConsoleProcess::waitForTrace(const std::string& line, int times) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        int seen = 0;
        for (const auto& l : traceLines()) seen += l == line ? 1 : 0;
        if (seen >= times) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        drain(20);
    }
}

int ConsoleProcess::wait() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!exited_) {
        // Draining here keeps a child with much output from blocking on a full pipe and never
        // exiting.
        drain(20);
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            exited_ = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            exited_ = true;
            return -1;
        }
    }
    while (out_ >= 0) drain(1000);
    // Death by a signal gives -1, as a timeout does.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::vector<std::string> ConsoleProcess::traceLines() const {
    std::vector<std::string> lines;
    std::ifstream file(tracePath_);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ConsoleProcess::calls() const {
    std::vector<std::string> lines;
    for (const auto& line : traceLines()) {
        if (line != "RunCallback()") lines.push_back(line);
    }
    return lines;
}
