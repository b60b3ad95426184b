#pragma once
// The process's console. On Linux that is standard output: there is no console to allocate, and a
// colour is an ANSI escape sequence around the text, written only when standard output is a terminal.
#include <string_view>

namespace sdk::platform {

enum class ConsoleColour {
    unchanged,     // the terminal's own colours
    whiteOnRed,    // bright white on red
    brightRed,
    brightYellow,
    brightCyan,
};

class Console {
public:
    // Writes the text in the colour, then restores the terminal's colours, all under one process-wide
    // lock so that neither lines nor colours of concurrent writers interleave. A trailing line end is
    // written after the colour is restored, so a background colour never spills onto the next line.
    // A failed write (closed or broken output) is ignored; it never raises SIGPIPE in the process.
    static void write(ConsoleColour colour, std::string_view text) noexcept;

    // Test seam: sends console output to another open descriptor, coloured as for a terminal unless
    // asTerminal is false; -1 goes back to standard output. Answers the descriptor used before (-1 for
    // standard output).
    static int redirectForTesting(int fd, bool asTerminal = true) noexcept;
};

}  // namespace sdk::platform
