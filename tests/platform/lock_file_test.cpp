// The lock file the player's processes take before they read, merge and replace a shared file: one holder
// at a time, in one process and across processes; a bounded wait; a lock that a forked child does not
// keep; a file only the player can open; and nothing locked or followed that is not a regular file of the
// player's with one name.
#include "sdk/platform/LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"
#include "tests/support/FileMode.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlix_test::TempDir;
using sdk::platform::LockFile;

// A child process that runs body and exits with what it answers; the parent's answer is that exit code
// (or 128 and the signal). The child touches nothing of gtest.
template <class Body>
int inChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Taken in a child at once: 0 when the child held it.
int takenInChild(const std::string& path) {
    return inChild([&] { return LockFile(path, 0ms).held() ? 0 : 1; });
}

TEST(LockFile, OneHolderAtATimeWithABoundedWait) {
    TempDir dir;
    const std::string path = dir.file("store.lock");
    {
        const LockFile first(path, 0ms);
        ASSERT_TRUE(first.held()) << first.describe();
        // Another holder in this process, and one in another process, wait in vain while it is held.
        const LockFile second(path, 0ms);
        EXPECT_EQ(second.status(), LockFile::Status::busy);
        const LockFile waiting(path, 20ms);
        EXPECT_EQ(waiting.status(), LockFile::Status::busy);
        EXPECT_EQ(waiting.describe(), "is held by another writer");
        EXPECT_EQ(takenInChild(path), 1);
    }
    EXPECT_TRUE(LockFile(path, 0ms).held()) << "the lock goes with its holder";
    EXPECT_EQ(takenInChild(path), 0);
    // Left for the next holder, the player's alone.
    EXPECT_TRUE(orlix::test::isPlayersPrivateFile(path));
}

// A holder in another process: the wait ends as soon as it lets go (the wait is long; the holder lets go
// once the waiter has started).
TEST(LockFile, AWaitEndsWhenTheOtherProcessLetsGo) {
    TempDir dir;
    const std::string path = dir.file("store.lock");
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(release[1]);
        ::close(held[0]);
        const LockFile lock(path, 0ms);
        char c = lock.held() ? 'y' : 'n';
        if (::write(held[1], &c, 1) != 1) ::_exit(2);
        (void)::read(release[0], &c, 1);
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    ::close(held[1]);
    ::close(release[0]);
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(LockFile(path, 0ms).status(), LockFile::Status::busy);
    // The holder lets go when the pipe closes, while this one waits.
    const pid_t closer = ::fork();
    if (closer == 0) {
        ::usleep(50 * 1000);
        ::close(release[1]);
        ::_exit(0);
    }
    ::close(release[1]);
    const LockFile waited(path, 120s);
    EXPECT_TRUE(waited.held()) << waited.describe();
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::waitpid(closer, &status, 0);
    ::close(held[0]);
}

// A child forked while the lock is held (the game forks while a thread of ours writes the store) does not
// keep it: once the parent lets go, another process takes it while the child still lives.
TEST(LockFile, AChildForkedWhileItIsHeldDoesNotKeepIt) {
    TempDir dir;
    const std::string path = dir.file("store.lock");
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = -1;
    {
        const LockFile lock(path, 0ms);
        ASSERT_TRUE(lock.held());
        child = ::fork();
        if (child == 0) {
            ::close(release[1]);
            char c;
            (void)::read(release[0], &c, 1);
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
    }
    ::close(release[0]);
    EXPECT_EQ(takenInChild(path), 0) << "the forked child kept the lock";
    EXPECT_TRUE(LockFile(path, 0ms).held());
    // The child, too, may take it (the parent's turn in this process is not its own).
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Whatever stands at the name and is not a regular file of the player's with one name is never locked,
// opened for writing or followed; nothing is waited for.
TEST(LockFile, OnlyARegularFileOfThePlayersWithOneNameIsLocked) {
    TempDir dir;
    const std::string target = dir.file("players-file");
    std::ofstream(target) << "the player's\n";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* why;
    };
    const Case cases[] = {
        {"link to a file of the player's", [&](const std::string& at) { fs::create_symlink(target, at); },
         "is not a regular file"},
        {"dangling link", [&](const std::string& at) { fs::create_symlink(dir.file("nowhere"), at); },
         "is not a regular file"},
        {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "is not a regular file"},
        {"folder", [](const std::string& at) { fs::create_directory(at); }, "is not a regular file"},
        {"hard link", [&](const std::string& at) { fs::create_hard_link(target, at); },
         "has another name as well (a hard link)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string("lock-") + std::to_string(&c - cases));
        c.plant(path);
        const LockFile lock(path, 60s);
        EXPECT_EQ(lock.status(), LockFile::Status::untrusted);
        EXPECT_EQ(lock.describe(), c.why);
        EXPECT_FALSE(fs::exists(dir.file("nowhere"))) << "a dangling link was followed";
    }
    EXPECT_EQ(fs::hard_link_count(target), 2u);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the player's\n");
}

// A lock file left with a wider mode (by hand) is made the player's alone; a new one is 0600 whatever the
// umask lets through.
TEST(LockFile, TheFileIsThePlayersAlone) {
    TempDir dir;
    const std::string widened = dir.file("widened.lock");
    std::ofstream(widened) << "";
    fs::permissions(widened, fs::perms::all);
    const mode_t mask = ::umask(0);
    EXPECT_TRUE(LockFile(widened, 0ms).held());
    EXPECT_TRUE(LockFile(dir.file("new.lock"), 0ms).held());
    ::umask(mask);
    for (const char* name : {"widened.lock", "new.lock"}) EXPECT_EQ(orlix::test::modeOf(dir.file(name)), 0600u) << name;
}

// Another user can neither hold the player's lock file nor keep the player from it: the file is the
// player's 0600, so the other user cannot open it for a record lock or a flock, and one planted by that
// user (where the folder lets others write) is never used. Only root can become another user.
TEST(LockFile, AnotherUserCannotHoldIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a child as another user (uid 65534)";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);  // like /tmp: others may add files of their own
    const std::string path = dir.file("store.lock");
    { ASSERT_TRUE(LockFile(path, 0ms).held()); }
    const int other = inChild([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) return 11;
            if (errno != EACCES) return 12;
        }
        // A lock file of its own, planted where the player's would be made.
        const int fd = ::open((path + ".planted").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        return fd < 0 ? 13 : 0;
    });
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(LockFile(path, 0ms).held());
    const LockFile planted(path + ".planted", 60s);
    EXPECT_EQ(planted.status(), LockFile::Status::untrusted);
    EXPECT_EQ(planted.describe(), "belongs to another user (uid 65534)");
}

TEST(LockFile, ANameThatNamesNoFileIsUnusable) {
    TempDir dir;
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {dir.file("missing/store.lock"), ENOENT},
        {"", ENOENT},
        {dir.path() + std::string(1, '\0') + "x", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const LockFile lock(c.path, 0ms);
        EXPECT_EQ(lock.status(), LockFile::Status::unusable);
        EXPECT_EQ(lock.error(), c.error);
    }
}

}  // namespace
