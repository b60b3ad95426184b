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

// Makes the calling thread one of the library's background threads: woken by the game's thread, it
// never takes that thread's processor from it (the kernel's batch policy, same priority), and runs
// on a free processor at once or once the game's thread gives its own up. Without it, a woken
// thread placed on the game's processor may run its whole turn (a request's TLS work) inside the
// game's export. Where the kernel refuses, the thread stays as it was.
void becomeBackgroundThread() noexcept;

// Forks. After fork() the child has only the thread that forked: every other thread of the library
// stayed with the parent, along with whatever lock one of them held at that moment. Once started, the
// library's threads run until the process ends (a session's end leaves the transport's threads running).
// markThreadsStarting is called before the library starts its first thread. watchForks arms a handler
// that, in each child forked after that (threads of the library may have been running, and holding
// locks), marks the process as a forked child and then runs inChild (which must be async-signal-safe:
// an atomic store, no lock, no allocation). A child forked before it, when the library had started no
// thread, is a process like any other. Call watchForks once, while the library loads; later calls
// change nothing.
using ForkChildStep = void (*)() noexcept;
void watchForks(ForkChildStep inChild) noexcept;
// Before the library's first thread starts: from then on, every child forked is a forked child. For good.
void markThreadsStarting() noexcept;
// True in a child forked after markThreadsStarting and watchForks (and in its own forked children).
bool isForkedChild() noexcept;

}  // namespace sdk::platform
