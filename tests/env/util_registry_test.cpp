#include "sdk/env/UtilRegistry.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "sdk/platform/UserValueStore.h"
#include "tests/support/TestEnv.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using orlix_test::ScopedEnv;
using orlix_test::TempDir;
using sdk::log::Severity;

class ReadCallerDetail : public ::testing::Test {
  protected:
    TempDir dir_;
    ScopedEnv storeDir_{"ORLIX_USER_STORE_DIR", dir_.path()};

    void writeStore(const std::string& json) {
        std::ofstream(sdk::platform::userValueStoreFile(), std::ios::binary) << json;
    }
};

TEST_F(ReadCallerDetail, EachStateOfTheStore) {
    writeStore(R"({
        "SOFTWARE\\VRINDEV": { "CallerDetail": "launcher-2.1.0" },
        "SOFTWARE\\VRIN": { "CallerDetail": "live-detail" },
        "SOFTWARE\\VRINQA": { "Other": "x" },
        "SOFTWARE\\VRINQA2": { "CallerDetail": 7 },
        "SOFTWARE\\VRINZEPH7": { "CallerDetail": "" },
        "SOFTWARE\\VRINETC": { "CallerDetail": "before\u0000after" },
        "SOFTWARE\\VRIN\\DEV2": { "CallerDetail": "wrong key" }
    })");
    struct Case {
        const wchar_t* label;
        const char* detail;
        std::vector<std::string> lines;  // the debug lines after the store's path
    };
    const Case cases[] = {
        {L"DEV",
         "launcher-2.1.0",
         {"    subkey : SOFTWARE\\VRINDEV", "    RegOpenKeyEx : 0", "    RegQueryValueEx : 0, size : 15",
          "    RegQueryValueEx : 0"}},
        {L"",
         "live-detail",
         {"    subkey : SOFTWARE\\VRIN", "    RegOpenKeyEx : 0", "    RegQueryValueEx : 0, size : 12",
          "    RegQueryValueEx : 0"}},
        // Key missing: the label is appended without a separator.
        {L"DEV2", "", {"    subkey : SOFTWARE\\VRINDEV2", "    RegOpenKeyEx : 2"}},
        // Value missing.
        {L"QA",
         "",
         {"    subkey : SOFTWARE\\VRINQA", "    RegOpenKeyEx : 0", "    RegQueryValueEx : 2, size : 0"}},
        // A value that is not a text: only its kind is told.
        {L"QA2",
         "",
         {"    subkey : SOFTWARE\\VRINQA2", "    RegOpenKeyEx : 0", "    RegQueryValueEx : 0, size : 4",
          "    CallerDetail is not a text, type : 4"}},
        // An empty text.
        {L"ZEPH7",
         "",
         {"    subkey : SOFTWARE\\VRINZEPH7", "    RegOpenKeyEx : 0", "    RegQueryValueEx : 0, size : 1",
          "    RegQueryValueEx : 0"}},
        // A text ends at its first terminator.
        {L"ETC",
         "before",
         {"    subkey : SOFTWARE\\VRINETC", "    RegOpenKeyEx : 0", "    RegQueryValueEx : 0, size : 13",
          "    RegQueryValueEx : 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        LogCapture log;
        EXPECT_EQ(Util::Registry::readCallerDetail(c.label), c.detail);
        std::vector<std::string> expected{"    HKEY_CURRENT_USER : " + sdk::platform::userValueStoreFile()};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log.messages(), expected);
        for (const auto& record : log.lines()) EXPECT_EQ(record.first, Severity::debug);
    }
}

TEST_F(ReadCallerDetail, NoStoreOrABrokenStoreGivesNothing) {
    EXPECT_EQ(Util::Registry::readCallerDetail(L"DEV"), "");
    writeStore("{ not json");
    LogCapture log;
    EXPECT_EQ(Util::Registry::readCallerDetail(L"DEV"), "");
    EXPECT_TRUE(log.has(Severity::debug, "    RegOpenKeyEx : 1009"));
}

// A FIFO at the store's name (which would block the read) is no store, said once at error level.
TEST_F(ReadCallerDetail, StoreThatIsAFifoGivesNothingAndIsSaidOnce) {
    const std::string path = sdk::platform::userValueStoreFile();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    LogCapture log;
    EXPECT_EQ(Util::Registry::readCallerDetail(L"DEV"), "");
    EXPECT_EQ(log.messages(Severity::error),
              std::vector<std::string>{"    " + path + " is not a regular file: read as no store"});
    EXPECT_TRUE(log.has(Severity::debug, "    RegOpenKeyEx : 2"));
}

TEST_F(ReadCallerDetail, NonAsciiTextIsKeptAsUtf8) {
    ASSERT_EQ(sdk::platform::setUserText("SOFTWARE\\VRINDEV", "CallerDetail", "\xED\x95\x9C-launcher"), 0);
    EXPECT_EQ(Util::Registry::readCallerDetail(L"DEV"), "\xED\x95\x9C-launcher");
    // A label that is not ASCII still names one key, in UTF-8.
    ASSERT_EQ(sdk::platform::setUserText("SOFTWARE\\VRIN\xC3\xA9", "CallerDetail", "accent"), 0);
    EXPECT_EQ(Util::Registry::readCallerDetail(L"\u00E9"), "accent");
}


TEST_F(ReadCallerDetail, DeeplyNestedValueOfAnotherKindGivesNothingAndIsNotPrinted) {
    constexpr int kDepth = 100000;
    for (const char* open : {"[", "{\"a\":"}) {
        SCOPED_TRACE(open);
        std::string deep;
        deep.reserve(kDepth * 5 + 2);
        for (int i = 0; i < kDepth; ++i) deep += open;
        deep += "1";
        deep += std::string(kDepth, open[0] == '[' ? ']' : '}');
        writeStore("{\"SOFTWARE\\\\VRINDEV\": {\"CallerDetail\": " + deep + "}}");
        LogCapture log;
        EXPECT_EQ(Util::Registry::readCallerDetail(L"DEV"), "");
        EXPECT_TRUE(log.has(Severity::debug, "    CallerDetail is not a text, type : 3"));
        for (const auto& line : log.messages()) EXPECT_LT(line.size(), 200u) << "the value is never printed";
    }
}

TEST_F(ReadCallerDetail, TrailingLineEndsAreStrippedAndControlCharactersRefused) {
    struct Case {
        const char* name;
        std::string stored;
        std::string detail;
        bool errorLine;
    };
    const Case cases[] = {
        {"LF from echo", "launcher-2.1.0\n", "launcher-2.1.0", false},
        {"CR LF", "launcher-2.1.0\r\n", "launcher-2.1.0", false},
        {"several line ends", "launcher\n\r\n", "launcher", false},
        {"only line ends", "\r\n", "", false},
        {"inner line end", "launcher\nx", "", true},
        {"tab", "launcher\t2", "", true},
        {"escape", "launcher\x1b[31m", "", true},
        {"delete", "launcher\x7f", "", true},
        {"C1 next line, U+0085", "launcher\xC2\x85", "", true},
        {"C1 control sequence introducer, U+009B", "launcher\xC2\x9B" "31m", "", true},
        {"no-break space, U+00A0, the first past C1", "launcher\xC2\xA0" "2", "launcher\xC2\xA0" "2", false},
        {"line end before the terminator", std::string("launcher\n\0rest", 14), "launcher", false},
        {"plain", "launcher 2.1.0 (beta)", "launcher 2.1.0 (beta)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sdk::platform::setUserText("SOFTWARE\\VRINDEV", "CallerDetail", c.stored), 0);
        LogCapture log;
        EXPECT_EQ(Util::Registry::readCallerDetail(L"DEV"), c.detail);
        EXPECT_EQ(log.messages(Severity::error).size(), c.errorLine ? 1u : 0u);
        if (c.errorLine) {
            EXPECT_EQ(log.messages(Severity::error)[0], "    CallerDetail holds a control character and is ignored");
        }
    }
}

}  // namespace
