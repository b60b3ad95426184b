// One log record is one line, through the shared library: texts from outside the library (the game's
// configuration and arguments, the launcher's data, the user's value store and its path) that hold line
// ends cannot forge a line of the log file, and a very long one costs a line a bounded size. Each case in
// a child process of its own (the log file's path is the process's first).
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/FileText.h"
#include "tests/support/blackbox/Harness.h"

namespace log_lines_test {
namespace {

namespace fs = std::filesystem;
using exports_test::fullCallbacks;
using exports_test::Platform;
using exports_test::pumpUntil;
using exports_test::Recorder;

// A whole log line of its own, with the library's time stamp, should the text start one.
constexpr const char* kForged = "\n2030-01-01 00:00:00.000 ERROR [1] FORGED";

std::size_t answers() {
    return Recorder::instance().count("OnInitComplete") + Recorder::instance().count("OnError");
}

// The lines of the log text, without their ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One way a text from outside reaches the log.
struct OutsideText {
    std::string name;
    std::vector<orlix::test::EnvSetting> environment;  // set before the platform starts
    // Before Init: plants the text and answers the folder of the log file.
    std::function<std::string(Platform&, OrlixPCConfig&)> plant;
    std::function<void()> once;  // after Init has ended, before UnInit
    // What the log holds instead, on one line.
    std::function<std::string(Platform&)> logged;
};

// What the log holds of a text: escaped, as one item of its record.
std::string escaped(std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.replace(at, 1, "\\n");
    return text;
}

std::string scratchOf(Platform& platform, OrlixPCConfig&) {
    return platform.scratch();
}

// Kept alive for the configuration, which points into them.
std::string g_env;
std::wstring g_logPath;

const std::vector<OutsideText>& outsideTexts() {
    static const std::string shortForged = std::string("x") + "\n2030-01-01 00:00:00.000 ERROR";  // 31 bytes
    static const std::vector<OutsideText> cases = {
        {"LogPath",
         {},
         [](Platform& platform, OrlixPCConfig& config) {
             const std::string folder = platform.scratch() + "/logs" + kForged;
             fs::create_directory(folder);
             g_logPath = fs::path(folder).wstring();
             config.logPath = g_logPath.c_str();
             return folder;
         },
         [] {},
         [](Platform& platform) {
             return "Game LogPath : " + platform.scratch() + "/logs" + escaped(kForged);
         }},
        {"EnvironmentName",
         {},
         [](Platform& platform, OrlixPCConfig& config) {
             g_env = std::string("x") + kForged;
             config.env = g_env.c_str();
             return platform.scratch();
         },
         [] {},
         // Neither a named environment nor a host: refused, and never shown.
         [](Platform&) { return std::string("the environment is not a name or a host"); }},
        {"Language",
         {},
         scratchOf,
         [] {
             OrlixPC_SetLanguage(kForged);
             OrlixPC_SetLanguage(shortForged.c_str());
         },
         // A line end is a control character: refused, and never shown.
         [](Platform&) { return std::string("OrlixPC_SetLanguage language parameter holds a control character"); }},
        {"LauncherValue",
         {{"cafe_key", kForged}},
         scratchOf,
         [] {},
         [](Platform&) { return "cafe_key : " + escaped(kForged); }},
        {"UserValueStoreValue",
         {},
         [](Platform& platform, OrlixPCConfig&) {
             fs::create_directories(platform.scratch() + "/config/orlix");
             orlix::test::writeFile(
                 platform.scratch() + "/config/orlix/user-values.json",
                 R"({"SOFTWARE\\VRINETC": {"CallerDetail": "launcher\r\n2030-01-01 00:00:00.000 ERROR [1] FORGED"}})");
             return platform.scratch();
         },
         [] {},
         [](Platform&) { return std::string("CallerDetail holds a control character and is ignored"); }},
        // The store's folder comes from the environment (XDG_CONFIG_HOME), and its path is logged.
        {"UserValueStorePath",
         {},
         [](Platform& platform, OrlixPCConfig&) {
             ::setenv("XDG_CONFIG_HOME", (platform.scratch() + "/config" + kForged).c_str(), 1);
             return platform.scratch();
         },
         [] {},
         [](Platform& platform) {
             return "HKEY_CURRENT_USER : " + platform.scratch() + "/config" + escaped(kForged) +
                    "/orlix/user-values.json";
         }},
    };
    return cases;
}

// A failure names the case, not the bytes of its record.
void PrintTo(const OutsideText& c, std::ostream* out) { *out << c.name; }

class LogLinesChild : public ::testing::TestWithParam<OutsideText> {};
class LogLines : public ::testing::TestWithParam<OutsideText> {};

std::string caseName(const ::testing::TestParamInfo<OutsideText>& info) {
    return info.param.name;
}

// The game's log level is the most verbose (4); the session is started, the text handed in, and the log
// read after UnInit: no line starts with the forged time stamp, and the text is there, escaped.
TEST_P(LogLinesChild, DISABLED_TextFromOutsideForgesNoLine) {
    const OutsideText& c = GetParam();
    Platform platform(c.environment);
    OrlixPCConfig config = platform.config();
    const std::string folder = c.plant(platform, config);
    const OrlixPCCallback table = fullCallbacks();
    const std::size_t before = answers();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(pumpUntil([&] { return answers() > before; })) << "Init did not end";
    c.once();
    OrlixPC_UnInit();

    const std::string log = orlix::test::readFile(folder + "/OrlixPCSDK.log");
    ASSERT_FALSE(log.empty());
    for (const auto& line : linesOf(log)) EXPECT_NE(line.rfind("2030-", 0), 0u) << "a forged line: " << line;
    EXPECT_NE(log.find(c.logged(platform)), std::string::npos) << log;
}

TEST_P(LogLines, TextFromOutsideForgesNoLine) {
    orlix::test::expectScenarioPasses("Forged/LogLinesChild.DISABLED_TextFromOutsideForgesNoLine/" +
                                      GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Forged, LogLinesChild, ::testing::ValuesIn(outsideTexts()), caseName);
INSTANTIATE_TEST_SUITE_P(Forged, LogLines, ::testing::ValuesIn(outsideTexts()), caseName);

}  // namespace

// A stat id of 20 MiB at the most verbose level: every line that logs it (the request's address, its
// remote events) holds at most a cut of it, so no line of the log passes 2 KiB.
ORLIX_SCENARIO(LogLines, LongStatIdMakesNoLineOver2KiB) {
    Platform platform;
    exports_test::initAndComplete(platform, fullCallbacks());
    const std::string statId(20 * 1024 * 1024, 's');
    const auto ended = [] {
        return Recorder::instance().count("OnGetStat") + Recorder::instance().count("OnError");
    };
    const std::size_t before = ended();
    ASSERT_EQ(OrlixPC_GetStat(statId.c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return ended() > before; })) << "no answer";
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    const std::string piece(64, 's');
    std::size_t longest = 0;
    bool logged = false;
    for (const auto& line : linesOf(platform.allLogText())) {
        longest = std::max(longest, line.size());
        if (line.find(piece) == std::string::npos) continue;
        logged = true;
        EXPECT_NE(line.find(" bytes)"), std::string::npos) << "not cut: " << line.substr(0, 200);
    }
    EXPECT_LE(longest, 2048u);
    EXPECT_TRUE(logged) << "the stat id was not logged at all";
}

}  // namespace log_lines_test
