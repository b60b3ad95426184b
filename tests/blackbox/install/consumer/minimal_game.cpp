// The README's minimal game as a C++17 game writes it: initialise the SDK, pump its callbacks, read
// one stat, shut down. The header is C with extern "C", so C++ includes it as it is; a lambda without
// captures is a callback.
//   orlix_minimal_game_cxx <environment>   (a name such as "live", or the host:port of a platform)
#include <chrono>
#include <cstdio>
#include <thread>

#include "OrlixPCSDK.h"

namespace {

int answer = 0;  // 0 while waiting; 1 when the awaited callback came, -1 on OnError

// The game's frames: OrlixPC_RunCallback once a frame runs the callbacks; 10 s at most.
bool pumpUntilAnswered() {
    answer = 0;
    for (int frame = 0; answer == 0 && frame < 600; ++frame) {
        OrlixPC_RunCallback();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return answer == 1;
}

}  // namespace

int main(int argc, char** argv) {
    OrlixPCConfig config{};
    config.env = argc > 1 ? argv[1] : "sandbox";
    config.appKey = "my-app-key";
    config.secretKey = "my-secret-key";
    config.gameId = L"orlix-sample";
    config.logLevel = 3;  // info; the log file OrlixPCSDK.log goes into the current folder

    OrlixPCCallback callbacks{};
    callbacks.OnError = [](OrlixPCError e) {
        std::printf("OnError: function %d, result %d (%s)\n", e.functionType, e.result, e.message);
        answer = -1;
    };
    callbacks.OnInitComplete = [] {
        std::printf("OnInitComplete\n");
        answer = 1;
    };
    callbacks.OnGetStat = [](OrlixPCStat stat) {
        std::printf("OnGetStat: %s = %d\n", stat.statFullId.statId, stat.currentValue);
        answer = 1;
    };

    if (const int result = OrlixPC_Init(&config, &callbacks); result != 0) {  // OnInitComplete follows
        std::printf("OrlixPC_Init answered %d\n", result);
        return 1;
    }
    const bool ok = pumpUntilAnswered() && OrlixPC_GetStat("kills") == 0 && pumpUntilAnswered();
    OrlixPC_UnInit();  // queued callbacks are dropped; none runs after this
    return ok ? 0 : 1;
}
