// The disallowed-popup store: keys, the time check, the exact file it writes and the files it
// reads (valid, empty, corrupt and hostile ones, each a fixture in fixtures/).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/support/LogCapture.h"
#include "sdk/core/Core.h"
#include "sdk/state/InternalDisallowedPopup.h"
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
    std::size_t filesInDir() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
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
    popups.setEntry("100-2", "5");
    LogCapture log;
    EXPECT_TRUE(popups.flush());
    EXPECT_EQ(readStore(),
              "{\n"
              "    \"disallow\": {\n"
              "        \"100-2\": \"5\",\n"
              "        \"42-7\": \"1700000000000\",\n"
              "        \"43-1\": \"1800000000000\"\n"
              "    }\n"
              "}");
    EXPECT_TRUE(log.has(Severity::info, "    .orlix.popup.jsonfile saved"));
    // Only the store is left: the temporary file was renamed over it.
    EXPECT_EQ(filesInDir(), 1u);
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
    first.setEntry(InternalDisallowedPopup::makeKey(UINT64_MAX, -1), "-5");
    first.setEntry("9-9", "1800000000000");
    ASSERT_TRUE(first.flush());

    InternalDisallowedPopup second = store();
    LogCapture log;
    second._load();
    EXPECT_EQ(second.entries(), first.entries());
    EXPECT_TRUE(log.has(Severity::info, "    .orlix.popup.json load success"));

    // A second flush replaces the file with the current entries, no residue of the first.
    second.setEntry("9-9", "1");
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
        // Bad entries are skipped, good ones kept (the expired "-1" is a good entry).
        {"mixed_values.json",
         {{"1-1", "1700000000000"}, {"7-7", "-1"}, {"10-10", "1800000000000"}},
         Severity::error,
         "    .orlix.popup.json entries were skipped: 3 of 10 loaded"},
        {"hostile_keys.json",
         {{"../../etc/passwd", "1700000000000"},
          {std::string("a\0b", 3), "5"},
          {"\"quoted\"\n", "6"},
          {"\xea\xb2\x8c-1", "7"}},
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

TEST_F(PopupStoreTest, MixedValuesSkipEachBadEntryWithAnError) {
    installFixture("mixed_values.json");
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    // 2-2, 3-3, 4-4, 5-5, 6-6, 8-8 and 9-9 are refused, each with its own error line; one more says
    // the load was not complete.
    EXPECT_EQ(log.messages(Severity::error).size(), 8u);
    EXPECT_EQ(log.messages(Severity::error).back(), "    .orlix.popup.json entries were skipped: 3 of 10 loaded");
    EXPECT_TRUE(popups.isDisallowed("10-10"));
    EXPECT_FALSE(popups.isDisallowed("7-7"));
}

TEST_F(PopupStoreTest, HostileKeysSurviveARoundTrip) {
    installFixture("hostile_keys.json");
    InternalDisallowedPopup first = store();
    first._load();
    ASSERT_EQ(first.entries().size(), 4u);
    first.setEntry("42-7", "1");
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
    // With debug on, the reader also logs the parsed document: that must not recurse this deep.
    sdk::log::setMaxSeverity(Severity::debug);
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
    popups.setEntry("42-7", "1");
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
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(storeFile().c_str(), 0600), 0); }, "is not a regular file"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", storeFile()); }, "is not a regular file"},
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
        popups.setEntry("42-8", "1");
        EXPECT_TRUE(popups.flush());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(storeFile())));
        EXPECT_EQ(filesInDir(), 1u);
        fs::remove(storeFile());
    }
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
    popups.setEntry("42-8", "1");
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
    popups.setEntry("42-7", "1");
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
    popups.setEntry("1-1", "1");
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
    popups.setEntry("42-7", "1");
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
    popups.setEntry("1-1", "5");
    ASSERT_TRUE(popups.flush());
    EXPECT_EQ(readStore(), exeFileBefore);
    EXPECT_EQ(read(fallbackFile()),
              "{\n"
              "    \"disallow\": {\n"
              "        \"1-1\": \"5\",\n"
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
    popups.setEntry("42-7", "1");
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
    popups->setEntry("1-1", "5");
    ASSERT_TRUE(popups->flush());
    EXPECT_NE(readStore().find("\"1-1\""), std::string::npos);
}

}  // namespace
