#include "sdk/platform/LockFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sdk/platform/SafeFile.h"

namespace sdk::platform {
namespace {

// The process's turn at its lock files (see the header). The holder is kept as a process id: a child
// forked while a thread of the parent held the turn finds the parent's id there, and the turn is free
// for it (that thread did not come along). Never destroyed: a holder may still let go during exit.
struct Gate {
    std::mutex mutex;
    std::condition_variable freed;
    pid_t holder = 0;  // guarded by mutex; 0 when free
};

Gate& gate() {
    static Gate* const instance = new Gate;
    return *instance;
}

bool passGate(std::chrono::steady_clock::time_point deadline) {
    Gate& g = gate();
    const pid_t self = ::getpid();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (!g.freed.wait_until(lock, deadline, [&] { return g.holder != self; })) return false;
    g.holder = self;
    return true;
}

void leaveGate() noexcept {
    Gate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.holder = 0;
    }
    g.freed.notify_all();
}

// The whole file, for writing.
bool tryLock(int fd, int& error) noexcept {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    for (;;) {
        if (::fcntl(fd, F_SETLK, &whole) == 0) return true;
        error = errno;
        if (error != EINTR) return false;
    }
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

LockFile::LockFile(const std::string& path, std::chrono::milliseconds wait) noexcept {
    if (path.empty() || path.find('\0') != std::string::npos) {
        error_ = ENOENT;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait, std::chrono::milliseconds(0));
    try {
        if (!passGate(deadline)) {
            status_ = Status::busy;
            return;
        }
    } catch (...) {
        // A lock of the gate that failed (the system's resources): as a lock that could not be taken.
        error_ = ENOLCK;
        return;
    }
    gate_ = true;
    take(path, deadline);
    if (!held()) {
        gate_ = false;
        leaveGate();
    }
}

// Whatever stands at the name is judged before it is opened (nothing but a regular file of the player's
// is opened at all), and again on the descriptor, since the name may change in between.
void LockFile::take(const std::string& path, std::chrono::steady_clock::time_point deadline) noexcept {
    const uid_t self = ::geteuid();
    auto judge = [&](const struct stat& info) {
        if (S_ISREG(info.st_mode) && info.st_uid == self && info.st_nlink <= 1) return true;
        status_ = Status::untrusted;
        owner_ = info.st_uid;
        notRegular_ = !S_ISREG(info.st_mode);
        hardLinked_ = info.st_nlink > 1;
        return false;
    };
    for (bool first = true;; first = false) {
        if (!first && std::chrono::steady_clock::now() >= deadline) {
            status_ = Status::busy;
            return;
        }
        struct stat seen {};
        if (::lstat(path.c_str(), &seen) == 0 && !judge(seen)) return;
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0) {
            error_ = errno;
            if (error_ == ELOOP) {
                // A link was put there since.
                status_ = Status::untrusted;
                notRegular_ = true;
                return;
            }
            if (::lstat(path.c_str(), &seen) == 0 && !judge(seen)) return;
            status_ = Status::unusable;
            return;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            error_ = errno;
            ::close(fd);
            status_ = Status::unusable;
            return;
        }
        if (!judge(info)) {
            ::close(fd);
            return;
        }
        if (info.st_nlink == 0) {
            // Removed between the open and now: the next holder makes a new one.
            ::close(fd);
            continue;
        }
        // Made by an older release or by hand with a wider mode: whoever may read it could take a read lock
        // on it and hold the writers up.
        if ((info.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);

        // Another process's turn ends within milliseconds, so short steps cost little; they grow so that a
        // holder that keeps it costs few wake-ups too.
        std::chrono::milliseconds step(1);
        bool locked = false;
        for (;;) {
            int error = 0;
            if (tryLock(fd, error)) {
                locked = true;
                break;
            }
            if (error != EACCES && error != EAGAIN) {
                // ENOLCK: a network file system without its lock service.
                error_ = error;
                status_ = Status::unusable;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                status_ = Status::busy;
                break;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
            step = std::min(step * 2, std::chrono::milliseconds(32));
        }
        if (!locked) {
            ::close(fd);
            return;
        }
        // The name may have gone to another file while this one was waited for (removed by hand and made
        // again): a holder of that one would not exclude this one.
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && sameFile(named, info)) {
            fd_ = fd;
            status_ = Status::held;
            return;
        }
        ::close(fd);
    }
}

LockFile::~LockFile() {
    // Closing the only descriptor of the file that this process has open lets the record lock go.
    if (fd_ >= 0) ::close(fd_);
    if (gate_) leaveGate();
}

std::string LockFile::describe() const {
    switch (status_) {
        case Status::held:
            return "is held";
        case Status::busy:
            return "is held by another writer";
        case Status::untrusted:
            if (notRegular_) return "is not a regular file";
            if (owner_ != ::geteuid()) return "belongs to another user (uid " + std::to_string(owner_) + ")";
            return "has another name as well (a hard link)";
        case Status::unusable:
            break;
    }
    return "cannot be locked (" + errorText(error_) + ")";
}

}  // namespace sdk::platform
