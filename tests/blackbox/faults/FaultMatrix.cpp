/*
 * Builds the bad answers a simulated platform gives, and runs one test in many child processes of
 * the same executable. A fault travels to a child as its text name in an environment variable, is
 * turned back into the enumerator there, and replyFor shapes the route's good answer into the
 * damaged one. The parent keeps a bounded set of children running and gathers their output through
 * pipes. Each child that passed adds the pair count it printed to the sum.
 */
#include "FaultMatrix.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace faults {

// Has to list each enumerator once: faultNamed finds only what stands here, and callers size their
// expectations by this list.
const std::vector<Fault>& allFaults() {
    static const std::vector<Fault> all = {Fault::refused,       Fault::silence,       Fault::clientError,
                                           Fault::serverError,   Fault::emptyBody,     Fault::notJson,
                                           Fault::truncatedJson, Fault::wrongCodeType, Fault::wrongValueType,
                                           Fault::wrongFieldType, Fault::invalidUtf8,   Fault::hugeBody,      Fault::trickle};
    return all;
}

// These texts are also the case names given to children, so they must stay distinct. Two differ
// from their enumerators: clientError is "status404" and serverError "status503".
const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::refused: return "refused";
        case Fault::silence: return "silence";
        case Fault::clientError: return "status404";
        case Fault::serverError: return "status503";
        case Fault::emptyBody: return "emptyBody";
        case Fault::notJson: return "notJson";
        case Fault::truncatedJson: return "truncatedJson";
        case Fault::wrongCodeType: return "wrongCodeType";
        case Fault::wrongValueType: return "wrongValueType";
        case Fault::wrongFieldType: return "wrongFieldType";
        case Fault::invalidUtf8: return "invalidUtf8";
        case Fault::hugeBody: return "hugeBody";
        case Fault::trickle: return "trickle";
    }
    return "?";
}

Fault faultNamed(const std::string& name) {
    for (Fault f : allFaults()) {
        if (name == faultName(f)) return f;
    }
    throw std::invalid_argument("no fault named " + name);
}

// An empty or unreadable body does not count here, since its status line still arrives.
bool isTransportFault(Fault fault) {
    return fault == Fault::refused || fault == Fault::silence || fault == Fault::hugeBody || fault == Fault::trickle;
}

namespace {

// Replaces the first occurrence only; a text without it comes back unchanged.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    const auto at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

// The good answer with its marked text member a number instead.
std::string numberForText(const std::string& marked) {
    // Widens from the marker to the quotes around it, so {"code":0,"value":"QUJD@@"} becomes
    // {"code":0,"value":5}. Without a marker or its quotes the text is returned as it is.
    const auto at = marked.find("@@");
    const auto open = marked.rfind('"', at);
    const auto close = marked.find('"', at);
    if (at == std::string::npos || open == std::string::npos || close == std::string::npos) return marked;
    return marked.substr(0, open) + "5" + marked.substr(close + 1);
}

// A good answer with a member in front that makes it larger than the transport reads. Each is made
// once and shared by the answers that carry it: the services ask for one on every request, and 17 MiB
// made and copied for each costs the sanitized builds seconds of a child's time.
std::shared_ptr<const std::string> hugeAnswer(const std::string& good) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::string>> made;
    // Held while the answer is built too, so two threads asking for the same one cannot both make
    // it.
    std::lock_guard<std::mutex> lock(mutex);
    auto& answer = made[good];
    if (!answer) {
        static const std::string padding(17u * 1024u * 1024u, 'x');
        // The leading brace of the good answer is dropped and its members follow the padding:
        // {"code":0} becomes {"pad":"xx...","code":0}. The good answer must therefore be an object
        // with at least one member.
        answer = std::make_shared<const std::string>("{\"pad\":\"" + padding + "\"," + good.substr(1));
    }
    return answer;
}

}  // namespace

sim::Reply replyFor(Fault fault, const Envelope& envelope) {
    // The plain answer has its marker removed. The faults that damage one text start from
    // envelope.good instead, because they need the marker to find the place.
    const std::string good = replaced(envelope.good, "@@", "");
    switch (fault) {
        case Fault::refused: return sim::Reply::reset();
        case Fault::silence: return sim::Reply::silence();
        case Fault::clientError: return sim::Reply::json(404, R"({"code":404,"message":"not found"})");
        case Fault::serverError: return sim::Reply::json(503, R"({"code":503,"message":"unavailable"})");
        case Fault::emptyBody: return sim::Reply::json(200, "");
        case Fault::notJson:
            return sim::Reply::json(200, "<html><body>502 Bad Gateway</body></html>");
        // Half of an object has lost its closing brace, so it cannot parse: {"code":0} is cut to
        // {"cod.
        case Fault::truncatedJson: return sim::Reply::json(200, good.substr(0, good.size() / 2));
        case Fault::wrongCodeType: return sim::Reply::json(200, envelope.wrongCode);
        case Fault::wrongValueType: return sim::Reply::json(200, envelope.wrongValue);
        case Fault::wrongFieldType: return sim::Reply::json(200, numberForText(envelope.good));
        // 0xFF and 0xFE occur nowhere in UTF-8, and 0xC3 needs a continuation byte, which "(" is
        // not.
        case Fault::invalidUtf8: return sim::Reply::json(200, replaced(envelope.good, "@@", "\xff\xfe\xc3("));
        case Fault::hugeBody: return sim::Reply::sharedJson(200, hugeAnswer(good));
        case Fault::trickle: {
            // Never idle long enough for the inactivity time-out; 40 s in all, far past the deadline.
            std::string body = good + std::string(4000 - std::min<std::size_t>(good.size(), 3000), ' ');
            std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
            // A good answer of 200 bytes gets 3800 spaces, and 4000 bytes at 10 ms each take 40 s.
            // The trailing spaces leave the JSON valid, so only the pace is at fault.
            return sim::Reply::trickle(std::move(raw), 10ms);
        }
    }
    return sim::Reply::json(500, "{}");
}

// ---------------------------------------------------------------------------------------------
// Children

namespace {

constexpr const char* kCaseVariable = "FAULT_MATRIX_CASE";
constexpr const char* kPairsMarker = "FAULT-MATRIX-PAIRS ";

// Holds the pid and the pipe's read end from start until finish closes and reaps them. The run
// pointer refers into the caller's list, which must outlive it.
struct Running {
    const ChildRun* run = nullptr;
    pid_t pid = 0;
    int fd = -1;
    std::string output;
    std::chrono::steady_clock::time_point deadline;
};

bool start(const ChildRun& run, Running& child) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams share one pipe, so a failure shows them together.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The child tests carry the DISABLED_ prefix to stay out of an ordinary run, hence the second
    // flag.
    std::vector<std::string> args = {self, "--gtest_filter=" + run.test, "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are taken only once that vector has
    // stopped growing; env is handled the same way.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // An inherited case variable is left out, so the child finds only the value added below.
        if (std::string(*e).rfind(std::string(kCaseVariable) + "=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back(std::string(kCaseVariable) + "=" + run.caseName);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read would never report the end of the child's
    // output.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return false;
    }
    child.run = &run;
    child.fd = pipeFds[0];
    // Against hangs only: a child's own waits end long before.
    child.deadline = std::chrono::steady_clock::now() + 240s;
    return true;
}

// Ends a child's life in the parent: waitpid blocks until the process is gone and leaves no
// zombie.
std::size_t finish(Running& child, bool killed) {
    close(child.fd);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // The exit status alone is not enough: a filter that matches no test also exits with 0, but
    // then prints that 0 tests passed.
    const bool passed = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        child.output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(passed) << "child " << child.run->test << " [" << child.run->caseName << "] failed:\n"
                        << child.output;
    std::size_t pairs = 0;
    const auto at = child.output.find(kPairsMarker);
    // The 19 is the length of kPairsMarker and must change with it. "FAULT-MATRIX-PAIRS 10" yields
    // 10; a failed child adds nothing.
    if (passed && at != std::string::npos) pairs = std::strtoul(child.output.c_str() + at + 19, nullptr, 10);
    return pairs;
}

}  // namespace

// Needs at least one lane, since with none no child starts and the loop cannot end. A child that
// cannot be started fails the test, and the others still run.
std::size_t runChildren(const std::vector<ChildRun>& runs, std::size_t lanes) {
    std::size_t next = 0;
    std::size_t pairs = 0;
    std::vector<Running> running;
    while (next < runs.size() || !running.empty()) {
        while (next < runs.size() && running.size() < lanes) {
            Running child;
            if (!start(runs[next], child)) {
                ADD_FAILURE() << "could not start " << runs[next].test;
            } else {
                running.push_back(std::move(child));
            }
            ++next;
        }
        if (running.empty()) continue;
        std::vector<pollfd> fds;
        for (const auto& c : running) fds.push_back({c.fd, POLLIN, 0});
        // The half-second limit lets the deadlines below be checked even when all children are
        // quiet.
        poll(fds.data(), fds.size(), 500);
        // Runs backwards because erasing an entry moves only those after it, which are already
        // handled, so fds[i] still belongs to running[i].
        for (std::size_t i = running.size(); i-- > 0;) {
            Running& child = running[i];
            bool done = false;
            bool killed = false;
            // A hang-up counts as well: output left in the pipe is read first, round by round,
            // until read returns 0.
            if (fds[i].revents != 0) {
                char buffer[8192];
                const ssize_t n = read(child.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    done = true;
                } else {
                    child.output.append(buffer, static_cast<std::size_t>(n));
                }
            }
            if (!done && std::chrono::steady_clock::now() > child.deadline) {
                kill(child.pid, SIGKILL);
                child.output += "\n[child killed: still running after its deadline]";
                done = killed = true;
            }
            if (done) {
                pairs += finish(child, killed);
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    return pairs;
}

// Empty when the variable is unset; faultNamed then throws, as no fault has an empty name.
std::string childCase() {
    const char* value = std::getenv(kCaseVariable);
    return value ? value : "";
}

// To be called once per child, as the parent reads only the first marker in the output.
void reportPairs(std::size_t pairs) {
    std::cout << kPairsMarker << pairs << std::endl;
}

}  // namespace faults
