#include "sdk/platform/Process.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace sdk::platform {

std::vector<std::string> commandLineArguments() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return args;
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

std::string commandLine() {
    std::string line;
    for (const auto& arg : commandLineArguments()) {
        if (!line.empty()) line += ' ';
        line += arg;
    }
    return line;
}

std::string currentDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string executablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

int processId() noexcept { return static_cast<int>(getpid()); }

unsigned long long threadId() noexcept { return static_cast<unsigned long long>(syscall(SYS_gettid)); }

namespace {

// Constant-initialised: read by every export and by the exit handlers, set in the child only.
std::atomic<bool> g_forkedChild{false};
std::atomic<ForkChildStep> g_childStep{nullptr};
// Set before the library's first thread starts; a child inherits it.
std::atomic<bool> g_threadsMayRun{false};

void onForkInChild() noexcept {
    // Forked before any thread of the library started: nothing of the library's is held by a thread the
    // child lacks, so the child uses the library as any process does.
    if (!g_forkedChild.load() && !g_threadsMayRun.load()) return;
    g_forkedChild.store(true);
    if (const ForkChildStep step = g_childStep.load()) step();
}

}  // namespace

void watchForks(ForkChildStep inChild) noexcept {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) return;
    g_childStep.store(inChild);
    // Fails only for want of memory; forks are then not told apart, as before.
    (void)pthread_atfork(nullptr, nullptr, &onForkInChild);
}

void markThreadsStarting() noexcept { g_threadsMayRun.store(true); }

bool isForkedChild() noexcept { return g_forkedChild.load(std::memory_order_relaxed); }

void becomeBackgroundThread() noexcept {
    sched_param param{};
    param.sched_priority = 0;
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace sdk::platform
