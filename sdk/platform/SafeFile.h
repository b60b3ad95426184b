#pragma once
// Opening the library's files on a machine where others may write to the folders they live in
// (beside the executable, the log folder, the user's data and configuration folders): a FIFO, a device
// or a link planted at one of our names must never block the game, feed it without end, or have the
// library write into another file.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sdk::platform {

// The C library's English text for an errno value (strerror would follow the game's locale).
std::string errorText(int error);

// Writes all of bytes to fd, going on after a signal, and adds what was written to *written when
// given. False on an error: errno says which (EIO when the descriptor took nothing).
bool writeAll(int fd, std::string_view bytes, std::size_t* written = nullptr) noexcept;

// notOwned: a regular file that belongs to someone other than the process's effective user (only
// readOwnRegularFile asks).
enum class FileReadStatus { ok, absent, notRegular, tooLarge, unreadable, notOwned };

struct FileRead {
    FileReadStatus status = FileReadStatus::absent;
    int error = 0;        // errno for absent / unreadable (EACCES, EPERM, ...)
    std::string bytes;    // the content when ok
    std::size_t cap = 0;  // the cap the read was given (for describe)
    uid_t owner = 0;      // the file's owner when notOwned
};

// Opens with O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_NOCTTY (never blocks on a FIFO or device), checks with fstat
// that it is a regular file no larger than cap, and reads at most cap bytes (a file that grows past cap
// while read is tooLarge). A link is followed to what it names, which must be a regular file. Never throws.
FileRead readRegularFile(const std::string& path, std::size_t cap) noexcept;

// As readRegularFile, for a store that others could plant in a folder they may write to: a link at path
// is notRegular (never followed, whatever it names), and a regular file that does not belong to the
// process's effective user is notOwned, its content unread. Never throws.
FileRead readOwnRegularFile(const std::string& path, std::size_t cap) noexcept;

// A short text for a log line: "is not a regular file", "is larger than N bytes", "cannot be read
// (Permission denied)", "belongs to another user (uid N)", ... The system's own words for an error,
// never translated.
std::string describe(const FileRead& read);

// True for an unreadable file that exists but that this user may not read (EACCES, EPERM).
bool isPermissionDenied(const FileRead& read) noexcept;

// Writes content to a new file created in the folder of finalPath with O_CREAT|O_EXCL|O_NOFOLLOW and an
// unpredictable name (mkstemp-like), pushes it to the disk, renames it over finalPath, then pushes the
// folder to the disk as well (fsync of the folder), so a power cut right after the call keeps the new
// name. A link planted anywhere leaves its target untouched (one at finalPath is itself replaced). The
// new file gets mode less the process's umask; a private mode (nothing for group or others, 0600) is
// given exactly, whatever the umask. False (with why, when given) on failure; no temporary file is left.
bool replaceFile(const std::string& finalPath, const std::string& content, std::string* why,
                 mode_t mode = 0666) noexcept;

// The mode a folder that makeFolders makes gets.
enum class MadeFolderMode {
    lessUmask,    // 0700 less the process's umask, as mkdir gives it
    private0700,  // 0700 whatever the umask: the player's alone
};

// Makes the folder at path and its missing parents, each one made here with mode (folders that exist are
// left as they are; a relative path is taken from the working folder). True when a folder stands at path
// afterwards.
bool makeFolders(const std::string& path, MadeFolderMode mode, std::string* why = nullptr) noexcept;

// How openOwnFolder ended.
enum class OwnFolderStatus {
    ok,
    notFolder,       // a file, or something else that is no folder
    link,            // a link (never followed below the data folder)
    notOwned,        // another user's folder
    inOthersFolder,  // it stands in a folder whose owner, or whose group or others, could move it away
    unusable,        // it could not be made, opened or made private (the system's error)
};

// A folder of the player's own, held open: the descriptor (closed with the object) when status is ok.
struct OwnFolder {
    OwnFolderStatus status = OwnFolderStatus::unusable;
    int fd = -1;
    std::string at;  // the folder that decided, when not ok
    std::string
        reason;  // why, for a log line after `at`: "belongs to another user (uid N)", "is a link", ...
    // The player's folders on the way that the group or others could write, made 0700 (for a log line).
    std::vector<std::string> madePrivate;

    OwnFolder() = default;
    OwnFolder(OwnFolder&& other) noexcept;
    OwnFolder& operator=(OwnFolder&& other) noexcept;
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    ~OwnFolder();
    bool ok() const noexcept { return status == OwnFolderStatus::ok; }
};

// Opens the folder below/ of the data folder base (an absolute path; below: plain names joined by '/'),
// making what is missing (every folder made 0700, whatever the umask), for files that only the player may
// see and that others must not move away. Each folder from base down is opened through its parent's
// descriptor and judged through its own, so what was judged is what the caller writes into:
// - base is opened as the player's environment names it (links on its way followed), the folders below it
//   never through a link (one is refused);
// - another user's folder is refused, and so is base when it stands in a folder of another user than root
//   (they could move it away, or put another in its place), or in one of root's that the group or others
//   may write without the sticky bit (root's 0777, a group's 0775: any of them could; root's 0755 and a
//   sticky 1777 such as /tmp are fine); a missing base is judged by the nearest folder above it that
//   stands, before anything is made;
// - base that everyone may write without the sticky bit is refused (anyone could move what lies in it);
// - only the folders below base are the library's: one of them that the group or others may write is made
//   0700. base (and what lies above it) keeps its owner, mode and bits, and through a link at base its
//   target is never changed.
// Never throws.
OwnFolder openOwnFolder(const std::string& base, const std::string& below) noexcept;

// "<at> <reason>".
std::string describe(const OwnFolder& folder);

// How writeNewFile ended.
struct NewFile {
    bool written = false;
    std::string name;       // the name the file took
    std::size_t taken = 0;  // names tried before it that something else held
    std::string why;        // why not, for a log line
};

// Writes content into a new file of the folder that folderFd names (folder: its path, for texts only),
// under the first of nameFor(0) ... nameFor(names - 1) that nothing holds. The content is written once, to
// a hidden temporary, given mode exactly when that is private (0600) and pushed to the disk; then it is
// moved to each name in turn without replacing anything (a name held by another file, or taken by another
// process at that moment, costs one failed call, and nothing is written for it), and the folder is pushed
// to the disk once. No file is ever seen half written under one of the names, and no temporary is left.
// Never throws.
NewFile writeNewFile(int folderFd, const std::string& folder,
                     const std::function<std::string(std::size_t)>& nameFor, std::size_t names,
                     const std::string& content, mode_t mode) noexcept;

// Writes content over the file name of the folder that folderFd names (folder: its path, for texts only),
// as writeNewFile writes a file, then renames it over name: whoever reads name finds the old content or
// the new, whole. A link at name is itself replaced. False (with why, when given) on failure; no temporary
// is left. Never throws.
bool replaceFileIn(int folderFd, const std::string& folder, const std::string& name,
                   const std::string& content, mode_t mode, std::string* why = nullptr) noexcept;

// A file opened for appending: the descriptor (owned by the caller) when status is ok.
struct FileAppend {
    FileReadStatus status = FileReadStatus::unreadable;  // ok, notRegular or unreadable
    int error = 0;
    int fd = -1;
    bool hardLinked = false;  // notRegular because the file has another name as well
};

// Opens (creating it when missing) for appending with O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC|O_NOCTTY, checks with
// fstat that it is a regular file with one name (a hard link planted at path shares the file of another
// name, which appending would change), then clears O_NONBLOCK. A link, FIFO, device, socket or folder at
// path, or a file with more than one name, is notRegular and stays as it was. Never throws.
FileAppend openRegularForAppend(const std::string& path, mode_t mode = 0666) noexcept;

// "is not a regular file", "has another name as well (a hard link)", "cannot be opened for writing
// (Permission denied)", ...
std::string describe(const FileAppend& open);

}  // namespace sdk::platform
