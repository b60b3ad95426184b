#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orlix::test {

ChildResult runChildInteractive(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& extraEnvironment,
                                const std::function<std::string(const std::string& output)>& onOutput,
                                std::chrono::seconds deadline) {
    ChildResult result;
    int out[2];
    int in[2];
    // Close-on-exec: a child started meanwhile from another thread must not hold this child's pipe
    // ends (its output would then end only with that other child). The child's own ends are dup2'ed,
    // which clears the flag on them.
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);

    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (extraEnvironment.count(name) == 0) environment.push_back(entry);
    }
    for (const auto& [name, value] : extraEnvironment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argsCopy = args;
    std::vector<char*> argv;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
        close(out[0]);
        close(in[1]);
        result.output = "cannot start " + args[0];
        return result;
    }
    int input = in[1];
    auto answer = [&] {
        if (input < 0 || !onOutput) return;
        const std::string text = onOutput(result.output);
        if (text.empty()) return;
        if (text == "\x04") {
            close(input);
            input = -1;
            return;
        }
        // The child reads little; a failed write means it has gone, which its status tells.
        (void)!write(input, text.data(), text.size());
    };
    answer();
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            result.killed = true;
            result.output += "\n[child killed: still running at the deadline]";
            break;
        }
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
        answer();
    }
    if (input >= 0) close(input);
    close(out[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

ChildResult runChild(const std::vector<std::string>& args, const std::string& directory,
                     const std::map<std::string, std::string>& extraEnvironment, std::chrono::seconds deadline) {
    if (directory.empty()) return runChildInteractive(args, extraEnvironment, nullptr, deadline);
    // The child starts in its own folder: through a shell-free chdir of this process would race with
    // other threads, so the folder goes to the child by a small trampoline of posix_spawn's own.
    std::vector<std::string> wrapped = {"/usr/bin/env", "-C", directory};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return runChildInteractive(wrapped, extraEnvironment, nullptr, deadline);
}

}  // namespace orlix::test
