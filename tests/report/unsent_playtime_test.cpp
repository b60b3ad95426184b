// The unsent play-time files, written where the platform's side takes them up: the data folder's
// ORLIX<label>/Logs/Unsent whenever its folders are the player's (made private first where the group or
// others may write them); the player's own folder under the home folder when a folder on the way is
// another user's, a link, or lies in another user's folder that others may write, with the log saying
// which and why. A name that another report holds costs the save a check, never a write of its own.
#include "sdk/report/UnsentPlaytime.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/base/Guarded.h"
#include "sdk/platform/LeftTemporaries.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "tests/support/AsUser.h"
#include "tests/support/FileMode.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateHosts.h"
#include "tests/support/ScenarioChild.h"
#include "tests/support/TestEnv.h"
#include "tests/support/Timed.h"

namespace {

namespace fs = std::filesystem;
using orlix::test::modeOf;
using orlix::test::readFile;
using orlix::test::writeFile;
using orlix_test::ScopedEnv;
using orlix_test::TempDir;
using Sev = sdk::log::Severity;

constexpr std::uint64_t kMember = 4321;

std::int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    return names;
}

// Everything below a folder, as paths (links not followed).
std::vector<std::string> everythingBelow(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; it != end; it.increment(error)) {
        found.push_back(it->path());
    }
    return found;
}

using orlix::test::UmaskScope;

// A folder made as the previous release (or the launcher) made it: with the mode given, whatever the umask.
void makeFolder(const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A scratch folder with the data folder and the home folder in it (the environment pointed there), and a
// signed-in member; onTmpfs: on /dev/shm when it is there, so that no disk's fsync is measured.
class UnsentPlaytimeTest : public ::testing::Test {
  protected:
    explicit UnsentPlaytimeTest(bool onTmpfs = false)
        : tmpdir_("TMPDIR", onTmpfs && fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0
                                ? std::optional<std::string>("/dev/shm")
                                : std::nullopt),
          scratch_(std::make_unique<TempDir>()),
          data(scratch_->path() + "/data"),
          home(scratch_->path() + "/home"),
          dataEnv_("XDG_DATA_HOME", data.string()),
          homeEnv_("HOME", home.string()) {
        fs::create_directories(data);
        fs::create_directories(home);
        user_->update([](sdk::InternalUserInfo& u) { u.memberNo = kMember; });
        sdk::Provider<sdk::InternalUserInfo>::set(user_);
    }
    ~UnsentPlaytimeTest() override { sdk::Provider<sdk::InternalUserInfo>::set(nullptr); }

    fs::path scratch() const { return scratch_->path(); }
    fs::path unsent(const std::string& label) const { return data / ("ORLIX" + label) / "Logs" / "Unsent"; }
    fs::path ownUnsent(const std::string& label) const {
        return home / ".local/share" / ("ORLIX" + label + "-" + std::to_string(::geteuid())) / "Logs" /
               "Unsent";
    }

    static std::string save(const std::string& transaction, std::int64_t minutes = 7) {
        return sdk::UnsentPlaytime::save(L"ETC", "G1", minutes, transaction);
    }

  private:
    ScopedEnv tmpdir_;
    std::unique_ptr<TempDir> scratch_;

  protected:
    const fs::path data;
    const fs::path home;

  private:
    ScopedEnv dataEnv_;
    ScopedEnv homeEnv_;
    sdk::Shared<sdk::InternalUserInfo> user_ = std::make_shared<sdk::Guarded<sdk::InternalUserInfo>>();
};

// The file of a saved report holds its minutes and transaction id, and is the player's alone.
void expectReport(const std::string& path, std::int64_t minutes, const std::string& transaction) {
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).filename().string().rfind("Playtime_" + std::to_string(kMember) + "_", 0), 0u)
        << path;
    const std::string text = readFile(path);
    EXPECT_NE(text.find("\"playtime\": " + std::to_string(minutes)), std::string::npos) << text;
    EXPECT_NE(text.find("\"transaction_id\": \"" + transaction + "\""), std::string::npos) << text;
    EXPECT_TRUE(orlix::test::isPlayersPrivateFile(path));
}

// The player's folders on the way that the group or others may write (made 0775 under umask 002 by the
// previous release, or by the launcher): the report lands where the platform's side takes it up, and
// those folders end 0700.
TEST_F(UnsentPlaytimeTest, ThePlayersFoldersAreUsedAndMadePrivateFirst) {
    const UmaskScope umask(002);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<fs::path()> folder;  // where the report is to land
    };
    const Case cases[] = {
        {"ORLIXETC, Logs and Unsent 0775",
         [&] {
             makeFolder(data / "ORLIXETC", 0775);
             makeFolder(data / "ORLIXETC/Logs", 0775);
             makeFolder(unsent("ETC"), 0775);
         },
         [&] { return unsent("ETC"); }},
        {"Unsent 1777, everyone may write it",
         [&] {
             makeFolder(data / "ORLIXETC/Logs", 0700);
             makeFolder(unsent("ETC"), 01777);
         },
         [&] { return unsent("ETC"); }},
        {"none yet: each is made 0700 whatever the umask", [] {}, [&] { return unsent("ETC"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "ORLIXETC");
        fs::remove_all(home / ".local");
        c.make();
        orlix::test::LogCapture log(Sev::debug);
        const std::string path = save("tx-" + std::string(c.name));
        expectReport(path, 7, "tx-" + std::string(c.name));
        EXPECT_EQ(fs::path(path).parent_path(), c.folder());
        for (const fs::path& folder : {data / "ORLIXETC", data / "ORLIXETC/Logs", unsent("ETC")}) {
            EXPECT_EQ(modeOf(folder), 0700u) << folder;
        }
        EXPECT_FALSE(fs::exists(home / ".local")) << "nothing went to the player's own folder";
        EXPECT_TRUE(log.messages(Sev::warning).empty()) << log.all();
    }
}

// A folder on the way that is not the player's to trust: nothing is written under it, the report goes to
// the player's own folder under the home folder, and the log says which folder was refused and why.
TEST_F(UnsentPlaytimeTest, AFolderNotThePlayersSendsTheReportToThePlayersOwnFolder) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void()> make;
        fs::path untouched;  // nothing new may appear below it
        std::string why;     // in the log line
    };
    const fs::path logs = data / "ORLIXETC/Logs";
    const fs::path elsewhere = scratch() / "elsewhere";
    const fs::path shared = scratch() / "shared";
    const Case cases[] = {
        {"Logs belongs to another user, and everyone may write it", true,
         [&] {
             makeFolder(unsent("ETC"), 0700);
             ASSERT_EQ(::chown(logs.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(logs.c_str(), 0777), 0);
         },
         logs, logs.string() + " belongs to another user (uid 65534)"},
        {"Logs is a link to a folder of the player's", false,
         [&] {
             makeFolder(elsewhere / "Unsent", 0700);
             makeFolder(data / "ORLIXETC", 0700);
             fs::create_directory_symlink(elsewhere, logs);
         },
         elsewhere, logs.string() + " is a link"},
        {"the data folder is the player's, in another user's folder that everyone may write", true,
         [&] {
             makeFolder(shared / "data", 0700);
             ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
         },
         shared, (shared / "data").string() + " lies in a folder of another user (uid 65534)"},
        // The sticky bit keeps others from renaming the player's entries, but not the folder's owner.
        {"the data folder is the player's, in another user's folder with the sticky bit", true,
         [&] {
             makeFolder(shared / "data", 0700);
             ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
         },
         shared, (shared / "data").string() + " lies in a folder of another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("[ skipped  ] %s: only root can give a folder to another user\n", c.name);
            continue;
        }
        fs::remove_all(data / "ORLIXETC");
        fs::remove_all(home / ".local");
        fs::remove_all(elsewhere);
        fs::remove_all(shared);
        c.make();
        const bool sharedData = c.untouched == shared;
        std::optional<ScopedEnv> dataEnv;
        if (sharedData) dataEnv.emplace("XDG_DATA_HOME", (shared / "data").string());
        const fs::path refused = sharedData ? shared / "data/ORLIXETC/Logs/Unsent" : unsent("ETC");
        const auto before = everythingBelow(c.untouched);
        orlix::test::LogCapture log(Sev::debug);

        const std::string path = save("tx-1", 12);
        expectReport(path, 12, "tx-1");
        EXPECT_EQ(fs::path(path).parent_path(), ownUnsent("ETC"));
        EXPECT_EQ(everythingBelow(c.untouched), before) << "nothing written under it";
        for (const fs::path& made :
             {home / ".local", home / ".local/share", ownUnsent("ETC").parent_path().parent_path(),
              ownUnsent("ETC").parent_path(), ownUnsent("ETC")}) {
            EXPECT_EQ(modeOf(made), 0700u) << made;
        }
        EXPECT_TRUE(log.hasContaining(Sev::warning, "[Playtime] the folder " + refused.string() +
                                                        " is not used for unsent reports (" + c.why +
                                                        "): they go to " + ownUnsent("ETC").string()))
            << log.all();
    }
}

// The data folder of a player who is not root (uid 65534, in the group users), in a folder of root's: where
// the group or others may write that folder without the sticky bit (root:root 0777, root:users 0775),
// any of them could rename the data folder, and the reports in it, out of the platform side's way: it is
// refused (a missing one is not made there) and the report goes to the player's own folder, the log
// saying why. Root's 0755 and a sticky 1777 (as /tmp) hold it as they always did.
TEST_F(UnsentPlaytimeTest, InRootsFolderTheDataFolderIsUsedUnlessOthersMayMoveItAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as a player who is not root";
    constexpr uid_t kPlayer = 65534;
    constexpr gid_t kUsers = 100;
    struct Case {
        const char* name;
        gid_t group;  // of root's folder
        mode_t mode;  // of root's folder
        bool dataFolderStands;
        std::string why;  // in the log line, when refused (the data folder is then not used)
    };
    const Case cases[] = {
        {"root:root 0777", 0, 0777, true,
         "lies in a folder of root's that the group or others may write (mode 0777)"},
        {"root:root 0777, the data folder missing", 0, 0777, false,
         "lies in a folder of root's that the group or others may write (mode 0777)"},
        {"root:users 0775", kUsers, 0775, true,
         "lies in a folder of root's that the group or others may write (mode 0775)"},
        {"root:users 0775, the data folder missing", kUsers, 0775, false,
         "lies in a folder of root's that the group or others may write (mode 0775)"},
        {"root:root 0755", 0, 0755, true, ""},
        {"root:root 1777, the data folder missing", 0, 01777, false, ""},
    };
    const UmaskScope umask(022);
    ASSERT_EQ(::chmod(scratch().c_str(), 0755), 0);  // the player reaches their folders
    const fs::path roots = scratch() / "roots";
    const fs::path playerOwn =
        home / ".local/share" / ("ORLIXETC-" + std::to_string(kPlayer)) / "Logs" / "Unsent";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(roots);
        fs::remove_all(home);
        makeFolder(home, 0700);
        ASSERT_EQ(::chown(home.c_str(), kPlayer, kPlayer), 0);
        makeFolder(roots, c.mode);
        ASSERT_EQ(::chown(roots.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(roots.c_str(), c.mode), 0);  // chown takes the set-id bits away
        const fs::path dataFolder = roots / "data";
        if (c.dataFolderStands) {
            makeFolder(dataFolder, 0700);
            ASSERT_EQ(::chown(dataFolder.c_str(), kPlayer, kPlayer), 0);
        }
        const ScopedEnv dataEnv("XDG_DATA_HOME", dataFolder.string());
        const auto before = everythingBelow(roots);
        orlix::test::LogCapture log(Sev::debug);

        std::string path;
        {
            const orlix::test::AsUser player(kPlayer, kPlayer, {kUsers});
            ASSERT_TRUE(player.ok()) << "could not act as uid " << kPlayer;
            path = save("tx-1", 12);
        }
        ASSERT_FALSE(path.empty()) << log.all();
        const std::string text = readFile(path);
        EXPECT_NE(text.find("\"playtime\": 12"), std::string::npos) << text;
        EXPECT_NE(text.find("\"transaction_id\": \"tx-1\""), std::string::npos) << text;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kPlayer);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        if (c.why.empty()) {
            EXPECT_EQ(fs::path(path).parent_path(), dataFolder / "ORLIXETC/Logs/Unsent");
            EXPECT_EQ(modeOf(dataFolder), 0700u);
            EXPECT_FALSE(fs::exists(home / ".local")) << "nothing went to the player's own folder";
        } else {
            EXPECT_EQ(fs::path(path).parent_path(), playerOwn);
            EXPECT_EQ(everythingBelow(roots), before) << "nothing made in root's folder";
            EXPECT_TRUE(log.hasContaining(
                Sev::warning, "[Playtime] the folder " + (dataFolder / "ORLIXETC/Logs/Unsent").string() +
                                  " is not used for unsent reports (" + dataFolder.string() + " " + c.why +
                                  "): they go to " + playerOwn.string()))
                << log.all();
        }
    }
    fs::remove_all(roots);
}

// A data folder missing together with the folder it would stand in, inside another user's folder that
// everyone may write: made there, the owner of that folder could move the player's reports away as
// easily as a data folder standing in it directly. Nothing is made there; the report goes to the
// player's own folder.
TEST_F(UnsentPlaytimeTest, ADataFolderMissingTwoLevelsDownInAnotherUsersFolderIsNotMadeThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
    const fs::path shared = scratch() / "shared";
    makeFolder(shared, 0777);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    const ScopedEnv dataEnv("XDG_DATA_HOME", (shared / "missing/data").string());

    const std::string path = save("tx-1", 12);
    expectReport(path, 12, "tx-1");
    EXPECT_EQ(fs::path(path).parent_path(), ownUnsent("ETC"));
    EXPECT_EQ(everythingBelow(shared), std::vector<std::string>()) << "nothing made in another user's folder";
}

// A data folder of the player's that everyone may write, without the sticky bit (0777): any other user
// can rename ORLIXETC there, the reports in it with it, out of the platform side's way, as the owner of a
// folder the data folder stands in could. Reports written under it must not be movable by another user.
TEST_F(UnsentPlaytimeTest, AReportUnderADataFolderEveryoneMayWriteCannotBeMovedAwayByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    ASSERT_EQ(::chmod(scratch().c_str(), 0755), 0);  // another user may reach the data folder
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);

    const std::string path = save("tx-1", 12);
    expectReport(path, 12, "tx-1");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(::rename((data / "ORLIXETC").c_str(), (data / "moved").c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not become another user";
    EXPECT_TRUE(fs::exists(path)) << "another user moved the report away, to "
                                  << (fs::exists(data / "moved") ? (data / "moved").string() : "?");
}

// A report's file whose minutes grew is rewritten where it lies, or not at all: where it can no longer be
// (the file cannot be changed, as on a file system gone read-only; its folder refused since), a file
// written elsewhere would leave its transaction id in two files with two minute counts until the old one
// went, and a kill between the two steps would leave both. The old file keeps its old minutes, nothing is
// written elsewhere, and the replace says so.
TEST_F(UnsentPlaytimeTest, AGrownReportIsRewrittenWhereItLiesOrNotAtAll) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file immutable or give a folder away";
    struct Case {
        const char* name;
        std::function<bool(const fs::path& file)> make;  // false: cannot be made here
        std::function<void(const fs::path& file)> undo;
    };
    const fs::path logs = data / "ORLIXETC/Logs";
    const Case cases[] = {
        {"the file cannot be changed",
         [](const fs::path& file) { return orlix::test::setImmutable(file, true); },
         [](const fs::path& file) { orlix::test::setImmutable(file, false); }},
        {"its Logs folder is another user's since",
         [&](const fs::path&) { return ::chown(logs.c_str(), 65534, 65534) == 0; },
         [&](const fs::path&) { (void)::chown(logs.c_str(), 0, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data / "ORLIXETC");
        fs::remove_all(home / ".local");
        const std::string first = save("tx-1", 7);
        expectReport(first, 7, "tx-1");
        if (!c.make(first)) {
            std::printf("[ skipped  ] %s: cannot be made on this file system\n", c.name);
            continue;
        }
        orlix::test::LogCapture log(Sev::debug);
        const bool grown = sdk::UnsentPlaytime::replace(L"ETC", "G1", 12, "tx-1", first);
        c.undo(first);
        EXPECT_FALSE(grown) << "the old file keeps its minutes: the new ones go on under another id";
        expectReport(first, 7, "tx-1");
        EXPECT_FALSE(fs::exists(home / ".local")) << "nothing written elsewhere";
        EXPECT_EQ(namesIn(unsent("ETC")).size(), 1u);
        EXPECT_TRUE(log.hasContaining(Sev::warning, "[Playtime] could not replace " + first)) << log.all();
    }
}

// The data folder is ~/.local/share (no $XDG_DATA_HOME) and is itself refused: another user's (as a
// "sudo" run can leave it). The player's own folder lies inside that same refused folder, so the
// fallback passes through it and no file is written anywhere.
TEST_F(UnsentPlaytimeTest, ARefusedDataFolderIsNotPassedThroughByTheFallback) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
    const fs::path share = home / ".local/share";
    makeFolder(share, 0755);
    ASSERT_EQ(::chown(share.c_str(), 65534, 65534), 0);
    const ScopedEnv dataEnv("XDG_DATA_HOME", share.string());

    const std::string path = save("tx-1", 2);
    EXPECT_FALSE(path.empty()) << "the report was written nowhere";
    EXPECT_NE(path.rfind(share.string() + "/", 0), 0u) << path << " lies under the refused folder";
}

// The data folder is ~/.local/share (no $XDG_DATA_HOME) and ORLIXETC there is a link (planted by
// another user, as root can show): the report goes to the player's own folder, which lies beside
// ORLIXETC and never passes through it, and nothing is written through the link.
TEST_F(UnsentPlaytimeTest, AFolderRefusedOnTheWayIsNotPassedThroughByTheFallback) {
    const fs::path share = home / ".local/share";
    const fs::path elsewhere = scratch() / "elsewhere";
    makeFolder(share, 0700);
    makeFolder(elsewhere / "Logs/Unsent", 0700);
    fs::create_directory_symlink(elsewhere, share / "ORLIXETC");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown((share / "ORLIXETC").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
    }
    const ScopedEnv dataEnv("XDG_DATA_HOME", share.string());
    const auto before = everythingBelow(elsewhere);

    const std::string path = save("tx-beside", 2);
    expectReport(path, 2, "tx-beside");
    EXPECT_EQ(fs::path(path).parent_path(), ownUnsent("ETC"));
    EXPECT_NE(path.rfind((share / "ORLIXETC").string() + "/", 0), 0u)
        << path << " lies under the refused folder";
    EXPECT_EQ(everythingBelow(elsewhere), before) << "nothing written through the link";
}

// A write killed before its rename leaves a hidden temporary beside the reports that nothing else would
// remove: a save, in its turn at the folder's lock, sweeps those older than the popup store's age rule.
// A younger one may be a write going on in another process, and stays; so does anything that is not a
// report's temporary.
TEST_F(UnsentPlaytimeTest, ATemporaryAKilledWriteLeftIsSweptOnceOlderThanTheAgeRule) {
    makeFolder(data / "ORLIXETC/Logs", 0700);
    makeFolder(unsent("ETC"), 0700);
    const auto temporaryAged = [&](std::chrono::seconds age) {
        const fs::path path =
            unsent("ETC") / sdk::platform::temporaryNameOf("Playtime_4321_1700000000000.json");
        writeFile(path.string(), "{\"playtime\": 3");
        const auto when = std::chrono::system_clock::now() - age;
        const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                                   {std::chrono::system_clock::to_time_t(when), 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return path;
    };
    const fs::path old = temporaryAged(sdk::platform::kLeftTemporaryAge + std::chrono::seconds(60));
    const fs::path young = temporaryAged(std::chrono::seconds(0));
    const fs::path other = unsent("ETC") / ".not-a-temporary.tmp";
    writeFile(other.string(), "x");
    orlix::test::LogCapture log(Sev::debug);

    const std::string path = save("tx-sweep", 4);
    expectReport(path, 4, "tx-sweep");
    EXPECT_FALSE(fs::exists(old)) << "older than the age rule: a killed write's";
    EXPECT_TRUE(fs::exists(young)) << "may be a write going on";
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(log.hasContaining(Sev::info, "1 temporary files left by unfinished writes removed"))
        << log.all();
}

// A data folder that is full (a small tmpfs, in a mount namespace of the child's own), whose Unsent
// folder stands: the write fails there, and the report goes to the player's own folder in the home
// folder, which has room.
ORLIX_SCENARIO(UnsentPlaytimeFullDisk, AFullDataFolderSendsTheReportToThePlayersOwnFolder) {
    TempDir scratch;
    const fs::path data = fs::path(scratch.path()) / "data";
    const fs::path home = fs::path(scratch.path()) / "home";
    fs::create_directories(data);
    fs::create_directories(home);
    if (const std::string why = orlix::test::usePrivateTmpfs(data.string(), 64 * 1024); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path unsentFolder = data / "ORLIXETC/Logs/Unsent";
    fs::create_directories(unsentFolder);
    {
        // Filled up to the last byte.
        std::FILE* filler = std::fopen((data / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    const ScopedEnv dataEnv("XDG_DATA_HOME", data.string());
    const ScopedEnv homeEnv("HOME", home.string());
    auto user = std::make_shared<sdk::Guarded<sdk::InternalUserInfo>>();
    user->update([](sdk::InternalUserInfo& u) { u.memberNo = kMember; });
    sdk::Provider<sdk::InternalUserInfo>::set(user);
    orlix::test::LogCapture log(Sev::debug);

    const std::string path = sdk::UnsentPlaytime::save(L"ETC", "G1", 2, "tx-full");
    sdk::Provider<sdk::InternalUserInfo>::set(nullptr);
    expectReport(path, 2, "tx-full");
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(sdk::UnsentPlaytime::ownFolder(L"ETC")));
    EXPECT_EQ(path.rfind(home.string() + "/", 0), 0u) << path;
    EXPECT_TRUE(namesIn(unsentFolder).empty()) << "no temporary left in the full folder";
    EXPECT_TRUE(log.hasContaining(Sev::warning, "No space left on device")) << log.all();
}

// The folder on a tmpfs where there is one: what is measured is the save's own work, not a busy disk.
class UnsentPlaytimeOnTmpfsTest : public UnsentPlaytimeTest {
  protected:
    UnsentPlaytimeOnTmpfsTest() : UnsentPlaytimeTest(true) {}
};

bool onTmpfs(const fs::path& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

// What the kernel saw happen in a folder: the names created there (a file's first name), removed, and
// moved in.
struct FolderEvents {
    std::vector<std::string> created;
    std::vector<std::string> removed;
    std::vector<std::string> movedIn;
};

// Every event queued on a watch: they are queued as the calls are made, so once the save has returned
// all of its are there.
FolderEvents readEvents(int fd) {
    FolderEvents events;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            if (event->mask & IN_CREATE) events.created.push_back(name);
            if (event->mask & IN_DELETE) events.removed.push_back(name);
            if (event->mask & IN_MOVED_TO) events.movedIn.push_back(name);
            EXPECT_EQ(event->mask & IN_Q_OVERFLOW, 0u) << "events were lost";
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return events;
}

// Another report holds every name from this millisecond to 900 ms ahead. The save writes its file once,
// as a hidden temporary, and moves it into the first free name: each taken name costs one failed move,
// never a file created, synced and removed. No file named "Playtime_*" is ever created in place (the
// platform's side would see it half written), none of the others is touched, no temporary is left; and
// the save, which UnInit makes for the last report, takes less than 100 ms.
TEST_F(UnsentPlaytimeOnTmpfsTest, ATakenNameCostsACheckNotAWrite) {
    makeFolder(data / "ORLIXETC/Logs", 0700);
    makeFolder(unsent("ETC"), 0700);
    const auto name = [](std::int64_t ms) {
        return "Playtime_" + std::to_string(kMember) + "_" + std::to_string(ms) + ".json";
    };
    // Names up to 900 ms past the clock as it is once they are all there: creating one takes microseconds.
    const std::int64_t first = nowMillis();
    std::int64_t last = first;
    for (; last <= nowMillis() + 900; ++last) writeFile((unsent("ETC") / name(last)).string(), "another");
    const std::size_t taken = static_cast<std::size_t>(last - first);
    ASSERT_GE(taken, 900u);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, unsent("ETC").c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string path = save("tx-late", 9);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const FolderEvents events = readEvents(watch);
    ::close(watch);

    expectReport(path, 9, "tx-late");
    EXPECT_EQ(fs::path(path).filename(), name(last)) << "the first free name after those taken";
    EXPECT_EQ(events.created.size(), 1u) << "one file written, not one per taken name";
    if (!events.created.empty()) {
        EXPECT_EQ(events.created[0][0], '.') << "a hidden temporary";
    }
    EXPECT_EQ(events.movedIn, std::vector<std::string>{name(last)});
    EXPECT_EQ(events.removed.size(), 0u);
    const auto names = namesIn(unsent("ETC"));
    EXPECT_EQ(names.size(), taken + 1) << "no temporary left";
    std::size_t others = 0;
    for (const auto& n : names) others += readFile((unsent("ETC") / n).string()) == "another";
    EXPECT_EQ(others, taken) << "none written over";

    const bool tmpfs = onTmpfs(unsent("ETC"));
    std::printf("[ measured ] a save past %zu taken names: %.2f ms (%s)\n", taken, took.count() / 1000.0,
                tmpfs ? "tmpfs" : "the disk");
    RecordProperty("save_microseconds", static_cast<int>(took.count()));
    if (orlix::test::kTimed && tmpfs) {
        EXPECT_LT(took, std::chrono::milliseconds(100));
    }
}

}  // namespace
