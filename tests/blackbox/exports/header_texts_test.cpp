// The world id and the language become header values (the popup pages hand them to the game's web view,
// the shop sends the language): a text holding a control character is refused as an empty one is, and
// the value set before stays. An access token from the launcher's data holding one fails the
// initialisation, and no request carries it.
#include <string>
#include <utility>
#include <vector>

#include "tests/support/blackbox/Harness.h"

namespace exports_test {
namespace {

Recorder& rec() {
    return Recorder::instance();
}

// The controls that split a header or have no meaning in one: CR, LF, both, a tab, DEL and a C1
// control (U+0085, the UTF-8 bytes C2 85).
const std::vector<std::pair<const char*, std::string>>& controls() {
    static const std::vector<std::pair<const char*, std::string>> rows = {
        {"CR LF and a header", "\r\nSet-Cookie: x=1"},
        {"CR", "\r"},
        {"LF", "\n"},
        {"tab", "\t"},
        {"DEL", "\x7F"},
        {"U+0085", "\xC2\x85"}};
    return rows;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

SCENARIO(HeaderTexts, AWorldIdOrLanguageWithAControlIsRefusedAndTheOldOneKept) {
    Platform platform;
    initAndComplete(platform, fullCallbacks());
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 42), 0);
    ASSERT_EQ(OrlixPC_SetLanguage("KO"), 0);

    for (const auto& [name, control] : controls()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OrlixPC_SetGameProfile(("w2" + control).c_str(), 7), ORLIX_PC_RESULT_EMPTY_ARGUMENT);
        EXPECT_EQ(OrlixPC_SetGameProfile((control + "w2").c_str(), 7), ORLIX_PC_RESULT_EMPTY_ARGUMENT);
        EXPECT_EQ(OrlixPC_SetLanguage(("en" + control).c_str()), ORLIX_PC_RESULT_EMPTY_ARGUMENT);
    }

    // The page still carries the profile and the language of before.
    ASSERT_EQ(OrlixPC_GetCouponPopup(), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetCouponPopup"));
    const std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "launcher-access"},
                                                                      {"ServerID", "w1"},
                                                                      {"CharacterNo", "42"},
                                                                      {"Accept-Language", "ko"},
                                                                      {"GameID", "mygame"}};
    EXPECT_EQ(rec().snapshot().couponHeaders.at(0), headers);
    EXPECT_TRUE(rec().snapshot().errors.empty());
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    // Each refusal has its line, and the log holds none of the controls.
    const std::string log = platform.allLogText();
    const std::size_t rows = controls().size();
    EXPECT_EQ(occurrences(log, "OrlixPC_SetGameProfile worldId parameter holds a control character"),
              2 * rows);
    EXPECT_EQ(occurrences(log, "OrlixPC_SetLanguage language parameter holds a control character"), rows);
    for (const char* raw : {"\r", "\t", "\x7F", "\xC2\x85", "Set-Cookie"}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << "the log holds a refused text as it was given";
    }
}

}  // namespace exports_test

namespace exports_test {
namespace {

// An access token from the launcher's data holding a control: the initialisation fails with OnError
// and no request carries the token (the control in any header, or the token's text).
void expectTokenRefused(const std::string& control) {
    const std::string token = "launcher" + control + "access";
    Platform platform({{"access_token", token}});
    OrlixPCConfig config = platform.config();
    const OrlixPCCallback table = fullCallbacks();
    ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
    ASSERT_TRUE(pumpUntil([] {
        return OrlixPC_GetInitState() == ORLIX_PC_INIT_STATE_FAILED || rec().count("OnInitComplete") > 0;
    }));
    EXPECT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_FAILED);
    EXPECT_EQ(rec().count("OnInitComplete"), 0u);
    EXPECT_GE(rec().count("OnError"), 1u);
    for (const auto& request : platform.service().requests()) {
        for (const auto& [name, value] : request.headers) {
            EXPECT_EQ(value.find(control), std::string::npos) << request.path << " " << name;
            EXPECT_EQ(value.find("launcher"), std::string::npos) << request.path << " " << name;
        }
    }
    EXPECT_EQ(OrlixPC_UnInit(), 100);
}

}  // namespace

SCENARIO(HeaderTexts, ALauncherTokenWithSohIsRefusedAndNeverSent) {
    expectTokenRefused("\x01");
}

SCENARIO(HeaderTexts, ALauncherTokenWithDelIsRefusedAndNeverSent) {
    expectTokenRefused("\x7F");
}

SCENARIO(HeaderTexts, ALauncherTokenWithU0085IsRefusedAndNeverSent) {
    expectTokenRefused("\xC2\x85");
}

}  // namespace exports_test
