/*
 * Checks how locale names, the locale variables, the user's folders, the kernel version and the
 * processor code are read from the running system. The parser gets a table of names; the
 * environment readers run under ScopedEnv objects whose blocks bound how long each setting holds.
 * The version and architecture checks depend on the machine, so they take their expected values
 * from uname and the compiler's target macros.
 */
#include "sdk/platform/SystemInfo.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace {

using namespace sdk::platform;
using orlix_test::ScopedEnv;

TEST(SystemInfo, ParsesLocaleNames) {
    struct Case {
        const char* name;
        const char* language;
        const char* nation;
    };
    // The two parts are judged separately: e1_XX has a digit in its language and yields nothing at
    // all, while en_1X and en_USA keep en and lose just the nation. Letter case is normalised, so
    // EN_gb.utf8 gives en and GB.
    const Case cases[] = {
        {"ko_KR.UTF-8", "ko", "KR"},
        {"en_US", "en", "US"},
        {"de_DE@euro", "de", "DE"},
        {"fr", "fr", ""},
        {"ast_ES.UTF-8", "ast", "ES"},
        {"EN_gb.utf8", "en", "GB"},
        {"C", "", ""},
        {"C.UTF-8", "", ""},
        {"POSIX", "", ""},
        {"", "", ""},
        {"e1_XX", "", ""},
        {"en_1X", "en", ""},
        {"en_USA", "en", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UserLocale locale = parseLocaleName(c.name);
        EXPECT_EQ(locale.language, c.language);
        EXPECT_EQ(locale.nation, c.nation);
    }
}

TEST(SystemInfo, LocaleComesFromTheFirstNonEmptyVariable) {
    struct Case {
        std::optional<std::string> all, messages, lang;
        const char* language;
    };
    // A non-empty variable ends the search even when it names no language: C in LC_ALL gives an
    // empty language, not en from LC_MESSAGES. An empty string counts as unset.
    const Case cases[] = {
        {"ko_KR.UTF-8", "en_US", "de_DE", "ko"},
        {"", "en_US", "de_DE", "en"},
        {std::nullopt, "", "de_DE", "de"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {"C", "en_US", "de_DE", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv all("LC_ALL", c.all);
        ScopedEnv messages("LC_MESSAGES", c.messages);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(userLocale().language, c.language);
    }
}

TEST(SystemInfo, UserFoldersFollowXdgThenHome) {
    {
        ScopedEnv data("XDG_DATA_HOME", "/data");
        ScopedEnv config("XDG_CONFIG_HOME", "/conf");
        EXPECT_EQ(localAppDataDirectory(), "/data");
        EXPECT_EQ(userConfigDirectory(), "/conf");
    }
    {
        ScopedEnv home("HOME", "/home/player");
        ScopedEnv data("XDG_DATA_HOME", "relative");  // not absolute: ignored, as the XDG rules say
        ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(homeDirectory(), "/home/player");
        EXPECT_EQ(localAppDataDirectory(), "/home/player/.local/share");
        EXPECT_EQ(userConfigDirectory(), "/home/player/.config");
    }
    {
        // Without HOME the password database still knows the user's home.
        ScopedEnv home("HOME", std::nullopt);
        ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        EXPECT_FALSE(homeDirectory().empty());
        EXPECT_EQ(localAppDataDirectory(), homeDirectory() + "/.local/share");
    }
}

TEST(SystemInfo, OsVersionMatchesTheKernelRelease) {
    struct utsname info;
    ASSERT_EQ(uname(&info), 0);
    const auto version = osVersion();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->name, info.sysname);
    const std::string expected = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                                 std::to_string(version->build);
    // rfind from position 0 can match at the start alone, so this is a prefix check: 6.8.0 fits a
    // release of 6.8.0-45-generic.
    EXPECT_EQ(std::string(info.release).rfind(expected, 0), 0u) << info.release;
    EXPECT_GE(version->major, 3u);
}

TEST(SystemInfo, ArchitectureUsesTheWindowsCodes) {
#if defined(__x86_64__)
    EXPECT_EQ(processorArchitecture(), arch::kX64);
#elif defined(__aarch64__)
    EXPECT_EQ(processorArchitecture(), arch::kArm64);
#else
    GTEST_SKIP() << "no expectation for this processor";
#endif
}

}  // namespace
