// The four exports that answer data: version, translation, trace hint and add-in registration, on
// every path before and after Init; and the exports the shared library offers.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <thread>

#include "tests/support/blackbox/Harness.h"

namespace exports_test {
namespace {

// What the add-in was told, on the renewing thread.
struct AddInLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> tokens;
};
AddInLog& addInLog() {
    static auto* log = new AddInLog;
    return *log;
}
void addIn(const char* token) {
    std::lock_guard<std::mutex> lock(addInLog().mutex);
    addInLog().tokens.push_back(token ? token : "<null>");
    addInLog().cv.notify_all();
}

void expectEmpty(const OrlixPCAddInResult& r) {
    const char* accessToken = r.accessToken;
    const char* environment = r.environment;
    const char* gameId = r.gameId;
    const std::int64_t memberNo = r.memberNo;
    ASSERT_NE(accessToken, nullptr);
    ASSERT_NE(environment, nullptr);
    ASSERT_NE(gameId, nullptr);
    EXPECT_STREQ(accessToken, "");
    EXPECT_STREQ(environment, "");
    EXPECT_STREQ(gameId, "");
    EXPECT_EQ(memberNo, 0);
}

void expectEmptyHint(const OrlixPCTraceHint& h, int result) {
    const int got = h.result;
    EXPECT_EQ(got, result);
    for (const char* t : {h.sessionId, h.refSessionId, h.uuid, h.serviceProtocol, h.refSourceType}) {
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, "");
    }
}

}  // namespace

SCENARIO(DataExports, BeforeInitAndAfterUnInit) {
    Platform platform;
    // Before any Init at all (the remote log still points at the build's address).
    EXPECT_STREQ(OrlixPC_GetSDKVersion(), "2.6.0");
    EXPECT_EQ(OrlixPC_GetSDKVersion(), OrlixPC_GetSDKVersion());
    const wchar_t* key = OrlixPC_TranslateLanguage("orlix_view_do_not_show_today");
    EXPECT_STREQ(key, L"orlix_view_do_not_show_today");
    EXPECT_EQ(key, OrlixPC_TranslateLanguage("orlix_view_do_not_show_today"));
    const wchar_t* none = OrlixPC_TranslateLanguage(nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, L"");
    EXPECT_EQ(none, OrlixPC_TranslateLanguage(nullptr));
    EXPECT_EQ(none, OrlixPC_TranslateLanguage(""));
    expectEmptyHint(OrlixPC_GetTraceHint(), 100);
    OrlixPCAddInCallback function = addIn;
    expectEmpty(OrlixPC_RegisterAddInCallback(&function));
    expectEmpty(OrlixPC_RegisterAddInCallback(nullptr));
    // Every empty answer is the one pooled empty text.
    // (Packed records: their fields are copied out before they are compared.)
    const char* emptyUuid = OrlixPC_GetTraceHint().uuid;
    const char* emptyGameId = OrlixPC_RegisterAddInCallback(nullptr).gameId;
    EXPECT_EQ(emptyUuid, emptyGameId);

    // After a session ended, with the events now visible.
    initAndComplete(platform, fullCallbacks());
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_STREQ(OrlixPC_GetSDKVersion(), "2.6.0");
    EXPECT_EQ(OrlixPC_TranslateLanguage("orlix_view_do_not_show_today"), key);
    expectEmptyHint(OrlixPC_GetTraceHint(), 100);
    expectEmpty(OrlixPC_RegisterAddInCallback(&function));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.getsdkversion.success"));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.translatelanguage.try"));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.gettracehint.try"));
    // Uninitialised: no outcome event, and the registration sends none at all.
    ASSERT_TRUE(platform.waitForEvent("pcsdk.getsdkversion.try"));
    EXPECT_EQ(platform.eventCount("pcsdk.translatelanguage.success"), 0u);
    EXPECT_EQ(platform.eventCount("pcsdk.gettracehint.fail"), 0u);
    EXPECT_EQ(platform.eventCount("pcsdk.gettracehint.success"), 0u);
    for (const auto& e : platform.events()) EXPECT_EQ(e.type.find("registeraddincallback"), std::string::npos);
    std::lock_guard<std::mutex> lock(addInLog().mutex);
    EXPECT_TRUE(addInLog().tokens.empty());
}

SCENARIO(DataExports, AfterInit) {
    // The launcher's token lives one second, each renewed one too: renewals come every 0.9 s.
    setenv("expire_in", "1", 1);
    setenv("ref_session_id", "ref-session", 1);
    setenv("uuid", "launcher-uuid", 1);
    Platform platform;
    platform.auth->setLifetime(1);
    initAndComplete(platform, fullCallbacks());

    // Translations: the current language, else English, else the key; the same pointer twice.
    ASSERT_EQ(OrlixPC_SetLanguage("ko"), 0);
    const wchar_t* korean = OrlixPC_TranslateLanguage("orlix_view_do_not_show_week");
    EXPECT_STREQ(korean, L"7일 동안 그만");
    ASSERT_EQ(OrlixPC_SetLanguage("fr"), 0);
    EXPECT_STREQ(OrlixPC_TranslateLanguage("orlix_view_do_not_show_week"), L"Do not show this again for 7 Days");
    EXPECT_EQ(OrlixPC_TranslateLanguage("orlix_view_do_not_show_week"),
              OrlixPC_TranslateLanguage("orlix_view_do_not_show_week"));
    EXPECT_STREQ(OrlixPC_TranslateLanguage("no.such.key"), L"no.such.key");
    EXPECT_STREQ(OrlixPC_TranslateLanguage(nullptr), L"");
    EXPECT_STREQ(korean, L"7일 동안 그만");  // a pooled text outlives later calls

    // The trace hint: the session id is the transaction id every request carries.
    // (Packed records: their fields are copied out before they are compared.)
    const OrlixPCTraceHint hint = OrlixPC_GetTraceHint();
    const int hintResult = hint.result;
    const char* sessionId = hint.sessionId;
    const char* refSessionId = hint.refSessionId;
    const char* uuid = hint.uuid;
    const char* serviceProtocol = hint.serviceProtocol;
    EXPECT_EQ(hintResult, 0);
    const auto member = platform.requestsTo(sim::MemberRoutes::kPath).at(0);
    EXPECT_EQ(member.header("transaction-id").value_or("?"), std::string(sessionId));
    EXPECT_STREQ(refSessionId, "ref-session");
    EXPECT_STREQ(uuid, "launcher-uuid");
    EXPECT_STREQ(serviceProtocol, "");
    const OrlixPCTraceHint again = OrlixPC_GetTraceHint();
    const char* againSessionId = again.sessionId;
    const char* againUuid = again.uuid;
    const char* againServiceProtocol = again.serviceProtocol;
    EXPECT_EQ(againSessionId, sessionId);
    EXPECT_EQ(againUuid, uuid);
    EXPECT_EQ(againServiceProtocol, serviceProtocol);
    ASSERT_TRUE(platform.waitForEvent("pcsdk.gettracehint.success", 2));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.ontracehint", 2));
    ASSERT_TRUE(platform.waitForEvent("pcsdk.translatelanguage.success", 5));

    // Registration: a null address or a null function registers nothing.
    expectEmpty(OrlixPC_RegisterAddInCallback(nullptr));
    OrlixPCAddInCallback nothing = nullptr;
    expectEmpty(OrlixPC_RegisterAddInCallback(&nothing));
    OrlixPCAddInCallback function = addIn;
    const OrlixPCAddInResult result = OrlixPC_RegisterAddInCallback(&function);
    const std::string registeredToken = result.accessToken;
    EXPECT_FALSE(registeredToken.empty());
    EXPECT_STREQ(result.environment, platform.config().env);
    EXPECT_STREQ(result.gameId, "mygame");
    const std::int64_t registeredMember = result.memberNo;
    EXPECT_EQ(registeredMember, static_cast<std::int64_t>(Platform::kMemberNo));

    // The add-in hears of the next renewal, on the renewing thread; the registered text stays.
    {
        std::unique_lock<std::mutex> lock(addInLog().mutex);
        ASSERT_TRUE(addInLog().cv.wait_for(lock, 30s, [&] {
            for (const auto& t : addInLog().tokens) {
                if (t != registeredToken) return true;
            }
            return false;
        })) << "renewal requests: " << platform.auth->requestCount(sim::AuthRoutes::Endpoint::renew);
        EXPECT_EQ(addInLog().tokens.back().rfind("access-", 0), 0u);
    }
    EXPECT_EQ(std::string(result.accessToken), registeredToken);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    // After UnInit the registration is gone with the token task; texts answered stay valid.
    expectEmpty(OrlixPC_RegisterAddInCallback(&function));
    EXPECT_EQ(std::string(result.gameId), "mygame");
}

SCENARIO(DataExports, TextPoolsFromTwoThreads) {
    Platform platform;
    initAndComplete(platform, fullCallbacks());
    std::vector<const wchar_t*> a(200), b(200);
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) b[i] = OrlixPC_TranslateLanguage(("key-" + std::to_string(i)).c_str());
    });
    for (int i = 0; i < 200; ++i) a[i] = OrlixPC_TranslateLanguage(("key-" + std::to_string(i)).c_str());
    other.join();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(a[i], b[i]);
        EXPECT_EQ(std::wstring(a[i]), L"key-" + std::to_wstring(i));
    }
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

TEST(SharedLibrary, OffersTheExportsBuiltSoFar) {
    void* self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    for (const char* name :
         {"OrlixPC_Init", "OrlixPC_UnInit", "OrlixPC_GetInitState", "OrlixPC_RunCallback", "OrlixPC_GetToken",
          "OrlixPC_GetUser", "OrlixPC_GetStat", "OrlixPC_SetStat", "OrlixPC_GetAchievement",
          "OrlixPC_GetAllAchievement", "OrlixPC_GetRank", "OrlixPC_RegisterAddInCallback", "OrlixPC_SetGameProfile",
          "OrlixPC_GetAutoPopup", "OrlixPC_GetManualPopup", "OrlixPC_GetNewsPopup", "OrlixPC_GetCouponPopup",
          "OrlixPC_GetCommunityPopup", "OrlixPC_SetPopupDisallowed", "OrlixPC_GetSDKVersion", "OrlixPC_SetLanguage",
          "OrlixPC_TranslateLanguage", "OrlixPC_StashCustomEvent", "OrlixPC_GetTraceHint"}) {
        EXPECT_NE(dlsym(self, name), nullptr) << name;
    }
    // Nothing of the library's inside is reachable by name.
    EXPECT_EQ(dlsym(self, "_ZN3sdk7getCoreEv"), nullptr);
}

}  // namespace exports_test
