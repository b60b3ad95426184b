#pragma once
// Decides at load whether the process runs in console mode, and starts file logging once per process.
//
// From load until the game's first OrlixPC_Init every record is only held in memory (the early-record
// hold). writeFileLog then adds the rolling file "OrlixPCSDK.log" and, in console mode, the coloured
// console; in console mode the held texts are written there first, as DEBUG lines.
#include <string>
#include <vector>

#include "sdk/log/Log.h"

namespace sdk {

class SDKLogger {
public:
    // Console-mode detection: on when the file-system entry ".orlixconsole.json" exists in the current
    // directory or an argument of the command line is exactly "-orlixconsole". Never throws; once on,
    // console mode stays on for the life of the process.
    SDKLogger() noexcept;

    // Starts file logging with the game's log level (1 none, 2 error, 3 info, 4 debug, any other value
    // none) and log path (empty or null: the current directory). The file and the console are set up
    // by the first call of the process only (a concurrent caller waits for it); every call then sets
    // the maximum severity: verbose in console mode, else the mapped level. Never throws; when the
    // first-call part fails, the severity is left as it was.
    void writeFileLog(int& logLevel, const wchar_t* logPath) const noexcept;

    static bool isConsoleMode() noexcept;

    // The load-time start: the logger at verbose in console mode, else info, with the early-record
    // hold as its only destination. Run after the SDKLogger has been made.
    static void startAtLoad() noexcept;

    // The load's failure path: the logger is stopped (nothing passes, nothing more is held) until the first
    // writeFileLog starts it at the severity that sets.
    static void resetAfterLoadFailure() noexcept;

    // The pieces of the above, open for tests.
    static bool consoleModeRequested(const std::vector<std::string>& arguments);
    static log::Severity mapLogLevel(int logLevel) noexcept;
    // The log file's path for a log path: "<current directory>/OrlixPCSDK.log" for an empty or null
    // one, else the log path followed by "/OrlixPCSDK.log" as it is. Throws std::range_error when the
    // log path is not valid text.
    static std::string logFilePath(const wchar_t* logPath);

    static constexpr const char* kLogFileName = "OrlixPCSDK.log";
    static constexpr const char* kConsoleMarkerFile = ".orlixconsole.json";
    static constexpr const char* kConsoleSwitch = "-orlixconsole";
};

}  // namespace sdk
