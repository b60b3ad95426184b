/*
 * Checks how JSON files are read and written and how a map of times is taken from a parsed
 * document. Reading answers a null document for whatever cannot be opened, is too large or does
 * not parse, and the log says why a file was refused. Writing replaces the target as a whole, so a
 * failure at any of the tested points leaves the old file as it was and no temporary file beside
 * it. The map tests cover the values that are stored, those that are skipped and the limit on log
 * lines. The tests work in temporary folders and compare exact bytes and exact log texts, so a
 * change of wording or layout shows up here.
 */
#include "sdk/env/UtilJson.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sdk/base/Utf8.h"
#include "tests/support/TestEnv.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using orlix_test::TempDir;
using sdk::log::Severity;

// Binary mode keeps line ends and byte-order marks as they are on disk, which the exact
// comparisons depend on.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    // The unnamed stream is closed at the end of this statement, so the content is in the file
    // before the code under test opens it. Earlier content is dropped.
    std::ofstream(path, std::ios::binary) << bytes;
}

constexpr std::size_t kCap = 1024;

// The names in the folder, sorted: what a write left behind.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // A folder is listed in no fixed order, so the names are sorted to make the comparison stable.
    std::sort(names.begin(), names.end());
    return names;
}

// A mistake in a test's own JSON is reported here with its text, so it is not mistaken for a
// failure of the code under test.
rapidjson::Document parse(const char* json) {
    rapidjson::Document doc;
    doc.Parse(json);
    EXPECT_FALSE(doc.HasParseError()) << json;
    return doc;
}

TEST(JsonReadFromFile, MissingFileGivesNullAndLogs) {
    TempDir dir;
    const std::wstring path = Util::fromUtf8(dir.file("missing.json"));
    LogCapture log;
    EXPECT_TRUE(Util::Json::readFromFile(path, kCap).IsNull());
    EXPECT_TRUE(log.has(Severity::error, "    " + dir.file("missing.json") + " json is_open() Error"));
}

TEST(JsonReadFromFile, WhatIsNotJsonGivesNull) {
    TempDir dir;
    const std::string file = dir.file("bad.json");
    const std::string contents[] = {
        "",
        "not json",
        "{\"disallow\": {\"1-2\": \"3\"}",  // cut short
        "{} {}",
        "{\"a\": \"\xC3\x28\"}",   // invalid UTF-8
        "\xEF\xBB\xBF",            // a byte-order mark and nothing else
        std::string(100000, '['),  // deep nesting must not exhaust the stack
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        writeBytes(file, content);
        LogCapture log;
        // The cap is far above the 100000 brackets of the last content, so that input is refused
        // by the parser and not for its size.
        EXPECT_TRUE(Util::Json::readFromFile(Util::fromUtf8(file), 1000000).IsNull());
        EXPECT_FALSE(log.hasContaining(Severity::error, "is_open"))
            << "a file that opened is not reported as missing";
    }
    // A NUL inside the name names no file.
    writeBytes(file, "{}");
    // Had the name been cut at the NUL, it would name the file just written, which holds a valid
    // object. A null result therefore shows that the whole name was judged.
    EXPECT_TRUE(
        Util::Json::readFromFile(Util::fromUtf8(file) + std::wstring(1, L'\0') + L"x", kCap).IsNull());
}

// What is not a regular file, or is past the cap, is never read (a FIFO would block, a device never
// end): a null document and one error line saying why. A file of exactly the cap is read.
TEST(JsonReadFromFile, OnlyRegularFilesWithinTheCapAreRead) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.json"), device = dir.file("zero.json"),
                      large = dir.file("large.json"), exact = dir.file("exact.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link itself is an ordinary directory entry, so the check has to look at what it leads
    // to.
    std::filesystem::create_symlink("/dev/zero", device);
    // The text around the filler takes 9 bytes, 7 before it and 2 after. With 1015 letters the
    // object is exactly 1024 bytes long.
    const std::string object = "{\"k\": \"" + std::string(kCap - 9, 'x') + "\"}";
    ASSERT_EQ(object.size(), kCap);
    writeBytes(exact, object);
    // The extra space makes 1025 bytes and is still valid JSON, so the size is the only possible
    // reason to refuse this file.
    writeBytes(large, object + " ");
    struct Case {
        std::string path;
        std::string why;  // empty: read
    };
    const Case cases[] = {
        {fifo, "is not a regular file"},
        {device, "is not a regular file"},
        {dir.path(), "is not a regular file"},
        {large, "is larger than 1024 bytes"},
        {exact, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        const rapidjson::Document doc = Util::Json::readFromFile(Util::fromUtf8(c.path), kCap);
        EXPECT_EQ(doc.IsObject(), c.why.empty());
        if (!c.why.empty()) {
            // The whole list of error lines is compared, so a second message about the same file
            // would fail the test as well.
            EXPECT_EQ(log.messages(Severity::error), std::vector<std::string>{"    " + c.path + " " + c.why});
        }
    }
}

TEST(JsonReadFromFile, ValidFilesAreRead) {
    TempDir dir;
    const std::string file = dir.file("\xED\x95\x9C.json");  // a non-ASCII name
    struct Case {
        std::string content;
        bool isObject;
    };
    // The first three contents hold the same object with different bytes around it, and must read
    // alike. The array shows that a valid document need not be an object, which callers have to
    // check for themselves.
    const Case cases[] = {
        {"{\"disallow\": {\"42-7\": \"1700000000000\"}}", true},
        {"\xEF\xBB\xBF{\"disallow\": {\"42-7\": \"1700000000000\"}}", true},  // byte-order mark
        {"{\r\n    \"disallow\": {\r\n        \"42-7\": \"1700000000000\"\r\n    }\r\n}\r\n", true},  // CR LF
        {"[1, 2]", false},
    };
    for (const auto& c : cases) {
        writeBytes(file, c.content);
        LogCapture log;
        const rapidjson::Document doc = Util::Json::readFromFile(Util::fromUtf8(file), kCap);
        ASSERT_EQ(doc.IsObject(), c.isObject) << c.content;
        if (c.isObject) {
            EXPECT_STREQ(doc["disallow"]["42-7"].GetString(), "1700000000000");
            // The document read, on one line.
            EXPECT_TRUE(log.has(Severity::debug, R"(    {"disallow":{"42-7":"1700000000000"}})")) << log.all();
        }
    }
}

TEST(JsonWriteToFile, WritesPrettyWithLfAndNoBom) {
    TempDir dir;
    const std::string file = dir.file("out.json");
    // If the new text were written over the start of the old one, the remaining letters would
    // trail behind it and the comparison below would fail.
    writeBytes(file, std::string(1000, 'x'));  // an older, longer file is replaced whole
    const auto doc = parse(R"({"disallow":{"42-7":"1700000000000","k":"\uD55C"},"n":[1,2.5,true,null]})");
    ASSERT_TRUE(Util::Json::writeToFile(Util::fromUtf8(file), doc));
    // Members keep their order, nesting is indented by four spaces and there is no line end after
    // the last brace. The escaped character in the input comes out as plain UTF-8.
    EXPECT_EQ(readBytes(file),
              "{\n"
              "    \"disallow\": {\n"
              "        \"42-7\": \"1700000000000\",\n"
              "        \"k\": \"\xED\x95\x9C\"\n"
              "    },\n"
              "    \"n\": [\n"
              "        1,\n"
              "        2.5,\n"
              "        true,\n"
              "        null\n"
              "    ]\n"
              "}");
    // And it reads back the same.
    const auto back = Util::Json::readFromFile(Util::fromUtf8(file), kCap);
    // This compares the values of the two documents, not their text, so the round trip must keep
    // the types too.
    EXPECT_TRUE(back == doc);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.json"}) << "no temporary file is left";
}

// The file is replaced, never written through: a link at its name is replaced by the new file and the
// link's target keeps its content.
TEST(JsonWriteToFile, LinkAtTheNameIsReplacedNotFollowed) {
    TempDir dir;
    const std::string victim = dir.file("victim.txt"), file = dir.file("out.json");
    writeBytes(victim, "the player's own file");
    std::filesystem::create_symlink(victim, file);
    ASSERT_TRUE(Util::Json::writeToFile(Util::fromUtf8(file), parse(R"({"a": "b"})")));
    EXPECT_EQ(readBytes(victim), "the player's own file");
    // symlink_status looks at the entry itself without following it. A link still in place would
    // be reported as a link here, even though its target is a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(readBytes(file), "{\n    \"a\": \"b\"\n}");
}

TEST(JsonWriteToFile, UnwritablePlacesAnswerFalseAndLog) {
    TempDir dir;
    rapidjson::Document doc = parse("{}");
    const std::string missingDir = dir.file("no/such/dir/out.json");
    {
        LogCapture log;
        // Missing folders are not created. The message names the folder and gives the system's
        // reason, because the new file is first made beside its target.
        EXPECT_FALSE(Util::Json::writeToFile(Util::fromUtf8(missingDir), doc));
        EXPECT_TRUE(log.has(Severity::error, "    could not write " + missingDir +
                                                 " json file: cannot create a new file in " +
                                                 dir.file("no/such/dir") + " (No such file or directory)"));
    }
    {
        LogCapture log;
        // Here a new file can be made in the parent folder, and it is the final replacement that
        // is refused. The check for an empty folder at the end of the test shows that nothing was
        // left inside it.
        EXPECT_FALSE(Util::Json::writeToFile(Util::fromUtf8(dir.path()), doc)) << "a folder is no file";
        EXPECT_TRUE(log.hasContaining(Severity::error, "cannot be replaced"));
    }
    EXPECT_FALSE(Util::Json::writeToFile(L"", doc));
    const std::wstring withNul = Util::fromUtf8(dir.file("a")) + std::wstring(1, L'\0') + L"b";
    EXPECT_FALSE(Util::Json::writeToFile(withNul, doc));
    EXPECT_FALSE(Util::fromUtf8(dir.file("a")).empty());
    struct stat info;
    // A name cut at the NUL would have created a file called "a", so that file must not exist.
    EXPECT_NE(stat(dir.file("a").c_str(), &info), 0) << "the name must not be cut at the NUL";
    EXPECT_TRUE(namesIn(dir.path()).empty()) << "no temporary file is left";
}

// A write that fails part way (here the file-size limit; a full disk alike) answers false, keeps the old
// file and leaves no temporary file. Each test runs in a process of its own: the limit is given back.
TEST(JsonWriteToFile, FailedWriteKeepsTheOldFile) {
    TempDir dir;
    const std::string file = dir.file("keep.json");
    writeBytes(file, "{\"old\": \"1\"}");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default this signal ends the process when a write passes the limit. With it ignored, the
    // write fails with an error instead, which is the case to be tested.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture log;
    // The answer is kept in a variable so that the limit and the signal handler are restored
    // before anything is asserted. A failed check writes its own output, which the limit of 16
    // bytes could cut off.
    const bool written =
        Util::Json::writeToFile(Util::fromUtf8(file), parse(R"({"a": "longer than sixteen bytes"})"));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    EXPECT_TRUE(log.has(Severity::error,
                        "    could not write " + file + " json file: cannot be written (File too large)"));
    // The old content survives because the failed bytes went to a separate file that never took
    // this name.
    EXPECT_EQ(readBytes(file), "{\"old\": \"1\"}");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"keep.json"});
}

TEST(JsonWriteToFile, ValueThatIsNotJsonLeavesTheOldFile) {
    TempDir dir;
    const std::string file = dir.file("keep.json");
    writeBytes(file, "{\"old\": \"1\"}");
    rapidjson::Document doc;
    doc.SetObject();
    // JSON has no form for this number, so the document can be built in memory but not written out
    // as text.
    doc.AddMember("nan", std::nan(""), doc.GetAllocator());
    EXPECT_FALSE(Util::Json::writeToFile(Util::fromUtf8(file), doc));
    EXPECT_EQ(readBytes(file), "{\"old\": \"1\"}");
}

// The map already has an entry, which must survive: the function adds to the map and does not
// clear it first. An empty object counts as nothing stored, so it answers 0 like the values that
// are not objects.
TEST(JsonGenerateMap, EmptyOrNoObjectAnswersZeroAndLeavesTheMap) {
    const char* inputs[] = {"{}", "[]", "\"text\"", "null", "12"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        auto doc = parse(input);
        std::map<std::string, std::string> map{{"kept", "1"}};
        EXPECT_EQ(Util::Json::generateMap(doc, map), 0);
        EXPECT_EQ(map, (std::map<std::string, std::string>{{"kept", "1"}}));
    }
}

TEST(JsonGenerateMap, StoresMillisecondTimesAndSkipsBadValues) {
    // A value must be a string that starts with a number fitting 64 bits; leading spaces and
    // trailing words are accepted. "far" is the largest such number and is stored, while "huge"
    // has 20 digits and is skipped. The name "42-7" appears twice, and the later value wins.
    auto doc = parse(R"({
        "42-7": "1700000000000",
        "42-8": "  -5 trailing words",
        "word": "tomorrow",
        "empty": "",
        "huge": "99999999999999999999",
        "number": 1700000000000,
        "null": null,
        "object": {"a": "1"},
        "list": ["1"],
        "bool": true,
        "far": "9223372036854775807",
        "42-7": "1800000000000"
    })");
    std::map<std::string, std::string> map{{"kept", "1"}};
    LogCapture log;
    // Members were left out: 0, though the good ones are stored.
    EXPECT_EQ(Util::Json::generateMap(doc, map), 0);
    // The stored values are the original strings, not the numbers read from them, so "  -5
    // trailing words" keeps its spaces and words.
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"42-7", "1800000000000"},
                                                       {"42-8", "  -5 trailing words"},
                                                       {"far", "9223372036854775807"},
                                                       {"kept", "1"}}));
    // The value 1700000000000 counts milliseconds, so the log shows the time at 1700000000
    // seconds, in UTC. The repeated name gets a line for each of its values, although the map
    // keeps just the second.
    EXPECT_TRUE(log.has(Severity::debug, "    42-7 : 2023-11-14T22:13:20"));
    EXPECT_TRUE(log.has(Severity::debug, "    42-7 : 2027-01-15T08:00:00"));
    // Five milliseconds before 1970 is rounded down to the whole second before it, 23:59:59, and
    // not towards zero, which would give midnight.
    EXPECT_TRUE(log.has(Severity::debug, "    42-8 : 1969-12-31T23:59:59"));
    EXPECT_TRUE(log.has(Severity::debug, "    far : ")) << "a time past year 9999 has no text";
    for (const char* skipped : {"word", "empty", "huge", "number", "null", "object", "list", "bool"})
        EXPECT_TRUE(log.hasContaining(Severity::error, std::string("    ") + skipped + " : ")) << skipped;
}


// The second case shows why an answer of 0 does not mean an empty map: one member was stored and
// one skipped. A caller that needs to know whether anything was stored has to look at the map.
TEST(JsonGenerateMap, AnswersOneOnlyWhenEveryMemberWasStored) {
    struct Case {
        const char* input;
        int answer;
        size_t stored;
    };
    const Case cases[] = {
        {R"({"1-1": "5", "1-2": "1700000000000"})", 1, 2},
        {R"({"1-1": "5", "1-2": 6})", 0, 1},
        {R"({"1-1": "x", "1-2": "y"})", 0, 0},
        {R"({"1-1": null})", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto doc = parse(c.input);
        std::map<std::string, std::string> map;
        EXPECT_EQ(Util::Json::generateMap(doc, map), c.answer);
        EXPECT_EQ(map.size(), c.stored);
    }
}

// A large file must not roll the log away: one line per member for the first kMaxMemberLines
// members (stored or skipped), then one line with the count of the rest; every member is still read.
TEST(JsonGenerateMap, LogsTheFirstMembersThenHowManyMoreThereWere) {
    std::string json = "{";
    for (int i = 0; i < 500; ++i) {
        // Odd numbers get a valid time and even ones the number 7, which is not a string. That
        // gives 250 stored members and 250 skipped ones, mixed so that both kinds fall within the
        // listed lines.
        json += (i ? ",\"" : "\"") + std::to_string(i) + "\": " + (i % 2 ? "\"1700000000000\"" : "7");
    }
    json += "}";
    const auto doc = parse(json.c_str());
    std::map<std::string, std::string> map;
    LogCapture log;
    EXPECT_EQ(Util::Json::generateMap(doc, map), 0);
    EXPECT_EQ(map.size(), 250u);
    // Stored members are logged at debug level and skipped ones as errors, so the limit applies to
    // the two together. The one extra line is the closing count: 500 members less the 300 it
    // reports leaves 200 listed.
    EXPECT_EQ(log.messages(Severity::debug).size() + log.messages(Severity::error).size(),
              Util::Json::kMaxMemberLines + 1);
    EXPECT_EQ(log.messages().back(), "    ... and 300 more entries, not listed");
}

// The document a read logs at debug level is one line, cut at a record item's cap, never inside a
// character.
TEST(JsonParseText, LoggedDocumentIsOneLineAndCut) {
    std::string json = "{\n    \"k\": \"";
    // The character takes 3 bytes, so the loop adds 60000. With the 8 bytes around it the compact
    // document has 60008, the size named in the cut line; the line breaks and spaces of the input
    // are not counted.
    for (int i = 0; i < 20000; ++i) json += "\xED\x95\x9C";
    json += "\"\n}\n";
    LogCapture log;
    ASSERT_TRUE(Util::Json::parseText(json).IsObject());
    const auto lines = log.messages(Severity::debug);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("    {\"k\":\"\xED\x95\x9C", 0), 0u) << lines[0].substr(0, 40);
    // The sum allows 4 bytes of indentation, the capped text and up to 32 bytes for the note about
    // the full size.
    EXPECT_LE(lines[0].size(), 4 + sdk::log::kItemCap + 32);
    EXPECT_NE(lines[0].find("...(60008 bytes)"), std::string::npos) << lines[0].substr(lines[0].size() - 40);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    // A cut after the first or second byte of a character would leave invalid UTF-8, so this shows
    // that the cut falls between characters.
    EXPECT_TRUE(Util::isValidUtf8(lines[0]));
}

}  // namespace
