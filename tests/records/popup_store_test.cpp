// The disallowed-popup store: keys, the time check, the exact file it writes and the files it
// reads (valid, empty, corrupt and hostile ones, each a fixture in fixtures/).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/LogCapture.h"
#include "sdk/foundation/InternalDisallowedPopup.h"
#include "sdk/foundation/UtilEnvironment.h"

namespace {

namespace fs = std::filesystem;
using orlix::test::LogCapture;
using sdk::InternalDisallowedPopup;
using sdk::log::Severity;

// The tests' frozen clock. Stored times are chosen around it: 1700000000000 is exactly now,
// 1800000000000 is still ahead and small values such as "5" are long past.
constexpr std::int64_t kNow = 1700000000000;

// A fresh directory per test, removed afterwards.
class PopupStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "records_popup_XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and dir_ may
        // be taken from it only afterwards. A failure here is fatal and skips the test body.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing a filesystem error out of TearDown.
        fs::remove_all(dir_, ignored);
    }

    // Each call builds a separate store over the same directory, which is how the reload tests
    // stand in for a restart. The clock captures now by value, so time doesn't move during a test.
    InternalDisallowedPopup store(std::int64_t now = kNow) {
        return InternalDisallowedPopup(dir_.wstring(), [now] { return now; });
    }
    fs::path storeFile() const { return dir_ / ".orlix.popup.json"; }
    void installFixture(const std::string& name) {
        fs::copy_file(fs::path(ORLIX_TEST_SOURCE_DIR) / "records" / "fixtures" / name, storeFile(),
                      fs::copy_options::overwrite_existing);
    }
    // Binary mode keeps the bytes as written, which the exact format check relies on. A missing
    // file reads as an empty string.
    std::string readStore() const {
        std::ifstream in(storeFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Counts direct children only, whatever their kind, so a leftover temporary file next to the
    // store shows up as a 2.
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
    // The third user id is 9223372036854775808 + 5, which a signed print would turn negative. In
    // the last two rows the first dash is the separator and the second is the popup's minus sign.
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

// The bound is inclusive: with the clock at 1700000000000, a stored 1700000000000 or 1700000000001
// still disallows, while 1699999999999 is over. An unknown key and an unreadable time both allow
// the popup, but they log at different severities.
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
        // A new capture per case keeps the count below to the lines of this one check.
        LogCapture log;
        EXPECT_EQ(popups.isDisallowed(c.key), c.disallowed);
        // Fatal on purpose: the next line indexes the first element, which must exist.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], (LogCapture::Line{c.severity, c.line}));
    }
}

// Neither flush nor load runs in between, so the answer flips from the entries in memory alone.
// The single entry at the end shows that the second call replaced the time instead of adding a
// duplicate key.
TEST_F(PopupStoreTest, SetEntryReplacesAndTakesEffectAtOnce) {
    InternalDisallowedPopup popups = store();
    popups.setEntry("42-7", std::to_string(kNow - 1000));
    EXPECT_FALSE(popups.isDisallowed("42-7"));
    popups.setEntry("42-7", std::to_string(kNow + 1000));
    EXPECT_TRUE(popups.isDisallowed("42-7"));
    EXPECT_EQ(popups.entries().size(), 1u);
}

// Keys sort as text, not as numbers: "100-2" comes before "42-7" because '1' is less than '4'.
// They are inserted in another order to prove the sorting, and the expected text ends at the brace
// without a newline.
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

// A store that holds nothing and was never loaded must not wipe what an earlier one saved. Flush
// therefore reports success while writing and logging nothing, and when no file exists it doesn't
// create one.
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
    // Exercises the widest user id with a negative popup, giving the key
    // "18446744073709551615--1". The time "-5" has long passed, yet it must come back too: expiry
    // matters when a popup is checked, not when entries are loaded.
    first.setEntry(InternalDisallowedPopup::makeKey(UINT64_MAX, -1), "-5");
    first.setEntry("9-9", "1800000000000");
    ASSERT_TRUE(first.flush());

    // Starts without entries, so whatever it holds after the load came from the file.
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
    // at() throws if nothing was logged, which fails the test instead of reading past the end.
    EXPECT_EQ(log.lines().at(0), (LogCapture::Line{Severity::debug, expected}));
}

// Whatever the file holds, load must not throw, must leave exactly the listed entries and must log
// the listed line. An empty "disallow" object has its own message, apart from the read failure
// reported when that object is missing or of another type.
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
         Severity::info,
         "    .orlix.popup.json load success"},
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
        // The cases share one directory, so the previous fixture has to go first; otherwise the
        // case without a file would load the one before it.
        fs::remove(storeFile(), ignored);
        if (c.fixture) installFixture(c.fixture);
        InternalDisallowedPopup popups = store();
        LogCapture log;
        EXPECT_NO_THROW(popups._load());
        EXPECT_EQ(popups.entries(), c.entries);
        // Looks for the line among others, since load also logs the file path and an error for
        // each skipped entry.
        EXPECT_TRUE(log.has(c.severity, c.line));
    }
}

TEST_F(PopupStoreTest, MixedValuesSkipEachBadEntryWithAnError) {
    installFixture("mixed_values.json");
    InternalDisallowedPopup popups = store();
    LogCapture log;
    popups._load();
    // 2-2, 3-3, 4-4, 5-5, 6-6, 8-8 and 9-9 are refused, each with its own error line.
    EXPECT_EQ(log.messages(Severity::error).size(), 7u);
    EXPECT_TRUE(popups.isDisallowed("10-10"));
    // This would also be false if 7-7 had been dropped; the load table above is what proves that
    // its "-1" is kept.
    EXPECT_FALSE(popups.isDisallowed("7-7"));
}

TEST_F(PopupStoreTest, HostileKeysSurviveARoundTrip) {
    installFixture("hostile_keys.json");
    InternalDisallowedPopup first = store();
    first._load();
    // Stops here if the fixture did not load, as comparing two nearly empty stores later would
    // prove nothing.
    ASSERT_EQ(first.entries().size(), 4u);
    // The fifth entry makes the rewritten file differ from the fixture, so the second store has to
    // parse the escaping that flush itself produced.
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
        // The enclosing block closes the stream, so the whole text is on disk before the load.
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
    // The path exists but can't be read as a file, so load must report a read failure and not a
    // missing file.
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
    // The one item counted is the directory itself.
    EXPECT_EQ(filesInDir(), 1u);
}

// Neither parent folder exists and flush is expected not to create them. The caller sees false
// instead of an exception, and the log holds at least one error, whose text is left open here.
TEST_F(PopupStoreTest, UnwritableFolderFailsQuietlyForTheCaller) {
    InternalDisallowedPopup popups((dir_ / "missing" / "deeper").wstring(), [] { return kNow; });
    popups.setEntry("42-7", "1");
    LogCapture log;
    EXPECT_FALSE(popups.flush());
    EXPECT_FALSE(log.messages(Severity::error).empty());
}

// Load merges and memory wins: the fixture has 1700000000000 for 42-7, but the "5" set beforehand
// stays, while 43-8, known only to the file, is added.
TEST_F(PopupStoreTest, LoadKeepsEntriesStoredBeforeIt) {
    installFixture("valid.json");
    InternalDisallowedPopup popups = store();
    popups.setEntry("42-7", "5");
    popups._load();
    EXPECT_EQ(popups.entries(),
              (InternalDisallowedPopup::Entries{{"42-7", "5"}, {"43-8", "1800000000000"}}));
}

}  // namespace
