#pragma once
// Console output and prompted input, shared by the command loop (main thread) and the event
// printers (pump thread).
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Reads and writes the process's standard streams; colour only when standard output is a terminal.
void InitConsole();
// Test seam: other streams, colour on or off.
void SetConsoleStreams(std::FILE* in, std::FILE* out, bool colour);

// One formatted message in the colour of its type: 1 bright red (errors), 2 bright green (headers,
// help), 3 bright yellow (results, events), 0 grey; any other type is the normal colour made bright.
// The whole message is written and flushed under one console lock, so that one message's colour
// never stays in force for another.
void PrintMessage(int32_t type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Holds the console for several messages, so that one event's lines print as one block and no
// command output lands between them. Messages printed while it is held take the same lock again.
class ConsoleBlock {
public:
    ConsoleBlock();

private:
    std::unique_lock<std::recursive_mutex> hold_;
};

// Text in the console's normal colour (prompts, help descriptions), flushed at once.
void WriteText(const char* text);

// One line of input without its line feed and one trailing carriage return; false at end of input
// or on a read error, after which InputEnded() stays true.
bool ReadLine(std::string& line);
bool InputEnded();

// Writes the prompt and gives the answer as wide text; empty when the read failed.
std::u16string InputString(const char* prompt);
// Asks "Input memberNo : "; 0 when the answer is no signed 64-bit number.
int64_t InputMemberNo();
// Asks the prompt; the fallback when the answer is no signed 32-bit number.
int32_t InputInt32(const char* prompt, int32_t fallback);

void PrintHelp();
