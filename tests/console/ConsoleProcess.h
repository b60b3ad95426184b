#pragma once
// The console binary as a child process: standard input and output through pipes, a call trace of
// the stand-in library in a file of its own.
#include <sys/types.h>

#include <string>
#include <vector>

class ConsoleProcess {
public:
    // Extra environment entries ("NAME=value") for the child, besides ORLIX_MM_TRACE.
    explicit ConsoleProcess(const std::vector<std::string>& environment = {});
    ~ConsoleProcess();
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    void send(const std::string& text);
    void closeInput();

    // Waits (up to 20 s) until the prompt-free output holds `text` at least `times` times.
    bool waitFor(const std::string& text, int times = 1);
    // Waits (up to 20 s) until the trace holds the line `line` at least `times` times.
    bool waitForTrace(const std::string& line, int times = 1);
    // Waits for the exit and gives the exit code, or -1 when it did not end in 20 s (then killed).
    int wait();

    const std::string& output() const { return output_; }
    // The output without the ">> " command prompts, which may land between any two messages.
    std::string events() const;
    std::vector<std::string> traceLines() const;
    // The trace without the pump's "RunCallback()" line, whose place depends on timing.
    std::vector<std::string> calls() const;

private:
    void drain(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string tracePath_;
    std::string output_;
};

int Count(const std::string& haystack, const std::string& needle);
