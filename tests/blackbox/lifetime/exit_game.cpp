// A small game for the exit and unload tests: signs in (launcher data in the environment), puts
// requests in flight whose answers the parent test holds back, and then ends in the way the mode names.
//
//   lifetime_exit_game <mode> <environment> <log folder> [<library to dlopen>]
//
// Built twice: linked against the library, and loading it with dlopen (then the library's path is
// the last argument). Prints one line per step reached. Exit codes: 0 fine; 2 usage; 3 dlopen or a
// symbol failed; 4 a call answered wrongly; 5 a callback did not arrive; 6 dlclose failed.
//
// Modes:
//   exit-initialising   returns from main while the initialisation thread waits for its first answer
//   exit-in-lookup      returns from main 0.3 s after OrlixPC_Init, its first request still waiting for
//                       the name of its host (a name server that never answers)
//   exit-busy           returns from main after OnInitComplete: report timers and the renewal chain
//                       running, service requests in flight, a result queued and never pumped
//   exit-in-callback    calls exit(0) from inside the stat callback, with other requests in flight
//   exit-from-thread    another thread of the game calls exit(0) while the game's thread pumps
//   unload-after-uninit (dlopen) UnInit with requests in flight, dlclose, then, once the parent let the
//                       answers go, keeps running (threads, memory) and returns from main
//   unload-while-busy   (dlopen) dlclose with the session still open and requests in flight; once the
//                       parent let the answers go, dlopen again: the same session is still there, its
//                       answers arrive, UnInit, dlclose, return from main
//
// The end of a session that was played for a while: after OnInitComplete the game waits for the
// parent's "go" (a minute of play has passed, or the parent saw what it waits for), then
//   play-uninit         times OrlixPC_UnInit ("uninit took <n> us") and returns from main
//   play-return         returns from main without OrlixPC_UnInit
//   play-exit-in-callback  hides popup 77 and calls exit(0) from inside the stat callback
//   play-killed         kills itself with SIGKILL, as kill -9 would: no code of the library runs
//
// The last values a game sets as it quits: after OnInitComplete (and, with ORLIX_GAME_PLAY_SECONDS
// set, that many seconds of play) the game sets stat "kills" to 1 and waits for the parent's "go" (the
// set has reached the service), then sets it to 2 and stashes a custom event, and
//   stat-uninit            calls OrlixPC_UnInit and returns from main
//   stat-return            returns from main without OrlixPC_UnInit
//   stat-exit-in-callback  reads stat "deaths" and calls exit(0) from inside its callback
// Each prints "returning at <n>" (the steady clock's nanoseconds) just before its process's exit starts.
// With ORLIX_GAME_UMASK set (octal), the game runs under that umask, as a game may set any.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "OrlixPCSDK.h"

namespace {

using namespace std::chrono_literals;

struct Api {
    decltype(&OrlixPC_Init) init = nullptr;
    decltype(&OrlixPC_UnInit) uninit = nullptr;
    decltype(&OrlixPC_RunCallback) runCallback = nullptr;
    decltype(&OrlixPC_GetInitState) initState = nullptr;
    decltype(&OrlixPC_GetStat) getStat = nullptr;
    decltype(&OrlixPC_SetStat) setStat = nullptr;
    decltype(&OrlixPC_GetAllAchievement) getAllAchievement = nullptr;
    decltype(&OrlixPC_GetRank) getRank = nullptr;
    decltype(&OrlixPC_StashCustomEvent) stashCustomEvent = nullptr;
    decltype(&OrlixPC_GetUser) getUser = nullptr;
    decltype(&OrlixPC_SetPopupDisallowed) setPopupDisallowed = nullptr;
};

Api g_api;
void* g_library = nullptr;

std::atomic<int> g_initComplete{0};
std::atomic<int> g_errors{0};
std::atomic<int> g_stats{0};
std::atomic<int> g_setStats{0};
std::atomic<int> g_achievements{0};
std::atomic<int> g_ranks{0};
std::atomic<int> g_customEvents{0};
std::atomic<int> g_users{0};
bool g_exitInStatCallback = false;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

[[noreturn]] void fail(int code, const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
    std::_Exit(code);
}

template <class Fn>
void bind(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(g_library, name));
    if (!slot) fail(3, std::string("no symbol ") + name);
}

void load(const char* path) {
    g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!g_library) fail(3, std::string("dlopen: ") + dlerror());
    bind(g_api.init, "OrlixPC_Init");
    bind(g_api.uninit, "OrlixPC_UnInit");
    bind(g_api.runCallback, "OrlixPC_RunCallback");
    bind(g_api.initState, "OrlixPC_GetInitState");
    bind(g_api.getStat, "OrlixPC_GetStat");
    bind(g_api.setStat, "OrlixPC_SetStat");
    bind(g_api.getAllAchievement, "OrlixPC_GetAllAchievement");
    bind(g_api.getRank, "OrlixPC_GetRank");
    bind(g_api.stashCustomEvent, "OrlixPC_StashCustomEvent");
    bind(g_api.getUser, "OrlixPC_GetUser");
    bind(g_api.setPopupDisallowed, "OrlixPC_SetPopupDisallowed");
}

void unload() {
    if (dlclose(g_library) != 0) fail(6, std::string("dlclose: ") + dlerror());
    g_library = nullptr;
    g_api = Api{};
}

#ifdef ORLIX_EXIT_GAME_LINKED
void bindLinked() {
    g_api.init = &OrlixPC_Init;
    g_api.uninit = &OrlixPC_UnInit;
    g_api.runCallback = &OrlixPC_RunCallback;
    g_api.initState = &OrlixPC_GetInitState;
    g_api.getStat = &OrlixPC_GetStat;
    g_api.setStat = &OrlixPC_SetStat;
    g_api.getAllAchievement = &OrlixPC_GetAllAchievement;
    g_api.getRank = &OrlixPC_GetRank;
    g_api.stashCustomEvent = &OrlixPC_StashCustomEvent;
    g_api.getUser = &OrlixPC_GetUser;
    g_api.setPopupDisallowed = &OrlixPC_SetPopupDisallowed;
}
#endif

void onError(OrlixPCError e) {
    std::printf("OnError %d/%d\n", e.functionType, e.result);
    ++g_errors;
}
void onInitComplete() {
    ++g_initComplete;
}
void onUser(OrlixPCUser) {
    ++g_users;
}
// The steady clock (CLOCK_MONOTONIC, the same in every process) as the process's exit starts: the
// parent measures from here to the process's end.
void sayReturning() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("returning at %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stdout);
}

void onStat(OrlixPCStat) {
    ++g_stats;
    if (g_exitInStatCallback) {
        say("exit in callback");
        sayReturning();
        std::exit(0);
    }
}
void onSetStat(OrlixPCStatValue) {
    ++g_setStats;
}
void onAllAchievements(int, OrlixPCAchievement*) {
    ++g_achievements;
}
void onRank(int, OrlixPCRank*, unsigned) {
    ++g_ranks;
}
void onCustomEvent(OrlixPCCustomEvent, int, OrlixPCCustomEventParameter*) {
    ++g_customEvents;
}
void onShutdown(OrlixPCShutdownNotice) {}
void onOverImmersion(OrlixPCOverImmersionNotice) {}
void onToken(const char*) {}

OrlixPCCallback callbacks() {
    OrlixPCCallback t{};
    t.OnError = onError;
    t.OnInitComplete = onInitComplete;
    t.OnToken = onToken;
    t.OnUser = onUser;
    t.OnGetStat = onStat;
    t.OnSetStat = onSetStat;
    t.OnGetAllAchievement = onAllAchievements;
    t.OnGetRank = onRank;
    t.OnSendCustomEvent = onCustomEvent;
    t.OnShutdown = onShutdown;
    t.OnOverImmersion = onOverImmersion;
    t.OnRenewToken = onToken;
    return t;
}

// Pumps until done() holds; the deadline only keeps a broken run from hanging (the parent has one too).
template <class Done>
void pumpUntil(Done done, const char* what) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) fail(5, std::string("no ") + what);
        g_api.runCallback();
        std::this_thread::sleep_for(2ms);
    }
}

std::string g_environment;
std::wstring g_logFolder;
OrlixPCConfig g_config{};
OrlixPCCallback g_table{};

void init() {
    g_config.env = g_environment.c_str();
    g_config.appKey = "exit-game-app-key-0123456789abcdef";
    g_config.secretKey = "exit-game-secret-key-0123456789abcd";
    g_config.gameId = L"mygame";
    g_config.logLevel = 4;
    g_config.logPath = g_logFolder.c_str();
    g_table = callbacks();
    const int rc = g_api.init(&g_config, &g_table);
    if (rc != 0) fail(4, "OrlixPC_Init answered " + std::to_string(rc));
}

void initAndComplete() {
    init();
    pumpUntil([] { return g_initComplete.load() > 0 || g_api.initState() == ORLIX_PC_INIT_STATE_FAILED; },
              "OnInitComplete");
    if (g_api.initState() != ORLIX_PC_INIT_STATE_INITIALIZED) fail(4, "the initialisation failed");
    say("initialised");
}

// The parent holds the answers of these four.
void requestHeldServices() {
    if (g_api.getStat("kills") != 0) fail(4, "OrlixPC_GetStat");
    if (g_api.getAllAchievement() != 0) fail(4, "OrlixPC_GetAllAchievement");
    if (g_api.getRank("weekly", 1, 10, false) != 0) fail(4, "OrlixPC_GetRank");
    OrlixPCCustomEventParameter params[] = {{"stage", "1"}};
    if (g_api.stashCustomEvent("exit", "life", "time", 1.0f, params, 1) != 0)
        fail(4, "OrlixPC_StashCustomEvent");
}

void waitForGo() {
    say("waiting");
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") fail(2, "no go from the parent");
}

// What a game does after it unloaded the library: its own threads and memory.
void keepRunning() {
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([] {
                std::vector<std::string> texts(256, std::string(64, 'x'));
                (void)texts;
            });
        }
        for (auto& t : threads) t.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef ORLIX_EXIT_GAME_LINKED
    const int needed = 4;
#else
    const int needed = 5;
#endif
    if (argc < needed) return 2;
    if (const char* mask = std::getenv("ORLIX_GAME_UMASK"))
        ::umask(static_cast<mode_t>(std::strtoul(mask, nullptr, 8)));
    const std::string mode = argv[1];
    g_environment = argv[2];
    const std::string folder = argv[3];
    g_logFolder.assign(folder.begin(), folder.end());
#ifdef ORLIX_EXIT_GAME_LINKED
    bindLinked();
    const char* libraryPath = nullptr;
#else
    const char* libraryPath = argv[4];
    load(libraryPath);
#endif

    if (mode == "exit-initialising") {
        init();
        say("initialising");
        return 0;
    }
    if (mode == "exit-in-lookup") {
        init();
        std::this_thread::sleep_for(300ms);
        say("returning");
        return 0;
    }
    if (mode == "exit-busy") {
        initAndComplete();
        requestHeldServices();
        if (g_api.getUser() != 0) fail(4, "OrlixPC_GetUser");
        say("busy");
        return 0;
    }
    if (mode == "exit-in-callback") {
        initAndComplete();
        requestHeldServices();
        g_exitInStatCallback = true;
        // The parent answers the stat at once and holds the others.
        pumpUntil([] { return false; }, "exit from the stat callback");
        return 0;
    }
    if (mode == "exit-from-thread") {
        initAndComplete();
        requestHeldServices();
        std::thread([] {
            say("exit from another thread");
            std::exit(0);
        }).detach();
        for (;;) {
            g_api.runCallback();
            std::this_thread::sleep_for(1ms);
        }
    }
    if (mode == "play-uninit" || mode == "play-return" || mode == "play-exit-in-callback" ||
        mode == "play-killed") {
        initAndComplete();
        waitForGo();
        if (mode == "play-killed") {
            say("killed");
            ::kill(::getpid(), SIGKILL);
        }
        if (mode == "play-uninit") {
            const auto start = std::chrono::steady_clock::now();
            const int rc = g_api.uninit();
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - start);
            if (rc != 0) fail(4, "OrlixPC_UnInit answered " + std::to_string(rc));
            std::printf("uninit took %lld us\n", static_cast<long long>(took.count()));
        }
        if (mode == "play-exit-in-callback") {
            if (g_api.setPopupDisallowed(77, 7) != 0) fail(4, "OrlixPC_SetPopupDisallowed");
            if (g_api.getStat("kills") != 0) fail(4, "OrlixPC_GetStat");
            g_exitInStatCallback = true;
            pumpUntil([] { return false; }, "exit from the stat callback");
        }
        say("returning");
        return 0;
    }
    if (mode == "stat-uninit" || mode == "stat-return" || mode == "stat-exit-in-callback") {
        initAndComplete();
        if (const char* seconds = std::getenv("ORLIX_GAME_PLAY_SECONDS")) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
            while (std::chrono::steady_clock::now() < end) {
                g_api.runCallback();
                std::this_thread::sleep_for(16ms);
            }
        }
        if (g_api.setStat("kills", 1) != 0) fail(4, "OrlixPC_SetStat");
        waitForGo();
        if (g_api.setStat("kills", 2) != 0) fail(4, "OrlixPC_SetStat");
        OrlixPCCustomEventParameter params[] = {{"stage", "last"}};
        if (g_api.stashCustomEvent("quit", "life", "time", 2.0f, params, 1) != 0)
            fail(4, "OrlixPC_StashCustomEvent");
        if (mode == "stat-exit-in-callback") {
            if (g_api.getStat("deaths") != 0) fail(4, "OrlixPC_GetStat");
            g_exitInStatCallback = true;
            pumpUntil([] { return false; }, "exit from the stat callback");
        }
        if (mode == "stat-uninit" && g_api.uninit() != 0) fail(4, "OrlixPC_UnInit");
        sayReturning();
        return 0;
    }
    if (mode == "unload-after-uninit" && libraryPath) {
        initAndComplete();
        requestHeldServices();
        if (g_api.uninit() != 0) fail(4, "OrlixPC_UnInit");
        unload();
        say("unloaded");
        waitForGo();
        keepRunning();
        say("done");
        return 0;
    }
    if (mode == "unload-while-busy" && libraryPath) {
        initAndComplete();
        requestHeldServices();
        unload();
        say("unloaded");
        waitForGo();
        keepRunning();
        // The library never left the process (it is linked "nodelete"): loaded again, it still holds
        // the session, whose answers arrive now.
        load(libraryPath);
        if (g_api.initState() != ORLIX_PC_INIT_STATE_INITIALIZED) fail(4, "the session is gone after dlopen");
        pumpUntil(
            [] {
                return g_stats.load() > 0 && g_achievements.load() > 0 && g_ranks.load() > 0 &&
                       g_customEvents.load() > 0;
            },
            "late answers");
        if (g_api.uninit() != 0) fail(4, "OrlixPC_UnInit");
        unload();
        if (g_errors.load() != 0) fail(4, "OnError");
        say("done");
        return 0;
    }
    return 2;
}
