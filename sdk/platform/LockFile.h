#pragma once
// A lock file beside a shared file, so that the player's processes that read, merge and replace that file
// take turns: without it, two that read the same file and rename their own version over it lose one of
// the versions.
//
// Only the player can hold it. The lock file is created 0600 by the player and opened without following
// a link; a lock file that is not a regular file of the player's with one name (another user's, a link,
// a FIFO, a hard link to some other file) is never locked, whatever it is: the caller goes on without the
// lock. The lock is a POSIX record lock (fcntl) on a descriptor open for writing: it works over NFS, where
// a lock needs a writable descriptor, and it belongs to the process, so a child forked while it is held
// does not keep it. The file is never removed (removing a lock file lets two holders lock two files).
//
// Record locks do not exclude two holders in one process, and closing any descriptor of the file lets
// the process's lock go: within the process, holders take turns at a gate of their own first, so one
// lock file at a time is open here.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace sdk::platform {

// How long a write of the library's shared files (the disallowed-popup store, the unsent play-time
// reports) waits for another process's write in the same folder before it goes on without the lock. A
// write of the largest popup store takes 30 to 65 ms, so this is several of them; only the player's own
// processes can hold the lock, and one that keeps it (stopped in a debugger) holds up UnInit, or the exit
// of a game that skipped it, by this much at most, once per write.
inline constexpr std::chrono::milliseconds kLockWait{250};

class LockFile {
  public:
    enum class Status {
        held,
        busy,       // another holder kept it for the whole wait
        untrusted,  // what stands at the name is not a regular file of the player's with one name
        unusable,   // it could not be created, opened or locked (error() says why)
    };

    // Opens (creating it 0600 when missing) and locks the file at path, waiting at most wait for another
    // holder to let it go: asleep, in growing steps. A wait of zero tries once. Never throws.
    LockFile(const std::string& path, std::chrono::milliseconds wait) noexcept;
    // Lets the lock go.
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    bool held() const noexcept { return status_ == Status::held; }
    Status status() const noexcept { return status_; }
    // errno for unusable.
    int error() const noexcept { return error_; }
    // For a log line, after the path: "is held by another process", "belongs to another user (uid N)",
    // "is not a regular file", "has another name as well (a hard link)", "cannot be locked (...)", ...
    std::string describe() const;

  private:
    void take(const std::string& path, std::chrono::steady_clock::time_point deadline) noexcept;

    int fd_ = -1;
    bool gate_ = false;  // this holder passed the process's gate
    Status status_ = Status::unusable;
    int error_ = 0;
    uid_t owner_ = 0;          // for untrusted: the owner of what stands there
    bool notRegular_ = false;  // for untrusted
    bool hardLinked_ = false;  // for untrusted
};

}  // namespace sdk::platform
