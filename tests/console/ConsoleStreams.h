#pragma once
// Random command streams for the matchmaking console, and a driver that runs the console binary on
// one of them with a hang guard.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace reliability {

// One stream: what goes to the console's standard input (input ends after the last byte, which may
// fall inside a line), and the stand-in library's settings for the run ("NAME=value").
struct CommandStream {
    std::string input;
    std::vector<std::string> environment;
};

// The stream of a seed; the same seed gives the same stream on every machine (the generator uses
// the engine's raw output only, never the library's distributions).
CommandStream makeCommandStream(std::uint64_t seed);

struct RunOutcome {
    bool finished = false;   // exited (normally or by a signal) before the deadline
    bool exitedNormally = false;
    int exitCode = -1;
    int signal = 0;
    double seconds = 0;
    std::size_t outputBytes = 0;
    // How far the stream got: sessions started and connections the stand-in reported.
    int initSuccesses = 0;
    int connectEvents = 0;
    std::string outputTail;  // the end of standard output and error, for the failure message
};

// Runs the binary on the stream: standard input written while the output is read (so neither side
// can block the other), standard input closed after the last byte, the process killed when it has
// not ended by the deadline.
RunOutcome runConsole(const std::string& binary, const CommandStream& stream, double deadlineSeconds);

}  // namespace reliability
