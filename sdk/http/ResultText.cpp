/*
 * Turns function types, result codes and REST class names into fixed texts by scanning constant
 * tables from the top. The two tables keyed by a number share one lookup template, while the one
 * keyed by a name has its own loop in restExceptionMessage. A lookup allocates nothing and changes
 * no state, so calls may come in any order and from several threads at once. A key without a row
 * gets a literal instead of a null pointer.
 */
#include "sdk/http/ResultText.h"

#include "OrlixPCSDK.h"

namespace sdk {

namespace {

// The row owns nothing: text points at a string literal, which is why a lookup may hand the
// pointer out without a copy.
struct CodeText {
    int code;
    const char* text;
};

// Two function types share the text "ORLIX_PC_FETCH_PRODUCTS", so a name cannot be mapped back to
// one type. A type added without a row here still compiles and is reported with an empty name.
constexpr CodeText kFunctionTypeNames[] = {
    {ORLIX_PC_FUNC_INIT, "ORLIX_PC_INIT"},
    {ORLIX_PC_FUNC_GET_TOKEN, "ORLIX_PC_GET_TOKEN"},
    {ORLIX_PC_FUNC_GET_STAT, "ORLIX_PC_GET_STAT"},
    {ORLIX_PC_FUNC_SET_STAT, "ORLIX_PC_SET_STAT"},
    {ORLIX_PC_FUNC_GET_ACHIEVEMENT, "ORLIX_PC_GET_ACHIEVEMENT"},
    {ORLIX_PC_FUNC_GET_ALL_ACHIEVEMENT, "ORLIX_PC_GET_ALL_ACHIEVEMENT"},
    {ORLIX_PC_FUNC_GET_RANK, "ORLIX_PC_GET_RANK"},
    {ORLIX_PC_FUNC_GET_AUTO_POPUP, "ORLIX_PC_GET_AUTO_POPUP"},
    {ORLIX_PC_FUNC_GET_MANUAL_POPUP, "ORLIX_PC_GET_MANUAL_POPUP"},
    {ORLIX_PC_FUNC_GET_NEWS_POPUP, "ORLIX_PC_GET_NEWS_POPUP"},
    {ORLIX_PC_FUNC_STASH_CUSTOM_EVENT, "ORLIX_PC_STASH_CUSTOM_EVENT"},
    // The product probe of OrlixPC_IAPInit reports under the name of the products export.
    {ORLIX_PC_FUNC_IAP_INIT_PRODUCTS, "ORLIX_PC_FETCH_PRODUCTS"},
    {ORLIX_PC_FUNC_FETCH_SHOP_CATEGORIES, "ORLIX_PC_FETCH_SHOP_CATEGORIES"},
    {ORLIX_PC_FUNC_FETCH_PRODUCTS, "ORLIX_PC_FETCH_PRODUCTS"},
    {ORLIX_PC_FUNC_START_PURCHASE, "ORLIX_PC_START_PURCHASE"},
    {ORLIX_PC_FUNC_CONFIRM_PURCHASE, "ORLIX_PC_CONFIRM_PURCHASE"},
    {ORLIX_PC_FUNC_FETCH_INVENTORY, "ORLIX_PC_FETCH_INVENTORY"},
    {ORLIX_PC_FUNC_INTERNAL_GET_TOTAL, "INTERNAL_GET_TOTAL"},
    {ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN, "INTERNAL_RENEW_TOKEN"},
    {ORLIX_PC_FUNC_INTERNAL_RENEW_GUID_TOKEN, "INTERNAL_RENEW_GUID_TOKEN"},
    {ORLIX_PC_FUNC_INTERNAL_GET_MEMBER, "INTERNAL_GET_MEMBER"},
    {ORLIX_PC_FUNC_GET_COMMUNITY_POPUP, "ORLIX_PC_GET_COMMUNITY_POPUP"},
    {ORLIX_PC_FUNC_INTERNAL_SET_PLAYTIME, "INTERNAL_SET_PLAYTIME"},
    {ORLIX_PC_FUNC_INTERNAL_GET_SHUTDOWN, "INTERNAL_GET_SHUTDOWN"},
};

// The paired rows keep two failures apart: ServiceAnswer.cpp reports a client's httpErrorCode for
// a status other than 200, and its responseErrorCode when the envelope's code or payload is not
// what the operation expects.
constexpr CodeText kResultMessages[] = {
    {ORLIX_PC_RESULT_SERVER_CONFIG_FAIL, resultText::serverConfigRequestFail},
    {ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR, resultText::launcherTokenError},
    {ORLIX_PC_RESULT_COMMAND_LINE_TOKEN_ERROR, resultText::commandTaskTokenError},
    {ORLIX_PC_RESULT_ENVIRONMENT_TOKEN_ERROR, resultText::envTaskTokenError},
    {ORLIX_PC_RESULT_STAT_HTTP_ERROR, "Stats call api http(s) error"},
    {ORLIX_PC_RESULT_STAT_RESPONSE_ERROR, "Stats call api response error"},
    {ORLIX_PC_RESULT_ACHIEVEMENT_HTTP_ERROR, "Achievement call api http(s) error"},
    {ORLIX_PC_RESULT_ACHIEVEMENT_RESPONSE_ERROR, "Achievement call api response error"},
    {ORLIX_PC_RESULT_RANK_HTTP_ERROR, "Leaderboard call api http(s) error"},
    {ORLIX_PC_RESULT_RANK_RESPONSE_ERROR, "Leaderboard call api response error"},
    {ORLIX_PC_RESULT_MEMBER_HTTP_ERROR, "Member call api http(s) error"},
    {ORLIX_PC_RESULT_MEMBER_RESPONSE_ERROR, "Member call api response error"},
    {ORLIX_PC_RESULT_POPUP_HTTP_ERROR, "Popup call api http(s) error"},
    {ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR, "Popup call api response error"},
    {ORLIX_PC_RESULT_CUSTOM_EVENT_HTTP_ERROR, "CustomLog call api http(s) error"},
    {ORLIX_PC_RESULT_CUSTOM_EVENT_RESPONSE_ERROR, "CustomLog call api response error"},
    {ORLIX_PC_RESULT_BILLING_HTTP_ERROR, "Billing call api http(s) error"},
    {ORLIX_PC_RESULT_BILLING_RESPONSE_ERROR, "Billing call api response error"},
    {ORLIX_PC_RESULT_TOTAL_HTTP_ERROR, "GlobalDomain call api http(s) error"},
    {ORLIX_PC_RESULT_TOTAL_RESPONSE_ERROR, "GlobalDomain call api response error"},
    {ORLIX_PC_RESULT_SHUTDOWN_HTTP_ERROR, "Shutdown call api http(s) error"},
    {ORLIX_PC_RESULT_SHUTDOWN_RESPONSE_ERROR, "Shutdown call api response error"},
    {ORLIX_PC_RESULT_AUTH_HTTP_ERROR, "Auth call api http(s) error"},
    {ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR, "Auth call api response error"},
    {ORLIX_PC_RESULT_GAME_HTTP_ERROR, "Game call api http(s) error"},
    {ORLIX_PC_RESULT_GAME_RESPONSE_ERROR, "Game call api response error"},
};

// The key is a string_view so that == compares characters; two const char* would compare
// addresses.
struct NameText {
    std::string_view name;
    const char* text;
};

// Each text is stored whole rather than joined from the name at run time, since a joined string
// would need an owner and could fail to allocate inside a noexcept function. A key must equal the
// client's restName exactly, case included.
constexpr NameText kRestExceptionMessages[] = {
    {"StatsRest", "StatsRest exception"},
    {"AchievementRest", "AchievementRest exception"},
    {"LeaderboardRest", "LeaderboardRest exception"},
    {"MemberRest", "MemberRest exception"},
    {"GlobalDomainRest", "GlobalDomainRest exception"},
    {"GameRest", "GameRest exception"},
    {"CustomLogRest", "CustomLogRest exception"},
    {"ShutdownRest", "ShutdownRest exception"},
    {"PopupRest", "PopupRest exception"},
    {"BillingRest", "BillingRest exception"},
    {"AuthRest", "AuthRest exception"},
    {"ServerConfigRest", "ServerConfigRest exception"},
};

// Taking the array by reference lets N be deduced, so a table can gain rows without a count to
// keep in step.
template <std::size_t N>
const char* find(const CodeText (&table)[N], int code) noexcept {
    for (const CodeText& entry : table) {
        // The first match wins, so a second row for the same code would never be reached. Code 4
        // passes the first two rows of kFunctionTypeNames and returns at the third.
        if (entry.code == code) return entry.text;
    }
    return "";
}

}  // namespace

const char* functionTypeName(int functionType) noexcept {
    return find(kFunctionTypeNames, functionType);
}

const char* resultMessage(int result) noexcept {
    return find(kResultMessages, result);
}

// The result points into the table and not into restClassName, so the caller's name need only live
// for the call.
const char* restExceptionMessage(std::string_view restClassName) noexcept {
    for (const NameText& entry : kRestExceptionMessages) {
        if (entry.name == restClassName) return entry.text;
    }
    // "Stats" ends here as well as an empty name, because a prefix of a key is no match.
    return "exception";
}

}  // namespace sdk
