#pragma once
// Opening the library's files on a machine where others may write to the folders they live in
// (beside the executable, the log folder, the user's data and configuration folders): a FIFO, a device
// or a link planted at one of our names must never block the game, feed it without end, or have the
// library write into another file.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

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

// Makes the folder at the absolute path and its missing parents, each one made here 0700 whatever the
// umask (folders that exist are left as they are). True when a folder stands at path afterwards.
bool makePrivateFolders(const std::string& path, std::string* why = nullptr) noexcept;

// Whether a folder is the player's own: a folder (not a link to one) that belongs to the process's
// effective user and that neither the group nor others may write to.
enum class OwnFolderStatus { ok, absent, notFolder, notOwned, othersMayWrite, unopenable };

struct OwnFolderWrite {
    OwnFolderStatus folder = OwnFolderStatus::unopenable;
    bool written = false;  // the file was written (only when folder is ok)
    bool nameTaken = false;  // newName, and a file of that name was there: nothing was written
    std::string why;       // why not, for a log line
    int error = 0;         // errno when unopenable
    uid_t owner = 0;       // when notOwned
    mode_t mode = 0;       // when othersMayWrite
};

// As replaceFile for the file name inside folder, but only when folder is the player's own: the folder
// is opened without following a link and checked through that descriptor, and the file is made, renamed
// and synced relative to it, so what was checked is what is written into, whatever is renamed meanwhile.
// A folder that is not the player's own is left untouched. newName: a file already at the name is kept
// and nothing is written (nameTaken), also against another process writing that name at the same
// moment. Never throws.
OwnFolderWrite replaceFileInOwnFolder(const std::string& folder, const std::string& name,
                                      const std::string& content, mode_t mode, bool newName = false) noexcept;

// "does not exist", "belongs to another user (uid N)", "may be written by others (mode 0777)", ...
std::string describe(const OwnFolderWrite& write);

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
