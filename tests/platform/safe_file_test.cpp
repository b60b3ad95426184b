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

#include "tests/support/TestEnv.h"
#include "tests/support/FileMode.h"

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

// The process's umask for the scope (this suite's tests run one after another on one thread).
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t previous_;
};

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

TEST(MakePrivateFolders, FoldersMadeAre0700WhateverTheUmaskAndThoseThereStayAsTheyWere) {
    TempDir dir;
    fs::create_directory(dir.file("there"));
    ASSERT_EQ(::chmod(dir.file("there").c_str(), 0755), 0);
    for (const mode_t mask : {mode_t{0}, mode_t{0277}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const UmaskScope umask(mask);
        const std::string leaf = "there/made-" + std::to_string(mask) + "/a/b";
        std::string why = "untouched";
        ASSERT_TRUE(makePrivateFolders(dir.file(leaf), &why)) << why;
        EXPECT_EQ(why, "untouched");
        EXPECT_EQ(modeOf(dir.file("there")), 0755u);
        for (const std::string& made : {dir.file("there/made-" + std::to_string(mask)),
                                        dir.file("there/made-" + std::to_string(mask) + "/a"), dir.file(leaf)}) {
            EXPECT_EQ(modeOf(made), 0700u) << made;
        }
        // Made already: nothing changes.
        ASSERT_EQ(::chmod(dir.file(leaf).c_str(), 0750), 0);
        EXPECT_TRUE(makePrivateFolders(dir.file(leaf) + "/", nullptr));
        EXPECT_EQ(modeOf(dir.file(leaf)), 0750u);
    }
    writeBytes(dir.file("file"), "in the way");
    std::string why;
    EXPECT_FALSE(makePrivateFolders(dir.file("file/below"), &why));
    EXPECT_EQ(why, "cannot make " + dir.file("file/below") + " (Not a directory)");
    EXPECT_FALSE(makePrivateFolders("relative/path", &why));
    EXPECT_EQ(why, "names no folder");
}

// A file goes only into a folder of the player's own: a folder (not a link to one) of the effective
// user that neither the group nor others may write. Every other folder is left untouched, and the
// answer says why. Root gives a folder away to show another user's.
TEST(ReplaceFileInOwnFolder, OnlyAFolderOfThePlayersOwnIsWrittenInto) {
    TempDir dir;
    const UmaskScope umask(0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        OwnFolderStatus status;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the player's, 0700", [](const std::string& p) { fs::create_directory(p); ::chmod(p.c_str(), 0700); },
         OwnFolderStatus::ok, "written"},
        {"the player's, 0755 (others may read the folder, not write it)",
         [](const std::string& p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); },
         OwnFolderStatus::ok, "written"},
        {"the group may write", [](const std::string& p) { fs::create_directory(p); ::chmod(p.c_str(), 0770); },
         OwnFolderStatus::othersMayWrite, "may be written by others (mode 0770)"},
        {"everyone may write", [](const std::string& p) { fs::create_directory(p); ::chmod(p.c_str(), 01777); },
         OwnFolderStatus::othersMayWrite, "may be written by others (mode 1777)"},
        {"a link to a folder of the player's",
         [&dir](const std::string& p) {
             fs::create_directory(dir.file("real"));
             ::chmod(dir.file("real").c_str(), 0700);
             fs::create_symlink(dir.file("real"), p);
         },
         OwnFolderStatus::notFolder, "is not a folder (or is a link)"},
        {"a file", [](const std::string& p) { writeBytes(p, "x"); }, OwnFolderStatus::notFolder,
         "is not a folder (or is a link)"},
        {"nothing", [](const std::string&) {}, OwnFolderStatus::absent, "does not exist"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file("folder" + std::to_string(n++));
        c.make(folder);
        const OwnFolderWrite write = replaceFileInOwnFolder(folder, "Playtime_1.json", "{}", 0600);
        EXPECT_EQ(write.folder, c.status);
        EXPECT_EQ(describe(write), c.why);
        EXPECT_EQ(write.written, c.status == OwnFolderStatus::ok);
        if (c.status == OwnFolderStatus::ok) {
            EXPECT_EQ(readBytes(folder + "/Playtime_1.json"), "{}");
            EXPECT_EQ(modeOf(folder + "/Playtime_1.json"), 0600u);
            EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Playtime_1.json"});
        } else if (fs::is_directory(folder)) {
            EXPECT_TRUE(namesIn(folder).empty()) << "nothing is written into it";
        }
    }
    EXPECT_TRUE(namesIn(dir.file("real")).empty()) << "nothing is written through the link";

    if (::geteuid() == 0) {
        // Another user's folder that everyone may write, as a shared data folder may hold.
        const std::string theirs = dir.file("theirs");
        fs::create_directory(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
        const OwnFolderWrite write = replaceFileInOwnFolder(theirs, "Playtime_1.json", "{}", 0600);
        EXPECT_EQ(write.folder, OwnFolderStatus::notOwned);
        EXPECT_EQ(describe(write), "belongs to another user (uid 65534)");
        EXPECT_TRUE(namesIn(theirs).empty());
    }
    // newName: a file at the name is kept, and nothing is left beside it.
    writeBytes(dir.file("folder0/Taken.json"), "first");
    const OwnFolderWrite again = replaceFileInOwnFolder(dir.file("folder0"), "Taken.json", "second", 0600, true);
    EXPECT_FALSE(again.written);
    EXPECT_TRUE(again.nameTaken);
    EXPECT_EQ(readBytes(dir.file("folder0/Taken.json")), "first");
    EXPECT_EQ(namesIn(dir.file("folder0")), (std::vector<std::string>{"Playtime_1.json", "Taken.json"}));
    // A name that is not one plain name is refused before anything is opened.
    EXPECT_FALSE(replaceFileInOwnFolder(dir.file("folder0"), "../escape", "{}", 0600).written);
    EXPECT_FALSE(fs::exists(dir.file("escape")));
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
