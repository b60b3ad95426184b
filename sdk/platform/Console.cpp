#include "sdk/platform/Console.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "sdk/platform/SafeFile.h"

namespace sdk::platform {
namespace {

// Constant-initialised, so usable from any static initialiser or destructor.
std::mutex g_lock;
int g_redirect = -1;  // guarded by g_lock
bool g_redirectIsTerminal = true;  // guarded by g_lock

const char* escapeFor(ConsoleColour colour) {
    switch (colour) {
        case ConsoleColour::whiteOnRed: return "\x1b[97;41m";
        case ConsoleColour::brightRed: return "\x1b[91m";
        case ConsoleColour::brightYellow: return "\x1b[93m";
        case ConsoleColour::brightCyan: return "\x1b[96m";
        case ConsoleColour::unchanged: break;
    }
    return "";
}

constexpr std::string_view kReset = "\x1b[0m";


// A game whose standard output is a closed pipe must not be killed by our log lines: SIGPIPE is
// blocked on this thread for the write, and a SIGPIPE our write raised is consumed before unblocking.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_) return;
        if (brokenPipe && !wasPending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    bool brokenPipe = false;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool wasPending_ = false;
    bool blocked_ = false;
};

}  // namespace

void Console::write(ConsoleColour colour, std::string_view text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(g_lock);
        int fd = g_redirect;
        // Escape codes only for a terminal: a launcher that captures the output into a file or a pipe
        // must get plain lines. Asked at every write, since the game may redirect its output any time.
        const bool terminal = fd < 0 ? ::isatty(STDOUT_FILENO) == 1 : g_redirectIsTerminal;
        std::string bytes;
        const char* escape = terminal ? escapeFor(colour) : "";
        if (*escape) {
            const bool lineEnd = !text.empty() && text.back() == '\n';
            if (lineEnd) text.remove_suffix(1);
            bytes.reserve(text.size() + 16);
            bytes.append(escape).append(text).append(kReset);
            if (lineEnd) bytes += '\n';
        } else {
            bytes.assign(text);
        }

        SigpipeGuard guard;
        if (fd < 0) {
            // Keep our lines in order with what the game already printed through stdio.
            if (std::fflush(stdout) != 0 && errno == EPIPE) guard.brokenPipe = true;
            fd = STDOUT_FILENO;
        }
        if (!writeAll(fd, bytes) && errno == EPIPE) guard.brokenPipe = true;
    } catch (...) {
    }
}

int Console::redirectForTesting(int fd, bool asTerminal) noexcept {
    std::lock_guard<std::mutex> lock(g_lock);
    const int previous = g_redirect;
    g_redirect = fd < 0 ? -1 : fd;
    g_redirectIsTerminal = asTerminal;
    return previous;
}

}  // namespace sdk::platform
