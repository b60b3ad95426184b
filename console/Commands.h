#pragma once
// The command words of the console: each prompts for its arguments and makes one library call.
#include <string>

#include "sim/matchmaking/OrlixPCMatchmaking.h"

// Runs the command of one input line (compared whole, case-sensitive). True when the program is to
// end: `quit` was typed, or standard input ended in the middle of the command's prompts (the
// command is then dropped, not sent with empty answers).
bool RunCommand(const std::string& line, const MatchmakingCallbackTable& table);
