// The game of exit_grace_bench: it signs in (launcher data in the environment), sets stat "kills" to 1,
// waits for the bench's "go" (the set has reached the service), sets it to 2, calls OrlixPC_UnInit and
// returns from main at once, printing "returning at <n>" (the steady clock's nanoseconds, the same
// clock in every process) just before. The library is the one the dynamic loader finds: the build's,
// or the one in LD_LIBRARY_PATH.
//   exit_grace_game <environment> <log folder>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "OrlixPCSDK.h"

namespace {

int g_initComplete = 0;
int g_initFailed = 0;

void onError(OrlixPCError e) {
    if (e.functionType == ORLIX_PC_FUNC_INIT) ++g_initFailed;
}
void onInitComplete() {
    ++g_initComplete;
}
void onSetStat(OrlixPCStatValue) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string folder = argv[2];
    const std::wstring logFolder(folder.begin(), folder.end());
    OrlixPCConfig config{};
    config.env = argv[1];
    config.appKey = "exit-bench-app-key-0123456789abcdef";
    config.secretKey = "exit-bench-secret-key-0123456789abc";
    config.gameId = L"mygame";
    config.logLevel = 3;
    config.logPath = logFolder.c_str();
    OrlixPCCallback table{};
    table.OnError = onError;
    table.OnInitComplete = onInitComplete;
    table.OnSetStat = onSetStat;
    if (OrlixPC_Init(&config, &table) != 0) return 3;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_initComplete == 0 && g_initFailed == 0 && std::chrono::steady_clock::now() < giveUp) {
        OrlixPC_RunCallback();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (g_initComplete == 0) return 4;
    if (OrlixPC_SetStat("kills", 1) != 0) return 5;
    std::printf("waiting\n");
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line) || line != "go") return 6;
    if (OrlixPC_SetStat("kills", 2) != 0) return 5;
    if (OrlixPC_UnInit() != 0) return 7;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::printf("returning at %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    std::fflush(stdout);
    return 0;
}
