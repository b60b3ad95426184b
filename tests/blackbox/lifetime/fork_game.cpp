// A game that forks before it initialises the library, as a launcher that daemonises or a crash
// handler set up first would: linked against the library, it asks for the library's version and the
// achievements (answered 100: not initialised), then forks children one after another before any
// OrlixPC_Init of its own, and each child signs in against the platform, reads a stat and ends its
// session as any process would. The remote events of the calls before the fork wait in the library
// (no thread starts for them) and each child sends them after its OrlixPC_Init.
//
//   lifetime_fork_game <environment> <log folder> <children> [wait]
//
// Prints one line per child ("child <n>: clean" or what failed) and "clean <k> of <n>". With "wait",
// each child prints "session over" once it has un-initialised and waits for a line on its standard
// input before it ends (the test lets it go once the platform has received its events: the process's
// end drops the events still on their way). Exit codes: 0 every child clean; 2 usage; 3 the library
// started a thread at load, or in an export before OrlixPC_Init; 4 a child failed; 5 the parent was
// changed by its children (a thread, an initialisation).
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "OrlixPCSDK.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_initComplete{0};
std::atomic<int> g_errors{0};
std::atomic<int> g_stats{0};
std::atomic<int> g_statValue{-1};

void onError(OrlixPCError e) {
    std::printf("OnError %d/%d\n", e.functionType, e.result);
    std::fflush(stdout);
    ++g_errors;
}
void onInitComplete() { ++g_initComplete; }
void onStat(OrlixPCStat stat) {
    g_statValue = stat.currentValue;
    ++g_stats;
}
void onToken(const char*) {}
void onUser(OrlixPCUser) {}
void onShutdown(OrlixPCShutdownNotice) {}
void onOverImmersion(OrlixPCOverImmersionNotice) {}

// The process's threads (/proc/self/task).
int threadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count;
}

// Pumps until done() holds; the deadline only keeps a broken run from hanging (the test has one too).
template <class Done>
bool pumpUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        OrlixPC_RunCallback();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Until a line (or the end) comes on standard input.
void awaitLine() {
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n == 1 && c != '\n') continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// What a child does: a whole session. Answers its exit code (0 clean) after saying what failed.
int session(const std::string& environment, const std::wstring& logFolder, bool wait) {
    auto failed = [](const char* what, int code) {
        std::printf("child %d: %s\n", static_cast<int>(::getpid()), what);
        std::fflush(stdout);
        return code;
    };
    OrlixPCConfig config{};
    config.env = environment.c_str();
    config.appKey = "fork-game-app-key-0123456789abcdefg";
    config.secretKey = "fork-game-secret-key-0123456789abcd";
    config.gameId = L"mygame";
    config.logLevel = 4;
    config.logPath = logFolder.c_str();
    OrlixPCCallback table{};
    table.OnError = onError;
    table.OnInitComplete = onInitComplete;
    table.OnToken = onToken;
    table.OnUser = onUser;
    table.OnGetStat = onStat;
    table.OnShutdown = onShutdown;
    table.OnOverImmersion = onOverImmersion;
    table.OnRenewToken = onToken;
    if (OrlixPC_GetInitState() != ORLIX_PC_INIT_STATE_NONE) return failed("not initialised at first", 10);
    const int init = OrlixPC_Init(&config, &table);
    if (init != 0) {
        std::printf("child: OrlixPC_Init answered %d\n", init);
        return failed("OrlixPC_Init", 11);
    }
    if (!pumpUntil([] { return g_initComplete.load() > 0 || g_errors.load() > 0; })) return failed("no OnInitComplete", 12);
    if (OrlixPC_GetInitState() != ORLIX_PC_INIT_STATE_INITIALIZED) return failed("the initialisation failed", 13);
    if (OrlixPC_GetStat("kills") != 0) return failed("OrlixPC_GetStat", 14);
    if (!pumpUntil([] { return g_stats.load() > 0 || g_errors.load() > 0; })) return failed("no OnGetStat", 15);
    if (g_statValue.load() != 7) return failed("OnGetStat without the stat's value", 16);
    if (OrlixPC_UnInit() != 0) return failed("OrlixPC_UnInit", 17);
    if (g_errors.load() != 0) return failed("OnError", 18);
    if (wait) {
        std::printf("child %d: session over\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        awaitLine();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "wait") == 0)) {
        std::fprintf(stderr, "usage: %s <environment> <log folder> <children> [wait]\n", argv[0]);
        return 2;
    }
    const std::string environment = argv[1];
    const std::string folder = argv[2];
    const std::wstring logFolder(folder.begin(), folder.end());
    const int children = std::atoi(argv[3]);
    const bool wait = argc == 5;

    // The library is loaded (linked): loading it started no thread, nor do the exports a launcher may
    // call before OrlixPC_Init, those that send remote events included.
    if (const int threads = threadCount(); threads != 1) {
        std::printf("%d threads after the library's load\n", threads);
        return 3;
    }
    if (OrlixPC_GetInitState() != ORLIX_PC_INIT_STATE_NONE ||
        OrlixPC_RunCallback() != ORLIX_PC_RESULT_NOT_INITIALIZED) {
        return 3;
    }
    (void)OrlixPC_RegisterAddInCallback(nullptr);
    const char* version = OrlixPC_GetSDKVersion();
    if (version == nullptr || version[0] == '\0') {
        std::printf("no version\n");
        return 3;
    }
    if (OrlixPC_GetAllAchievement() != ORLIX_PC_RESULT_NOT_INITIALIZED) {
        std::printf("OrlixPC_GetAllAchievement before OrlixPC_Init did not answer 100\n");
        return 3;
    }
    if (const int threads = threadCount(); threads != 1) {
        std::printf("%d threads after the exports called before OrlixPC_Init\n", threads);
        return 3;
    }
    int clean = 0;
    for (int i = 1; i <= children; ++i) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return 4;
        // Returning from main ends the child as any game ends: the library's exit handlers run.
        if (pid == 0) return session(environment, logFolder, wait);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        clean += ok ? 1 : 0;
        if (ok) {
            std::printf("child %d: clean\n", i);
        } else if (WIFEXITED(status)) {
            std::printf("child %d: exit code %d\n", i, WEXITSTATUS(status));
        } else {
            std::printf("child %d: status %d\n", i, status);
        }
    }
    std::printf("clean %d of %d\n", clean, children);
    std::fflush(stdout);
    // The children's sessions were their own.
    if (threadCount() != 1 || OrlixPC_GetInitState() != ORLIX_PC_INIT_STATE_NONE) {
        std::printf("the parent changed: %d threads, state %d\n", threadCount(), OrlixPC_GetInitState());
        return 5;
    }
    return clean == children ? 0 : 4;
}
