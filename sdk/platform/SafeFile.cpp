#include "sdk/platform/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "sdk/platform/LeftTemporaries.h"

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
    // Closes the one held and holds fd.
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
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

// Writes content to a new hidden temporary of the file named base, inside the folder that `at` names (a
// descriptor of the folder, whose entries are then named relative to it, or AT_FDCWD with `prefix` the
// folder's path and a slash), and pushes it to the disk. folder names the folder in texts only. The
// temporary's name, with prefix, in *temporary; on failure none is left.
bool writeTemporary(int at, const std::string& prefix, const std::string& folder, const std::string& base,
                    const std::string& content, mode_t mode, std::string& temporary, std::string* why) {
    int created = -1;
    int error = 0;
    for (int attempt = 0; attempt < 8 && created < 0; ++attempt) {
        temporary = prefix + temporaryNameOf(base);
        created = ::openat(at, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
        error = errno;
        if (created < 0 && error != EEXIST) break;
    }
    if (created < 0)
        return fail(why, "cannot create a new file in " + folder + " (" + errorText(error) + ")");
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
    // On the disk before a rename makes it the file: a power loss right after must not leave it empty.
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
    return true;
}

// Gives the temporary the name finalName only when nothing holds it: false with errno EEXIST when
// something does. A file system without a no-replace rename (noReplace is then cleared, so that the
// next names cost one call each as well) gets a hard link and the temporary's removal, which fails the
// same way.
bool moveToFreeName(int at, const std::string& temporary, const std::string& finalName, bool& noReplace) {
    if (noReplace) {
        if (::renameat2(at, temporary.c_str(), at, finalName.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
        noReplace = false;
    }
    if (::linkat(at, temporary.c_str(), at, finalName.c_str(), 0) != 0) return false;
    ::unlinkat(at, temporary.c_str(), 0);
    return true;
}

bool isPlainName(const std::string& name) {
    return namesAFile(name) && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool othersMayWrite(const struct stat& info) noexcept {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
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
        const std::string prefix =
            slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
        std::string temporary;
        if (!writeTemporary(AT_FDCWD, prefix, folder, base, content, mode, temporary, why)) return false;
        if (::rename(temporary.c_str(), finalPath.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return fail(why, "cannot be replaced (" + errorText(error) + ")");
        }
        // The new name is on the disk too: a power loss right after the rename must not bring back the
        // old file, or no file. A folder this user may not read cannot be synced: the rename stands.
        Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        syncFolder(folderFd.get());
        return true;
    } catch (...) {
        return fail(why, "cannot be written (out of memory)");
    }
}

bool makeFolders(const std::string& path, MadeFolderMode mode, std::string* why) noexcept {
    try {
        if (!namesAFile(path)) return fail(why, "names no folder");
        for (std::size_t at = 1; at <= path.size(); ++at) {
            if (at < path.size() && path[at] != '/') continue;
            const std::string part = path.substr(0, at);
            if (part.back() == '/') continue;  // a doubled slash
            if (::mkdir(part.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                return fail(why, "cannot make " + part + " (" + errorText(errno) + ")");
            }
            if (mode == MadeFolderMode::lessUmask) continue;
            // Made here: 0700 whatever the umask. Opened without following a link, so a link put in its
            // place meanwhile is not changed.
            Descriptor made(::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made.get() < 0 || ::fchmod(made.get(), 0700) != 0) {
                return fail(why, "cannot make " + part + " private (" + errorText(errno) + ")");
            }
        }
        struct stat info;
        if (::stat(path.c_str(), &info) != 0)
            return fail(why, "cannot find " + path + " (" + errorText(errno) + ")");
        if (!S_ISDIR(info.st_mode)) return fail(why, path + " is not a folder");
        return true;
    } catch (...) {
        return fail(why, "cannot make " + path + " (out of memory)");
    }
}

OwnFolder::OwnFolder(OwnFolder&& other) noexcept
    : status(other.status),
      fd(std::exchange(other.fd, -1)),
      at(std::move(other.at)),
      reason(std::move(other.reason)),
      madePrivate(std::move(other.madePrivate)) {}

OwnFolder& OwnFolder::operator=(OwnFolder&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        status = other.status;
        fd = std::exchange(other.fd, -1);
        at = std::move(other.at);
        reason = std::move(other.reason);
        madePrivate = std::move(other.madePrivate);
    }
    return *this;
}

OwnFolder::~OwnFolder() {
    if (fd >= 0) ::close(fd);
}

OwnFolder openOwnFolder(const std::string& base, const std::string& below) noexcept {
    OwnFolder result;
    const uid_t self = ::geteuid();
    const auto refuse = [&result](OwnFolderStatus status, const std::string& at, std::string reason) {
        result.status = status;
        result.at = at;
        result.reason = std::move(reason);
        return std::move(result);
    };
    try {
        std::vector<std::string> names;
        for (std::size_t from = 0; from <= below.size();) {
            const std::size_t slash = std::min(below.find('/', from), below.size());
            names.push_back(below.substr(from, slash - from));
            from = slash + 1;
        }
        bool plain = !names.empty();
        for (const auto& name : names) plain = plain && isPlainName(name);
        if (!namesAFile(base) || base[0] != '/' || !plain) {
            return refuse(OwnFolderStatus::unusable, base + "/" + below, "names no folder");
        }
        // Whoever may rename what lies in the folder the data folder stands in could move the data folder
        // away, or put another in its place: another user (root aside) who owns it, and, in root's, the
        // group or others where they may write it without the sticky bit (0777, a group's 0775: /tmp's
        // 1777 and root's 0755 folders stay fine). A data folder missing there is not made either (judged
        // again below through the folder opened). The player's own folder is theirs, whatever its mode.
        const auto othersFolder = [&](const struct stat& parent) {
            if (parent.st_uid == self) return false;
            if (parent.st_uid != 0) return true;
            return othersMayWrite(parent) && (parent.st_mode & S_ISVTX) == 0;
        };
        const auto inOthers = [&](const struct stat& parent) {
            if (parent.st_uid != 0) {
                return refuse(OwnFolderStatus::inOthersFolder, base,
                              "lies in a folder of another user (uid " + std::to_string(parent.st_uid) + ")");
            }
            return refuse(OwnFolderStatus::inOthersFolder, base,
                          "lies in a folder of root's that the group or others may write (mode " +
                              modeText(parent.st_mode) + ")");
        };
        struct stat info;
        // The nearest folder above it that stands: whatever is missing below it would be made there.
        for (std::string above = base;;) {
            const std::size_t lastSlash = above.find_last_of('/');
            above = lastSlash == 0 ? std::string("/") : above.substr(0, lastSlash);
            if (::stat(above.c_str(), &info) == 0) {
                if (othersFolder(info)) return inOthers(info);
                break;
            }
            if (errno != ENOENT || above == "/") break;
        }
        std::string why;
        // A missing data folder is made (0700, as the player's environment expects it); one that stands is
        // never changed.
        if (!makeFolders(base, MadeFolderMode::private0700, &why)) {
            return refuse(OwnFolderStatus::unusable, base, why);
        }
        Descriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
        if (folder.get() < 0) {
            return refuse(OwnFolderStatus::unusable, base, "cannot be opened (" + errorText(errno) + ")");
        }
        // The folder it stands in, as it is (base may be a link): only the right to look at it is needed.
        {
            Descriptor parent(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (parent.get() < 0 || ::fstat(parent.get(), &info) != 0) {
                return refuse(OwnFolderStatus::unusable, base,
                              "cannot look at the folder it stands in (" + errorText(errno) + ")");
            }
            if (othersFolder(info)) return inOthers(info);
        }
        std::string path = base;
        bool isBase = true;
        for (std::size_t next = 0;; ++next) {
            if (::fstat(folder.get(), &info) != 0) {
                return refuse(OwnFolderStatus::unusable, path,
                              "cannot be looked at (" + errorText(errno) + ")");
            }
            if (info.st_uid != self) {
                return refuse(OwnFolderStatus::notOwned, path,
                              "belongs to another user (uid " + std::to_string(info.st_uid) + ")");
            }
            // Everyone may rename what lies in the data folder (no sticky bit): ORLIX<label> could be
            // moved out of the platform side's way. Its mode is the player's environment's: refused, kept.
            if (isBase && (info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
                return refuse(OwnFolderStatus::unusable, path,
                              "may be written by everyone (mode " + modeText(info.st_mode) + ")");
            }
            // The library's folder, which the group or others could write to (made so by an older release
            // or by hand): made the player's alone. The data folder is the player's environment's, not the
            // library's: its mode and bits stay as they are.
            if (!isBase && othersMayWrite(info)) {
                if (::fchmod(folder.get(), 0700) != 0) {
                    return refuse(OwnFolderStatus::unusable, path,
                                  "may be written by others (mode " + modeText(info.st_mode) +
                                      ") and cannot be made private (" + errorText(errno) + ")");
                }
                result.madePrivate.push_back(path + " (mode " + modeText(info.st_mode) + ")");
            }
            if (next == names.size()) break;
            const std::string& name = names[next];
            path += "/" + name;
            isBase = false;
            const bool made = ::mkdirat(folder.get(), name.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                return refuse(OwnFolderStatus::unusable, path, "cannot be made (" + errorText(errno) + ")");
            }
            Descriptor child(
                ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) {
                const int error = errno;
                struct stat seen;
                if (::fstatat(folder.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (S_ISLNK(seen.st_mode)) return refuse(OwnFolderStatus::link, path, "is a link");
                    if (!S_ISDIR(seen.st_mode))
                        return refuse(OwnFolderStatus::notFolder, path, "is not a folder");
                }
                return refuse(OwnFolderStatus::unusable, path, "cannot be opened (" + errorText(error) + ")");
            }
            // Made here: 0700 whatever the umask took away.
            if (made && ::fchmod(child.get(), 0700) != 0) {
                return refuse(OwnFolderStatus::unusable, path,
                              "cannot be made private (" + errorText(errno) + ")");
            }
            folder.reset(child.release());
        }
        result.status = OwnFolderStatus::ok;
        result.fd = folder.release();
        return result;
    } catch (...) {
        return refuse(OwnFolderStatus::unusable, base, "cannot be opened (out of memory)");
    }
}

std::string describe(const OwnFolder& folder) {
    if (folder.ok()) return "is the player's own";
    return folder.at + " " + folder.reason;
}

NewFile writeNewFile(int folderFd, const std::string& folder,
                     const std::function<std::string(std::size_t)>& nameFor, std::size_t names,
                     const std::string& content, mode_t mode) noexcept {
    NewFile result;
    std::string temporary;
    try {
        if (folderFd < 0 || names == 0) {
            result.why = "names no folder";
            return result;
        }
        const std::string first = nameFor(0);
        if (!isPlainName(first)) {
            result.why = "names no file";
            return result;
        }
        // Written and synced once, whatever the names taken: each then costs one failed move.
        if (!writeTemporary(folderFd, std::string(), folder, first, content, mode, temporary, &result.why)) {
            return result;
        }
        bool noReplace = true;
        int error = EEXIST;
        for (std::size_t i = 0; i < names; ++i) {
            const std::string name = i == 0 ? first : nameFor(i);
            if (!isPlainName(name)) {
                error = EINVAL;
                break;
            }
            if (moveToFreeName(folderFd, temporary, name, noReplace)) {
                result.written = true;
                result.name = name;
                break;
            }
            error = errno;
            if (error != EEXIST) break;
            ++result.taken;
        }
        if (!result.written) {
            ::unlinkat(folderFd, temporary.c_str(), 0);
            temporary.clear();
            result.why = error == EEXIST ? "every name is taken (" + std::to_string(result.taken) + ")"
                                         : "cannot be given its name (" + errorText(error) + ")";
            return result;
        }
        // The new name is on the disk too: a power loss right after must not lose the file.
        syncFolder(folderFd);
        return result;
    } catch (...) {
        // A name could not be made (out of memory): no temporary stays behind.
        if (!result.written && !temporary.empty()) ::unlinkat(folderFd, temporary.c_str(), 0);
        result.written = false;
        result.why = "cannot be written (out of memory)";
        return result;
    }
}

bool replaceFileIn(int folderFd, const std::string& folder, const std::string& name,
                   const std::string& content, mode_t mode, std::string* why) noexcept {
    std::string temporary;
    try {
        if (folderFd < 0) return fail(why, "names no folder");
        if (!isPlainName(name)) return fail(why, "names no file");
        if (!writeTemporary(folderFd, std::string(), folder, name, content, mode, temporary, why))
            return false;
        if (::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
            const int error = errno;
            ::unlinkat(folderFd, temporary.c_str(), 0);
            return fail(why, "cannot be replaced (" + errorText(error) + ")");
        }
        syncFolder(folderFd);
        return true;
    } catch (...) {
        if (!temporary.empty()) ::unlinkat(folderFd, temporary.c_str(), 0);
        return fail(why, "cannot be written (out of memory)");
    }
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
