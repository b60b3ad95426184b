/*
 * Exercises a per-user store of values kept as one JSON file, with key names at the top level and
 * named values in each key's object. The tests plant store text directly or through setUserText,
 * then read it back and compare status codes, types, data and sizes. The environment decides where
 * the file lies, so a fixture points it at a temporary folder before a test body runs. Reading and
 * writing differ in strictness: a store can read as absent, or give values, and still refuse to be
 * rewritten.
 */
#include "sdk/platform/UserValueStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace {

using namespace sdk::platform;
using orlix_test::ScopedEnv;
using orlix_test::TempDir;

class UserValueStoreTest : public ::testing::Test {
  protected:
    TempDir dir_;
    // Must stay below dir_: members are initialised in order of declaration, and this one takes
    // its path from dir_. Destruction runs the other way round, so the variable's guard goes
    // before the folder.
    ScopedEnv storeDir_{"ORLIX_USER_STORE_DIR", dir_.path()};

    // Writes the bytes as given, past the library's own writer, so that malformed JSON can be
    // planted too. The stream is a temporary, so the file is closed by the end of the statement.
    void writeStore(const std::string& json) {
        std::ofstream(userValueStoreFile(), std::ios::binary) << json;
    }
    std::string readStore() {
        std::ifstream in(userValueStoreFile(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST(UserValueStoreLocation, OverrideThenXdgConfigThenHome) {
    {
        ScopedEnv store("ORLIX_USER_STORE_DIR", "/srv/store");
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(userValueStoreFile(), "/srv/store/user-values.json");
    }
    {
        ScopedEnv store("ORLIX_USER_STORE_DIR", std::nullopt);
        ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(userValueStoreFile(), "/xdg/orlix/user-values.json");
    }
    {
        // An empty override counts as unset and a relative XDG_CONFIG_HOME is passed over, so the
        // path falls through to .config under HOME.
        ScopedEnv store("ORLIX_USER_STORE_DIR", "");
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
        ScopedEnv home("HOME", "/home/player");
        EXPECT_EQ(userValueStoreFile(), "/home/player/.config/orlix/user-values.json");
    }
}

TEST_F(UserValueStoreTest, MissingStoreFileMeansMissingKey) {
    UserValue value;
    EXPECT_EQ(openUserKey("SOFTWARE\\VRIN"), userstore::kNotFound);
    EXPECT_EQ(queryUserValue("SOFTWARE\\VRIN", "CallerDetail", value), userstore::kNotFound);
}

TEST_F(UserValueStoreTest, ReadsEachKindOfValue) {
    writeStore(R"({
        "SOFTWARE\\VRINDEV": {
            "Text": "launcher-7",
            "Empty": "",
            "Korean": "\uD55C\uAE00",
            "Small": 42,
            "Negative": -1,
            "Big": 5000000000,
            "Fraction": 1.5,
            "Flag": true,
            "List": [1, 2]
        },
        "SOFTWARE\\VRINQA": {}
    })");

    EXPECT_EQ(openUserKey("SOFTWARE\\VRINDEV"), userstore::kSuccess);
    EXPECT_EQ(openUserKey("SOFTWARE\\VRINQA"), userstore::kSuccess);
    EXPECT_EQ(openUserKey("SOFTWARE\\VRIN"), userstore::kNotFound);
    EXPECT_EQ(openUserKey("software\\vrindev"), userstore::kNotFound) << "key names are exact";

    struct Case {
        const char* name;
        UserValueType type;
        std::string data;
        size_t size;
    };
    // Text sizes count a terminator: launcher-7 has 10 bytes and gives 11, the two Korean letters
    // take 6 bytes in UTF-8 and give 7. Integers report the width of their type, and 5000000000 is
    // above 4294967295, so it needs 8 bytes. A fraction or a flag is binary data holding its JSON
    // text, so true gives 4.
    const Case cases[] = {
        {"Text", UserValueType::text, "launcher-7", 11},
        {"Empty", UserValueType::text, "", 1},
        {"Korean", UserValueType::text, "\xED\x95\x9C\xEA\xB8\x80", 7},
        {"Small", UserValueType::number32, "42", 4},
        {"Negative", UserValueType::number32, "-1", 4},
        {"Big", UserValueType::number64, "5000000000", 8},
        {"Fraction", UserValueType::binary, "1.5", 3},
        {"Flag", UserValueType::binary, "true", 4},
        // Arrays and objects are never serialised: no data, their count of items as size.
        {"List", UserValueType::binary, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserValue value;
        ASSERT_EQ(queryUserValue("SOFTWARE\\VRINDEV", c.name, value), userstore::kSuccess);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.data);
        EXPECT_EQ(value.size, c.size);
    }
    UserValue value;
    EXPECT_EQ(queryUserValue("SOFTWARE\\VRINDEV", "Missing", value), userstore::kNotFound);
    EXPECT_EQ(queryUserValue("SOFTWARE\\VRINQA", "Text", value), userstore::kNotFound);
    EXPECT_EQ(queryUserValue("SOFTWARE\\VRINETC", "Text", value), userstore::kNotFound);
}

// One read answers both questions as openUserKey and queryUserValue do. The key is a member of the
// top level and the value a member of the key's object: a name at any other place is not them, and
// of two members of one name the first counts.
TEST_F(UserValueStoreTest, OneReadFindsTheKeyAndTheValueAtTheirPlacesOnly) {
    struct Case {
        const char* name;
        std::string store;
        long keyStatus;
        long valueStatus;
        std::string data;
    };
    // Both statuses depend on the whole text: a fault or a second document after K turns them into
    // kStoreCorrupt, although K and its value stand complete before it. The last case passes a
    // length of 3, since a plain literal would stop at the zero byte.
    const Case cases[] = {
        {"plain", R"({"K": {"CallerDetail": "x"}})", userstore::kSuccess, userstore::kSuccess, "x"},
        {"beside others", R"({"A": {"CallerDetail": "a", "B": [1, {"K": 2}]}, "K": {"Other": {"CallerDetail": "deep"},
          "CallerDetail": "x", "After": [[]]}, "Z": {"CallerDetail": "z"}})",
         userstore::kSuccess, userstore::kSuccess, "x"},
        {"value only deeper", R"({"K": {"Other": {"CallerDetail": "deep"}}})", userstore::kSuccess,
         userstore::kNotFound, ""},
        {"value only beside the key", R"({"CallerDetail": "top", "K": {}})", userstore::kSuccess,
         userstore::kNotFound, ""},
        {"key only deeper", R"({"A": {"K": {"CallerDetail": "x"}}})", userstore::kNotFound, userstore::kNotFound,
         ""},
        {"key only as a value", R"({"A": "K", "B": ["K"]})", userstore::kNotFound, userstore::kNotFound, ""},
        {"first key counts", R"({"K": {"Other": 1}, "K": {"CallerDetail": "second"}})", userstore::kSuccess,
         userstore::kNotFound, ""},
        {"first key not an object", R"({"K": [], "K": {"CallerDetail": "x"}})", userstore::kStoreCorrupt,
         userstore::kStoreCorrupt, ""},
        {"first value counts", R"({"K": {"CallerDetail": "first", "CallerDetail": "second"}})",
         userstore::kSuccess, userstore::kSuccess, "first"},
        {"key's value an array", R"({"K": [{"CallerDetail": "x"}]})", userstore::kStoreCorrupt,
         userstore::kStoreCorrupt, ""},
        {"broken after the key", R"({"K": {"CallerDetail": "x"}, "Z": )", userstore::kStoreCorrupt,
         userstore::kStoreCorrupt, ""},
        {"a second document after it", R"({"K": {"CallerDetail": "x"}} {})", userstore::kStoreCorrupt,
         userstore::kStoreCorrupt, ""},
        {"text with a terminator", "{\"K\": {\"CallerDetail\": \"a\\u0000b\"}}", userstore::kSuccess,
         userstore::kSuccess, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(c.store);
        const UserValueRead read = readUserValue("K", "CallerDetail");
        EXPECT_EQ(read.keyStatus, c.keyStatus);
        EXPECT_EQ(read.valueStatus, c.valueStatus);
        EXPECT_EQ(read.value.data, c.data);
        EXPECT_EQ(openUserKey("K"), c.keyStatus);
        // Fresh for each case, since the failing ones expect data to be empty after the call.
        UserValue value;
        EXPECT_EQ(queryUserValue("K", "CallerDetail", value), c.valueStatus);
        EXPECT_EQ(value.data, c.data);
    }
    // A value that is an array or object is counted, however deep it nests beneath.
    writeStore(R"({"K": {"CallerDetail": [[1, 2], {"a": [3]}, 4], "Map": {"a": 1, "b": {"c": 2}}}})");
    UserValue value;
    // Direct items are what counts: the outer array holds an array, an object and a number, so 3,
    // and Map holds a and b, so 2.
    ASSERT_EQ(queryUserValue("K", "CallerDetail", value), userstore::kSuccess);
    EXPECT_EQ(value.type, UserValueType::binary);
    EXPECT_EQ(value.size, 3u);
    ASSERT_EQ(queryUserValue("K", "Map", value), userstore::kSuccess);
    EXPECT_EQ(value.size, 2u);
}

TEST_F(UserValueStoreTest, BrokenStoreIsReportedAsCorrupt) {
    // The list mixes text that doesn't parse with JSON whose top level isn't an object. In the
    // last one \xC3 opens a two-byte UTF-8 sequence and \x28 can't continue it. That store has no
    // VRIN key either, yet corruption is reported ahead of a missing key.
    const char* broken[] = {"not json", "[1, 2]", "{\"SOFTWARE\\\\VRIN\": ", "\"text\"",
                            "{\"a\": \"\xC3\x28\"}"};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        writeStore(text);
        UserValue value;
        EXPECT_EQ(openUserKey("SOFTWARE\\VRIN"), userstore::kStoreCorrupt);
        EXPECT_EQ(queryUserValue("SOFTWARE\\VRIN", "CallerDetail", value), userstore::kStoreCorrupt);
    }
    writeStore(R"({"SOFTWARE\\VRIN": "not an object"})");
    EXPECT_EQ(openUserKey("SOFTWARE\\VRIN"), userstore::kStoreCorrupt);
}

// A folder, a FIFO (which would block), a link to an endless device or a file past the cap at the
// store's name reads as no store, with a text for the log; a write refuses to replace it.
TEST_F(UserValueStoreTest, StoreThatIsNoRegularFileOrTooLargeReadsAsNoneAndIsKept) {
    const std::string path = userValueStoreFile();
    // The text is well-formed JSON with the key in it, and the filler alone is as long as the cap,
    // so the names and quotes around it push the file past. Size is thus the one reason to turn it
    // down.
    const std::string large =
        R"({"SOFTWARE\\VRIN": {"CallerDetail": ")" + std::string(kMaxUserValueStoreBytes, 'x') + R"("}})";
    struct Case {
        const char* name;
        // Returns void because a fatal ASSERT needs that; a failed one leaves the lambda and not
        // the test body. The lambdas capture path and large by reference, so both must outlive the
        // table.
        std::function<void()> plant;
        const char* why;
    };
    const Case cases[] = {
        {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "is not a regular file"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
        {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
         "is not a regular file"},
        {"past the cap", [&] { writeStore(large); }, "is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        std::string problem;
        UserValue value;
        EXPECT_EQ(openUserKey("SOFTWARE\\VRIN", &problem), userstore::kNotFound);
        EXPECT_EQ(problem, path + " " + c.why + ": read as no store");
        EXPECT_EQ(queryUserValue("SOFTWARE\\VRIN", "CallerDetail", value), userstore::kNotFound);
        // Reading reports not found, but a writer that took this for an empty store would replace
        // what stands at the name, so both writers answer with kAccessDenied.
        EXPECT_EQ(setUserText("SOFTWARE\\VRIN", "CallerDetail", "x"), userstore::kAccessDenied);
        EXPECT_EQ(deleteUserKey("SOFTWARE\\VRIN"), userstore::kAccessDenied);
        // Frees the name for the next case, as mkdir, mkfifo and symlink fail when it is taken.
        // For the link this removes the link itself, not /dev/zero.
        std::filesystem::remove(path);
    }
    // A store within the cap holds no problem.
    std::string problem = "untouched";
    writeStore(R"({"SOFTWARE\\VRIN": {"CallerDetail": "x"}})");
    EXPECT_EQ(openUserKey("SOFTWARE\\VRIN", &problem), userstore::kSuccess);
    // The text is written when there is something to report and otherwise left alone, so a caller
    // must start with an empty string to tell the two apart.
    EXPECT_EQ(problem, "untouched");
}

TEST_F(UserValueStoreTest, UnreadableStoreIsAccessDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
    writeStore(R"({"SOFTWARE\\VRIN": {"CallerDetail": "x"}})");
    ASSERT_EQ(chmod(userValueStoreFile().c_str(), 0), 0);
    UserValue value;
    EXPECT_EQ(queryUserValue("SOFTWARE\\VRIN", "CallerDetail", value), userstore::kAccessDenied);
    chmod(userValueStoreFile().c_str(), 0600);
}

TEST_F(UserValueStoreTest, SetTextCreatesFoldersAndKeepsOtherValues) {
    TempDir root;
    // Hides the fixture's folder for this test. Neither a nor b exists below root, so the first
    // setUserText has to create both levels.
    ScopedEnv nested("ORLIX_USER_STORE_DIR", root.path() + "/a/b");
    ASSERT_EQ(setUserText("SOFTWARE\\VRINDEV", "CallerDetail", "first"), userstore::kSuccess);
    ASSERT_EQ(setUserText("SOFTWARE\\VRINDEV", "Other", "kept"), userstore::kSuccess);
    ASSERT_EQ(setUserText("SOFTWARE\\VRINQA", "CallerDetail", "qa"), userstore::kSuccess);
    // The calls so far added a value to a key and then a second key; this one overwrites. Each has
    // to carry over what the earlier ones stored, or the reads below lose kept or qa.
    ASSERT_EQ(setUserText("SOFTWARE\\VRINDEV", "CallerDetail", "second"), userstore::kSuccess);

    UserValue value;
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRINDEV", "CallerDetail", value), userstore::kSuccess);
    EXPECT_EQ(value.data, "second");
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRINDEV", "Other", value), userstore::kSuccess);
    EXPECT_EQ(value.data, "kept");
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRINQA", "CallerDetail", value), userstore::kSuccess);
    EXPECT_EQ(value.data, "qa");

    struct stat info;
    ASSERT_EQ(stat(userValueStoreFile().c_str(), &info), 0);
    // The mask covers the group and other bits: 0600 leaves 0, while 0644 would leave 044 and
    // fail.
    EXPECT_EQ(info.st_mode & 0077, 0u) << "the store is the user's own";

    EXPECT_EQ(deleteUserKey("SOFTWARE\\VRINDEV"), userstore::kSuccess);
    EXPECT_EQ(openUserKey("SOFTWARE\\VRINDEV"), userstore::kNotFound);
    // A repeated delete reports kNotFound, so a caller that just wants the key gone has to accept
    // that status too.
    EXPECT_EQ(deleteUserKey("SOFTWARE\\VRINDEV"), userstore::kNotFound);
    EXPECT_EQ(openUserKey("SOFTWARE\\VRINQA"), userstore::kSuccess);
}

// The store is replaced through a new file: a link at its name is read, then replaced by a file of the
// user's own, and the link's target keeps its content.
TEST_F(UserValueStoreTest, SetTextReplacesALinkAndLeavesItsTarget) {
    const std::string victim = dir_.file("victim.json");
    const std::string before = R"({"SOFTWARE\\VRIN": {"CallerDetail": "x"}})";
    std::ofstream(victim, std::ios::binary) << before;
    ASSERT_EQ(symlink(victim.c_str(), userValueStoreFile().c_str()), 0);
    // Sets another value than the one in the target, so the later read of CallerDetail proves that
    // the linked content was taken over into the new file.
    ASSERT_EQ(setUserText("SOFTWARE\\VRIN", "Other", "y"), userstore::kSuccess);
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), before);
    // symlink_status looks at the name itself; a plain status would follow the link and pass even
    // if it still stood.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(userValueStoreFile())));
    UserValue value;
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRIN", "CallerDetail", value), userstore::kSuccess);
    EXPECT_EQ(value.data, "x");
}

TEST_F(UserValueStoreTest, SetTextRefusesToOverwriteACorruptStore) {
    writeStore("not json");
    EXPECT_EQ(setUserText("SOFTWARE\\VRIN", "CallerDetail", "x"), userstore::kStoreCorrupt);
    EXPECT_EQ(readStore(), "not json");
}

TEST_F(UserValueStoreTest, TextsWithQuotesAndControlsRoundTrip) {
    const std::string text = "a \"quoted\" \\ line\nnext\ttab";
    ASSERT_EQ(setUserText("SOFTWARE\\VRIN", "CallerDetail", text), userstore::kSuccess);
    UserValue value;
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRIN", "CallerDetail", value), userstore::kSuccess);
    EXPECT_EQ(value.data, text);
    EXPECT_EQ(readStore().find('\r'), std::string::npos);
}


TEST_F(UserValueStoreTest, ByteOrderMarkIsAccepted) {
    // The bytes EF BB BF are the UTF-8 mark. A hex escape in C++ runs on while hex digits follow,
    // and the brace ends it here.
    writeStore("\xEF\xBB\xBF{\"SOFTWARE\\\\VRINDEV\": {\"CallerDetail\": \"with mark\"}}");
    EXPECT_EQ(openUserKey("SOFTWARE\\VRINDEV"), userstore::kSuccess);
    UserValue value;
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRINDEV", "CallerDetail", value), userstore::kSuccess);
    EXPECT_EQ(value.data, "with mark");
    // Writing keeps the other values; the rewritten file has no mark.
    ASSERT_EQ(setUserText("SOFTWARE\\VRINDEV", "Other", "x"), userstore::kSuccess);
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRINDEV", "CallerDetail", value), userstore::kSuccess);
    EXPECT_EQ(value.data, "with mark");
    EXPECT_NE(readStore().rfind("{", 0), std::string::npos);
    // A mark alone, or one in the middle, is still a broken store.
    writeStore("\xEF\xBB\xBF");
    EXPECT_EQ(openUserKey("SOFTWARE\\VRINDEV"), userstore::kStoreCorrupt);
    // The leading space moves the mark off the first byte, where it is no longer accepted.
    writeStore(" \xEF\xBB\xBF{}");
    EXPECT_EQ(openUserKey("SOFTWARE\\VRINDEV"), userstore::kStoreCorrupt);
}

TEST_F(UserValueStoreTest, DeeplyNestedValuesAreNeitherSerialisedNorRewritten) {
    // Deep enough that a reader making one nested call per level would risk its stack, so the
    // query has to get past Deep without such recursion.
    constexpr int kDepth = 100000;
    writeStore("{\"SOFTWARE\\\\VRINDEV\": {\"Text\": \"kept\", \"Deep\": " + std::string(kDepth, '[') +
               std::string(kDepth, ']') + "}}");
    UserValue value;
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRINDEV", "Deep", value), userstore::kSuccess);
    EXPECT_EQ(value.type, UserValueType::binary);
    EXPECT_EQ(value.data, "");
    ASSERT_EQ(queryUserValue("SOFTWARE\\VRINDEV", "Text", value), userstore::kSuccess);
    EXPECT_EQ(value.data, "kept");
    // Rewriting the store would serialise the whole of it: refused, the file left as it was.
    const std::string before = readStore();
    // The queries above succeed on this same store, so kStoreCorrupt from a write doesn't mean
    // that its values can't be read.
    EXPECT_EQ(setUserText("SOFTWARE\\VRINDEV", "Other", "x"), userstore::kStoreCorrupt);
    EXPECT_EQ(readStore(), before);
}

}  // namespace
