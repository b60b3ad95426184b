// orlix_pc_matchmaking_console: drives the matchmaking library from typed command words and prints
// every event it delivers. The main thread reads commands and calls the library; one pump thread
// calls OrlixPCMatchmaking_RunCallback every 100 ms, so every event printer runs there.
#include <atomic>
#include <chrono>
#include <thread>

#include "console/Commands.h"
#include "console/ConsoleIo.h"
#include "console/EventPrinters.h"
#include "sim/matchmaking/OrlixPCMatchmaking.h"

std::atomic<bool> CallbackPumpRunning{true};

void CallbackPumpThread() {
    while (CallbackPumpRunning.load()) {
        OrlixPCMatchmaking_RunCallback();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int main() {
    MatchmakingCallbackTable table{};
    FillCallbackTable(table);
    InitConsole();

    PrintMessage(2, "'help'");
    WriteText(" : Display Command List\n");

    std::thread pump(CallbackPumpThread);
    bool done = false;
    try {
        while (!done) {
            WriteText(">> ");
            std::string line;
            // End of input ends the program as `quit` would; it never loops on a dead stream.
            done = !ReadLine(line) || RunCommand(line, table);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        // Fall through to the orderly exit: the pump thread must be joined on every path.
    }

    // The pump is stopped and joined before UnInit, so that UnInit never races a RunCallback.
    CallbackPumpRunning = false;
    pump.join();
    OrlixPCMatchmaking_UnInit();
    return 0;
}
