#include "sdk/platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace sdk::platform {

FolderLock::FolderLock(const std::string& folder, std::chrono::milliseconds wait) noexcept {
    if (folder.empty() || folder.find('\0') != std::string::npos) {
        error_ = ENOENT;
        return;
    }
    // O_DIRECTORY: whatever else stands at the name (a FIFO, a device) is never opened.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    // The holder writes a small file: it lets go within milliseconds, so short steps cost little; they
    // grow so that a holder that keeps it does not cost many wake-ups either.
    const auto end = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds step(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        error_ = errno;
        if (error_ == EINTR) continue;
        const auto now = std::chrono::steady_clock::now();
        if (error_ != EWOULDBLOCK || now >= end) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
        step = std::min(step * 2, std::chrono::milliseconds(32));
    }
    ::close(fd);
}

FolderLock::~FolderLock() {
    // Closing the only descriptor of the open folder lets the lock go.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sdk::platform
