// Every log line is UTF-8 without a control character, through the shared library: texts from outside
// the library (the launcher's data, the game's language, custom event and stat id, the log folder's
// name) that hold U+009B (a terminal's control sequence introducer) and the byte 0xFF reach neither the
// log files nor the console as they are. The files and the console decode as strict UTF-8, hold no C1
// control character (U+0080 to U+009F) and no C0 one but the line end; the texts are there, escaped.
// Each scenario in a child process of its own (the log file's path is the process's first), the first
// in console mode, so that the console shows every line as well.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FileText.h"
#include "tests/support/blackbox/Harness.h"

namespace log_utf8_test {
namespace {

namespace fs = std::filesystem;
using exports_test::Platform;
using exports_test::pumpUntil;
using exports_test::Recorder;

// U+009B, then a byte that is no UTF-8 at all.
const std::string kHostile = "\xC2\x9B" "31m\xFF";
// As every log line shows it.
const std::string kShown = "\\u009b31m\\xff";

// What a text holds that a log line may not: bytes that are not strict UTF-8 (overlong forms,
// surrogates, values past U+10FFFF, sequences cut short, stray continuation bytes), C1 characters,
// and C0 ones other than the line end. Decoded here by the table of well-formed sequences.
struct Flaws {
    std::size_t invalid = 0;
    std::size_t c1 = 0;
    std::size_t c0 = 0;
    std::size_t firstAt = std::string::npos;

    bool none() const { return invalid == 0 && c1 == 0 && c0 == 0; }
    void note(std::size_t& count, std::size_t at) {
        ++count;
        if (firstAt == std::string::npos) firstAt = at;
    }
};

Flaws flawsOf(const std::string& text) {
    Flaws flaws;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if ((lead < 0x20 && lead != '\n') || lead == 0x7F) flaws.note(flaws.c0, i);
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            valid = byte >= (k == 1 ? low : 0x80) && byte <= (k == 1 ? high : 0xBF);
        }
        if (!valid) {
            flaws.note(flaws.invalid, i);
            ++i;
            continue;
        }
        if (lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) flaws.note(flaws.c1, i);
        i += length;
    }
    return flaws;
}

// A failure shows where, escaped by hand (the text itself is what is in question).
std::string describe(const Flaws& flaws, const std::string& text) {
    std::string around;
    if (flaws.firstAt != std::string::npos) {
        const std::size_t from = flaws.firstAt > 60 ? flaws.firstAt - 60 : 0;
        for (std::size_t i = from; i < text.size() && i < flaws.firstAt + 20; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte >= 0x20 && byte < 0x7F) {
                around += static_cast<char>(byte);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "<%02x>", byte);
                around += hex;
            }
        }
    }
    return std::to_string(flaws.invalid) + " invalid bytes, " + std::to_string(flaws.c1) + " C1 and " +
           std::to_string(flaws.c0) + " C0 characters; the first near: " + around;
}

// Every file in folder whose name speaks of the log, joined.
std::string logFilesIn(const std::string& folder) {
    std::string all;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().filename().string().find("OrlixPCSDK") != std::string::npos)
            all += orlix::test::readFile(entry.path().string());
    }
    return all;
}

std::size_t ended(const char* callback) {
    return Recorder::instance().count(callback) + Recorder::instance().count("OnError");
}

// Runs the scenario in a child of this executable with the extra arguments; it must pass.
orlix::test::ChildResult runScenario(const std::string& name, const std::vector<std::string>& extra = {}) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=LogUtf8Child.DISABLED_" + name,
                                     "--gtest_also_run_disabled_tests"};
    args.insert(args.end(), extra.begin(), extra.end());
    orlix::test::ChildResult child = orlix::test::runChild(args);
    const bool passed = child.output.find("[  PASSED  ] 1 test") != std::string::npos;
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0 && passed)
        << "scenario " << name << " failed:\n" << child.output;
    return child;
}

// A session at the most verbose level, in console mode: the launcher's cafe key, the language, a custom
// event's name, category and parameter and a stat id hold the hostile text; the log folder's name holds
// U+009B and U+00FF (a wide text holds characters, not bytes).
TEST(LogUtf8Child, DISABLED_HostileTextsInASession) {
    Platform platform({{"cafe_key", "cafe" + kHostile}});
    platform.stats->addStat(Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    const std::string folder = platform.scratch() + "/logs\xC2\x9B\xC3\xBF";
    ASSERT_TRUE(fs::create_directory(folder));
    const std::string scratch = platform.scratch();
    const std::wstring logPath = std::wstring(scratch.begin(), scratch.end()) + L"/logs\u009b\u00ff";
    OrlixPCConfig config = platform.config();
    config.logPath = logPath.c_str();
    const OrlixPCCallback table = exports_test::fullCallbacks();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(pumpUntil([] { return ended("OnInitComplete") > 0; }));
    ASSERT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_INITIALIZED);

    // A language with a C1 control is refused; a byte that is no UTF-8 is taken, and logged escaped.
    EXPECT_EQ(OrlixPC_SetLanguage(("ko" + kHostile).c_str()), ORLIX_PC_RESULT_EMPTY_ARGUMENT);
    EXPECT_EQ(OrlixPC_SetLanguage("ko\xFF"), 0);
    const std::string name = "level" + kHostile;
    const std::string category = "cat" + kHostile;
    const std::string key = "stage" + kHostile;
    const std::string value = "v" + kHostile;
    OrlixPCCustomEventParameter params[] = {{key.c_str(), value.c_str()}};
    const std::size_t eventsBefore = ended("OnSendCustomEvent");
    if (OrlixPC_StashCustomEvent(name.c_str(), category.c_str(), "pve", 2.5f, params, 1) == 0) {
        EXPECT_TRUE(pumpUntil([&] { return ended("OnSendCustomEvent") > eventsBefore; }));
    }
    // An id the library may refuse at once; either way it is logged.
    const std::size_t statsBefore = ended("OnGetStat");
    if (OrlixPC_GetStat(("kills" + kHostile).c_str()) == 0) {
        EXPECT_TRUE(pumpUntil([&] { return ended("OnGetStat") > statsBefore; }));
    }
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = logFilesIn(folder);
    ASSERT_NE(log.find("--> OrlixPC_UnInit"), std::string::npos) << "no log file in the folder";
    const Flaws flaws = flawsOf(log);
    EXPECT_TRUE(flaws.none()) << describe(flaws, log);
    // The texts are there, escaped: the search looks at the right lines. (The launcher's data is read as
    // wide text, where 0xFF has become U+FFFD; the custom event and the stat id are logged or not as
    // their requests go.)
    for (const std::string& shown : {std::string("cafe\\u009b31m"), std::string("ko\\xff"), std::string("/logs\\u009b\xC3\xBF")}) {
        EXPECT_NE(log.find(shown), std::string::npos) << "not logged: " << shown;
    }
}

TEST(LogUtf8, HostileTextsInASessionReachTheLogFilesAndTheConsoleEscaped) {
    const orlix::test::ChildResult child = runScenario("HostileTextsInASession", {"-orlixconsole"});
    EXPECT_NE(child.output.find("--> OrlixPC_UnInit"), std::string::npos) << "the console shows no log lines";
    EXPECT_NE(child.output.find("cafe\\u009b31m"), std::string::npos);
    EXPECT_NE(child.output.find("ko\\xff"), std::string::npos);
    const Flaws flaws = flawsOf(child.output);
    EXPECT_TRUE(flaws.none()) << "on the console: " << describe(flaws, child.output);
}

// The log folder's name holds U+009B and the byte 0xFF (the current folder, with an empty log path), and
// a folder stands at the log file's name: the line that says the log file cannot be opened, which the
// file sink writes to the console itself, names the folder escaped.
TEST(LogUtf8Child, DISABLED_LogFolderOfBytesThatCannotTakeTheFile) {
    Platform platform;
    const std::string folder = platform.scratch() + "/run\xC2\x9B\xFF";
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_TRUE(fs::create_directory(folder + "/OrlixPCSDK.log"));
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    OrlixPCConfig config = platform.config();
    config.logPath = L"";
    const OrlixPCCallback table = exports_test::fullCallbacks();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(pumpUntil([] { return ended("OnInitComplete") > 0; }));
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

TEST(LogUtf8, LogFolderOfBytesIsNamedEscapedOnTheConsole) {
    const orlix::test::ChildResult child = runScenario("LogFolderOfBytesThatCannotTakeTheFile");
    EXPECT_NE(child.output.find("/run\\u009b\\xff/OrlixPCSDK.log is not a regular file"), std::string::npos)
        << child.output;
    const Flaws flaws = flawsOf(child.output);
    EXPECT_TRUE(flaws.none()) << "on the console: " << describe(flaws, child.output);
}

}  // namespace
}  // namespace log_utf8_test
