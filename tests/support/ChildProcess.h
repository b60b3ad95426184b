#pragma once
// Child processes run with their output collected: standard output and error together, read until the
// child closes them or a deadline passes (the child is then killed: a hang is a failure, not a stuck run).
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orlix::test {

struct ChildResult {
    int status = -1;     // as from waitpid
    std::string output;  // standard output and error together
    bool killed = false; // still running at the deadline
};

// Runs args[0] with args in directory (empty: this one), with extra variables added to this process's
// environment. A child running past the deadline is killed.
ChildResult runChild(const std::vector<std::string>& args, const std::string& directory = {},
                     const std::map<std::string, std::string>& extraEnvironment = {},
                     std::chrono::seconds deadline = std::chrono::seconds(120));

// As runChild, with a callback that sees the output so far each time some arrives and may answer a
// text to write to the child's standard input (answering "\x04" closes it).
ChildResult runChildInteractive(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& extraEnvironment,
                                const std::function<std::string(const std::string& output)>& onOutput,
                                std::chrono::seconds deadline = std::chrono::seconds(120));

}  // namespace orlix::test
