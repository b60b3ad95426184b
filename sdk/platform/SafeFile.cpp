#include "sdk/platform/SafeFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace sdk::platform {
namespace {

// Closes the descriptor when the scope ends.
class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

bool namesAFile(const std::string& path) {
    return !path.empty() && path.find('\0') == std::string::npos;
}

// True when something other than a regular file stands at path (stat follows links when asked to).
bool standsThereAndIsNotRegular(const std::string& path, bool followLinks) {
    struct stat info;
    const int found = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return found == 0 && !S_ISREG(info.st_mode);
}

bool clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}


// Twelve characters no one outside the process can guess: a name planted in advance is met by O_EXCL.
std::string randomSuffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Only while the kernel's pool is not yet ready at boot: a mix of clock, process and counter.
        static std::atomic<std::uint64_t> counter{0};
        std::uint64_t x =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        for (auto& byte : bytes) {
            x ^= x >> 31;
            x *= 0xBF58476D1CE4E5B9ull;
            byte = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string suffix;
    for (const unsigned char byte : bytes) suffix += kAlphabet[byte & 63];
    return suffix;
}

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// A regular file opened without blocking: the descriptor and its size when status is ok.
struct Opened {
    FileReadStatus status = FileReadStatus::unreadable;
    int error = 0;
    int fd = -1;  // owned by the caller
    off_t size = 0;
    uid_t owner = 0;
    nlink_t links = 0;
};

// Opens path with flags (O_NOFOLLOW among them, or links are followed) when what stands there is a
// regular file, checks with fstat that what was opened is one, then clears O_NONBLOCK. absent for
// ENOENT and ENOTDIR.
Opened openRegular(const std::string& path, int flags, mode_t mode) {
    Opened result;
    const bool followLinks = (flags & O_NOFOLLOW) == 0;
    if (!namesAFile(path)) {
        result.status = FileReadStatus::absent;
        result.error = ENOENT;
        return result;
    }
    // Asked first, so that a device is not even opened: opening one may do things of its own.
    if (standsThereAndIsNotRegular(path, followLinks)) {
        result.status = FileReadStatus::notRegular;
        return result;
    }
    Descriptor fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (fd.get() < 0) {
        result.error = errno;
        // A FIFO without a reader (ENXIO), a link (ELOOP) or a folder put there since the first look.
        if (standsThereAndIsNotRegular(path, followLinks)) {
            result.status = FileReadStatus::notRegular;
            result.error = 0;
        } else if (result.error == ENOENT || result.error == ENOTDIR) {
            result.status = FileReadStatus::absent;
        }
        return result;
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.status = FileReadStatus::notRegular;
        return result;
    }
    if (!clearNonBlocking(fd.get())) {
        result.error = errno;
        return result;
    }
    result.status = FileReadStatus::ok;
    result.size = info.st_size;
    result.owner = info.st_uid;
    result.links = info.st_nlink;
    result.fd = fd.release();
    return result;
}

}  // namespace

std::string errorText(int error) {
    const char* text = ::strerrordesc_np(error);
    return text ? std::string(text) : "error " + std::to_string(error);
}

bool writeAll(int fd, std::string_view bytes, std::size_t* written) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        if (written) *written += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// Reads what openRegular opened (taking over its descriptor), at most cap bytes; with requireOwner, only
// when it belongs to the process's effective user.
FileRead readOpened(const Opened& opened, std::size_t cap, bool requireOwner) noexcept {
    FileRead result;
    result.cap = cap;
    Descriptor fd(opened.fd);
    try {
        result.status = opened.status;
        result.error = opened.error;
        if (opened.status != FileReadStatus::ok) return result;
        // Asked of the descriptor, before a byte is read: the file read is the file judged.
        if (requireOwner && opened.owner != ::geteuid()) {
            result.status = FileReadStatus::notOwned;
            result.owner = opened.owner;
            return result;
        }
        if (opened.size < 0 || static_cast<std::uint64_t>(opened.size) > cap) {
            result.status = FileReadStatus::tooLarge;
            return result;
        }
        // One byte past the cap tells a file that grew while it was read.
        const std::size_t limit = cap < SIZE_MAX ? cap + 1 : cap;
        std::string bytes;
        bytes.reserve(std::min(static_cast<std::size_t>(opened.size) + 1, limit));
        std::size_t total = 0;
        while (total < limit) {
            const std::size_t want = std::min<std::size_t>(limit - total, 64 * 1024);
            bytes.resize(total + want);
            const ssize_t n = ::read(fd.get(), bytes.data() + total, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result.status = FileReadStatus::unreadable;
                result.error = errno;
                return result;
            }
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        if (total > cap) {
            result.status = FileReadStatus::tooLarge;
            return result;
        }
        bytes.resize(total);
        result.bytes = std::move(bytes);
        result.status = FileReadStatus::ok;
        return result;
    } catch (...) {
        result.status = FileReadStatus::unreadable;
        result.error = ENOMEM;
        result.bytes.clear();
        return result;
    }
}

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t cap) noexcept {
    return readOpened(openRegular(path, O_RDONLY, 0), cap, false);
}

FileRead readOwnRegularFile(const std::string& path, std::size_t cap) noexcept {
    return readOpened(openRegular(path, O_RDONLY | O_NOFOLLOW, 0), cap, true);
}

std::string describe(const FileRead& read) {
    switch (read.status) {
        case FileReadStatus::ok:
            return "was read";
        case FileReadStatus::absent:
            return "does not exist";
        case FileReadStatus::notRegular:
            return "is not a regular file";
        case FileReadStatus::tooLarge:
            return "is larger than " + std::to_string(read.cap) + " bytes";
        case FileReadStatus::notOwned:
            return "belongs to another user (uid " + std::to_string(read.owner) + ")";
        case FileReadStatus::unreadable:
            break;
    }
    return "cannot be read (" + errorText(read.error) + ")";
}

bool isPermissionDenied(const FileRead& read) noexcept {
    return read.status == FileReadStatus::unreadable && (read.error == EACCES || read.error == EPERM);
}

namespace {

// Pushes a folder's entries (a rename just made in it) to the disk. A file system that cannot sync a
// folder (EINVAL) has nothing more to give; the rename itself has been made either way.
void syncFolder(int folderFd) noexcept {
    if (folderFd >= 0) (void)::fsync(folderFd);
}

// Gives the new file its final name, over what stands there, or (noReplace) only when nothing does:
// EEXIST then. A file system without a no-replace rename gets a hard link and the temporary's removal,
// which fail the same way.
bool renameInto(int at, const std::string& temporary, const std::string& finalName, bool noReplace) {
    if (!noReplace) return ::renameat(at, temporary.c_str(), at, finalName.c_str()) == 0;
    if (::renameat2(at, temporary.c_str(), at, finalName.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::linkat(at, temporary.c_str(), at, finalName.c_str(), 0) != 0) return false;
    ::unlinkat(at, temporary.c_str(), 0);
    return true;
}

// The replaceFile dance inside the folder that `at` names (a descriptor of the folder, whose entries
// are then named relative to it, or AT_FDCWD with `prefix` the folder's path and a slash). folder
// names the folder in texts only. With noReplace a name already taken fails with *taken set.
bool replaceAt(int at, const std::string& prefix, const std::string& folder, const std::string& base,
               const std::string& content, std::string* why, mode_t mode, bool noReplace = false,
               bool* taken = nullptr) {
    // A leading dot: tools that take up every "<name>*" of the folder never see the unfinished file.
    std::string temporary;
    int created = -1;
    int error = 0;
    for (int attempt = 0; attempt < 8 && created < 0; ++attempt) {
        temporary = prefix + "." + base + "." + randomSuffix() + ".tmp";
        created = ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                           mode);
        error = errno;
        if (created < 0 && error != EEXIST) break;
    }
    if (created < 0) return fail(why, "cannot create a new file in " + folder + " (" + errorText(error) + ")");
    Descriptor fd(created);
    bool written = true;
    // A private file is private whatever the umask: the umask may only take bits away, and a file the
    // player could no longer write would be refused at the next save.
    if ((mode & 077) == 0 && ::fchmod(fd.get(), mode) != 0) {
        written = false;
        error = errno;
    }
    if (written) {
        written = writeAll(fd.get(), content);
        error = errno;
    }
    // On the disk before the rename makes it the file: a power loss right after must not leave it empty.
    if (written && ::fsync(fd.get()) != 0) {
        written = false;
        error = errno;
    }
    if (::close(fd.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlinkat(at, temporary.c_str(), 0);
        return fail(why, "cannot be written (" + errorText(error) + ")");
    }
    const std::string finalName = prefix + base;
    if (!renameInto(at, temporary, finalName, noReplace)) {
        error = errno;
        ::unlinkat(at, temporary.c_str(), 0);
        if (noReplace && error == EEXIST) {
            if (taken) *taken = true;
            return fail(why, "the name is taken");
        }
        return fail(why, "cannot be replaced (" + errorText(error) + ")");
    }
    return true;
}

bool isPlainName(const std::string& name) {
    return namesAFile(name) && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool replaceFile(const std::string& finalPath, const std::string& content, std::string* why,
                 mode_t mode) noexcept {
    try {
        if (!namesAFile(finalPath)) return fail(why, "names no file");
        const std::size_t slash = finalPath.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0               ? std::string("/")
                                                              : finalPath.substr(0, slash);
        const std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
        if (base.empty()) return fail(why, "names a folder");
        const std::string prefix = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
        if (!replaceAt(AT_FDCWD, prefix, folder, base, content, why, mode)) return false;
        // The new name is on the disk too: a power loss right after the rename must not bring back the
        // old file, or no file. A folder this user may not read cannot be synced: the rename stands.
        Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        syncFolder(folderFd.get());
        return true;
    } catch (...) {
        return fail(why, "cannot be written (out of memory)");
    }
}

bool makePrivateFolders(const std::string& path, std::string* why) noexcept {
    try {
        if (!namesAFile(path) || path[0] != '/') return fail(why, "names no folder");
        for (std::size_t at = 1; at <= path.size(); ++at) {
            if (at < path.size() && path[at] != '/') continue;
            const std::string part = path.substr(0, at);
            if (part.back() == '/') continue;  // a doubled slash
            if (::mkdir(part.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                return fail(why, "cannot make " + part + " (" + errorText(errno) + ")");
            }
            // Made here: 0700 whatever the umask. Opened without following a link, so a link put in its
            // place meanwhile is not changed.
            Descriptor made(::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.get() < 0 || ::fchmod(made.get(), 0700) != 0) {
                return fail(why, "cannot make " + part + " private (" + errorText(errno) + ")");
            }
        }
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) return fail(why, "cannot find " + path + " (" + errorText(errno) + ")");
        if (!S_ISDIR(info.st_mode)) return fail(why, path + " is not a folder");
        return true;
    } catch (...) {
        return fail(why, "cannot make " + path + " (out of memory)");
    }
}

OwnFolderWrite replaceFileInOwnFolder(const std::string& folder, const std::string& name,
                                      const std::string& content, mode_t mode, bool newName) noexcept {
    OwnFolderWrite result;
    try {
        if (!namesAFile(folder) || !isPlainName(name)) {
            result.folder = OwnFolderStatus::absent;
            result.why = "names no file";
            return result;
        }
        // The folder's own entry, never a link's target: what is checked below is what is written into.
        Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            const int error = errno;
            struct stat info;
            if (error == ENOENT) {
                result.folder = OwnFolderStatus::absent;
            } else if (error == ELOOP || error == ENOTDIR ||
                       (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))) {
                result.folder = OwnFolderStatus::notFolder;
            } else {
                result.folder = OwnFolderStatus::unopenable;
                result.error = error;
            }
            result.why = describe(result);
            return result;
        }
        struct stat info;
        if (::fstat(fd.get(), &info) != 0) {
            result.folder = OwnFolderStatus::unopenable;
            result.error = errno;
        } else if (info.st_uid != ::geteuid()) {
            result.folder = OwnFolderStatus::notOwned;
            result.owner = info.st_uid;
        } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            result.folder = OwnFolderStatus::othersMayWrite;
            result.mode = info.st_mode & 07777;
        } else {
            result.folder = OwnFolderStatus::ok;
        }
        if (result.folder != OwnFolderStatus::ok) {
            result.why = describe(result);
            return result;
        }
        result.written =
            replaceAt(fd.get(), std::string(), folder, name, content, &result.why, mode, newName, &result.nameTaken);
        if (result.written) syncFolder(fd.get());
        return result;
    } catch (...) {
        result.written = false;
        result.why = "cannot be written (out of memory)";
        return result;
    }
}

std::string describe(const OwnFolderWrite& write) {
    switch (write.folder) {
        case OwnFolderStatus::ok: return write.written ? "written" : write.why;
        case OwnFolderStatus::absent: return "does not exist";
        case OwnFolderStatus::notFolder: return "is not a folder (or is a link)";
        case OwnFolderStatus::notOwned: return "belongs to another user (uid " + std::to_string(write.owner) + ")";
        case OwnFolderStatus::othersMayWrite: {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(write.mode));
            return std::string("may be written by others (mode ") + mode + ")";
        }
        case OwnFolderStatus::unopenable: return "cannot be opened (" + errorText(write.error) + ")";
    }
    return "cannot be used";
}

FileAppend openRegularForAppend(const std::string& path, mode_t mode) noexcept {
    const Opened opened = openRegular(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, mode);
    FileAppend result;
    // Created when missing: absent can only mean a missing folder, which makes the file unopenable.
    result.status = opened.status == FileReadStatus::absent ? FileReadStatus::unreadable : opened.status;
    result.error = opened.error;
    result.fd = opened.fd;
    // One name only (a file unlinked meanwhile has none): nothing has been written through it yet.
    if (result.status == FileReadStatus::ok && opened.links != 1) {
        ::close(result.fd);
        result.fd = -1;
        result.status = FileReadStatus::notRegular;
        result.hardLinked = opened.links > 1;
    }
    return result;
}

std::string describe(const FileAppend& open) {
    switch (open.status) {
        case FileReadStatus::ok:
            return "is open";
        case FileReadStatus::notRegular:
            return open.hardLinked ? "has another name as well (a hard link)" : "is not a regular file";
        default:
            break;
    }
    return "cannot be opened for writing (" + errorText(open.error) + ")";
}

}  // namespace sdk::platform
