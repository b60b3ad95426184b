// The disallowed-popup store: keys, the time check, the exact file it writes and the files it
// reads (valid, empty, corrupt and hostile ones, each a fixture in fixtures/).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/types.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FileText.h"
#include "tests/support/FileMode.h"
#include "tests/support/LogCapture.h"
#include "sdk/core/Core.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/platform/LockFile.h"
#include "sdk/platform/SafeFile.h"
#include "sdk/env/UtilEnvironment.h"

namespace {

namespace fs = std::filesystem;
using orlix::test::LogCapture;
using sdk::InternalDisallowedPopup;
using sdk::log::Severity;

constexpr std::int64_t kNow = 1700000000000;

// A fresh directory per test, removed afterwards.
class PopupStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "records_popup_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    InternalDisallowedPopup store(std::int64_t now = kNow) {
        return InternalDisallowedPopup(dir_.wstring(), [now] { return now; });
    }
    fs::path storeFile() const { return dir_ / ".orlix.popup.json"; }
    void installFixture(const std::string& name) {
        fs::copy_file(fs::path(ORLIX_TEST_SOURCE_DIR) / "state" / "fixtures" / name, storeFile(),
                      fs::copy_options::overwrite_existing);
    }
    std::string readStore() const {
        std::ifstream in(storeFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path lockFile() const { return dir_ / ".orlix.popup.json.lock"; }
    // The entries of the folder besides the lock file that writes leave for the next writer.
    std::size_t filesInDir() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) count += entry.path() != lockFile() ? 1 : 0;
        return count;
    }

    fs::path dir_;
};

TEST(PopupKeyTest, MakeKeyPrintsUnsignedUserAndSignedPopup) {
    struct Case {
        std::uint64_t user;
        std::int32_t popup;
        const char* key;
    };
    const Case cases[] = {
        {42, 7, "42-7"},
        {0, 0, "0-0"},
        {(std::uint64_t{1} << 63) + 5, 1, "9223372036854775813-1"},
        {UINT64_MAX, -3, "18446744073709551615--3"},
        {1, INT32_MIN, "1--2147483648"},
    };
    for (const Case& c : cases) EXPECT_EQ(InternalDisallowedPopup::makeKey(c.user, c.popup), c.key);
}

TEST(PopupKeyTest, DefaultStoreLivesNextToTheExecutable) {
    const InternalDisallowedPopup popups;
    EXPECT_EQ(popups.fileName, L".orlix.popup.json");
    EXPECT_EQ(popups.path(), Util::Environment::getModuleDirectory() + L"/.orlix.popup.json");
}

TEST_F(PopupStoreTest, IsDisallowedUntilAndIncludingTheStoredTime) {
    InternalDisallowedPopup popups = store();
    popups.setEntry("42-7", std::to_string(kNow));
    popups.setEntry("42-8", std::to_string(kNow + 1));
    popups.setEntry("42-9", std::to_string(kNow - 1));
    popups.setEntry("42-10", "not a time");  // stored by hand; must not throw

    struct Case {
        const char* key;
        bool disallowed;
        Severity severity;
        std::string line;
    };
    const Case cases[] = {
        {"42-7", true, Severity::info, "    popup id = 42-7 disallowed"},
        {"42-8", true, Severity::info, "    popup id = 42-8 disallowed"},
        {"42-9", false, Severity::info, "    popup id = 42-9 allowed (overtime)"},
        {"1-1", false, Severity::info, "    popup id = 1-1 allowed (not found)"},
        {"42-10", false, Severity::error, "    popup id = 42-10 allowed (bad time \"not a time\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        LogCapture log;
        EXPECT_EQ(popups.isDisallowed(c.key), c.disallowed);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], (LogCapture::Line{c.severity, c.line}));
    }
}

TEST_F(PopupStoreTest, SetEntryReplacesAndTakesEffectAtOnce) {
    InternalDisallowedPopup popups = store();
    popups.setEntry("42-7", std::to_string(kNow - 1000));
    EXPECT_FALSE(popups.isDisallowed("42-7"));
    popups.setEntry("42-7", std::to_string(kNow + 1000));
    EXPECT_TRUE(popups.isDisallowed("42-7"));
    EXPECT_EQ(popups.entries().size(), 1u);
}

TEST_F(PopupStoreTest, FlushWritesTheExactFormatInKeyOrder) {
    InternalDisallowedPopup popups = store();
    popups.setEntry("43-1", "1800000000000");
    popups.setEntry("42-7", "1700000000000");
    popups.setEntry("100-2", "1750000000000");
    LogCapture log;
    EXPECT_TRUE(popups.flush());
    EXPECT_EQ(readStore(),
              "{\n"
              "    \"disallow\": {\n"
              "        \"100-2\": \"1750000000000\",\n"
              "        \"42-7\": \"1700000000000\",\n"
              "        \"43-1\": \"1800000000000\"\n"
              "    }\n"
              "}");
    EXPECT_EQ(readStore().size(), InternalDisallowedPopup::fileBytes(popups.entries()));
    EXPECT_TRUE(log.has(Severity::info, "    .orlix.popup.jsonfile saved"));
    // Only the store is left: the temporary file was renamed over it. The lock file beside it is the
    // player's alone.
    EXPECT_EQ(filesInDir(), 1u);
    EXPECT_TRUE(orlix::test::isPlayersPrivateFile(lockFile()));
}

TEST_F(PopupStoreTest, FlushWithoutEntriesLeavesTheFileAlone) {
    installFixture("valid.json");
    const std::string before = readStore();
    InternalDisallowedPopup popups = store();
    LogCapture log;
    EXPECT_TRUE(popups.flush());
    EXPECT_EQ(readStore(), before);
    EXPECT_TRUE(log.lines().empty());

    fs::remove(storeFile());
    EXPECT_TRUE(popups.flush());
    EXPECT_FALSE(fs::exists(storeFile()));
}

TEST_F(PopupStoreTest, WrittenReloadedAndEqual) {
    InternalDisallowedPopup first = store();
    first.setEntry(InternalDisallowedPopup::makeKey(42, 7), "1700000000123");
    first.setEntry(InternalDisallowedPopup::makeKey(UINT64_MAX, -1), "9223372036854775807");
    first.setEntry("9-9", "1800000000000");
    ASSERT_TRUE(first.flush());

    InternalDisallowedPopup second = store();
    LogCapture log;
    second._load();
    EXPECT_EQ(second.entries(), first.entries());
    EXPECT_TRUE(log.has(Severity::info, "    .orlix.popup.json load success"));

    // A second flush replaces the file with the current entries, no residue of the first.
    second.setEntry("9-9", "1700000000001");
    ASSERT_TRUE(second.flush());
    InternalDisallowedPopup third = store();
    third._load();
    EXPECT_EQ(third.entries(), second.entries());
    EXPECT_EQ(filesInDir(), 1u);
}

TEST_F(PopupStoreTest, LoadLogsThePathFirst) {
    installFixture("valid.json");
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    const std::string expected = "    .orlix.popup.json file path : " + (dir_ / ".orlix.popup.json").string();
    EXPECT_EQ(log.lines().at(0), (LogCapture::Line{Severity::debug, expected}));
}

TEST_F(PopupStoreTest, LoadToleratesEveryFileShape) {
    using Entries = InternalDisallowedPopup::Entries;
    struct Case {
        const char* fixture;  // null: no file at all
        Entries entries;
        Severity severity;
        std::string line;
    };
    const Case cases[] = {
        {"valid.json", {{"42-7", "1700000000000"}, {"43-8", "1800000000000"}}, Severity::info,
         "    .orlix.popup.json load success"},
        {"bom.json", {{"42-7", "1700000000000"}}, Severity::info, "    .orlix.popup.json load success"},
        {nullptr, {}, Severity::warning, "    .orlix.popup.json file does not exist"},
        {"empty.json", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        {"empty_object.json", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        {"empty_disallow.json", {}, Severity::error, "    .orlix.popup.json generate map fail"},
        {"not_json.txt", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        {"truncated.json", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        {"disallow_array.json", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        {"disallow_string.json", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        {"top_array.json", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        {"no_disallow.json", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        {"invalid_utf8.json", {}, Severity::error, "    .orlix.popup.jsonread fail"},
        // Bad entries are skipped, good ones kept, then the expired "-1" is dropped.
        {"mixed_values.json",
         {{"1-1", "1700000000000"}, {"10-10", "1800000000000"}},
         Severity::error,
         "    .orlix.popup.json entries were skipped: 3 of 10 loaded"},
        {"hostile_keys.json",
         {{"../../etc/passwd", "1700000000000"},
          {std::string("a\0b", 3), "1800000000005"},
          {"\"quoted\"\n", "1800000000006"},
          {"\xea\xb2\x8c-1", "1800000000007"}},
         Severity::info,
         "    .orlix.popup.json load success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture ? c.fixture : "(no file)");
        std::error_code ignored;
        fs::remove(storeFile(), ignored);
        if (c.fixture) installFixture(c.fixture);
        InternalDisallowedPopup popups = store();
        LogCapture log;
        EXPECT_NO_THROW(popups._load());
        EXPECT_EQ(popups.entries(), c.entries);
        EXPECT_TRUE(log.has(c.severity, c.line));
        if (c.severity != Severity::info) {
            EXPECT_FALSE(log.has(Severity::info, "    .orlix.popup.json load success")) << "no success after a skip";
        }
    }
}

// 2-2, 3-3, 4-4, 5-5, 6-6, 8-8 and 9-9 are refused, 7-7 has expired: the log counts them and names none,
// at the most verbose level too.
TEST_F(PopupStoreTest, MixedValuesAreCountedNeverListed) {
    installFixture("mixed_values.json");
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    EXPECT_EQ(log.messages(Severity::error),
              std::vector<std::string>{"    .orlix.popup.json entries were skipped: 3 of 10 loaded"});
    const std::string size = std::to_string(fs::file_size(storeFile()));
    EXPECT_TRUE(log.has(Severity::info, "    .orlix.popup.json 2 entries kept (" + size + " bytes read), 1 expired dropped"));
    for (const char* content : {"1-1", "3-3", "soon", "99999", "until", "7-7", "1700000000000", "1800000000000"}) {
        EXPECT_EQ(log.all().find(content), std::string::npos) << content << " reached the log:\n" << log.all();
    }
    EXPECT_TRUE(popups.isDisallowed("10-10"));
    EXPECT_EQ(popups.entries().count("7-7"), 0u);
}

TEST_F(PopupStoreTest, HostileKeysSurviveARoundTrip) {
    installFixture("hostile_keys.json");
    InternalDisallowedPopup first = store();
    first._load();
    ASSERT_EQ(first.entries().size(), 4u);
    first.setEntry("42-7", "1800000000000");
    ASSERT_TRUE(first.flush());
    InternalDisallowedPopup second = store();
    second._load();
    EXPECT_EQ(second.entries(), first.entries());
    // The keys are data, never paths.
    EXPECT_EQ(filesInDir(), 1u);
}

TEST_F(PopupStoreTest, DeeplyNestedFileIsRefusedWithoutCrashing) {
    {
        std::ofstream out(storeFile(), std::ios::binary);
        out << "{\"disallow\": ";
        for (int i = 0; i < 200000; ++i) out << '[';
        for (int i = 0; i < 200000; ++i) out << ']';
        out << '}';
    }
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    EXPECT_TRUE(popups.entries().empty());
    EXPECT_TRUE(log.has(Severity::error, "    .orlix.popup.jsonread fail"));
}

TEST_F(PopupStoreTest, DirectoryInPlaceOfTheStore) {
    fs::create_directory(storeFile());
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    EXPECT_TRUE(popups.entries().empty());
    EXPECT_TRUE(log.has(Severity::error, "    .orlix.popup.jsonread fail"));

    // The write cannot replace a directory: it fails, says so and leaves no temporary file.
    popups.setEntry("42-7", "1800000000000");
    EXPECT_FALSE(popups.flush());
    EXPECT_TRUE(fs::is_directory(storeFile()));
    EXPECT_EQ(filesInDir(), 1u);
}

// A FIFO (a read would block), a link to an endless device, or a valid store past the cap: never read,
// so the store starts empty with "read fail" and the reason; a popup hidden since is written over it as
// a regular file of its own (a link's target keeps its content).
TEST_F(PopupStoreTest, WhatIsNotARegularFileWithinTheCapReadsAsReadFail) {
    std::string large =
        "{\"disallow\": {\"42-7\": \"" + std::string(InternalDisallowedPopup::kMaxFileBytes, '1') + "\"}}";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string why;
    };
    fs::copy_file(fs::path(ORLIX_TEST_SOURCE_DIR) / "state" / "fixtures" / "valid.json", dir_ / "elsewhere.json");
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(storeFile().c_str(), 0600), 0); }, "is not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", storeFile()); }, "is not a regular file"},
        {"link to a valid store", [&] { fs::create_symlink(dir_ / "elsewhere.json", storeFile()); },
         "is not a regular file"},
        {"past the cap", [&] { std::ofstream(storeFile(), std::ios::binary) << large; },
         "is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        InternalDisallowedPopup popups = store();
        LogCapture log;
        popups._load();
        EXPECT_TRUE(popups.entries().empty());
        EXPECT_EQ(log.messages(Severity::error),
                  (std::vector<std::string>{"    " + storeFile().string() + " " + c.why,
                                            "    .orlix.popup.jsonread fail"}));
        popups.setEntry("42-8", "1800000000000");
        EXPECT_TRUE(popups.flush());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(storeFile())));
        EXPECT_EQ(filesInDir(), 2u);
        fs::remove(storeFile());
    }
    EXPECT_EQ(orlix::test::readFile((dir_ / "elsewhere.json").string()),
              orlix::test::readFile(std::string(ORLIX_TEST_SOURCE_DIR) + "/state/fixtures/valid.json"));
}

// A store this user may not read is kept as it is: the write is declined, said once however often the
// store is flushed.
TEST_F(PopupStoreTest, StoreWithoutReadPermissionIsKept) {
    installFixture("valid.json");
    const std::string before = readStore();
    fs::permissions(storeFile(), fs::perms::none);
    if (::access(storeFile().c_str(), R_OK) == 0) {
        fs::permissions(storeFile(), fs::perms::owner_read | fs::perms::owner_write);
        GTEST_SKIP() << "file permissions do not bind root";
    }
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    popups.setEntry("42-8", "1800000000000");
    EXPECT_FALSE(popups.flush());
    EXPECT_FALSE(popups.flush());
    EXPECT_EQ(log.count(Severity::error,
                        "    " + storeFile().string() +
                            " could not be read, so it is kept: the popups hidden since are not saved"),
              1);
    fs::permissions(storeFile(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readStore(), before);
    EXPECT_EQ(filesInDir(), 1u);
}

TEST_F(PopupStoreTest, UnwritableFolderFailsQuietlyForTheCaller) {
    InternalDisallowedPopup popups((dir_ / "missing" / "deeper").wstring(), [] { return kNow; });
    popups.setEntry("42-7", "1800000000000");
    LogCapture log;
    EXPECT_FALSE(popups.flush());
    EXPECT_FALSE(log.messages(Severity::error).empty());
}

TEST_F(PopupStoreTest, LoadKeepsEntriesStoredBeforeIt) {
    installFixture("valid.json");
    InternalDisallowedPopup popups = store();
    popups.setEntry("42-7", "5");
    popups._load();
    EXPECT_EQ(popups.entries(),
              (InternalDisallowedPopup::Entries{{"42-7", "5"}, {"43-8", "1800000000000"}}));
}


TEST_F(PopupStoreTest, ReaderAcceptsCrLfLineEnds) {
    {
        std::ofstream out(storeFile(), std::ios::binary);
        out << "{\r\n    \"disallow\": {\r\n        \"42-7\": \"1700000000000\",\r\n"
               "        \"43-8\": \"1800000000000\"\r\n    }\r\n}\r\n";
    }
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    EXPECT_EQ(popups.entries(),
              (InternalDisallowedPopup::Entries{{"42-7", "1700000000000"}, {"43-8", "1800000000000"}}));
    EXPECT_TRUE(log.has(Severity::info, "    .orlix.popup.json load success"));
    // Written back with LF only.
    popups.setEntry("1-1", "1800000000000");
    ASSERT_TRUE(popups.flush());
    EXPECT_EQ(readStore().find('\r'), std::string::npos);
}

// The executable's folder may be read-only (a system-wide install, a sandbox, an interpreter's
// folder): the store then lives in the fallback folder, chosen once by the load.
class PopupStoreFallbackTest : public PopupStoreTest {
protected:
    fs::path fallback() const { return dir_ / "data" / "orlix"; }
    fs::path fallbackFile() const { return fallback() / ".orlix.popup.json"; }
    InternalDisallowedPopup storeWith(bool exeFolderWritable) {
        return InternalDisallowedPopup(dir_.wstring(), fallback().wstring(), [] { return kNow; },
                                       [exeFolderWritable](const std::wstring&) { return exeFolderWritable; });
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(PopupStoreFallbackTest, WritableExecutableFolderKeepsTheStore) {
    InternalDisallowedPopup popups = storeWith(true);
    LogCapture log;
    popups._load();
    EXPECT_EQ(popups.path(), storeFile().wstring());
    popups.setEntry("42-7", "1800000000000");
    ASSERT_TRUE(popups.flush());
    EXPECT_TRUE(fs::exists(storeFile()));
    EXPECT_FALSE(fs::exists(dir_ / "data")) << "the fallback folder is not even made";
    EXPECT_EQ(log.all().find("is not writable"), std::string::npos);
}

TEST_F(PopupStoreFallbackTest, ReadOnlyExecutableFolderMovesTheStoreAndSaysSoOnce) {
    installFixture("valid.json");
    const std::string exeFileBefore = readStore();
    InternalDisallowedPopup popups = storeWith(false);
    LogCapture log;
    popups._load();
    // The first session reads what the executable's folder held.
    EXPECT_EQ(popups.entries(),
              (InternalDisallowedPopup::Entries{{"42-7", "1700000000000"}, {"43-8", "1800000000000"}}));
    EXPECT_EQ(popups.path(), fallbackFile().wstring());
    int said = 0;
    for (const auto& line : log.messages(Severity::info))
        if (line.find("is not writable") != std::string::npos) ++said;
    EXPECT_EQ(said, 1);
    EXPECT_TRUE(log.has(Severity::debug, "    .orlix.popup.json file path : " + fallbackFile().string()));

    // The flush writes the chosen place (making its folders), never the executable's folder.
    popups.setEntry("1-1", "1800000000001");
    ASSERT_TRUE(popups.flush());
    EXPECT_EQ(readStore(), exeFileBefore);
    EXPECT_EQ(read(fallbackFile()),
              "{\n"
              "    \"disallow\": {\n"
              "        \"1-1\": \"1800000000001\",\n"
              "        \"42-7\": \"1700000000000\",\n"
              "        \"43-8\": \"1800000000000\"\n"
              "    }\n"
              "}");
    struct stat info{};
    ASSERT_EQ(::stat(fallback().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the data folder is the user's own";

    // Once the fallback file exists it is the one read; the executable folder's is ignored.
    InternalDisallowedPopup next = storeWith(false);
    next._load();
    EXPECT_EQ(next.entries().count("1-1"), 1u);
}

TEST_F(PopupStoreFallbackTest, NoFileAnywhereStartsEmptyAndWritesTheFallback) {
    InternalDisallowedPopup popups = storeWith(false);
    LogCapture log;
    popups._load();
    EXPECT_TRUE(popups.entries().empty());
    EXPECT_TRUE(log.has(Severity::warning, "    .orlix.popup.json file does not exist"));
    popups.setEntry("42-7", "1800000000000");
    ASSERT_TRUE(popups.flush());
    EXPECT_TRUE(fs::exists(fallbackFile()));
    EXPECT_FALSE(fs::exists(storeFile()));
}

TEST_F(PopupStoreFallbackTest, RealPermissionsAreAsked) {
    if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
    const fs::path exeDir = dir_ / "exe";
    fs::create_directory(exeDir);
    fs::permissions(exeDir, fs::perms::owner_read | fs::perms::owner_exec);
    InternalDisallowedPopup popups(exeDir.wstring(), fallback().wstring(), [] { return kNow; });
    popups._load();
    EXPECT_EQ(popups.path(), fallbackFile().wstring());
    fs::permissions(exeDir, fs::perms::owner_all);
}

// A popup hidden in the executable folder's store and shown again in the fallback stays shown: while the
// executable's folder holds a store, a write that leaves nothing to hide keeps an empty store in the
// fallback rather than none, so the next load (and the next write, here another process's that loaded
// before) does not read the old store again. Where the executable's folder holds none, the empty fallback
// file goes as any store with nothing to hide.
TEST_F(PopupStoreFallbackTest, AShowAgainInTheFallbackIsNotUndoneByTheOldStore) {
    const std::string hidesFive = "{\"disallow\": {\"1-5\": \"1800000000005\"}}";
    const std::string emptyStore = "{\n    \"disallow\": {}\n}";
    struct Case {
        const char* name;
        bool exeFolderHoldsFive;
        bool fallbackHoldsFive;
        bool fallbackKept;
    };
    const Case cases[] = {
        {"the first session in the fallback", true, false, true},
        {"a fallback written before", true, true, true},
        {"no store in the executable's folder", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(dir_ / "data", ignored);
        fs::remove(storeFile(), ignored);
        if (c.exeFolderHoldsFive) orlix::test::writeFile(storeFile().string(), hidesFive);
        if (c.fallbackHoldsFive) {
            fs::create_directories(fallback());
            orlix::test::writeFile(fallbackFile().string(), hidesFive);
        }
        InternalDisallowedPopup shows = storeWith(false);
        InternalDisallowedPopup other = storeWith(false);  // another process, loaded before the write
        shows._load();
        other._load();
        ASSERT_TRUE(shows.isDisallowed("1-5"));
        shows.setEntry("1-5", std::to_string(kNow - 1));  // shown again: a time already past
        ASSERT_TRUE(shows.flush());
        if (c.exeFolderHoldsFive) {
            EXPECT_EQ(read(storeFile()), hidesFive) << "the executable's folder is not written";
        }
        if (c.fallbackKept) {
            EXPECT_EQ(read(fallbackFile()), emptyStore);
            EXPECT_EQ(orlix::test::modeOf(fallbackFile()), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(fallbackFile())) << read(fallbackFile());
        }

        InternalDisallowedPopup next = storeWith(false);
        LogCapture log;
        next._load();
        EXPECT_FALSE(next.isDisallowed("1-5")) << "the executable folder's store was read again";
        EXPECT_TRUE(next.entries().empty());
        if (c.fallbackKept) {
            EXPECT_TRUE(log.has(Severity::info, "    .orlix.popup.json holds no entry"));
            EXPECT_TRUE(log.messages(Severity::error).empty()) << "the library's own empty store is no error";
        }

        other.setEntry("1-7", "1800000000007");
        ASSERT_TRUE(other.flush());
        InternalDisallowedPopup last = storeWith(false);
        last._load();
        EXPECT_EQ(last.entries(), (InternalDisallowedPopup::Entries{{"1-7", "1800000000007"}}))
            << read(fallbackFile());
    }
}

// ---- the store across sessions -----------------------------------------------------------------

// Every core made without a store of its own uses the one store of the process, so a session sees what
// the sessions before it hid even when their cores have not written the file yet.
TEST(PopupStoreSessionsTest, CoresOfOneProcessShareOneStore) {
    auto makeCore = [] {
        return std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), OrlixPCCallback{},
                                           nullptr);
    };
    auto first = makeCore();
    auto second = makeCore();
    EXPECT_EQ(first->getDisallowedPopup(), second->getDisallowedPopup());
    EXPECT_EQ(first->getDisallowedPopup(), InternalDisallowedPopup::shared());
}

// The end of a session writes its hidden popups although something still holds its core (a pump that
// is running the callback that ended the session); the core's destruction later writes nothing new.
TEST_F(PopupStoreTest, WrittenWhenTheSessionEndsWhileItsCoreLivesOn) {
    auto popups = std::make_shared<InternalDisallowedPopup>(dir_.wstring(), [] { return kNow; });
    auto core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), OrlixPCCallback{},
                                            nullptr, popups);
    ASSERT_EQ(core->SetPopupDisallowed(7, 1), 0);
    EXPECT_FALSE(fs::exists(storeFile()));
    EXPECT_EQ(core->UnInit(), 0);
    ASSERT_TRUE(fs::exists(storeFile())) << "not written until the core goes";
    const std::string written = readStore();
    EXPECT_NE(written.find("\"0-7\""), std::string::npos) << written;

    {
        std::ofstream(storeFile(), std::ios::binary | std::ios::trunc) << "changed meanwhile";
    }
    LogCapture log;
    core.reset();
    EXPECT_EQ(readStore(), "changed meanwhile") << "nothing was set since the last write";
    EXPECT_FALSE(log.has(Severity::info, "    .orlix.popup.jsonfile saved"));
    popups->setEntry("1-1", "1800000000000");
    ASSERT_TRUE(popups->flush());
    EXPECT_NE(readStore().find("\"1-1\""), std::string::npos);
}

// ---- what the file holds after a write -----------------------------------------------------------

// The store is the player's: written 0600 whatever the umask (0 here, under which a mode of 0666 less the
// umask lets every user write it), also over a store of another mode, whose entries stay, and in the
// fallback folder.
TEST_F(PopupStoreTest, TheStoreIsThePlayersWhateverTheUmask) {
    const orlix::test::UmaskScope umaskZero(0);
    struct Case {
        const char* name;
        mode_t existing;  // 0: no store before
        bool fallback;
    };
    const Case cases[] = {
        {"a new store", 0, false},
        {"over a store every user may write", 0666, false},
        {"over a store every user may read", 0644, false},
        {"in the fallback folder", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(storeFile(), ignored);
        fs::remove_all(dir_ / "data", ignored);
        if (c.existing != 0) {
            orlix::test::writeFile(storeFile().string(), "{\"disallow\": {\"2-2\": \"1800000000002\"}}");
            ASSERT_EQ(::chmod(storeFile().c_str(), c.existing), 0);
        }
        const fs::path file = c.fallback ? dir_ / "data" / "orlix" / ".orlix.popup.json" : storeFile();
        InternalDisallowedPopup popups(dir_.wstring(), (dir_ / "data" / "orlix").wstring(), [] { return kNow; },
                                       [&c](const std::wstring&) { return !c.fallback; });
        popups._load();
        popups.setEntry("42-7", "1800000000000");
        ASSERT_TRUE(popups.flush());
        EXPECT_TRUE(orlix::test::isPlayersPrivateFile(file));
        const std::string text = orlix::test::readFile(file.string());
        EXPECT_NE(text.find("\"42-7\""), std::string::npos) << text;
        if (c.existing != 0) {
            EXPECT_NE(text.find("\"2-2\""), std::string::npos) << text;
        }
    }
}

// The size a write is judged by is the size written, whatever the keys hold (escapes, other scripts).
TEST_F(PopupStoreTest, FileBytesIsWhatTheWriterWrites) {
    const InternalDisallowedPopup::Entries cases[] = {
        {{"42-7", "1800000000000"}},
        {{"1-1", "1800000000000"}, {"18446744073709551615--2147483648", "9223372036854775807"}},
        {{std::string("a\0b", 3), "1800000000005"}, {"\"quoted\"\n\t\\/", "1800000000006"}, {"\xea\xb2\x8c-1", "1800000000007"}},
    };
    for (const auto& entries : cases) {
        SCOPED_TRACE(entries.begin()->first);
        fs::remove(storeFile());
        InternalDisallowedPopup popups = store();
        for (const auto& [key, until] : entries) popups.setEntry(key, until);
        ASSERT_TRUE(popups.flush());
        EXPECT_EQ(readStore().size(), InternalDisallowedPopup::fileBytes(entries));
    }
    EXPECT_EQ(InternalDisallowedPopup::fileBytes({}), 0u);
}

namespace {

// A compact store of just under 1,048,000 bytes: keys "1001-<n>", times in the future in an order of
// their own (not the keys'). Answers the entries.
InternalDisallowedPopup::Entries writeCompactStoreNearTheCap(const fs::path& file) {
    InternalDisallowedPopup::Entries entries;
    std::string text = "{\"disallow\":{";
    const int count = 33806;
    for (int i = 0; i < count; ++i) {
        const std::string key = "1001-" + std::to_string(1000000 + i);
        const std::string until = std::to_string(kNow + 86400000 + static_cast<std::int64_t>(i * 7919 % count) * 1000);
        entries[key] = until;
        text += (i ? ",\"" : "\"") + key + "\":\"" + until + "\"";
    }
    text += "}}";
    EXPECT_LE(text.size(), 1048000u);
    EXPECT_GT(text.size(), 1047000u);
    orlix::test::writeFile(file.string(), text);
    return entries;
}

std::int64_t millis(const std::string& text) { return std::stoll(text); }

}  // namespace

// A compact store near the cap is read; written back in the library's layout it would pass the cap, so
// the entries that expire first are left out (the popup just hidden, which expires first of all, stays),
// the log says how many once, and the next load reads it without a complaint.
TEST_F(PopupStoreTest, AStoreNearTheCapStaysReadableAfterAWrite) {
    const InternalDisallowedPopup::Entries planted = writeCompactStoreNearTheCap(storeFile());
    InternalDisallowedPopup popups = store();
    popups._load();
    ASSERT_EQ(popups.entries().size(), planted.size());
    const std::string hidden = std::to_string(kNow + 1000);
    popups.setEntry("42-7", hidden);
    LogCapture log;
    ASSERT_TRUE(popups.flush());
    const std::size_t written = fs::file_size(storeFile());
    EXPECT_LE(written, InternalDisallowedPopup::kMaxFileBytes);

    InternalDisallowedPopup next = store();
    LogCapture nextLog;
    next._load();
    EXPECT_TRUE(nextLog.has(Severity::info, "    .orlix.popup.json load success")) << nextLog.all();
    EXPECT_FALSE(nextLog.hasContaining(Severity::error, "read fail"));
    const auto kept = next.entries();
    EXPECT_EQ(kept, popups.entries()) << "the store in memory holds what was written";
    EXPECT_EQ(kept.count("42-7"), 1u) << "the popup just hidden is kept";
    EXPECT_TRUE(next.isDisallowed("42-7"));
    std::int64_t earliestKept = INT64_MAX;
    std::int64_t latestDropped = INT64_MIN;
    std::size_t dropped = 0;
    for (const auto& [key, until] : planted) {
        if (kept.count(key)) {
            EXPECT_EQ(kept.at(key), until);
            earliestKept = std::min(earliestKept, millis(until));
        } else {
            latestDropped = std::max(latestDropped, millis(until));
            ++dropped;
        }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(earliestKept, latestDropped) << "only the entries that expire first are left out";
    EXPECT_EQ(kept.size() + dropped, planted.size() + 1);
    EXPECT_EQ(log.count(Severity::warning, "    .orlix.popup.json would pass 1048576 bytes: the " +
                                               std::to_string(dropped) + " entries that expire first are left out"),
              1);
    // Nearly full: an entry more would not have fitted.
    EXPECT_GT(written + 40, InternalDisallowedPopup::kMaxFileBytes);
}

// An entry no file within the cap could hold goes before any other, even when it was set last: the rest
// is written.
TEST_F(PopupStoreTest, AnEntryNoFileCanHoldGoesFirst) {
    InternalDisallowedPopup popups = store();
    popups.setEntry("1-1", "1800000000000");
    popups.setEntry(std::string(InternalDisallowedPopup::kMaxFileBytes, '7'), "1900000000000");
    LogCapture log;
    ASSERT_TRUE(popups.flush());
    EXPECT_EQ(popups.entries(), (InternalDisallowedPopup::Entries{{"1-1", "1800000000000"}}));
    EXPECT_TRUE(log.has(Severity::warning,
                        "    .orlix.popup.json would pass 1048576 bytes: the 1 entries that expire first are left out"));
    InternalDisallowedPopup next = store();
    next._load();
    EXPECT_EQ(next.entries(), popups.entries());
}

// An entry whose time has passed goes when the file is read and when it is written, whether it came
// from the file or from this process.
TEST_F(PopupStoreTest, ExpiredEntriesGoAtLoadAndAtWrite) {
    auto now = std::make_shared<std::atomic<std::int64_t>>(kNow);
    auto clock = [now] { return now->load(); };
    orlix::test::writeFile(storeFile().string(),
                           "{\"disallow\": {\"1-1\": \"1699999999999\", \"1-2\": \"1700000000000\", \"1-3\": \"1700000005000\"}}");
    InternalDisallowedPopup popups(dir_.wstring(), clock);
    popups._load();
    EXPECT_EQ(popups.entries(), (InternalDisallowedPopup::Entries{{"1-2", "1700000000000"}, {"1-3", "1700000005000"}}));

    // Later, 1-2 has expired too, and so has an entry set here with a time already past.
    now->store(kNow + 1000);
    popups.setEntry("1-4", "1700000009000");
    popups.setEntry("1-5", std::to_string(kNow));
    ASSERT_TRUE(popups.flush());
    const InternalDisallowedPopup::Entries left{{"1-3", "1700000005000"}, {"1-4", "1700000009000"}};
    EXPECT_EQ(popups.entries(), left);
    InternalDisallowedPopup next(dir_.wstring(), clock);
    next._load();
    EXPECT_EQ(next.entries(), left);

    // Once nothing is left to hide, no store is left either (an empty one would read as a failure).
    now->store(kNow + 10000);
    popups.setEntry("1-6", std::to_string(kNow));
    ASSERT_TRUE(popups.flush());
    EXPECT_FALSE(fs::exists(storeFile()));
    EXPECT_TRUE(popups.entries().empty());
}

// ---- processes that share the file ---------------------------------------------------------------

// Two stores stand for two processes of the game started from one folder: each loads the file before
// the other writes, and each write keeps what the other wrote.
TEST_F(PopupStoreTest, AWriteKeepsWhatAnotherProcessWroteMeanwhile) {
    InternalDisallowedPopup first = store();
    InternalDisallowedPopup second = store();
    first._load();
    second._load();
    first.setEntry("1-11", "1800000000011");
    ASSERT_TRUE(first.flush());
    second.setEntry("2-22", "1800000000022");
    ASSERT_TRUE(second.flush());
    const InternalDisallowedPopup::Entries both{{"1-11", "1800000000011"}, {"2-22", "1800000000022"}};
    InternalDisallowedPopup next = store();
    next._load();
    EXPECT_EQ(next.entries(), both);
    EXPECT_EQ(second.entries(), both) << "the writer now hides what the other process hid";
    EXPECT_TRUE(second.isDisallowed("1-11"));
}

// A key this process did not change follows the file, whatever time the file gives it (an earlier one
// too) and also when the file no longer holds it; a key changed here keeps the word given here, so a
// popup shown again (zero days) does not come back from the file.
TEST_F(PopupStoreTest, AKeyNotChangedHereFollowsTheFile) {
    orlix::test::writeFile(storeFile().string(), "{\"disallow\": {\"1-1\": \"1800000000000\", \"1-2\": "
                                                 "\"1800000000000\", \"1-3\": \"1800000000000\"}}");
    auto now = std::make_shared<std::atomic<std::int64_t>>(kNow);
    auto clock = [now] { return now->load(); };
    InternalDisallowedPopup other(dir_.wstring(), clock);
    InternalDisallowedPopup popups(dir_.wstring(), clock);
    other._load();
    popups._load();
    // The other process shortens 1-1 and shows 1-3 again; this one shows 1-2 again. Each writes later.
    other.setEntry("1-1", "1750000000000");
    other.setEntry("1-3", std::to_string(now->load()));
    popups.setEntry("1-2", std::to_string(now->load()));
    now->store(kNow + 1000);
    ASSERT_TRUE(other.flush());
    EXPECT_FALSE(popups.isDisallowed("1-2"));
    ASSERT_TRUE(popups.flush());
    const InternalDisallowedPopup::Entries left{{"1-1", "1750000000000"}};
    InternalDisallowedPopup next(dir_.wstring(), clock);
    next._load();
    EXPECT_EQ(next.entries(), left);
    EXPECT_EQ(popups.entries(), left) << "the store in memory holds what was written";

    // Loading does the same: a key set here and not yet written outweighs the file's word on it.
    InternalDisallowedPopup later(dir_.wstring(), clock);
    later.setEntry("1-1", std::to_string(kNow - 1));
    later._load();
    EXPECT_FALSE(later.isDisallowed("1-1"));
    ASSERT_TRUE(later.flush());
    EXPECT_FALSE(fs::exists(storeFile())) << "nothing left to hide";
}

// Process B loads the store (popup 5 hidden for 30 days); process A shows popup 5 again and writes; B
// hides popup 7 and writes: popup 5 stays shown. Whether A's write left a file (another popup still
// hidden) or removed it (nothing left to hide), B's copy of popup 5 is stale and is not written back.
TEST_F(PopupStoreTest, AShowAgainElsewhereIsNotUndoneByAStaleCopy) {
    constexpr std::int64_t kThirtyDays = 30LL * 24 * 3600 * 1000;
    struct Case {
        const char* name;
        std::string store;
        InternalDisallowedPopup::Entries left;
    };
    const std::string five = "\"1-5\": \"" + std::to_string(kNow + kThirtyDays) + "\"";
    const Case cases[] = {
        {"popup 5 alone", "{\"disallow\": {" + five + "}}", {{"1-7", std::to_string(kNow + 1000 + kThirtyDays)}}},
        {"beside another's popup", "{\"disallow\": {" + five + ", \"2-9\": \"1800000000000\"}}",
         {{"1-7", std::to_string(kNow + 1000 + kThirtyDays)}, {"2-9", "1800000000000"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orlix::test::writeFile(storeFile().string(), c.store);
        auto now = std::make_shared<std::atomic<std::int64_t>>(kNow);
        auto clock = [now] { return now->load(); };
        InternalDisallowedPopup b(dir_.wstring(), clock);
        b._load();
        ASSERT_TRUE(b.isDisallowed("1-5"));
        InternalDisallowedPopup a(dir_.wstring(), clock);
        a._load();
        a.setEntry("1-5", std::to_string(now->load()));  // zero days
        now->store(kNow + 1000);
        ASSERT_TRUE(a.flush());
        b.setEntry("1-7", std::to_string(now->load() + kThirtyDays));
        ASSERT_TRUE(b.flush());

        InternalDisallowedPopup next(dir_.wstring(), clock);
        next._load();
        EXPECT_FALSE(next.isDisallowed("1-5")) << orlix::test::readFile(storeFile().string());
        EXPECT_EQ(next.entries(), c.left);
        EXPECT_FALSE(b.isDisallowed("1-5")) << "B's memory follows the file after its write";
        fs::remove(storeFile());
    }
}

// A new session of a process that loaded the store before: what another process showed again since is
// shown here too, and what it hid is hidden; a change made here and not yet written stays. A file that
// cannot be read as a store leaves what is held as it was.
TEST_F(PopupStoreTest, ALoadFollowsTheFileExceptForChangesNotYetWritten) {
    orlix::test::writeFile(storeFile().string(),
                           "{\"disallow\": {\"1-5\": \"1800000000005\", \"1-6\": \"1800000000006\"}}");
    InternalDisallowedPopup popups = store();
    popups._load();
    popups.setEntry("1-6", "1800000000066");
    orlix::test::writeFile(storeFile().string(),
                           "{\"disallow\": {\"1-6\": \"1800000000006\", \"2-8\": \"1800000000008\"}}");
    popups._load();
    const InternalDisallowedPopup::Entries followed{{"1-6", "1800000000066"}, {"2-8", "1800000000008"}};
    EXPECT_EQ(popups.entries(), followed);

    orlix::test::writeFile(storeFile().string(), "{\"disallow\": {\"1-9\": tru");
    popups._load();
    EXPECT_EQ(popups.entries(), followed) << "no store to follow: what is held stays";
    ASSERT_TRUE(popups.flush());
    InternalDisallowedPopup next = store();
    next._load();
    EXPECT_EQ(next.entries(), followed);
}

// Processes that write at the same moment take turns on the folder's lock: however their reads and
// renames fall, no entry is lost. What is under test is the turns, not the bounded wait: on a machine
// many times slower than a player's, three writes ahead can take longer than it, so the writers here
// wait for as long as it takes.
TEST_F(PopupStoreTest, WritersAtTheSameMomentLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 8;
    std::vector<std::unique_ptr<InternalDisallowedPopup>> stores;
    for (int w = 0; w < kWriters; ++w) {
        stores.push_back(std::make_unique<InternalDisallowedPopup>(dir_.wstring(), [] { return kNow; }));
        stores.back()->setLockWait(std::chrono::minutes(1));
        stores.back()->_load();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int round = -1;
    int ready = 0;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                stores[w]->setEntry(std::to_string(w) + "-" + std::to_string(r), "1800000000000");
                {
                    // All writers start a round together.
                    std::unique_lock<std::mutex> lock(mutex);
                    ++ready;
                    changed.notify_all();
                    changed.wait(lock, [&] { return round >= r; });
                }
                if (!stores[w]->flush()) ++failures;
            }
        });
    }
    for (int r = 0; r < kRounds; ++r) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ready >= kWriters * (r + 1); });
        round = r;
        changed.notify_all();
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    InternalDisallowedPopup next = store();
    next._load();
    EXPECT_EQ(next.entries().size(), static_cast<std::size_t>(kWriters * kRounds));
    EXPECT_EQ(filesInDir(), 1u);
}

// A holder that keeps the lock (another process of the player's, stopped in a debugger) holds a write up
// for a bounded wait only: the store is written without the lock, and the log says so.
TEST_F(PopupStoreTest, ALockKeptByAnotherHolderDelaysAWriteButNeverStopsIt) {
    const std::string lockFile = (dir_ / ".orlix.popup.json.lock").string();
    const sdk::platform::LockFile kept(lockFile, std::chrono::milliseconds(0));
    ASSERT_TRUE(kept.held());
    InternalDisallowedPopup popups = store();
    popups._load();
    popups.setEntry("42-8", "1800000000000");
    LogCapture log;
    EXPECT_TRUE(popups.flush());
    EXPECT_EQ(log.messages(Severity::warning),
              (std::vector<std::string>{"    " + lockFile +
                                        " is held by another writer: .orlix.popup.json is written without waiting "
                                        "for another process"}));
    InternalDisallowedPopup next = store();
    next._load();
    EXPECT_TRUE(next.isDisallowed("42-8"));
}

// The write runs in destructors and at exit: whatever fails inside it (here the clock, out of memory),
// it answers false and logs, and the change is written by the next write.
TEST_F(PopupStoreTest, FlushNeverThrowsAndKeepsTheChangeForTheNextWrite) {
    auto failing = std::make_shared<std::atomic<bool>>(false);
    InternalDisallowedPopup popups(dir_.wstring(), [failing]() -> std::int64_t {
        if (failing->load()) throw std::bad_alloc();
        return kNow;
    });
    EXPECT_TRUE(noexcept(popups.flush()));
    popups.setEntry("42-7", "1800000000000");
    failing->store(true);
    LogCapture log;
    bool written = true;
    EXPECT_NO_THROW(written = popups.flush());
    EXPECT_FALSE(written);
    EXPECT_TRUE(log.has(Severity::error,
                        "    .orlix.popup.json was not written (out of memory): the changes wait for the next write"));
    EXPECT_FALSE(fs::exists(storeFile()));
    failing->store(false);
    ASSERT_TRUE(popups.flush());
    EXPECT_NE(readStore().find("\"42-7\""), std::string::npos);
}

namespace {

// Makes a file's (or a link's own) last change older than a minute.
void ageByTwoMinutes(const fs::path& path) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {{now.tv_sec - 120, 0}, {now.tv_sec - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// Temporaries that killed writes left beside the store go at the next write when they are older than a
// minute; a younger one (a write going on in another process) and what only looks like one stay.
TEST_F(PopupStoreTest, TemporariesLeftByKilledWritesGoAtTheNextWrite) {
    const fs::path left = dir_ / "..orlix.popup.json.Ab3-_9zZ0qXy.tmp";
    const fs::path young = dir_ / "..orlix.popup.json.Young0000000.tmp";
    const fs::path otherFile = dir_ / "..orlix.config.json.Ab3-_9zZ0qXy.tmp";
    for (const auto& path : {left, young, otherFile}) orlix::test::writeFile(path.string(), "{\"disal");
    ageByTwoMinutes(left);
    ageByTwoMinutes(otherFile);
    InternalDisallowedPopup popups = store();
    popups._load();
    popups.setEntry("42-7", "1800000000000");
    LogCapture log;
    ASSERT_TRUE(popups.flush());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(otherFile));
    EXPECT_TRUE(log.has(Severity::info, "    .orlix.popup.json: 1 temporary files left by unfinished writes removed"));
}

// What stands at the lock file's name and is not a regular file of the player's with one name is never
// opened for the lock nor followed: the store is written at once without the lock, the log says why, and
// what stood there is as it was.
TEST_F(PopupStoreTest, ALockFileNotThePlayersIsNeitherTrustedNorFollowed) {
    const fs::path target = dir_ / "players-file.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string why;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a link to a file of the player's", [&] { fs::create_symlink(target, lockFile()); }, "is not a regular file",
         false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lockFile().c_str(), 0600), 0); }, "is not a regular file", false},
        {"a second name of a file of the player's", [&] { fs::create_hard_link(target, lockFile()); },
         "has another name as well (a hard link)", false},
        {"another user's file",
         [&] {
             orlix::test::writeFile(lockFile().string(), "");
             ASSERT_EQ(::chown(lockFile().c_str(), 65534, 65534), 0);
         },
         "belongs to another user (uid 65534)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
        orlix::test::writeFile(target.string(), "the player's\n");
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        c.plant();
        struct stat before {};
        ASSERT_EQ(::lstat(lockFile().c_str(), &before), 0);
        InternalDisallowedPopup popups = store();
        popups._load();
        popups.setEntry("42-7", "1800000000000");
        popups.setLockWait(std::chrono::minutes(1));  // a wait for it would show
        LogCapture log;
        ASSERT_TRUE(popups.flush());
        EXPECT_EQ(log.messages(Severity::warning),
                  (std::vector<std::string>{"    " + lockFile().string() + " " + c.why +
                                            ": .orlix.popup.json is written without waiting for another process"}));
        EXPECT_NE(readStore().find("\"42-7\""), std::string::npos);
        struct stat after {};
        ASSERT_EQ(::lstat(lockFile().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(orlix::test::readFile(target.string()), "the player's\n");
        EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(lockFile());
        fs::remove(storeFile());
    }
}

// ---- what is read, and what is logged -------------------------------------------------------------

// A store that belongs to another user is not read, whatever it holds, and is kept as it is. Only root
// can give a file away.
TEST_F(PopupStoreTest, AnotherUsersStoreIsNotReadAndIsKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    installFixture("valid.json");
    const std::string before = readStore();
    constexpr uid_t kOther = 12345;
    ASSERT_EQ(::chown(storeFile().c_str(), kOther, kOther), 0);
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    EXPECT_TRUE(popups.entries().empty());
    EXPECT_EQ(log.messages(Severity::error),
              (std::vector<std::string>{"    " + storeFile().string() + " belongs to another user (uid 12345)",
                                        "    .orlix.popup.jsonread fail"}));
    popups.setEntry("42-8", "1800000000000");
    EXPECT_FALSE(popups.flush());
    EXPECT_EQ(readStore(), before);
    struct stat info{};
    ASSERT_EQ(::stat(storeFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOther);
}

// A file that is no JSON: the log says where it breaks and how large it is, never what it holds.
TEST_F(PopupStoreTest, NotJsonSaysWhereItBreaksNeverWhatItHolds) {
    const std::string text = "{\"disallow\": {\"secret-of-the-player\": tru";
    orlix::test::writeFile(storeFile().string(), text);
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    EXPECT_EQ(log.messages(Severity::error),
              (std::vector<std::string>{"    " + storeFile().string() + " (" + std::to_string(text.size()) +
                                            " bytes) is not JSON: it breaks at byte " + std::to_string(text.size()),
                                        "    .orlix.popup.jsonread fail"}));
    EXPECT_EQ(log.all().find("secret"), std::string::npos) << log.all();
}

}  // namespace
