/*
 * Serialises everything the program prints and reads prompted answers one line at a time. A single
 * Console object holds the streams, the colour switch and the lock; each output function takes
 * that lock for one write, and ConsoleBlock keeps it across several. InputString writes a prompt,
 * reads a line without holding the lock and converts it to wide text, which the numeric prompts
 * then parse. A failed read is remembered, so later reads return at once until SetConsoleStreams
 * clears the flag.
 */
#include "console/ConsoleIo.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

#include "console/NumberParse.h"
#include "console/TextConversion.h"

namespace {

struct Console {
    // Recursive because a thread that holds a ConsoleBlock locks again in PrintMessage; a plain
    // mutex would deadlock there.
    std::recursive_mutex lock;
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    bool colour = false;
    bool inputEnded = false;  // main thread only
};

Console& TheConsole() {
    // Built on first use; the language makes that construction thread-safe, so either thread may
    // be the first to print.
    static Console console;
    return console;
}

// ANSI foreground colours for the message types. The background is left to the terminal: a black
// background would paint whole lines on terminals that erase with the current background.
const char* ColourOf(int32_t type) {
    switch (type) {
        case 0: return "\x1b[90m";
        case 1: return "\x1b[91m";
        case 2: return "\x1b[92m";
        case 3: return "\x1b[93m";
        default: return "\x1b[1m";
    }
}

const char kResetColour[] = "\x1b[0m";

}  // namespace

ConsoleBlock::ConsoleBlock() : hold_(TheConsole().lock) {}

void InitConsole() {
    // When output goes to a file or pipe, isatty gives 0 and no escape sequences are written.
    SetConsoleStreams(stdin, stdout, isatty(fileno(stdout)) == 1);
}

void SetConsoleStreams(std::FILE* in, std::FILE* out, bool colour) {
    Console& c = TheConsole();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    c.in = in;
    c.out = out;
    c.colour = colour;
    // A new stream starts as not ended; otherwise ReadLine would go on refusing after the previous
    // one ran out.
    c.inputEnded = false;
}

void PrintMessage(int32_t type, const char* format, ...) {
    Console& c = TheConsole();
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    std::fflush(c.out);
    if (c.colour) std::fputs(ColourOf(type), c.out);
    va_list args;
    va_start(args, format);
    std::vfprintf(c.out, format, args);
    va_end(args);
    // The reset comes after the text, so for a format ending in a line feed it is written at the
    // start of the next line.
    if (c.colour) std::fputs(kResetColour, c.out);
    std::fflush(c.out);
}

void WriteText(const char* text) {
    Console& c = TheConsole();
    // Under the console lock only so that a prompt never lands inside another thread's coloured message.
    std::lock_guard<std::recursive_mutex> guard(c.lock);
    std::fputs(text, c.out);
    std::fflush(c.out);
}

bool ReadLine(std::string& line) {
    Console& c = TheConsole();
    line.clear();
    // A terminal can deliver more input after an end-of-file key, so the flag, not the stream,
    // decides that input is over.
    if (c.inputEnded) return false;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    // This call can block for as long as the user takes, so the console lock is not taken here and
    // events can still print. getline allocates the buffer, which must be freed on the failure
    // path too.
    ssize_t length = getline(&buffer, &capacity, c.in);
    if (length < 0) {
        std::free(buffer);
        c.inputEnded = true;
        return false;
    }
    line.assign(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    // The line feed goes first because it hides the carriage return: "abc\r\n" becomes "abc\r",
    // then "abc".
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool InputEnded() { return TheConsole().inputEnded; }

std::u16string InputString(const char* prompt) {
    WriteText(prompt);
    std::string line;
    // The result can be ignored: a failed read leaves line empty, and InputEnded() tells that case
    // from an empty answer.
    ReadLine(line);
    std::u16string answer = ToWide(line);
    while (!answer.empty() && answer.back() == u'\n') answer.pop_back();
    return answer;
}

int64_t InputMemberNo() { return ParseInt64Or(InputString("Input memberNo : "), 0); }

int32_t InputInt32(const char* prompt, int32_t fallback) { return ParseInt32Or(InputString(prompt), fallback); }

void PrintHelp() {
    static const char* const kCommands[][2] = {
        {"help", " : Display Command List"},
        {"init", " : initialize Session"},
        {"final", " : finalize Session"},
        {"connect", " : Connect Session"},
        {"disconnect", " : Disconnect Session"},
        {"register", " : Register Lobby Config Metadata"},
        {"state", " : Get Connection State"},
        {"list", " : Request Lobby List"},
        {"create", " : Display Create Lobby"},
        {"destroy", " : Display Destroy Lobby"},
        {"join", " : Join Lobby"},
        {"rjoin", " : Join Lobby"},
        {"leave", " : Leave Lobby"},
        {"mylobby", " : Get My Lobby List"},
        {"invite", " : Invitation Lobby"},
        {"reject", " : Reject Invitation Lobby"},
        {"setowner", " : Handover Lobby Owner"},
        {"setlobbydata", " : Set Lobby Data"},
        {"getlobbydata", " : Get Lobby Data"},
        {"setuserdata", " : Set Lobby User Data"},
        {"userlist", " : Get Lobby User List"},
        {"banlist", " : Get Lobby Ban User List"},
        {"sendbin", " : Send Lobby Binarydata"},
        {"sendmsg", " : Send Lobby Message"},
        {"startgame", " : Set Lobby - Start Game"},
        {"endgame", " : Set Lobby - End Game"},
        {"kick", " : Kick User "},
        {"ban", " : Ban User "},
        {"unban", " : Un Ban User "},
        {"friend", " : Get My Friend List "},
        {"quit", " : Quit"},
    };
    PrintMessage(2, "--Command List--\n");
    for (const auto& command : kCommands) {
        PrintMessage(2, "'%s'", command[0]);
        WriteText((std::string(command[1]) + "\n").c_str());
    }
    PrintMessage(2, "----------------\n");
}
