#pragma once
// What the operating system tells about the running process.
#include <optional>
#include <string>
#include <vector>

namespace sdk::platform {

// The process's arguments as the kernel holds them (/proc/self/cmdline); the program path first.
std::vector<std::string> commandLineArguments();

// The arguments joined by single blanks, as a launcher's command line reads.
std::string commandLine();

// The current working directory; empty when it cannot be read.
std::string currentDirectory();

// The full path of the process's executable (/proc/self/exe); empty when it cannot be read.
std::string executablePath();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

int processId() noexcept;

// The kernel's id of the calling thread.
unsigned long long threadId() noexcept;

}  // namespace sdk::platform
