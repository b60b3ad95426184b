/*
 * Checks the facts the library reports about its surroundings: its version, fresh identifiers, the
 * operating system, the user's language and the folder of the program. Each system value is
 * compared with an independent source, such as uname, an environment variable set for the test or
 * the /proc link to the executable. Where a value is also logged, the capture is created before
 * the call, so that the debug line can be checked along with the answer.
 */
#include "sdk/env/UtilEnvironment.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "sdk/base/Utf8.h"
#include "tests/support/TestEnv.h"
#include "tests/support/LogCapture.h"

namespace {

using orlix::test::LogCapture;
using orlix_test::ScopedEnv;
using sdk::log::Severity;

TEST(UtilEnvironment, Versions) {
    EXPECT_EQ(Util::Environment::getSDKVersion(), "2.6.0");
    EXPECT_EQ(Util::Environment::getShortSDKVersion(), "2.6.0");
}

TEST(UtilEnvironment, UuidsAreLowerCaseAndFresh) {
    // The groups have 8, 4, 4, 4 and 12 digits, and capitals do not match.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = Util::Environment::createUUID();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UtilEnvironment, OsVersionTextHasTheKernelsNumbers) {
    LogCapture log;
    const std::string text = Util::Environment::getOSVersion();
    struct utsname info;
    ASSERT_EQ(uname(&info), 0);
    std::smatch m;
    // For a kernel 6.8.0 the text would read "Linux 6(6.8), 6.8.0, 64bit". The major number
    // appears three times and the minor number twice, which the comparisons below check against
    // each other.
    ASSERT_TRUE(
        std::regex_match(text, m, std::regex(R"((\S+) (\d+)\((\d+)\.(\d+)\), (\d+)\.(\d+)\.(\d+), (.*))")))
        << text;
    EXPECT_EQ(m[1], info.sysname);
    EXPECT_EQ(m[2], m[3]);
    EXPECT_EQ(m[3], m[5]);
    EXPECT_EQ(m[4], m[6]);
    // The kernel's release may go on after the numbers, as in "6.8.0-generic", so it only has to
    // start with them.
    EXPECT_EQ(std::string(info.release).rfind(m[5].str() + "." + m[6].str() + "." + m[7].str(), 0), 0u)
        << info.release;
#if defined(__x86_64__)
    EXPECT_EQ(m[8], "64bit");
    EXPECT_TRUE(log.has(Severity::debug, "    osPlatform : 64bit"));
#endif
    EXPECT_TRUE(log.has(Severity::debug, "    osVersion : " + text));
}

TEST(UtilEnvironment, LanguageAndNationFromTheLocale) {
    struct Case {
        const char* lang;
        const wchar_t* language;
        const wchar_t* nation;
    };
    const Case cases[] = {
        {"ko_KR.UTF-8", L"ko", L"KR"}, {"en_US.UTF-8", L"en", L"US"},
        {"ja", L"ja", L"UK"},  // no nation: the fixed fallback
        {"C.UTF-8", L"", L"UK"},       {"", L"", L"UK"},
    };
    // Both variables outrank LANG in the usual locale order, so they are taken out of the way for
    // the whole test; otherwise the cases below would depend on the machine's settings.
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        // Lives for one pass of the loop, so the next case does not inherit this value.
        ScopedEnv lang("LANG", c.lang);
        LogCapture log;
        EXPECT_EQ(Util::Environment::getOSLanguage(), c.language);
        EXPECT_EQ(Util::Environment::getOSNation(), c.nation);
        EXPECT_TRUE(log.has(Severity::debug, "    osLanguage : " + Util::toUtf8(c.language)));
        EXPECT_TRUE(log.has(Severity::debug, "    osNation : " + Util::toUtf8(c.nation)));
    }
}

TEST(UtilEnvironment, ModuleDirectoryIsTheExecutablesFolder) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // readlink does not end its result with a NUL, so the string is built from the returned
    // length.
    std::string exe(buffer, static_cast<size_t>(n));
    const std::wstring directory = Util::Environment::getModuleDirectory();
    // Everything from the last slash on is dropped: "/opt/game/run" becomes "/opt/game". Callers
    // therefore have to add their own separator before a file name.
    EXPECT_EQ(directory, Util::fromUtf8(exe.substr(0, exe.rfind('/'))));
    EXPECT_NE(directory.back(), L'/');
}

}  // namespace
