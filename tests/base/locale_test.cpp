// Games call setlocale(LC_ALL, "") or set a global C++ locale. Protocol texts must still be
// lower-cased as ASCII and numbers written with the classic locale. Each case runs in a child
// process with Turkish and German locales built into a private folder and found through LOCPATH, so
// neither the machine's installed locales nor this process's locale play a part.
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "OrlixPCSDK.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/base/Util.h"
#include "sdk/platform/SystemInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateLocales.h"

namespace {

using orlix::test::LogCapture;

// The two locales, built once per test process and removed when it ends (the children leave by
// _exit and so never remove them).
orlix::test::PrivateLocales& privateLocales() {
    static orlix::test::PrivateLocales locales({"tr_TR", "de_DE"});
    return locales;
}

// Exit codes of the child.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kLocaleNotEffective = 3;

// Runs `body` in a child process after switching the C locale to tr_TR and the global C++ locale to
// de_DE (both from the private folder). The body answers an empty text when all went well.
template <class Body>
void runUnderGameLocales(Body body) {
    auto& locales = privateLocales();
    if (!locales.problem().empty()) GTEST_SKIP() << locales.problem();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipeFds[0]);
        auto report = [&](int code, const std::string& text) {
            if (!text.empty()) (void)!::write(pipeFds[1], text.data(), text.size());
            ::_exit(code);
        };
        try {
            ::setenv("LOCPATH", locales.path().c_str(), 1);
            if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) report(kLocaleNotEffective, "setlocale tr_TR failed");
            std::locale::global(std::locale("de_DE.UTF-8"));
            // The locales must really be in force, or the checks below prove nothing.
            std::ostringstream german;
            german << 1234567;
            if (std::tolower('I') == 'i' && german.str() == "1234567")
                report(kLocaleNotEffective, "the locales changed nothing");
            const std::string failure = body();
            report(failure.empty() ? kPassed : kFailed, failure);
        } catch (const std::exception& e) {
            report(kLocaleNotEffective, std::string("locale set-up threw: ") + e.what());
        }
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == kLocaleNotEffective) GTEST_SKIP() << output;
    EXPECT_EQ(WEXITSTATUS(status), kPassed) << output;
}

// Collects the mismatches of one child run.
struct Checks {
    std::string failures;
    void equal(const std::string& what, const std::string& got, const std::string& want) {
        if (got != want) failures += what + ": got \"" + got + "\", want \"" + want + "\"\n";
    }
};

TEST(GameLocale, ProtocolTextsAreLowerCasedAsAscii) {
    runUnderGameLocales([] {
        Checks check;
        check.equal("toLower", Util::toLower("LIVE"), "live");
        check.equal("toLower", Util::toLower("QA2-DEV-INT"), "qa2-dev-int");
        OrlixPCConfig config{};
        config.env = "LIVE";
        const sdk::InternalConfig live(config);
        check.equal("env", live.env, "live");
        check.equal("label", std::string(live.environmentLabel.begin(), live.environmentLabel.end()), "");
        config.env = "DEV2";
        check.equal("label", [&] {
            const sdk::InternalConfig dev2(config);
            return std::string(dev2.environmentLabel.begin(), dev2.environmentLabel.end());
        }(), "DEV2");
        sdk::InternalLanguage language;
        language.set("TR");
        check.equal("language", language.languageCode, "tr");
        const auto parsed = sdk::platform::parseLocaleName("IT_it.UTF-8");
        check.equal("locale language", parsed.language, "it");
        check.equal("locale nation", parsed.nation, "IT");
        return check.failures;
    });
}

TEST(GameLocale, NumbersInLogLinesUseTheClassicLocale) {
    runUnderGameLocales([] {
        Checks check;
        LogCapture log;
        LOG_INFO << "count " << 1234567 << " ratio " << 2.5 << " big " << 9007199254740993ULL;
        const auto lines = log.messages();
        check.equal("log line", lines.empty() ? std::string() : lines.back(),
                    "count 1234567 ratio 2.5 big 9007199254740993");
        return check.failures;
    });
}

}  // namespace
