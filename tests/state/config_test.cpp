// The configuration holders: the game's configuration and callback table checks, the environment
// table, the process-wide server configuration and the provider slots.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "tests/support/LogCapture.h"
#include "OrlixPCSDK.h"
#include "sdk/base/Util.h"
#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalLanguageResource.h"
#include "sdk/state/InternalPurchaseCache.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/state/ServerConfig.h"

namespace {

using orlix::test::LogCapture;
using sdk::log::Severity;

// The build's host settings may be written with a scheme; the API host is the bare name.
std::string bare(std::string setting) {
    for (const char* scheme : {"https://", "http://"}) {
        const std::string s(scheme);
        // rfind with position 0 can match only at the very start, so this is a prefix test that
        // does not search the rest of the text.
        if (setting.rfind(s, 0) == 0) setting.erase(0, s.size());
    }
    while (!setting.empty() && setting.back() == '/') setting.pop_back();
    return setting;
}

// A configuration that passes the field checks, for tests that vary one thing at a time. env goes
// in as given, null included, and the other texts are literals, so the result can be handed on as
// a temporary.
OrlixPCConfig makeConfig(const char* env) {
    OrlixPCConfig config{};
    config.env = env;
    config.appKey = "app-key";
    config.secretKey = "secret-key";
    config.gameId = L"game-1";
    config.logLevel = 3;
    config.logPath = nullptr;
    return config;
}

// The environment text is matched without regard to case and kept in lower case. "sandbox", an
// empty text and null all select the same host and label, yet env still tells them apart:
// "sandbox" for the first, empty for the other two. Live is the one named environment whose label
// is empty.
TEST(InternalConfigTest, EnvironmentSelectsHostAndLabel) {
    struct Case {
        // A plain pointer, unlike the expected values, so that a row can hold null.
        const char* env;
        std::string expectedEnv;
        std::string expectedHost;
        std::wstring expectedLabel;
    };
    const Case cases[] = {
        {"dev", "dev", bare(ORLIX_HOST_DEV), L"DEV"},
        {"DEV", "dev", bare(ORLIX_HOST_DEV), L"DEV"},
        {"Dev2", "dev2", bare(ORLIX_HOST_DEV2), L"DEV2"},
        {"qa", "qa", bare(ORLIX_HOST_QA), L"QA"},
        {"qA2", "qa2", bare(ORLIX_HOST_QA2), L"QA2"},
        {"live", "live", bare(ORLIX_HOST_LIVE), L""},
        {"LIVE", "live", bare(ORLIX_HOST_LIVE), L""},
        {"LiVe", "live", bare(ORLIX_HOST_LIVE), L""},
        {"sandbox", "sandbox", bare(ORLIX_HOST_ZEPH7), L"ZEPH7"},
        {"SandBox", "sandbox", bare(ORLIX_HOST_ZEPH7), L"ZEPH7"},
        {"", "", bare(ORLIX_HOST_ZEPH7), L"ZEPH7"},
        {nullptr, "", bare(ORLIX_HOST_ZEPH7), L"ZEPH7"},
        // Any other text is the host itself: this is how tests point the library at 127.0.0.1.
        {"127.0.0.1:8443", "127.0.0.1:8443", "127.0.0.1:8443", L"ETC"},
        {"Api.Example.Test:99", "api.example.test:99", "api.example.test:99", L"ETC"},
        {"[::1]:8443", "[::1]:8443", "[::1]:8443", L"ETC"},
        // Near misses of the named environments are hosts too.
        {"dev3", "dev3", "dev3", L"ETC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(null)");
        const sdk::InternalConfig config(makeConfig(c.env));
        EXPECT_EQ(config.env, c.expectedEnv);
        EXPECT_EQ(config.apiHost, c.expectedHost);
        EXPECT_EQ(config.environmentLabel, c.expectedLabel);
        // Text that names no environment is not refused for that reason alone: the host rows must
        // come through with the flag down too.
        EXPECT_FALSE(config.environmentRefused);
    }
}

// A text that is neither a named environment nor a host (the host check has its own table) is kept
// nowhere: no name, no host.
TEST(InternalConfigTest, EnvironmentThatIsNoHostIsRefusedAndNotKept) {
    // Nothing is trimmed or cut to make a text fit: "live " with its space is not read as "live",
    // and a host followed by a path, a query or a colon without a port is turned down whole. User
    // details before the host and an unclosed bracket are turned down as well.
    for (const char* env : {"live ", " live", "Live\n", "localhost:8443/api/stats", "localhost:8443?a=",
                            "User:Secret@localhost:8443", "localhost:", "[::1"}) {
        SCOPED_TRACE(env);
        const sdk::InternalConfig config(makeConfig(env));
        EXPECT_TRUE(config.environmentRefused);
        EXPECT_EQ(config.env, "");
        EXPECT_EQ(config.apiHost, "");
        // A refused text carries the same label as an accepted host, so the label cannot tell the
        // two apart; environmentRefused has to be read for that.
        EXPECT_EQ(config.environmentLabel, L"ETC");
        // The choosing function is also asked directly, with the text lower-cased first, to show
        // that the refusal is its own answer.
        EXPECT_TRUE(sdk::chooseEnvironment(Util::toLower(env)).refused);
    }
}

// The table of environments compares hosts with bare(), so a mistake shared by both would pass
// there. Here the form of the host is checked without that helper.
TEST(InternalConfigTest, NamedHostsAreBareHostNames) {
    for (const char* env : {"dev", "dev2", "qa", "qa2", "live", "sandbox", ""}) {
        SCOPED_TRACE(env);
        const std::string host = sdk::chooseEnvironment(env).apiHost;
        // An empty host would satisfy both searches below, so it has to be ruled out separately.
        EXPECT_FALSE(host.empty());
        EXPECT_EQ(host.find("://"), std::string::npos);
        EXPECT_EQ(host.find('/'), std::string::npos);
    }
}

TEST(InternalConfigTest, CopiesTheConfiguration) {
    OrlixPCConfig in = makeConfig("qa");
    // Two Korean syllables take three bytes each in UTF-8, so the converted id is six bytes
    // followed by "-1". A conversion that narrowed each wide character to one byte would fail
    // here.
    in.gameId = L"게임-1";
    in.logLevel = 4;
    in.logPath = L"/var/log/게임";
    const sdk::InternalConfig config(in);
    EXPECT_EQ(config.appKey, "app-key");
    EXPECT_EQ(config.secretKey, "secret-key");
    // The wide game id as UTF-8 (ASCII unchanged, non-ASCII intact).
    EXPECT_EQ(config.gameId, "\xEA\xB2\x8C\xEC\x9E\x84-1");
    EXPECT_EQ(config.logLevel, 4);
    // The log path stays wide, unlike the game id, which is converted.
    EXPECT_EQ(config.logPath, L"/var/log/게임");
    // The configuration passed in sets no shop key, so the holder must start with an empty one.
    EXPECT_EQ(config.shopKey, "");
}

TEST(InternalConfigTest, MissingTextsGiveEmptyOnes) {
    // Value initialisation leaves every pointer null. The constructor has to turn each into an
    // empty text, since building a std::string from a null pointer is undefined.
    OrlixPCConfig in{};
    in.logLevel = -7;
    const sdk::InternalConfig config(in);
    EXPECT_EQ(config.env, "");
    EXPECT_EQ(config.appKey, "");
    EXPECT_EQ(config.secretKey, "");
    EXPECT_EQ(config.gameId, "");
    EXPECT_EQ(config.logPath, L"");
    // The level is stored as given, even when negative: construction neither clamps it nor puts a
    // default in its place.
    EXPECT_EQ(config.logLevel, -7);
    EXPECT_EQ(config.environmentLabel, L"ZEPH7");
}

// The validation logs exactly its one error line, or nothing when message is null.
void expectOnlyError(const LogCapture& log, const char* message) {
    if (message) {
        // The count must hold before the first line is read, or an empty list would be indexed.
        // ASSERT leaves only this helper, so the caller's loop goes on to its next row.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], (LogCapture::Line{Severity::error, message}));
    } else {
        EXPECT_TRUE(log.lines().empty());
    }
}

// The order is app key, secret key, game id, log level, and checking stops at the first failure.
// In "secret and game empty" the game id and the level of -1 are bad too, yet only the secret key
// is reported.
TEST(ConfigValidationTest, FirstFailingCheckReportsInOrder) {
    struct Case {
        const char* name;
        const char* appKey;
        const char* secretKey;
        const wchar_t* gameId;
        int logLevel;
        bool valid;
        const char* message;  // the one error line, or null
    };
    const Case cases[] = {
        {"all empty", "", "", L"", -1, false, "OrlixPCConfig appkey invalid"},
        {"app key null", nullptr, "s", L"g", 1, false, "OrlixPCConfig appkey invalid"},
        {"secret and game empty", "a", "", L"", -1, false, "OrlixPCConfig secretkey invalid"},
        {"secret null", "a", nullptr, L"g", 1, false, "OrlixPCConfig secretkey invalid"},
        {"game empty", "a", "s", L"", -1, false, "OrlixPCConfig gameid invalid"},
        {"game null", "a", "s", nullptr, 1, false, "OrlixPCConfig gameid invalid"},
        {"level -1", "a", "s", L"g", -1, false, "OrlixPCConfig loglevel invalid"},
        // The range 1 to 4 is OrlixPC_Init's own check.
        {"level 0", "a", "s", L"g", 0, true, nullptr},
        {"level 99", "a", "s", L"g", 99, true, nullptr},
        {"level 4", "a", "s", L"g", 4, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrlixPCConfig config{};
        config.appKey = c.appKey;
        config.secretKey = c.secretKey;
        config.gameId = c.gameId;
        config.logLevel = c.logLevel;
        // A new capture for each row, so that a line logged for one row cannot be counted in the
        // next.
        LogCapture log;
        EXPECT_EQ(sdk::Provider<OrlixPCConfig>::isValid(&config), c.valid);
        expectOnlyError(log, c.message);
    }
    LogCapture log;
    // A null configuration is rejected without a log line, unlike a bad field, which is named in
    // one.
    EXPECT_FALSE(sdk::Provider<OrlixPCConfig>::isValid(nullptr));
    EXPECT_TRUE(log.lines().empty());
}

// The bodies are empty because the validation tests need only function addresses that are not
// null.
void onError(OrlixPCError) {}
void onInitComplete() {}

// OnError is looked at first, so a table with neither callback gives the same message as one that
// lacks OnError alone.
TEST(ConfigValidationTest, CallbackTableNeedsOnErrorThenOnInitComplete) {
    struct Case {
        const char* name;
        bool hasOnError;
        bool hasOnInitComplete;
        bool valid;
        const char* message;
    };
    const Case cases[] = {
        {"neither", false, false, false, "OrlixPCCallback OnError invalid"},
        {"no OnError", false, true, false, "OrlixPCCallback OnError invalid"},
        // The library's own text for this case names OrlixPCConfig.
        {"no OnInitComplete", true, false, false, "OrlixPCConfig OnInitComplete invalid"},
        {"both", true, true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both callbacks start null; a row then sets just the ones it claims to have.
        OrlixPCCallback callback{};
        if (c.hasOnError) callback.OnError = onError;
        if (c.hasOnInitComplete) callback.OnInitComplete = onInitComplete;
        LogCapture log;
        EXPECT_EQ(sdk::Provider<OrlixPCCallback>::isValid(&callback), c.valid);
        expectOnlyError(log, c.message);
    }
    LogCapture log;
    EXPECT_FALSE(sdk::Provider<OrlixPCCallback>::isValid(nullptr));
    EXPECT_TRUE(log.lines().empty());
}

// Builds a record whose URLs differ from each other and from those of any other n, so a field that
// is skipped or swapped in a copy shows up. The status follows valid: numbered(1, true) has 0 and
// numbered(2, false) has 502.
sdk::ServerConfig numbered(int n, bool valid) {
    sdk::ServerConfig c;
    const std::string s = std::to_string(n);
    c.valid = valid;
    c.api_quarnet = "https://api/" + s;
    c.auth_quarnet = "https://auth/" + s;
    c.bill_quarnet = "https://bill/" + s;
    c.sapi_quarnet = "https://sapi/" + s;
    c.sdkpage_quarnet = "https://page/" + s;
    c.apis_tessaro = "https://play/" + s;
    c.logs_tallyhub = "http://logs/" + s;
    c.status = valid ? 0 : 500 + n;
    return c;
}

// Compares field by field without stopping, so one run reports each field that differs. A field
// added to ServerConfig has to be added here, or its copying goes unchecked.
void expectSame(const sdk::ServerConfig& a, const sdk::ServerConfig& b) {
    EXPECT_EQ(a.valid, b.valid);
    EXPECT_EQ(a.api_quarnet, b.api_quarnet);
    EXPECT_EQ(a.auth_quarnet, b.auth_quarnet);
    EXPECT_EQ(a.bill_quarnet, b.bill_quarnet);
    EXPECT_EQ(a.sapi_quarnet, b.sapi_quarnet);
    EXPECT_EQ(a.sdkpage_quarnet, b.sdkpage_quarnet);
    EXPECT_EQ(a.apis_tessaro, b.apis_tessaro);
    EXPECT_EQ(a.logs_tallyhub, b.logs_tallyhub);
    EXPECT_EQ(a.status, b.status);
}

// Process-wide state is checked in a fresh process: the threadsafe death-test style re-runs this
// binary for just this test.
TEST(ProcessStartDeathTest, GlobalServerConfigAndSlotsStartEmpty) {
    // The style must be set before the death test below starts, as it is read at that point.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's findings reach the parent only through its exit code: 0 when the configuration
    // and all three slots are empty, 1 otherwise. Other tests in this program fill the same
    // process-wide state, so checking it in the parent would depend on test order.
    EXPECT_EXIT(
        {
            const sdk::ServerConfig c = sdk::getGlobalServerConfig();
            const bool empty = !c.valid && c.api_quarnet.empty() && c.auth_quarnet.empty() &&
                               c.bill_quarnet.empty() && c.sapi_quarnet.empty() && c.sdkpage_quarnet.empty() &&
                               c.apis_tessaro.empty() && c.logs_tallyhub.empty() && c.status == 0;
            const bool slotsEmpty = !sdk::Provider<sdk::InternalToken>::get() &&
                                    !sdk::Provider<sdk::InternalPurchaseCache>::get() &&
                                    !sdk::Provider<sdk::InternalConfig>::get();
            std::exit(empty && slotsEmpty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ServerConfigTest, GlobalCopyTakesAllNineFields) {
    sdk::setGlobalServerConfig(numbered(1, true));
    expectSame(sdk::getGlobalServerConfig(), numbered(1, true));

    // An invalid record makes the copy invalid and brings its URLs (empty or not) and its status.
    sdk::setGlobalServerConfig(numbered(2, false));
    // This record differs from the first in all nine fields, the status going from 0 to 502, so a
    // value left over from the earlier set would be seen.
    expectSame(sdk::getGlobalServerConfig(), numbered(2, false));
    // A default record must overwrite the earlier texts as well, and it leaves no test URLs in the
    // process-wide copy for later tests.
    sdk::setGlobalServerConfig(sdk::ServerConfig{});
    expectSame(sdk::getGlobalServerConfig(), sdk::ServerConfig{});
}

TEST(ServerConfigTest, MakeServerConfigCopiesIntoAnIndependentRecord) {
    sdk::ServerConfig source = numbered(7, false);
    std::shared_ptr<sdk::ServerConfig> copy = sdk::makeServerConfig(source);
    ASSERT_TRUE(copy);
    expectSame(*copy, numbered(7, false));
    // Changing the source after the copy shows that the two share nothing: the copy still ends in
    // "/7".
    source.api_quarnet = "changed";
    EXPECT_EQ(copy->api_quarnet, "https://api/7");
}

// The pointer type is part of the contract with callers: a Guarded record is reached through get
// and update, the others directly. Both spellings, Provider's Pointer and Shared, are covered, and
// a mismatch stops the build rather than failing at run time.
TEST(ProviderTest, PlainRecordsAreGuardedOthersHeldAsTheyAre) {
    static_assert(std::is_same_v<sdk::Provider<sdk::InternalToken>::Pointer,
                                 std::shared_ptr<sdk::Guarded<sdk::InternalToken>>>);
    static_assert(std::is_same_v<sdk::Shared<sdk::InternalConfig>, std::shared_ptr<sdk::Guarded<sdk::InternalConfig>>>);
    static_assert(std::is_same_v<sdk::Provider<sdk::InternalPurchaseCache>::Pointer,
                                 std::shared_ptr<sdk::InternalPurchaseCache>>);
    static_assert(std::is_same_v<sdk::Shared<sdk::InternalLanguageResource>,
                                 std::shared_ptr<sdk::InternalLanguageResource>>);
    SUCCEED();
}

TEST(ProviderTest, SetReplacesAndGetSharesTheObject) {
    auto first = std::make_shared<sdk::Guarded<sdk::InternalUserInfo>>();
    first->update([](sdk::InternalUserInfo& u) { u.memberNo = 1; });
    sdk::Provider<sdk::InternalUserInfo>::set(first);
    // Compares pointers, so an equal copy of the record would not pass.
    EXPECT_EQ(sdk::Provider<sdk::InternalUserInfo>::get(), first);

    // A write through the slot is seen by the core's own pointer: they share one record.
    sdk::Provider<sdk::InternalUserInfo>::get()->update([](sdk::InternalUserInfo& u) { u.nickname = L"닉"; });
    EXPECT_EQ(first->get().nickname, L"닉");

    // A reader's copy keeps the old record alive after the slot moved on; the slot's own reference
    // is gone.
    std::weak_ptr<sdk::Guarded<sdk::InternalUserInfo>> watch = first;
    auto reader = sdk::Provider<sdk::InternalUserInfo>::get();
    // Three owners exist before this line: first, the slot and reader. This reset leaves two,
    // setting second takes the slot's away, and reader alone then keeps the record alive until its
    // own reset expires watch. An extra reference kept by the slot would make that last check
    // fail.
    first.reset();
    auto second = std::make_shared<sdk::Guarded<sdk::InternalUserInfo>>();
    sdk::Provider<sdk::InternalUserInfo>::set(second);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(reader->get().memberNo, 1);
    reader.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(sdk::Provider<sdk::InternalUserInfo>::get(), second);

    // Null is a valid value that empties the slot, and it keeps this record from reaching later
    // tests.
    sdk::Provider<sdk::InternalUserInfo>::set(nullptr);
    EXPECT_FALSE(sdk::Provider<sdk::InternalUserInfo>::get());
}

TEST(ProviderTest, EachTypeHasItsOwnSlot) {
    auto token = std::make_shared<sdk::Guarded<sdk::InternalToken>>();
    auto error = std::make_shared<sdk::Guarded<sdk::InternalError>>();
    sdk::Provider<sdk::InternalToken>::set(token);
    sdk::Provider<sdk::InternalError>::set(error);
    EXPECT_EQ(sdk::Provider<sdk::InternalToken>::get(), token);
    EXPECT_EQ(sdk::Provider<sdk::InternalError>::get(), error);
    // Clearing one slot must leave the other's object in place, which one shared slot for all
    // types could not do.
    sdk::Provider<sdk::InternalToken>::set(nullptr);
    EXPECT_EQ(sdk::Provider<sdk::InternalError>::get(), error);
    sdk::Provider<sdk::InternalError>::set(nullptr);
}

// The local type gets a slot of its own, so no other test is touched. What the destructor reads is
// not checked; the test passes by reaching its end, and a deadlock would show as a hang.
TEST(ProviderTest, AnObjectReleasedBySetMayUseTheSlotsInItsDestructor) {
    // The previous object is destroyed outside the slot's lock; a destructor that reads the slot
    // (as a core's records may, through the remote logger) must not deadlock.
    struct ReadsSlotOnDestruction {
        ~ReadsSlotOnDestruction() { seen = sdk::Provider<ReadsSlotOnDestruction>::get() != nullptr; }
        bool seen = false;
    };
    sdk::Provider<ReadsSlotOnDestruction>::set(std::make_shared<ReadsSlotOnDestruction>());
    // The first set found an empty slot and released nothing. This one releases the first object,
    // whose destructor calls get on the same slot while set is still running; setting null then
    // does the same with the second.
    sdk::Provider<ReadsSlotOnDestruction>::set(std::make_shared<ReadsSlotOnDestruction>());
    sdk::Provider<ReadsSlotOnDestruction>::set(nullptr);
    SUCCEED();
}

}  // namespace
