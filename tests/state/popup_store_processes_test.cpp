// The popup store shared by processes of the game started from one folder, each a child process of its
// own that loads, changes and writes the store through the class as a session does: every popup ends as
// its owner last left it; a holder of the folder's old lock, or another user trying the store's lock,
// holds no write up; and a write killed mid-way leaves no temporary behind the next one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/Core.h"
#include "sdk/platform/LeftTemporaries.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlix::test::LogCapture;
using sdk::InternalDisallowedPopup;
using sdk::log::Severity;

constexpr std::int64_t kThirtyDays = 30LL * 24 * 3600 * 1000;
// Only guards against a child that hangs: far past what any step takes on the slowest machine.
constexpr auto kHangGuard = 120s;
// A wait for the lock that never runs out while the player's own writers take turns on a machine many
// times slower than this one: what is under test there is that no change is lost, not the bound.
constexpr auto kPatientWait = std::chrono::milliseconds(kHangGuard) / 2;

std::int64_t systemMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A child process that runs a body and hands back the text the body answers (empty: all went well). The
// tests fork from a process with one thread (whatever starts threads runs in a child), so a child finds
// no lock held by a thread that did not come along.
class Child {
  public:
    // The body starts once it reads a byte from the gate, when a gate is given (the parent writes one per
    // child, so that all start together).
    Child(std::function<std::string()> body, int gate = -1) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(out[0]);
            if (gate >= 0) {
                char c;
                while (::read(gate, &c, 1) < 0 && errno == EINTR) {
                }
                ::close(gate);
            }
            std::string said;
            try {
                said = body();
            } catch (...) {
                said = "the body threw";
            }
            std::size_t at = 0;
            while (at < said.size()) {
                const ssize_t n = ::write(out[1], said.data() + at, said.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Child() { finish(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // What the body answered, once the child has ended; a child still running at the hang guard is
    // killed and says so.
    std::string finish() {
        if (pid_ <= 0) return pid_ == 0 ? said_ : "fork failed";
        const auto end = std::chrono::steady_clock::now() + kHangGuard;
        char buffer[4096];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                ::kill(pid_, SIGKILL);
                said_ += "(the child hung and was killed)";
                break;
            }
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            said_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        pid_ = 0;
        return said_;
    }
    int status() const { return status_; }
    // Ends the child at once (a step that never came).
    void stop() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    std::string said_;
};

class PopupStoreProcessesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "popup_processes_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        sdk::log::setMaxSeverity(Severity::none);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path storeFile() const { return dir_ / ".orlix.popup.json"; }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (sdk::platform::isTemporaryOf(name, ".orlix.popup.json")) found.push_back(name);
        }
        return found;
    }

    fs::path dir_;
};

// One popup of an owner, as a round changes it.
struct Step {
    int popup;
    bool hide;
};

// Three processes share the folder, each hiding and showing its own ten popups at random for 20 rounds;
// each round is a session: the store loaded, changed, written (the same plan every run). At the end every
// popup is as its owner last left it: none that was shown again is hidden (brought back by another process's
// stale copy), none that was hidden is missing (lost to another process's write), and each hidden one has its
// owner's latest time.
TEST_F(PopupStoreProcessesTest, EveryPopupEndsAsItsOwnerLastLeftIt) {
    constexpr int kOwners = 3;
    constexpr int kPopups = 10;
    constexpr int kRounds = 20;
    std::mt19937 random(45);
    std::vector<std::vector<std::vector<Step>>> plan(kOwners, std::vector<std::vector<Step>>(kRounds));
    for (auto& rounds : plan) {
        for (auto& steps : rounds) {
            const int count = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < count; ++i) {
                steps.push_back({1 + static_cast<int>(random() % kPopups), random() % 2 == 0});
            }
        }
    }
    // Hidden until a time that names the round, so that the time kept can be told apart.
    const std::int64_t base = systemMillis() + kThirtyDays;
    auto hiddenUntil = [base](int round) { return std::to_string(base + round); };

    // The rounds go in step: every process ends a round before any starts the next, so that each round's
    // writes meet what the others did in the round before; within a round they start together. Each has
    // a pipe of its own to be told to go (a byte a round) and all say they are done on one.
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    std::vector<std::array<int, 2>> go(kOwners);
    for (auto& pipe : go) ASSERT_EQ(::pipe(pipe.data()), 0);
    std::vector<std::unique_ptr<Child>> owners;
    for (int owner = 0; owner < kOwners; ++owner) {
        owners.push_back(std::make_unique<Child>([&, owner]() -> std::string {
            InternalDisallowedPopup store(dir_.wstring(), nullptr);
            store.setLockWait(kPatientWait);
            std::string said;
            for (int round = 0; round < kRounds; ++round) {
                char c;
                if (::read(go[owner][0], &c, 1) != 1) return said + "not told to go";
                store._load();
                for (const Step& step : plan[owner][round]) {
                    const std::string key = InternalDisallowedPopup::makeKey(owner + 1, step.popup);
                    // Shown again: zero days, the time now.
                    store.setEntry(key, step.hide ? hiddenUntil(round) : std::to_string(systemMillis()));
                }
                if (!store.flush()) said += "round " + std::to_string(round) + " was not written; ";
                if (::write(done[1], "d", 1) != 1) return said + "could not say it is done";
            }
            return said;
        }));
    }
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& pipe : go) ASSERT_EQ(::write(pipe[1], "g", 1), 1);
        for (int owner = 0; owner < kOwners; ++owner) {
            pollfd p{done[0], POLLIN, 0};
            char c;
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) != 1 ||
                ::read(done[0], &c, 1) != 1) {
                for (auto& child : owners) child->stop();
                FAIL() << "round " << round << " did not end";
            }
        }
    }
    for (auto& owner : owners) EXPECT_EQ(owner->finish(), "");
    for (auto& pipe : go) {
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    ::close(done[0]);
    ::close(done[1]);

    InternalDisallowedPopup last(dir_.wstring(), nullptr);
    last._load();
    const auto entries = last.entries();
    int broughtBack = 0;
    int lost = 0;
    for (int owner = 0; owner < kOwners; ++owner) {
        for (int popup = 1; popup <= kPopups; ++popup) {
            int lastRound = -1;
            bool hidden = false;
            for (int round = 0; round < kRounds; ++round) {
                for (const Step& step : plan[owner][round]) {
                    if (step.popup == popup) {
                        lastRound = round;
                        hidden = step.hide;
                    }
                }
            }
            const std::string key = InternalDisallowedPopup::makeKey(owner + 1, popup);
            const auto it = entries.find(key);
            if (hidden) {
                if (it == entries.end()) {
                    ++lost;
                } else {
                    EXPECT_EQ(it->second, hiddenUntil(lastRound)) << key;
                }
            } else if (last.isDisallowed(key)) {
                ++broughtBack;
                ADD_FAILURE() << key << " was shown again in round " << lastRound << " and is hidden";
            }
        }
    }
    EXPECT_EQ(broughtBack, 0);
    EXPECT_EQ(lost, 0);
}

// What a holder holds: the lock the writers once took on the folder (flock), as a process of the player's
// or as another user who also tries the store's lock file (only root can run a child as another user); or
// the store's lock file itself (a record lock), as a writer of the player's does for its turn.
enum class Holds { folderFlock, folderFlockAsAnotherUser, storeLock };

// Who holds a lock that the store's writers must not wait for.
struct Holder {
    const char* name;
    Holds what;
};

// Holds what it is told from its start until a byte arrives at release; answers once it holds what it can.
std::unique_ptr<Child> startHolder(const fs::path& dir, Holds what, int& release) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return nullptr;
    const std::string folder = dir.string();
    const std::string lockFile = (dir / ".orlix.popup.json.lock").string();
    auto child = std::make_unique<Child>([=]() -> std::string {
        ::close(ready[0]);
        ::close(hold[1]);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (what == Holds::storeLock) {
            const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0 || ::fcntl(fd, F_SETLK, &whole) != 0) return "could not take the store's lock";
        } else {
            const bool asAnotherUser = what == Holds::folderFlockAsAnotherUser;
            if (asAnotherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                return "could not become uid 65534";
            const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folderFd < 0 || ::flock(folderFd, LOCK_EX) != 0) return "could not take the folder's flock";
            for (const int flags : {O_RDWR, O_RDONLY}) {
                if (!asAnotherUser) break;  // the player's own process holds only the old lock
                const int fd = ::open(lockFile.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
                if (fd < 0) continue;
                (void)::flock(fd, LOCK_EX | LOCK_NB);
                whole.l_type = flags == O_RDWR ? F_WRLCK : F_RDLCK;
                (void)::fcntl(fd, F_SETLK, &whole);
            }
        }
        char c = 'y';
        if (::write(ready[1], &c, 1) != 1) return "could not say it holds";
        (void)::read(hold[0], &c, 1);
        return {};
    });
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    const bool holds = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!holds) {
        ::close(hold[1]);
        return child;  // its finish() says why
    }
    release = hold[1];
    return child;
}

// With the holder there, a session's write takes the store's lock at once: within 300 ms (the old lock
// waited 250 ms for such a holder at every write, then wrote without it) and without a word of going on
// without the lock. Three processes then write ten hides each at the same time, and none is lost.
TEST_F(PopupStoreProcessesTest, AHolderOfAnotherLockHoldsNoWriteUpAndNoHideIsLost) {
    const Holder holders[] = {
        {"a process of the player's holding flock on the folder", Holds::folderFlock},
        {"another user holding flock on the folder and trying the store's lock file", Holds::folderFlockAsAnotherUser},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.name);
        if (h.what == Holds::folderFlockAsAnotherUser && ::geteuid() != 0) {
            std::printf("[ skipped  ] %s: only root can run a child as another user (uid 65534)\n", h.name);
            continue;
        }
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // others may list the folder, as a game's folder
        {
            // A first session made the store and its lock file.
            InternalDisallowedPopup first(dir_.wstring(), nullptr);
            first.setEntry("9-9", std::to_string(systemMillis() + kThirtyDays));
            ASSERT_TRUE(first.flush());
        }
        int release = -1;
        auto holder = startHolder(dir_, h.what, release);
        ASSERT_NE(holder, nullptr);
        ASSERT_GE(release, 0) << holder->finish();

        // One session's write, as UnInit makes it, with the bound the player's writers wait at most.
        Child solo([&]() -> std::string {
            LogCapture log(Severity::warning);
            InternalDisallowedPopup store(dir_.wstring(), nullptr);
            store._load();
            store.setEntry("8-8", std::to_string(systemMillis() + kThirtyDays));
            const auto start = std::chrono::steady_clock::now();
            const bool written = store.flush();
            const auto took = std::chrono::steady_clock::now() - start;
            std::string said;
            if (!written) said += "not written; ";
            if (took >= 300ms) {
                said += "the write took " +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                        " ms; ";
            }
            for (const auto& line : log.messages(Severity::warning)) said += line + "; ";
            return said;
        });
        EXPECT_EQ(solo.finish(), "");

        constexpr int kWriters = 3;
        constexpr int kHides = 10;
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<std::unique_ptr<Child>> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.push_back(std::make_unique<Child>(
                [&, w]() -> std::string {
                    LogCapture log(Severity::warning);
                    InternalDisallowedPopup store(dir_.wstring(), nullptr);
                    store.setLockWait(kPatientWait);
                    std::string said;
                    for (int i = 1; i <= kHides; ++i) {
                        store._load();
                        store.setEntry(InternalDisallowedPopup::makeKey(w + 1, i),
                                       std::to_string(systemMillis() + kThirtyDays));
                        if (!store.flush()) said += "hide " + std::to_string(i) + " not written; ";
                    }
                    for (const auto& line : log.messages(Severity::warning)) said += line + "; ";
                    return said;
                },
                gate[0]));
        }
        ASSERT_EQ(::write(gate[1], std::string(kWriters, 'g').data(), kWriters), kWriters);
        ::close(gate[0]);
        ::close(gate[1]);
        for (auto& writer : writers) EXPECT_EQ(writer->finish(), "");
        // A byte rather than the pipe's end: the children forked since hold copies of its write end.
        ASSERT_EQ(::write(release, "r", 1), 1);
        ::close(release);
        EXPECT_EQ(holder->finish(), "");

        InternalDisallowedPopup last(dir_.wstring(), nullptr);
        last._load();
        int lost = 0;
        for (int w = 0; w < kWriters; ++w) {
            for (int i = 1; i <= kHides; ++i)
                lost += last.isDisallowed(InternalDisallowedPopup::makeKey(w + 1, i)) ? 0 : 1;
        }
        EXPECT_EQ(lost, 0);
        EXPECT_TRUE(last.isDisallowed("8-8"));
        EXPECT_TRUE(last.isDisallowed("9-9"));
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    }
}

// Makes a file's last change older than a minute: as if the game had been killed more than a minute ago.
void ageByTwoMinutes(const fs::path& path) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec old[2] = {{now.tv_sec - 120, 0}, {now.tv_sec - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A write killed by the file-size limit (SIGXFSZ) leaves its temporary beside the store. Once that is
// older than a minute, the next session's write (UnInit) removes it, and the store is whole.
TEST_F(PopupStoreProcessesTest, AWriteKilledBySigxfszLeavesNoTemporaryAfterTheNextWrite) {
    Child killed([&]() -> std::string {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        InternalDisallowedPopup store(dir_.wstring(), nullptr);
        for (int i = 1; i <= 20; ++i) {
            store.setEntry(InternalDisallowedPopup::makeKey(1, i),
                           std::to_string(systemMillis() + kThirtyDays));
        }
        // The lock file is made empty; the store's temporary passes the limit on its first write.
        const rlimit small{64, 64};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return "no file-size limit";
        store.flush();
        return "the write was not killed";
    });
    EXPECT_EQ(killed.finish(), "");
    ASSERT_TRUE(WIFSIGNALED(killed.status()) && WTERMSIG(killed.status()) == SIGXFSZ) << killed.status();
    const auto left = temporaries();
    ASSERT_EQ(left.size(), 1u) << "the killed write left no temporary: nothing to show";
    EXPECT_FALSE(fs::exists(storeFile()));

    ageByTwoMinutes(dir_ / left[0]);

    // The next session, in a process of its own as well: the core's threads stay out of this one, which
    // forks the children.
    Child next([&]() -> std::string {
        auto popups = std::make_shared<InternalDisallowedPopup>(dir_.wstring(), nullptr);
        auto core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(),
                                                OrlixPCCallback{}, nullptr, popups);
        if (core->SetPopupDisallowed(7, 3) != 0) return "SetPopupDisallowed failed";
        if (core->UnInit() != 0) return "UnInit failed";
        return {};
    });
    EXPECT_EQ(next.finish(), "");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    InternalDisallowedPopup store(dir_.wstring(), nullptr);
    store._load();
    EXPECT_TRUE(store.isDisallowed(InternalDisallowedPopup::makeKey(0, 7)));
}

// A write that did not get the lock leaves the temporaries beside the store as they are, however old: one
// may be the write of the process that holds the lock, stalled before its rename (a slow disk, a stopped
// process), which would lose its write. The next write that holds the lock removes what is left.
TEST_F(PopupStoreProcessesTest, OnlyAWriteThatHoldsTheLockRemovesLeftTemporaries) {
    const fs::path stalled = dir_ / "..orlix.popup.json.Sta11ed-0000.tmp";
    orlix::test::writeFile(stalled.string(), "{\"disallow\": {\"5-5\": \"18");
    ageByTwoMinutes(stalled);
    ASSERT_EQ(temporaries(), std::vector<std::string>{stalled.filename().string()});
    int release = -1;
    auto holder = startHolder(dir_, Holds::storeLock, release);
    ASSERT_NE(holder, nullptr);
    ASSERT_GE(release, 0) << holder->finish();

    InternalDisallowedPopup store(dir_.wstring(), nullptr);
    store.setLockWait(0ms);
    store._load();
    {
        LogCapture log(Severity::warning);
        store.setEntry("8-8", std::to_string(systemMillis() + kThirtyDays));
        EXPECT_TRUE(store.flush());
        EXPECT_EQ(log.messages(Severity::warning),
                  std::vector<std::string>{"    " + (dir_ / ".orlix.popup.json.lock").string() +
                                           " is held by another writer: .orlix.popup.json is written without "
                                           "waiting for another process"});
    }
    EXPECT_TRUE(fs::exists(stalled)) << "removed by a write that did not hold the lock";
    ASSERT_EQ(::write(release, "r", 1), 1);
    ::close(release);
    EXPECT_EQ(holder->finish(), "");

    store.setLockWait(kPatientWait);
    store.setEntry("9-9", std::to_string(systemMillis() + kThirtyDays));
    EXPECT_TRUE(store.flush());
    EXPECT_FALSE(fs::exists(stalled));
    InternalDisallowedPopup next(dir_.wstring(), nullptr);
    next._load();
    EXPECT_TRUE(next.isDisallowed("8-8"));
    EXPECT_TRUE(next.isDisallowed("9-9"));
}

}  // namespace
