#pragma once
// An advisory lock on a folder, so that processes that read, merge and replace a file in it take turns:
// without it, two that read the same file and rename their own version over it lose one of the versions.
// The lock is the kernel's flock on the folder itself, so no lock file is left beside the file, and it
// ends with the process that held it. Anyone who may list the folder can take it too: the wait for it is
// bounded, and a caller that does not get it goes on without it.
#include <chrono>
#include <string>

namespace sdk::platform {

class FolderLock {
  public:
    // Takes the lock on folder, waiting at most wait for another holder to let it go (never when wait is
    // zero). held() says whether it was taken.
    FolderLock(const std::string& folder, std::chrono::milliseconds wait) noexcept;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const noexcept { return fd_ >= 0; }
    // errno of the last failure when not held: EWOULDBLOCK when another holder kept it for the whole
    // wait, else why the folder could not be opened or locked.
    int error() const noexcept { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace sdk::platform
