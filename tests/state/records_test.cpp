// The internal records: defaults, the language record, the translated texts and the guarded value
// they are shared through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include "tests/support/LogCapture.h"
#include "sdk/base/Guarded.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalRecords.h"

namespace {

using orlix::test::LogCapture;
using sdk::log::Severity;

// The records are const and have no initializer, which the language accepts only if the class has
// its own default constructor or gives its plain fields an initial value. Removing such a value
// can stop this test from compiling.
TEST(RecordDefaultsTest, NewRecordsHoldTheirDefaults) {
    const sdk::InternalToken token;
    EXPECT_EQ(token.accessToken, "");
    EXPECT_EQ(token.refreshToken, "");
    EXPECT_EQ(token.errorCode, 0);
    EXPECT_EQ(token.expire, 0);
    EXPECT_EQ(token.externalError, 0);

    const sdk::InternalUserInfo user;
    EXPECT_EQ(user.memberNo, 0);
    EXPECT_EQ(user.nickname, L"");
    EXPECT_EQ(user.guid, "");
    EXPECT_EQ(user.accountType, 0);
    EXPECT_EQ(user.externalError, 0);

    const sdk::InternalKvrInfo kvr;
    EXPECT_FALSE(kvr.isDefault);
    EXPECT_EQ(kvr.nation, "");
    EXPECT_EQ(kvr.regulation, "");
    EXPECT_EQ(kvr.timeZone, "");
    EXPECT_EQ(kvr.utcOffset, 0);
    EXPECT_EQ(kvr.lang, "");
    EXPECT_EQ(kvr.externalError, 0);

    const sdk::InternalGameProfile profile;
    EXPECT_EQ(profile.gameId, "");
    EXPECT_EQ(profile.gameNo, 0);
    EXPECT_EQ(profile.cafeKey, "");
    EXPECT_EQ(profile.worldId, "");
    EXPECT_EQ(profile.characterNo, 0);
    EXPECT_EQ(profile.marketGameId, "");
    // These three intervals are the only defaults here that are not zero, empty or false. The last
    // test in the file relies on 1800 and 300 too, so a change has to be made in both places.
    EXPECT_EQ(profile.playtimeInterval, 1800);
    EXPECT_EQ(profile.playtimeRetryInterval, 300);
    EXPECT_EQ(profile.heartbeatInterval, 300);

    const sdk::InternalShutdownInfo shutdown;
    EXPECT_FALSE(shutdown.needShutdownCheck);
    EXPECT_FALSE(shutdown.shutdownUser);
    EXPECT_EQ(shutdown.shutdownTime, 0);
    EXPECT_EQ(shutdown.currentTime, 0);
    EXPECT_EQ(shutdown.shutdownAlertMessage, L"");
    EXPECT_EQ(shutdown.shutdownMessage, L"");
    EXPECT_TRUE(shutdown.vecInadvanceMinutes.empty());
    EXPECT_EQ(shutdown.exposureTimeInSec, 0);
    EXPECT_EQ(shutdown.externalError, 0);

    const sdk::InternalError error;
    EXPECT_EQ(error.externalError, 0);
}

TEST(RecordDefaultsTest, EveryTraceRecordGetsItsOwnTransactionId) {
    const sdk::InternalTrace a;
    const sdk::InternalTrace b;
    // regex_match has to cover the whole string, so extra characters around the id fail too. Only
    // lower-case hex digits are accepted.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.transactionId, uuid)) << a.transactionId;
    EXPECT_TRUE(std::regex_match(b.transactionId, uuid)) << b.transactionId;
    EXPECT_NE(a.transactionId, b.transactionId);
    EXPECT_EQ(a.refSessionId, "");
    EXPECT_EQ(a.uuid, "");
    EXPECT_EQ(a.serviceProtocol, "");
    EXPECT_EQ(a.refSourceType, "");
    // A copy is the same record, not a new trace.
    const sdk::InternalTrace copy = a;
    EXPECT_EQ(copy.transactionId, a.transactionId);
}

// Sets a locale variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The comma operator keeps both assignments under the if, so had_ is set only when the
        // variable existed. The old value is copied because the pointer from getenv may no longer
        // be valid after setenv.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object. The tests pass string literals.
    const char* name_;
    std::string old_;
    // Tells a variable that was set but empty, which is restored as empty, from one that was not
    // set, which is removed.
    bool had_ = false;
};

// The language is taken when the record is constructed, so ScopedEnv has to come first in each
// block. Of ko_KR.UTF-8 only the part before the underscore remains, and EN_us.UTF-8 shows that
// part being lower-cased. LC_ALL overrides LANG and the other LC_ variables, so the machine's own
// settings do not matter.
TEST(InternalLanguageTest, NewRecordHoldsTheSystemLanguageLowerCased) {
    {
        ScopedEnv lang("LC_ALL", "ko_KR.UTF-8");
        EXPECT_EQ(sdk::InternalLanguage().languageCode, "ko");
    }
    {
        ScopedEnv lang("LC_ALL", "EN_us.UTF-8");
        EXPECT_EQ(sdk::InternalLanguage().languageCode, "en");
    }
}

TEST(InternalLanguageTest, SetStoresLowerCase) {
    struct Case {
        const char* in;
        const char* stored;
    };
    // The region is kept and lower-cased too: Zh-TW is stored as zh-tw. One record takes all the
    // values in turn, so the empty string at the end also shows that set replaces zh-tw instead of
    // ignoring empty input.
    const Case cases[] = {{"KO", "ko"}, {"en", "en"}, {"Zh-TW", "zh-tw"}, {"", ""}};
    sdk::InternalLanguage language;
    for (const Case& c : cases) {
        language.set(c.in);
        EXPECT_EQ(language.languageCode, c.stored) << c.in;
    }
}

TEST(LanguageResourceTest, DefaultsAreTheSixTexts) {
    sdk::InternalLanguageResource resource;
    EXPECT_TRUE(resource.texts().empty());
    resource.loadDefaults();
    // Each map key is the text's key, a dot and the language code; three keys in two languages
    // make six entries. The whole map is compared, so an added, missing or reworded default fails.
    // {hours} is stored as it stands, not filled in.
    const sdk::InternalLanguageResource::Texts expected{
        {"orlix_view_do_not_show_today.en", L"Don't show again today"},
        {"orlix_view_do_not_show_today.ko", L"\uc624\ub298\uc740 \uadf8\ub9cc!"},
        {"orlix_view_do_not_show_week.en", L"Do not show this again for 7 Days"},
        {"orlix_view_do_not_show_week.ko", L"7\uc77c \ub3d9\uc548 \uadf8\ub9cc"},
        {"orlix_data_over_immersion_message.en",
         L"You have played for {hours} hour(s). Please be warned that excessive gameplay may cause problems in "
         L"your daily life."},
        {"orlix_data_over_immersion_message.ko",
         L"\uac8c\uc784\uc744 \ud50c\ub808\uc774\ud55c \uc9c0 {hours} \uc2dc\uac04\uc774 \uc9c0\ub0ac\uc2b5\ub2c8"
         L"\ub2e4. \uacfc\ub3c4\ud55c \uac8c\uc784\uc774\uc6a9\uc740 \uc815\uc0c1\uc801\uc778 \uc77c\uc0c1\uc0dd"
         L"\ud65c\uc5d0 \uc9c0\uc7a5\uc744 \uc904 \uc218 \uc788\uc2b5\ub2c8\ub2e4."},
    };
    EXPECT_EQ(resource.texts(), expected);
}

TEST(LanguageResourceTest, TranslateFallsBackToEnglishThenTheKey) {
    sdk::InternalLanguageResource resource;
    // Before the defaults every lookup answers the key.
    EXPECT_EQ(resource.translate("orlix_view_do_not_show_week", "ko"), L"orlix_view_do_not_show_week");
    resource.loadDefaults();

    struct Case {
        const char* key;
        const char* language;
        std::wstring expected;
    };
    // The lookup tries key.language, then key.en, then gives the key itself. There is no
    // orlix_view_do_not_show_week.fr, so fr gets the .en text; no_such_key has neither entry and
    // comes back as passed.
    const Case cases[] = {
        {"orlix_view_do_not_show_week", "ko", L"7\uc77c \ub3d9\uc548 \uadf8\ub9cc"},
        {"orlix_view_do_not_show_week", "en", L"Do not show this again for 7 Days"},
        {"orlix_view_do_not_show_week", "fr", L"Do not show this again for 7 Days"},
        // Lookups are exact: an upper-case code is another language.
        {"orlix_view_do_not_show_week", "KO", L"Do not show this again for 7 Days"},
        {"orlix_view_do_not_show_week", "", L"Do not show this again for 7 Days"},
        {"no_such_key", "ko", L"no_such_key"},
        {"", "en", L""},
        // A key with no English text and no text in the language answers the key, decoded.
        {"\xED\x82\xA4", "ko", L"\ud0a4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "." + c.language);
        EXPECT_EQ(resource.translate(c.key, c.language), c.expected);
    }
}

TEST(LanguageResourceTest, UpdateKeepsTheFirstTextAndAlwaysLogs) {
    sdk::InternalLanguageResource resource;
    resource.loadDefaults();
    LogCapture log;
    resource.update("shutdown_message", "en", L"Server closes");
    // shutdown_message.en already exists, so this text is dropped, yet the call still logs it: the
    // log shows what was offered, not what is stored.
    resource.update("shutdown_message", "en", L"Second text");
    resource.update("shutdown_message", "ko", L"\uc11c\ubc84 \uc885\ub8cc");
    EXPECT_EQ(resource.translate("shutdown_message", "en"), L"Server closes");
    EXPECT_EQ(resource.translate("shutdown_message", "ko"), L"\uc11c\ubc84 \uc885\ub8cc");
    EXPECT_EQ(resource.translate("shutdown_message", "ja"), L"Server closes");

    const std::vector<std::string> expected{
        "    language updated : key = shutdown_message.en, translated = Server closes",
        "    language updated : key = shutdown_message.en, translated = Second text",
        "    language updated : key = shutdown_message.ko, translated = \xEC\x84\x9C\xEB\xB2\x84 "
        "\xEC\xA2\x85\xEB\xA3\x8C",
    };
    // Wide texts appear in the log as UTF-8. The list is compared in full and in order, before
    // defaults are loaded again, so an extra debug line from the updates would fail.
    EXPECT_EQ(log.messages(Severity::debug), expected);

    // Loading the defaults again replaces the whole map.
    resource.loadDefaults();
    EXPECT_EQ(resource.translate("shutdown_message", "en"), L"shutdown_message");
    EXPECT_EQ(resource.texts().size(), 6u);
}

TEST(GuardedTest, UpdateIsAllOrNothing) {
    sdk::Guarded<sdk::InternalToken> token;
    token.update([](sdk::InternalToken& t) {
        t.accessToken = "a1";
        t.refreshToken = "r1";
    });
    // A change that fails halfway leaves the record as it was.
    EXPECT_THROW(token.update([](sdk::InternalToken& t) {
        // This write comes before the throw, so a closure working directly on the stored record
        // would leave a2 behind. The exception itself still reaches the caller.
        t.accessToken = "a2";
        throw std::runtime_error("parse failed");
    }),
                 std::runtime_error);
    const sdk::InternalToken now = token.get();
    EXPECT_EQ(now.accessToken, "a1");
    EXPECT_EQ(now.refreshToken, "r1");
}

TEST(GuardedTest, UpdateAndReadAnswerByValue) {
    sdk::Guarded<sdk::InternalGameProfile> profile(sdk::InternalGameProfile{});
    // update hands back what its closure returns, here the 300 read before the field became 60, so
    // a caller can change a value and learn the old one in a single call.
    const int before = profile.update([](sdk::InternalGameProfile& p) {
        const int old = p.heartbeatInterval;
        p.heartbeatInterval = 60;
        return old;
    });
    EXPECT_EQ(before, 300);
    const auto intervals = profile.read([](const sdk::InternalGameProfile& p) {
        return std::make_pair(p.playtimeInterval, p.heartbeatInterval);
    });
    EXPECT_EQ(intervals, std::make_pair(1800, 60));
    // A field returned by reference is copied out of the lock.
    std::string id = profile.read([](const sdk::InternalGameProfile& p) -> const std::string& { return p.gameId; });
    EXPECT_EQ(id, "");
    profile.set(sdk::InternalGameProfile{});
    EXPECT_EQ(profile.get().heartbeatInterval, 300);
}

}  // namespace
