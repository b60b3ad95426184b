// Opening files in folders others may write to: what stands at a name (a FIFO, a device, a link, a
// folder, a socket, a file past the cap) decides whether it is read, appended to or replaced, and
// nothing blocks or follows a planted link.
#include "sdk/platform/SafeFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AsUser.h"
#include "tests/support/FileMode.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace sdk::platform;
using orlix_test::TempDir;

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A listening Unix socket at path, closed with the object.
class Socket {
  public:
    explicit Socket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

// Every kind of thing at the name, each read within a cap of 16 bytes.
TEST(ReadRegularFile, WhatStandsAtTheNameDecides) {
    TempDir dir;
    writeBytes(dir.file("small"), "0123456789");
    writeBytes(dir.file("exact"), std::string(16, 'x'));
    writeBytes(dir.file("large"), std::string(17, 'x'));
    writeBytes(dir.file("file"), "");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir.file("zero"));
    fs::create_symlink(dir.file("small"), dir.file("link"));
    fs::create_symlink(dir.file("missing"), dir.file("dangling"));
    fs::create_directory(dir.file("folder"));
    Socket socket(dir.file("socket"));
    ASSERT_TRUE(socket.bound());
    struct Case {
        std::string name;
        FileReadStatus status;
        int error;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"small", FileReadStatus::ok, 0, "0123456789", "was read"},
        {"exact", FileReadStatus::ok, 0, std::string(16, 'x'), "was read"},
        {"link", FileReadStatus::ok, 0, "0123456789", "was read"},  // a link to a regular file is read
        {"large", FileReadStatus::tooLarge, 0, "", "is larger than 16 bytes"},
        {"missing", FileReadStatus::absent, ENOENT, "", "does not exist"},
        {"dangling", FileReadStatus::absent, ENOENT, "", "does not exist"},
        {"file/below", FileReadStatus::absent, ENOTDIR, "", "does not exist"},
        {"fifo", FileReadStatus::notRegular, 0, "", "is not a regular file"},
        {"zero", FileReadStatus::notRegular, 0, "", "is not a regular file"},
        {"folder", FileReadStatus::notRegular, 0, "", "is not a regular file"},
        {"socket", FileReadStatus::notRegular, 0, "", "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileRead read = readRegularFile(dir.file(c.name), 16);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(describe(read), c.text);
    }
    EXPECT_EQ(readRegularFile("", 16).status, FileReadStatus::absent);
    EXPECT_EQ(readRegularFile(dir.file("small") + std::string(1, '\0') + "x", 16).status,
              FileReadStatus::absent);
}

// A file whose size says nothing of its content (the kernel's own files give 0) is still read only up
// to the cap: past it, it is too large.
TEST(ReadRegularFile, ContentPastTheCapIsTooLargeWhateverTheSizeSaid) {
    EXPECT_EQ(readRegularFile("/proc/self/maps", 8).status, FileReadStatus::tooLarge);
    const FileRead whole = readRegularFile("/proc/self/maps", 1024 * 1024);
    EXPECT_EQ(whole.status, FileReadStatus::ok);
    EXPECT_FALSE(whole.bytes.empty());
}

TEST(ReadRegularFile, PermissionDeniedIsUnreadableWithItsError) {
    if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
    TempDir dir;
    writeBytes(dir.file("closed"), "x");
    ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0), 0);
    const FileRead read = readRegularFile(dir.file("closed"), 16);
    EXPECT_EQ(read.status, FileReadStatus::unreadable);
    EXPECT_EQ(read.error, EACCES);
    EXPECT_TRUE(isPermissionDenied(read));
    EXPECT_EQ(describe(read), "cannot be read (Permission denied)");
}

// A store in a folder others may write to: read only as itself (a link at the name, whatever it names,
// is not a regular file) and only when it is the process's own.
TEST(ReadOwnRegularFile, ALinkIsNeverFollowed) {
    TempDir dir;
    writeBytes(dir.file("small"), "0123456789");
    writeBytes(dir.file("large"), std::string(17, 'x'));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.file("small"), dir.file("link"));
    fs::create_symlink(dir.file("missing"), dir.file("dangling"));
    fs::create_symlink(dir.file("fifo"), dir.file("link-to-fifo"));
    fs::create_symlink("/dev/zero", dir.file("zero"));
    fs::create_directory(dir.file("folder"));
    struct Case {
        std::string name;
        FileReadStatus status;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"small", FileReadStatus::ok, "0123456789", "was read"},
        {"large", FileReadStatus::tooLarge, "", "is larger than 16 bytes"},
        {"missing", FileReadStatus::absent, "", "does not exist"},
        {"link", FileReadStatus::notRegular, "", "is not a regular file"},
        {"dangling", FileReadStatus::notRegular, "", "is not a regular file"},
        {"link-to-fifo", FileReadStatus::notRegular, "", "is not a regular file"},
        {"zero", FileReadStatus::notRegular, "", "is not a regular file"},
        {"fifo", FileReadStatus::notRegular, "", "is not a regular file"},
        {"folder", FileReadStatus::notRegular, "", "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileRead read = readOwnRegularFile(dir.file(c.name), 16);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(describe(read), c.text);
    }
    // Only the final name is judged: a link among the folders above it is followed.
    fs::create_symlink(dir.path(), dir.file("again"));
    EXPECT_EQ(readOwnRegularFile(dir.file("again/small"), 16).bytes, "0123456789");
}

// Another user's file is not read, even by root; its owner is told. Root gives a file away; another
// user finds root's own files.
TEST(ReadOwnRegularFile, AnotherUsersFileIsNotRead) {
    TempDir dir;
    std::string path = "/etc/passwd";
    uid_t owner = 0;
    if (::geteuid() == 0) {
        path = dir.file("given");
        writeBytes(path, "secret");
        owner = 12345;
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    const FileRead read = readOwnRegularFile(path, 1024 * 1024);
    EXPECT_EQ(read.status, FileReadStatus::notOwned);
    EXPECT_EQ(read.owner, owner);
    EXPECT_TRUE(read.bytes.empty());
    EXPECT_EQ(describe(read), "belongs to another user (uid " + std::to_string(owner) + ")");
    EXPECT_FALSE(isPermissionDenied(read));
    // The reader that is not asked to judge the owner reads it.
    EXPECT_EQ(readRegularFile(path, 1024 * 1024).status, FileReadStatus::ok);
}

TEST(ReplaceFile, WritesANewFileOverTheOldAndLeavesNothingElse) {
    TempDir dir;
    const std::string path = dir.file("store.json");
    writeBytes(path, std::string(100, 'o'));
    std::string why = "untouched";
    ASSERT_TRUE(replaceFile(path, "new content", &why, 0600));
    EXPECT_EQ(why, "untouched");
    EXPECT_EQ(readBytes(path), "new content");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"store.json"});
    // And a file that was not there yet.
    ASSERT_TRUE(replaceFile(dir.file("new.json"), "", nullptr));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"new.json", "store.json"}));
}

// A link at the final name (to a file, a FIFO, a device or nothing) is itself replaced: its target is
// never opened, so it keeps its content and nothing blocks.
TEST(ReplaceFile, LinkAtTheNameIsReplacedAndItsTargetUntouched) {
    TempDir dir;
    writeBytes(dir.file("victim"), "the player's");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& target :
         {dir.file("victim"), dir.file("fifo"), std::string("/dev/null"), dir.file("none")}) {
        SCOPED_TRACE(target);
        const std::string path = dir.file("store.json");
        fs::create_symlink(target, path);
        ASSERT_TRUE(replaceFile(path, "mine", nullptr));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(readBytes(path), "mine");
        fs::remove(path);
    }
    EXPECT_EQ(readBytes(dir.file("victim")), "the player's");
    EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));
}

TEST(ReplaceFile, FailuresSayWhyAndLeaveNoTemporaryFile) {
    TempDir dir;
    fs::create_directory(dir.file("folder"));
    writeBytes(dir.file("folder/inside"), "kept");
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {dir.file("folder"), "cannot be replaced (Is a directory)"},
        {dir.file("missing/store.json"),
         "cannot create a new file in " + dir.file("missing") + " (No such file or directory)"},
        {dir.path() + "/", "names a folder"},
        {"", "names no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        EXPECT_FALSE(replaceFile(c.path, "x", &why));
        EXPECT_EQ(why, c.why);
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"folder"});
    EXPECT_EQ(readBytes(dir.file("folder/inside")), "kept");
}

using orlix::test::UmaskScope;

using orlix::test::modeOf;

// A private file (0600) is 0600 whatever the umask: a permissive umask must not open it to others, a
// strict one must not take the player's own write away. Any other mode is less the umask.
TEST(ReplaceFile, APrivateModeIsExactWhateverTheUmaskAndAnotherLessTheUmask) {
    TempDir dir;
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const UmaskScope umask(mask);
        fs::remove(dir.file("private"));
        fs::remove(dir.file("shared"));
        ASSERT_TRUE(replaceFile(dir.file("private"), "p", nullptr, 0600));
        ASSERT_TRUE(replaceFile(dir.file("shared"), "s", nullptr, 0666));
        EXPECT_EQ(modeOf(dir.file("private")), 0600u);
        EXPECT_EQ(modeOf(dir.file("shared")), 0666u & ~mask);
        // Written over again: the owner may still write it.
        EXPECT_TRUE(replaceFile(dir.file("private"), "again", nullptr, 0600));
        EXPECT_EQ(readBytes(dir.file("private")), "again");
    }
}

// One maker of folders, two rules for the folders it makes: the player's alone (0700 whatever the umask),
// or 0700 less the umask. Folders that are there stay as they were.
TEST(MakeFolders, FoldersMadeTakeTheRuleAndThoseThereStayAsTheyWere) {
    TempDir dir;
    fs::create_directory(dir.file("there"));
    ASSERT_EQ(::chmod(dir.file("there").c_str(), 0755), 0);
    struct Case {
        MadeFolderMode mode;
        mode_t mask;
        mode_t made;
    };
    const Case cases[] = {
        {MadeFolderMode::private0700, 0, 0700},  {MadeFolderMode::private0700, 0277, 0700},
        {MadeFolderMode::lessUmask, 0, 0700},    {MadeFolderMode::lessUmask, 0022, 0700},
        {MadeFolderMode::lessUmask, 0077, 0700}, {MadeFolderMode::lessUmask, 0277, 0500},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string top = "there/made-" + std::to_string(n++);
        SCOPED_TRACE(top + ", umask " + std::to_string(c.mask));
        const std::string leaf = top + "/a/b";
        std::string why = "untouched";
        {
            const UmaskScope umask(c.mask);
            ASSERT_TRUE(makeFolders(dir.file(leaf), c.mode, &why)) << why;
        }
        EXPECT_EQ(why, "untouched");
        EXPECT_EQ(modeOf(dir.file("there")), 0755u);
        for (const std::string& made : {dir.file(top), dir.file(top + "/a"), dir.file(leaf)}) {
            EXPECT_EQ(modeOf(made), c.made) << made;
            ::chmod(made.c_str(), 0700);  // so that the folder can be removed whatever the umask took away
        }
        // Made already: nothing changes.
        ASSERT_EQ(::chmod(dir.file(leaf).c_str(), 0750), 0);
        EXPECT_TRUE(makeFolders(dir.file(leaf) + "/", c.mode, nullptr));
        EXPECT_EQ(modeOf(dir.file(leaf)), 0750u);
    }
    writeBytes(dir.file("file"), "in the way");
    std::string why;
    EXPECT_FALSE(makeFolders(dir.file("file/below"), MadeFolderMode::private0700, &why));
    EXPECT_EQ(why, "cannot make " + dir.file("file/below") + " (Not a directory)");
    EXPECT_FALSE(makeFolders(dir.file("file"), MadeFolderMode::lessUmask, &why));
    EXPECT_EQ(why, dir.file("file") + " is not a folder");
    EXPECT_FALSE(makeFolders("", MadeFolderMode::private0700, &why));
    EXPECT_EQ(why, "names no folder");
}

// Everything below a folder (links not followed), sorted.
std::vector<std::string> entriesBelow(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The descriptor openOwnFolder answers names the folder at path itself.
bool sameFolder(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The chain of folders from a data folder down to where the player's files go: each folder of the
// player's is used, the group's or others' write taken away first from the folders below the data
// folder (the data folder, or a link's target there, keeps its mode and bits); a link below the data
// folder, another user's folder, or a data folder in another user's folder (root's aside) is refused,
// with the folder and the reason, and nothing is made below it.
// In root's folders, only one the group or others may write without the sticky bit is refused (0777, a
// group's 0775): root's 0755 and a sticky 1777 hold a player's data folder as they always did.
// Root gives folders away to show another user's, and acts as a player who is not root (uid 65534, in the
// group users) to show root's folders; other users skip those cases.
TEST(OpenOwnFolder, ThePlayersChainIsUsedAndMadePrivateAnythingElseIsRefused) {
    TempDir dir;
    const UmaskScope umask(0);
    const bool root = ::geteuid() == 0;
    // The player that is not root must reach the scratch folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    enum class Run {
        asThisUser,
        givingAway,     // root gives folders to another user
        asAnotherUser,  // the player is uid 65534 (group users, 100), the folders above theirs root's
    };
    constexpr uid_t kPlayer = 65534;
    constexpr gid_t kUsers = 100;
    // Root's folder (owner root, the group given) with the mode given, holding the player's data folder
    // when it stands (made by root for the player, as /home/<player> is).
    const auto rootsFolder = [&](const std::string& base, gid_t group, mode_t mode, bool dataFolderStands) {
        const std::string parent = fs::path(base).parent_path();
        fs::create_directories(parent);
        ASSERT_EQ(::chown(parent.c_str(), 0, group), 0) << parent;
        ASSERT_EQ(::chmod(parent.c_str(), mode), 0) << parent;
        if (!dataFolderStands) return;
        fs::create_directory(base);
        ASSERT_EQ(::chown(base.c_str(), kPlayer, kPlayer), 0) << base;
        ASSERT_EQ(::chmod(base.c_str(), 0700), 0) << base;
    };
    const std::string below = "ORLIX/Logs/Unsent";
    const auto give = [](const std::string& path, mode_t mode) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    const auto folders = [](const std::string& base, mode_t mode) {
        for (const std::string& f :
             {base, base + "/ORLIX", base + "/ORLIX/Logs", base + "/ORLIX/Logs/Unsent"}) {
            fs::create_directories(f);
            ASSERT_EQ(::chmod(f.c_str(), mode), 0) << f;
        }
    };
    struct Case {
        const char* name;
        Run run;
        std::string base;  // below the scratch folder
        std::function<void(const std::string& base)> make;
        OwnFolderStatus status;
        std::string at;  // below base, when refused ("." for base itself)
        std::string reason;
        mode_t baseMode = 0;          // the data folder's mode afterwards, when used
        std::size_t madePrivate = 0;  // how many folders were made private, when used
        mode_t belowMode = 0700;      // the mode of the folders below the data folder afterwards, when used
    };
    const std::vector<Case> cases = {
        {"nothing there yet: all made 0700", Run::asThisUser, "none/data", [](const std::string&) {},
         OwnFolderStatus::ok, "", "", 0700, 0},
        {"the player's, 0755: others may look, not write", Run::asThisUser, "private/data",
         [&](const std::string& base) { folders(base, 0755); }, OwnFolderStatus::ok, "", "", 0755, 0, 0755},
        // The data folder is the player's environment's, not the library's: only the folders below it are
        // made private.
        {"the player's, the group may write each (umask 002)", Run::asThisUser, "group/data",
         [&](const std::string& base) { folders(base, 0775); }, OwnFolderStatus::ok, "", "", 0775, 3},
        {"the player's data folder shared with a group, setgid (2775)", Run::asThisUser, "setgid/data",
         [&](const std::string& base) {
             folders(base, 0775);
             ::chmod(base.c_str(), 02775);
         },
         OwnFolderStatus::ok, "", "", 02775, 3},
        {"the player's, everyone may write Unsent, sticky", Run::asThisUser, "sticky-unsent/data",
         [&](const std::string& base) {
             folders(base, 0700);
             ::chmod((base + "/ORLIX/Logs/Unsent").c_str(), 01777);
         },
         OwnFolderStatus::ok, "", "", 0700, 1},
        {"the player's data folder shared with the sticky bit, as /tmp", Run::asThisUser, "shared-data/data",
         [&](const std::string& base) {
             fs::create_directories(base);
             ::chmod(base.c_str(), 01777);
         },
         OwnFolderStatus::ok, "", "", 01777, 0},
        {"the data folder is a link to a folder of the player's the group may write: its target untouched",
         Run::asThisUser, "linked/data",
         [&](const std::string& base) {
             fs::create_directories(base + "-real");
             ::chmod((base + "-real").c_str(), 0775);
             fs::create_directory_symlink(base + "-real", base);
         },
         OwnFolderStatus::ok, "", "", 0775, 0},
        {"Logs is a link to a folder of the player's", Run::asThisUser, "link/data",
         [&](const std::string& base) {
             folders(base, 0700);
             fs::remove_all(base + "/ORLIX/Logs");
             fs::create_directories(base + "/elsewhere/Unsent");
             fs::create_directory_symlink(base + "/elsewhere", base + "/ORLIX/Logs");
         },
         OwnFolderStatus::link, "ORLIX/Logs", "is a link"},
        {"Unsent is a file", Run::asThisUser, "file/data",
         [&](const std::string& base) {
             fs::create_directories(base + "/ORLIX/Logs");
             ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
             writeBytes(base + "/ORLIX/Logs/Unsent", "x");
         },
         OwnFolderStatus::notFolder, "ORLIX/Logs/Unsent", "is not a folder"},
        // Anyone could rename ORLIX away: refused, its mode kept (the player's environment's).
        {"a data folder everyone may write, without the sticky bit", Run::asThisUser, "everyone/data",
         [&](const std::string& base) { folders(base, 0777); }, OwnFolderStatus::unusable, ".",
         "may be written by everyone (mode 0777)"},
        {"a file on the way to the data folder", Run::asThisUser, "in-the-way/data",
         [&](const std::string& base) { writeBytes(fs::path(base).parent_path(), "x"); },
         OwnFolderStatus::unusable, ".", "cannot make " + dir.file("in-the-way/data") + " (Not a directory)"},
        {"Logs is another user's, everyone may write it", Run::givingAway, "theirs-logs/data",
         [&](const std::string& base) {
             folders(base, 0700);
             give(base + "/ORLIX/Logs", 0777);
         },
         OwnFolderStatus::notOwned, "ORLIX/Logs", "belongs to another user (uid 65534)"},
        {"Unsent is another user's, 0700", Run::givingAway, "theirs-unsent/data",
         [&](const std::string& base) {
             folders(base, 0700);
             give(base + "/ORLIX/Logs/Unsent", 0700);
         },
         OwnFolderStatus::notOwned, "ORLIX/Logs/Unsent", "belongs to another user (uid 65534)"},
        {"the data folder is another user's", Run::givingAway, "theirs-data/data",
         [&](const std::string& base) {
             fs::create_directories(base);
             give(base, 0777);
         },
         OwnFolderStatus::notOwned, ".", "belongs to another user (uid 65534)"},
        {"the player's data folder in another user's folder that everyone may write", Run::givingAway,
         "under-theirs/data",
         [&](const std::string& base) {
             folders(base, 0700);
             give(fs::path(base).parent_path(), 0777);
         },
         OwnFolderStatus::inOthersFolder, ".", "lies in a folder of another user (uid 65534)"},
        {"the player's data folder in another user's folder that the group may write", Run::givingAway,
         "under-group/data",
         [&](const std::string& base) {
             fs::create_directories(base);
             give(fs::path(base).parent_path(), 0770);
         },
         OwnFolderStatus::inOthersFolder, ".", "lies in a folder of another user (uid 65534)"},
        // Its owner may still move the data folder away, sticky bit or not.
        {"the player's data folder in another user's shared folder with the sticky bit", Run::givingAway,
         "under-sticky/data",
         [&](const std::string& base) {
             fs::create_directories(base);
             ::chmod(base.c_str(), 0700);
             give(fs::path(base).parent_path(), 01777);
         },
         OwnFolderStatus::inOthersFolder, ".", "lies in a folder of another user (uid 65534)"},
        // That user may have moved it away: a new one is not made in their folder.
        {"the player's data folder missing in another user's folder", Run::givingAway, "under-missing/data",
         [&](const std::string& base) {
             fs::create_directories(fs::path(base).parent_path());
             give(fs::path(base).parent_path(), 0777);
         },
         OwnFolderStatus::inOthersFolder, ".", "lies in a folder of another user (uid 65534)"},
        {"the player's data folder in another user's folder that only they may write", Run::givingAway,
         "under-closed/data",
         [&](const std::string& base) {
             fs::create_directories(base);
             give(fs::path(base).parent_path(), 0755);
         },
         OwnFolderStatus::inOthersFolder, ".", "lies in a folder of another user (uid 65534)"},
        // The player's own folder is theirs to share: root's aside, a player running as root keeps the
        // data folder in their folder the group may write.
        {"the player's data folder in a folder of the player's that the group may write", Run::asThisUser,
         "own-group/data",
         [&](const std::string& base) {
             fs::create_directories(base);
             ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(fs::path(base).parent_path().c_str(), 0775), 0);
         },
         OwnFolderStatus::ok, "", "", 0700, 0},
        // Anyone may rename the player's data folder in root's folder that everyone may write, as anyone
        // in the group may in a group's: refused, a missing one not made there.
        {"the player's data folder in root's folder that everyone may write (root:root 0777)",
         Run::asAnotherUser, "root-0777/data",
         [&](const std::string& base) { rootsFolder(base, 0, 0777, true); }, OwnFolderStatus::inOthersFolder,
         ".", "lies in a folder of root's that the group or others may write (mode 0777)"},
        {"the player's data folder missing in root's folder that everyone may write", Run::asAnotherUser,
         "root-0777-missing/data", [&](const std::string& base) { rootsFolder(base, 0, 0777, false); },
         OwnFolderStatus::inOthersFolder, ".",
         "lies in a folder of root's that the group or others may write (mode 0777)"},
        {"the player's data folder in root's folder that the group users may write (root:users 0775)",
         Run::asAnotherUser, "root-users-0775/data",
         [&](const std::string& base) { rootsFolder(base, kUsers, 0775, true); },
         OwnFolderStatus::inOthersFolder, ".",
         "lies in a folder of root's that the group or others may write (mode 0775)"},
        // Root's folders that only root may write, or that others may write but not rename in (the
        // sticky bit), hold the player's data folder as they always did.
        {"the player's data folder in root's folder, 0755", Run::asAnotherUser, "root-0755/data",
         [&](const std::string& base) { rootsFolder(base, 0, 0755, true); }, OwnFolderStatus::ok, "", "",
         0700, 0},
        {"the player's data folder missing in root's shared folder with the sticky bit, as /tmp (1777)",
         Run::asAnotherUser, "root-1777/data",
         [&](const std::string& base) { rootsFolder(base, 0, 01777, false); }, OwnFolderStatus::ok, "", "",
         0700, 0},
        {"the player's data folder in root's group folder with the sticky bit (root:users 1775)",
         Run::asAnotherUser, "root-users-1775/data",
         [&](const std::string& base) { rootsFolder(base, kUsers, 01775, true); }, OwnFolderStatus::ok, "",
         "", 0700, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.run != Run::asThisUser && !root) {
            std::printf("[ skipped  ] %s: only root can give a folder to another user or act as one\n",
                        c.name);
            continue;
        }
        const std::string base = dir.file(c.base);
        c.make(base);
        const std::string top = dir.file(c.base.substr(0, c.base.find('/')));
        const auto before = entriesBelow(top);
        const OwnFolder folder = [&] {
            if (c.run != Run::asAnotherUser) return openOwnFolder(base, below);
            const orlix::test::AsUser player(kPlayer, kPlayer, {kUsers});
            EXPECT_TRUE(player.ok()) << "could not act as uid " << kPlayer;
            return openOwnFolder(base, below);
        }();
        EXPECT_EQ(folder.status, c.status);
        EXPECT_EQ(folder.ok(), c.status == OwnFolderStatus::ok);
        if (folder.ok()) {
            EXPECT_TRUE(sameFolder(folder.fd, base + "/" + below));
            EXPECT_EQ(modeOf(fs::canonical(base)), c.baseMode);
            for (const std::string& f : {base + "/ORLIX", base + "/ORLIX/Logs", base + "/" + below}) {
                EXPECT_EQ(modeOf(f), c.belowMode) << f;
            }
            EXPECT_EQ(folder.madePrivate.size(), c.madePrivate);
        } else {
            EXPECT_EQ(folder.fd, -1);
            const std::string at = c.at == "." ? base : base + "/" + c.at;
            EXPECT_EQ(folder.at, at);
            EXPECT_EQ(folder.reason, c.reason);
            EXPECT_EQ(describe(folder), at + " " + c.reason);
            EXPECT_EQ(entriesBelow(top), before) << "nothing made";
        }
    }
    EXPECT_TRUE(fs::is_empty(dir.file("link/data/elsewhere/Unsent"))) << "nothing made through the link";
    // Names that are not plain names below an absolute data folder: refused before anything is made.
    for (const auto& [base, under] :
         std::vector<std::pair<std::string, std::string>>{{dir.file("bad"), "../escape"},
                                                          {dir.file("bad"), ""},
                                                          {dir.file("bad"), "a//b"},
                                                          {dir.file("bad"), "a/"},
                                                          {"relative", "a"}}) {
        SCOPED_TRACE(base + " " + under);
        const OwnFolder folder = openOwnFolder(base, under);
        EXPECT_EQ(folder.status, OwnFolderStatus::unusable);
        EXPECT_EQ(folder.reason, "names no folder");
    }
    EXPECT_FALSE(fs::exists(dir.file("bad")));
    EXPECT_FALSE(fs::exists(dir.file("escape")));
}

// Only the folder the data folder stands in is judged, not the folders above it. A player whose home
// stands in root's folder that the group users may write without the sticky bit (/srv/users 0775, a
// shared machine's homes) keeps the data folder in that home: any member of users can rename the home
// away (a rename within one folder needs no right on the folder renamed) and put a link to another of the
// player's folders in its place, and the library then makes and writes its folders there. The same holds
// for root's 0777 anywhere above. Disabled: the sound rule (every folder above judged as the nearest one
// is, root's 0755 and sticky folders kept, the player's own kept) changes which existing layouts are used,
// and needs its decision first. Root only (it acts as uid 65534 in the group users).
TEST(OpenOwnFolder, DISABLED_ADataFolderBelowRootsFolderThatTheGroupMayWriteHigherUpIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    TempDir dir;
    const UmaskScope umask(0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    constexpr uid_t kPlayer = 65534;
    constexpr gid_t kUsers = 100;
    // srv-users: root:users 0775; srv-users/player: the player's home, 0755; the data folder below it.
    const std::string shared = dir.file("srv-users");
    const std::string home = shared + "/player";
    const std::string base = home + "/data";
    fs::create_directories(base);
    ASSERT_EQ(::chown(shared.c_str(), 0, kUsers), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
    for (const std::string& f : {home, base}) {
        ASSERT_EQ(::chown(f.c_str(), kPlayer, kPlayer), 0) << f;
        ASSERT_EQ(::chmod(f.c_str(), 0755), 0) << f;
    }
    const orlix::test::AsUser player(kPlayer, kPlayer, {kUsers});
    ASSERT_TRUE(player.ok());
    const OwnFolder folder = openOwnFolder(base, "ORLIX/Logs/Unsent");
    EXPECT_EQ(folder.status, OwnFolderStatus::inOthersFolder) << describe(folder);
    EXPECT_FALSE(fs::exists(base + "/ORLIX")) << "nothing made";
}

// A new file goes under the first name that nothing holds: whatever holds one (a file, a link, a folder)
// stays as it was, and costs no write. The file is 0600 whatever the umask, and nothing else is left.
TEST(WriteNewFile, TheFirstFreeNameIsTakenAndNothingElseChanges) {
    TempDir dir;
    const UmaskScope umask(0);
    const std::string folder = dir.file("folder");
    fs::create_directory(folder);
    writeBytes(dir.file("victim"), "the player's");
    writeBytes(folder + "/n0", "another");
    fs::create_symlink(dir.file("victim"), folder + "/n1");
    fs::create_symlink(dir.file("none"), folder + "/n2");
    fs::create_directory(folder + "/n3");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto nameFor = [](std::size_t i) { return "n" + std::to_string(i); };

    const NewFile file = writeNewFile(fd, folder, nameFor, 10, "mine", 0600);
    EXPECT_TRUE(file.written) << file.why;
    EXPECT_EQ(file.name, "n4");
    EXPECT_EQ(file.taken, 4u);
    EXPECT_EQ(readBytes(folder + "/n4"), "mine");
    EXPECT_EQ(modeOf(folder + "/n4"), 0600u);
    EXPECT_EQ(readBytes(folder + "/n0"), "another");
    EXPECT_EQ(readBytes(dir.file("victim")), "the player's");
    EXPECT_FALSE(fs::exists(dir.file("none")));
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));

    // Every name taken: nothing written, no temporary left.
    const NewFile none = writeNewFile(fd, folder, nameFor, 5, "more", 0600);
    EXPECT_FALSE(none.written);
    EXPECT_EQ(none.taken, 5u);
    EXPECT_EQ(none.why, "every name is taken (5)");
    // A name that is not one plain name: refused before anything is written.
    const NewFile escape = writeNewFile(
        fd, folder, [](std::size_t) { return "../escape"; }, 1, "x", 0600);
    EXPECT_FALSE(escape.written);
    EXPECT_EQ(escape.why, "names no file");
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
    EXPECT_FALSE(fs::exists(dir.file("escape")));
    ::close(fd);
}

// The log file: created or appended to when it is a regular file with one name, the descriptor blocking
// and close-on-exec; anything else at the name (a link included, whatever it names, and a hard link to a
// file of the player's) is refused and left as it was.
TEST(OpenRegularForAppend, OnlyARegularFileIsOpened) {
    TempDir dir;
    writeBytes(dir.file("existing"), "before\n");
    writeBytes(dir.file("victim"), "the player's");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("read-fifo").c_str(), 0600), 0);
    const int reader = ::open(dir.file("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fs::create_symlink(dir.file("victim"), dir.file("link"));
    fs::create_symlink(dir.file("fifo"), dir.file("link-to-fifo"));
    fs::create_symlink("/dev/null", dir.file("null"));
    fs::create_directory(dir.file("folder"));
    fs::create_hard_link(dir.file("victim"), dir.file("hard-link"));
    struct Case {
        std::string name;
        FileReadStatus status;
        std::string text;
    };
    const Case cases[] = {
        {"new", FileReadStatus::ok, "is open"},
        {"existing", FileReadStatus::ok, "is open"},
        {"fifo", FileReadStatus::notRegular, "is not a regular file"},
        {"read-fifo", FileReadStatus::notRegular, "is not a regular file"},
        {"link", FileReadStatus::notRegular, "is not a regular file"},
        {"link-to-fifo", FileReadStatus::notRegular, "is not a regular file"},
        {"null", FileReadStatus::notRegular, "is not a regular file"},
        {"folder", FileReadStatus::notRegular, "is not a regular file"},
        {"hard-link", FileReadStatus::notRegular, "has another name as well (a hard link)"},
        {"missing/file", FileReadStatus::unreadable,
         "cannot be opened for writing (No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileAppend opened = openRegularForAppend(dir.file(c.name));
        EXPECT_EQ(opened.status, c.status);
        EXPECT_EQ(describe(opened), c.text);
        EXPECT_EQ(opened.fd >= 0, c.status == FileReadStatus::ok);
        if (opened.fd < 0) continue;
        EXPECT_EQ(::fcntl(opened.fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(opened.fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(::write(opened.fd, "line\n", 5), 5);
        ::close(opened.fd);
    }
    EXPECT_EQ(readBytes(dir.file("existing")), "before\nline\n");
    EXPECT_EQ(readBytes(dir.file("new")), "line\n");
    EXPECT_EQ(readBytes(dir.file("victim")), "the player's");
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO";
    ::close(reader);
}

}  // namespace
