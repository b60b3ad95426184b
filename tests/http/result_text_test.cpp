/*
 * Checks the lookups that turn numbers and client names into the texts of an error record:
 * function type to name, result code to message, and REST client name to exception message. The
 * two table tests walk local arrays, compare by content and print the failing number. Inputs
 * without an entry are expected to give an empty string, or a bare fallback for client names. The
 * last test also compares addresses, because the lifetime of the returned text matters as much as
 * its wording.
 */
#include <gtest/gtest.h>

#include <string>

#include "OrlixPCSDK.h"
#include "sdk/http/ResultText.h"

namespace {

// The mapping cannot be inverted: 15 and 17 both give ORLIX_PC_FETCH_PRODUCTS, so a name alone
// does not identify the function type.
TEST(CoreResultText, FunctionTypeNames) {
    struct Case {
        int type;
        const char* name;
    };
    const Case cases[] = {
        {0, "ORLIX_PC_INIT"},
        {1, "ORLIX_PC_GET_TOKEN"},
        {4, "ORLIX_PC_GET_STAT"},
        {5, "ORLIX_PC_SET_STAT"},
        {6, "ORLIX_PC_GET_ACHIEVEMENT"},
        {7, "ORLIX_PC_GET_ALL_ACHIEVEMENT"},
        {8, "ORLIX_PC_GET_RANK"},
        {9, "ORLIX_PC_GET_AUTO_POPUP"},
        {10, "ORLIX_PC_GET_MANUAL_POPUP"},
        {11, "ORLIX_PC_GET_NEWS_POPUP"},
        {14, "ORLIX_PC_STASH_CUSTOM_EVENT"},
        {15, "ORLIX_PC_FETCH_PRODUCTS"},
        {16, "ORLIX_PC_FETCH_SHOP_CATEGORIES"},
        {17, "ORLIX_PC_FETCH_PRODUCTS"},
        {18, "ORLIX_PC_START_PURCHASE"},
        {19, "ORLIX_PC_CONFIRM_PURCHASE"},
        {21, "ORLIX_PC_FETCH_INVENTORY"},
        {1002, "INTERNAL_GET_TOTAL"},
        {1003, "INTERNAL_RENEW_TOKEN"},
        {1004, "INTERNAL_RENEW_GUID_TOKEN"},
        {1005, "INTERNAL_GET_MEMBER"},
        {1006, "ORLIX_PC_GET_COMMUNITY_POPUP"},
        {1007, "INTERNAL_SET_PLAYTIME"},
        {1008, "INTERNAL_GET_SHUTDOWN"},
        // Values that are no function type.
        {2, ""},
        {3, ""},
        {12, ""},
        {13, ""},
        {20, ""},
        {1001, ""},
        {-1, ""},
    };
    // EXPECT_STREQ treats a null pointer and "" as different, so the rows for unknown numbers also
    // require a non-null result.
    for (const Case& c : cases) EXPECT_STREQ(sdk::functionTypeName(c.type), c.name) << c.type;
}

// From 255 upwards the codes with a message come in neighbouring pairs: the HTTP failure first,
// then the rejected response one above it, as in 255 and 256.
TEST(CoreResultText, MessagesOfCodesThatReachOnError) {
    struct Case {
        int code;
        const char* message;
    };
    const Case cases[] = {
        {54, "Get Server Config is fail(request)"},
        {155, "vrin_api return error"},
        {158, "commandTask return error"},
        {159, "envtask return error"},
        {255, "Stats call api http(s) error"},
        {256, "Stats call api response error"},
        {305, "Achievement call api http(s) error"},
        {306, "Achievement call api response error"},
        {354, "Leaderboard call api http(s) error"},
        {355, "Leaderboard call api response error"},
        {402, "Member call api http(s) error"},
        {403, "Member call api response error"},
        {458, "Popup call api http(s) error"},
        {459, "Popup call api response error"},
        {503, "CustomLog call api http(s) error"},
        {504, "CustomLog call api response error"},
        {558, "Billing call api http(s) error"},
        {559, "Billing call api response error"},
        {602, "GlobalDomain call api http(s) error"},
        {603, "GlobalDomain call api response error"},
        {653, "Shutdown call api http(s) error"},
        {654, "Shutdown call api response error"},
        {10054, "Auth call api http(s) error"},
        {10055, "Auth call api response error"},
        {10154, "Game call api http(s) error"},
        {10155, "Game call api response error"},
        // Codes answered directly by an export carry no message.
        {0, ""},
        {100, ""},
        {250, ""},
        {900, ""},
    };
    // 900 is expected to be empty here because exception records take their message from
    // restExceptionMessage, which needs the client name as well.
    for (const Case& c : cases) EXPECT_STREQ(sdk::resultMessage(c.code), c.message) << c.code;

    EXPECT_STREQ(sdk::resultText::serverConfigResponseFail, "Get Server Config is fail(response)");
    EXPECT_STREQ(sdk::resultText::internalTokenNull, "internal token is nullptr");
    EXPECT_STREQ(sdk::resultText::initKvrFail, "Fail to get kvr info from api");
}

TEST(CoreResultText, MessagesAreStaticTexts) {
    // OrlixPCError.message is handed to the game as it is: the same code gives the same pointer.
    EXPECT_EQ(sdk::resultMessage(255), sdk::resultMessage(255));
    // The second argument is a temporary string with its own buffer. Equal pointers therefore show
    // that the result does not point into the argument, which would dangle once the call is over.
    EXPECT_EQ(sdk::restExceptionMessage("StatsRest"), sdk::restExceptionMessage(std::string("StatsRest")));
    EXPECT_STREQ(sdk::restExceptionMessage("BillingRest"), "BillingRest exception");
    EXPECT_STREQ(sdk::restExceptionMessage("NoSuchRest"), "exception");
}

}  // namespace
