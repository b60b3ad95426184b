/*
 * Turns a seed into a console session with its environment settings, and runs a console binary on
 * such a session under a deadline. Building a stream draws everything from one generator in a
 * fixed order, so adding, removing or moving a draw changes the rest of the stream for existing
 * seeds. Running a stream feeds the child's input and drains its output in one poll loop, counting
 * progress marks as the bytes arrive. The loop ends when the output is closed and the child is
 * reaped, or at the deadline; a child still alive then is killed.
 */
#include "ConsoleStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>

// POSIX leaves this declaration to the program. runConsole builds the child's environment from it.
extern char** environ;

namespace reliability {
namespace {

// Raw draws only: std::uniform_int_distribution differs between standard libraries.
class Draw {
public:
    // The same seed gives the same numbers everywhere, because the C++ standard fixes the output
    // sequence of mt19937_64.
    explicit Draw(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t bits() { return engine_(); }
    // 0 .. n-1 (n > 0); the tiny modulo bias does not matter here.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine_() % n); }
    // below(100) gives 0 to 99, so chance(0) is never true and chance(100) always is. One number
    // is drawn either way.
    bool chance(unsigned percent) { return below(100) < percent; }
    // N comes from the array itself, so a table can grow without a count to update. A longer table
    // changes the remainder, though, and with it the streams of existing seeds.
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    std::mt19937_64 engine_;
};

const char* const kCommands[] = {
    "help",     "init",        "connect",      "disconnect",  "state",    "addfilter", "list",
    "create",   "destroy",     "join",         "rjoin",       "leave",    "sendbin",   "sendmsg",
    "mylobby",  "invite",      "reject",       "setowner",    "setlobbydata", "getlobbydata",
    "setuserdata", "userlist", "startgame",    "endgame",     "kick",     "ban",       "unban",
    "banlist",  "friend",      "final",        "quit"};

// Numbers at and beyond the ends of the 32- and 64-bit ranges, and texts that only look like numbers.
const char* const kNumbers[] = {
    "0", "1", "-1", "5", "6", "32", "40", "2147483647", "2147483648", "-2147483648", "-2147483649",
    "4294967296", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
    "-9223372036854775809", "18446744073709551616", "99999999999999999999999999999999999999",
    "+7", "-0", "  12", "12  ", "12abc", "0x10", "1e9", "1.5", "-", "+", "--1", " ", "007", "٣"};

const char* const kWords[] = {
    "",        "lobby-1", "lobby-2", "1",      "INIT",       "Quit",        "connect ", " init",
    "initx",   "hello",   "ключ",    "로비",   "ロビー😀",   "key",         "value",    "password",
    "127.0.0.1", "::1",   "%s%s%n",  "\\n",    "\"quoted\"", "null",        "undefined"};

const char* const kEvents[] = {
    "OnConnect",        "OnCreateChannel",   "OnJoinLobby",     "OnLeaveLobby",       "OnRequestLobbyList",
    "OnSendLobbyMessage", "OnRecvLobbyMessage", "OnUserJoin",   "OnUserLeave",        "OnGetLobbyData",
    "OnSetLobbyData",   "OnGetMyFriendList", "OnKickUser",      "OnStartGame",        "OnDisconnect",
    "OnUserStatusChanged", "OnGetLobbyUserList", "OnSendLobbyBinarydata"};

// Gives exactly `length` bytes without a newline, so the result stays one console line. Embedded
// zero bytes are kept, because the length is tracked by std::string and not by a terminator.
std::string randomBytes(Draw& draw, std::size_t length, bool printable) {
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        char c;
        if (printable) {
            // 95 values from the space on: 0x20 to 0x7E, the printable ASCII range.
            c = static_cast<char>(' ' + draw.below(95));
        } else {
            c = static_cast<char>(draw.below(256));
            // A newline would split the line in two, so it becomes a zero byte. A carriage return
            // may still occur.
            if (c == '\n') c = '\0';
        }
        out += c;
    }
    return out;
}

std::string longLine(Draw& draw, bool allowHuge) {
    static const std::size_t kLengths[] = {1024, 4096, 65536, 65537, 300000};
    // Without allowHuge only the first three lengths can come up, so such a line asks for at most
    // 65536 bytes.
    std::size_t length = kLengths[draw.below(allowHuge ? 5 : 3)];
    // allowHuge is tested first, so the chance is drawn only for huge lines. The result is 1 MiB.
    if (allowHuge && draw.chance(10)) length = std::size_t{1} << 20;
    switch (draw.below(4)) {
        case 0: return std::string(length, 'a');
        case 1: {
            // Whole units are appended until the length is reached, so the line can overshoot:
            // "connect" (7 bytes) for 1024 gives 147 copies, 1029 bytes.
            std::string out;
            const std::string unit = draw.pick(kCommands);
            while (out.size() < length) out += unit;
            return out;
        }
        case 2: {
            // The unit is 3 + 4 = 7 bytes of UTF-8 and is appended whole, so no character is cut
            // at the end of the line.
            std::string out;
            while (out.size() < length) out += "\xEB\xA1\x9C\xF0\x9F\x98\x80";  // 로 and an emoji
            return out;
        }
        default: return randomBytes(draw, length, false);
    }
}

// One draw from 0 to 99 picks the sort of line by bands: 0-39 a command, 40-57 a number, 58-69 a
// word, 70-77 printable text, 78-83 raw bytes, 84-92 up to two spaces, 93-95 a long line, 96-99 an
// empty one. The line end is added by the caller, which also keeps the longLines counter for the
// whole stream.
std::string randomLine(Draw& draw, int& longLines) {
    const std::size_t kind = draw.below(100);
    if (kind < 40) return draw.pick(kCommands);
    if (kind < 58) {
        if (draw.chance(70)) return draw.pick(kNumbers);
        std::string digits = draw.chance(30) ? "-" : "";
        // 1 to 40 digits, leading zeros included, so the value can lie far outside 64 bits.
        const std::size_t length = 1 + draw.below(40);
        for (std::size_t i = 0; i < length; ++i) digits += static_cast<char>('0' + draw.below(10));
        return digits;
    }
    if (kind < 70) return draw.pick(kWords);
    if (kind < 78) return randomBytes(draw, draw.below(80), true);
    if (kind < 84) return randomBytes(draw, draw.below(40), false);
    if (kind < 93) return std::string(draw.below(3), ' ');
    // At most two long lines per stream keep its size bounded. Once they are used up, 93-95 fall
    // through to the empty line.
    if (kind < 96 && longLines < 2) {
        ++longLines;
        return longLine(draw, draw.chance(20));
    }
    return "";
}

// Occurrences of the needle that end after `from` (so that one split across two reads counts once).
int countFrom(const std::string& text, const std::string& needle, std::size_t from) {
    int count = 0;
    // The first place where a match would end in the new bytes. With "OnConnect" (9 bytes) and
    // from = 100 the search starts at 92: a match there ends with byte 100, the first new one,
    // while a match at 91 lay wholly in the old text and was counted before.
    std::size_t at = from >= needle.size() ? from - needle.size() + 1 : 0;
    for (at = text.find(needle, at); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

}  // namespace

CommandStream makeCommandStream(std::uint64_t seed) {
    // The product wraps modulo 2^64. Since the multiplier is odd, different seeds still give
    // different engine seeds.
    Draw draw(seed * 0x9E3779B97F4A7C15ULL + 1);
    CommandStream stream;
    std::string& in = stream.input;

    // Most streams start a session, so that the commands meet a live library rather than refusals.
    if (draw.chance(80)) in += "init\n";
    // Drawn independently of "init", so some streams connect without having initialised.
    if (draw.chance(60)) in += "connect\n";

    int longLines = 0;
    const std::size_t lines = draw.below(24);
    for (std::size_t i = 0; i < lines; ++i) {
        in += randomLine(draw, longLines);
        in += draw.chance(10) ? "\r\n" : "\n";
    }

    // End of input anywhere (inside a line too), after a quit, or after the last line.
    const std::size_t ending = draw.below(4);
    // Cuts at 0 to size bytes, both included: the stream may become empty, lose part of a line or
    // a UTF-8 character, or stay whole. An ending of 3 leaves it as built.
    if (ending < 2 && !in.empty()) {
        in.resize(draw.below(in.size() + 1));
    } else if (ending == 2) {
        in += "quit\n";
    }

    // The stand-in's own faults: slow connects, dropped connections, failing events; and invitations
    // nobody asked for.
    if (draw.chance(30)) stream.environment.push_back("ORLIX_MM_CONNECT_DELAY=" + std::to_string(draw.below(5)));
    // Each setting has a draw of its own, so a run may combine several of them or have none.
    if (draw.chance(50)) stream.environment.push_back("ORLIX_MM_INVITE_AFTER=" + std::to_string(draw.below(4)));
    if (draw.chance(20)) {
        stream.environment.push_back("ORLIX_MM_DROP_AFTER=" + std::to_string(draw.below(6)) + ":" +
                                     std::to_string(draw.below(20)));
    }
    if (draw.chance(30)) {
        std::string names;
        const std::size_t count = 1 + draw.below(4);
        // Names are drawn with repetition, so one may appear twice. The std::string around the
        // separator is needed because two C strings cannot be added.
        for (std::size_t i = 0; i < count; ++i) names += std::string(i ? "," : "") + draw.pick(kEvents);
        stream.environment.push_back("ORLIX_MM_FAIL_EVENTS=" + names);
    }
    return stream;
}

RunOutcome runConsole(const std::string& binary, const CommandStream& stream, double deadlineSeconds) {
    // The kept output may grow past twice this size before it is cut back to it, which avoids
    // shifting the text on every read.
    constexpr std::size_t kTail = 16384;
    // A console that ended early closes its input: writing on is then an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    RunOutcome outcome;
    // The steady clock is not moved by changes to the system time, so neither the deadline nor the
    // measured seconds jump.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(deadlineSeconds));

    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies below lose the
    // flag and survive. A child holding the write end of its own input would never see the end of
    // it.
    if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // Standard error shares the output pipe, so both end up in one text and the pipe ends only
    // when both are closed.
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDERR_FILENO);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // rfind with position 0 looks at the start of the entry only. Inherited settings with this
        // prefix are dropped, so the run depends on the stream's settings and not on the caller's
        // shell.
        if (entry.rfind("ORLIX_MM_", 0) != 0) env.push_back(entry);
    }
    env.insert(env.end(), stream.environment.begin(), stream.environment.end());
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change from here until the
    // spawn.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and pid is meaningful only when that is 0.
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must let go of the child's ends: while it held the output's write end, read would
    // never report the end of the output.
    close(toChild[0]);
    close(fromChild[1]);
    int in = toChild[1];
    int out = fromChild[0];
    if (spawned != 0) {
        close(in);
        close(out);
        throw std::runtime_error("posix_spawn failed");
    }
    // POLLOUT promises some room, not room for the whole input. A blocking write could stall here
    // while the child waits for its output to be read.
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);

    std::size_t written = 0;
    // With nothing to write, closing at once gives the child its end of input.
    if (stream.input.empty()) {
        close(in);
        in = -1;
    }
    char buffer[65536];
    int status = 0;
    bool reaped = false;
    while (out >= 0 || !reaped) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (out < 0) {
            // Output closed: only the exit is left to wait for.
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                reaped = true;
            } else {
                ::usleep(2000);
            }
            continue;
        }
        pollfd fds[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
        // The input entry is left out once that pipe is closed; its revents then keep their
        // initial 0.
        const int count = in >= 0 ? 2 : 1;
        // Waits at most 100 ms. The cast rounds down, so the added 1 keeps the last fraction of a
        // millisecond from becoming a busy loop: 0.4 ms left gives 0 + 1 = 1 ms.
        const int waitMs = static_cast<int>(
            std::min<long long>(100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
        if (poll(fds, count, waitMs) < 0 && errno != EINTR) break;
        // POLLHUP counts as well, because only the read that returns 0 shows that the output has
        // ended.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = read(out, buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t before = outcome.outputTail.size();
                outcome.outputTail.append(buffer, static_cast<std::size_t>(n));
                outcome.outputBytes += static_cast<std::size_t>(n);
                // Counting comes before the trim below, since `before` is an offset into the
                // untrimmed text.
                outcome.initSuccesses += countFrom(outcome.outputTail, "init success", before);
                outcome.connectEvents += countFrom(outcome.outputTail, "OnConnect", before);
                // The 16384 bytes kept are far longer than either needle, so one split across two
                // reads is still found whole.
                if (outcome.outputTail.size() > 2 * kTail) outcome.outputTail.erase(0, outcome.outputTail.size() - kTail);
            } else if (n == 0 || errno != EINTR) {
                close(out);
                out = -1;
            }
        }
        if (in >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A write may take only part of the rest; `written` remembers where the next one goes
            // on.
            const ssize_t n = write(in, stream.input.data() + written, stream.input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A console that ended before reading everything closes the pipe: that is its right.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stream.input.size()) {
                close(in);
                in = -1;
            }
        }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (!reaped) {
        // One last look without waiting, so a child that has ended by now is not reported as hung.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
        } else {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait ends and leaves no zombie. `reaped` stays
            // false, which makes `finished` false and leaves exitCode at -1 and signal at 0.
            waitpid(pid, &status, 0);
        }
    }
    outcome.finished = reaped;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (reaped && WIFEXITED(status)) {
        outcome.exitedNormally = true;
        outcome.exitCode = WEXITSTATUS(status);
    } else if (reaped && WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    // Between trims the text may hold up to 32768 bytes; the result gets the last 16384 at most.
    if (outcome.outputTail.size() > kTail) outcome.outputTail.erase(0, outcome.outputTail.size() - kTail);
    return outcome;
}

}  // namespace reliability
