#pragma once
// What a test asks of a file's kind, owner and permission bits, as lstat sees them (never through a link),
// and the immutable flag a test sets where a file must not be removed.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace orlix::test {

// The permission bits (with set-id and sticky) of what stands at path; 0 when nothing does.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A regular file of this process's user, 0600 exactly: the player's alone.
inline ::testing::AssertionResult isPlayersPrivateFile(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return ::testing::AssertionFailure() << path << ": nothing there";
    if (!S_ISREG(info.st_mode)) return ::testing::AssertionFailure() << path << ": not a regular file";
    if ((info.st_mode & 07777) != 0600) {
        return ::testing::AssertionFailure() << path << ": mode 0" << std::oct << (info.st_mode & 07777);
    }
    if (info.st_uid != ::geteuid())
        return ::testing::AssertionFailure() << path << ": owned by uid " << info.st_uid;
    return ::testing::AssertionSuccess();
}

// Makes the file at path immutable (no one, root included, may remove or change it) or takes that away;
// false where the file system or the process's rights do not allow it.
inline bool setImmutable(const std::filesystem::path& path, bool immutable) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// The process's umask for the scope (the umask is the process's: only for tests that run one after
// another on one thread).
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t previous_;
};

}  // namespace orlix::test
