/*
 * OrlixPCSDK.h - the C interface of the Orlix PC SDK (libOrlixPCSDK.so / OrlixPCSDK.dll), version 2.6.0.
 *
 * This is the only file a game includes. It compiles as C99 and as C++.
 *
 * How the library talks to a game
 * -------------------------------
 * 1. Fill an OrlixPCConfig and an OrlixPCCallback table and call OrlixPC_Init. It returns at once; the
 *    network part of the initialisation runs on a thread of the library and ends with OnInitComplete
 *    (or OnError with functionType ORLIX_PC_FUNC_INIT).
 * 2. Call OrlixPC_RunCallback regularly (for example once a frame) on ONE thread of the game. Every
 *    callback of the table runs inside OrlixPC_RunCallback, on that thread, and nowhere else. The only
 *    exception are the add-in callbacks of OrlixPC_RegisterAddInCallback, which run on a thread of the
 *    library.
 * 3. Call the other exports from the same thread as OrlixPC_Init, OrlixPC_UnInit and
 *    OrlixPC_RunCallback. A service export answers 0 when the request was accepted; its answer arrives
 *    later through the table (or through OnError). Every export answers 100 (not initialised) until
 *    the initialisation has completed (OrlixPC_GetInitState answers 3), except where noted.
 * 4. Call OrlixPC_UnInit before the game ends. Afterwards the library can be initialised again.
 *
 * No C++ exception ever leaves an export; an unexpected failure inside answers 900.
 *
 * Forks. A process forked before the library started any thread of its own is a process like any
 * other: it may call OrlixPC_Init and use the library (a crash handler or a launcher that forks
 * early). Loading the library starts no thread, and no export does before the process's first
 * OrlixPC_Init (OrlixPC_GetSDKVersion included): the remote events of the exports called before it
 * wait in the library's memory (the newest 256) and go out once the first OrlixPC_Init is called,
 * whatever it answers, ahead of its own. A process that never calls OrlixPC_Init sends none of them;
 * a child forked while they wait sends them after its own first OrlixPC_Init. The first
 * OrlixPC_Init starts the library's threads. A child forked once they have started finds the
 * library not initialised for good: its exports answer 100 there (OrlixPC_Init too), it touches none
 * of the threads the library runs in the parent nor the locks they may hold, and the child's exit is
 * clean. Those threads run until the process ends, so this holds also for a child forked after
 * OrlixPC_UnInit. As with any library, fork while no other thread of the game is inside an export.
 *
 * Texts and ownership
 * -------------------
 * - Narrow texts (const char*) are UTF-8. Wide texts (const wchar_t*) hold one character per unit:
 *   UTF-32 code points on Linux, UTF-16 on Windows. Which fields are wide is part of the interface.
 * - Texts and arrays that a callback receives belong to the library and are valid ONLY during that
 *   call: copy what you keep, free nothing. A text field of a delivered record is never null; an
 *   array may be null when its count is 0.
 * - OrlixPCError.message is a static text of the library, valid for the life of the library.
 * - Texts answered by OrlixPC_GetSDKVersion, OrlixPC_TranslateLanguage, OrlixPC_GetTraceHint and
 *   OrlixPC_RegisterAddInCallback are kept by the library until it is unloaded: keep the pointers,
 *   free nothing. Those texts are never null (an absent value is an empty text).
 * - Records and texts the game passes in are read during the call only.
 *
 * Layout
 * ------
 * OrlixPCConfig and OrlixPCCallback use natural alignment. Every other record is declared with 4-byte
 * packing (#pragma pack(push, 4)): no member is aligned beyond 4 bytes, so a pointer or a 64-bit field
 * may start at any multiple of 4 (OrlixPCStat is 36 bytes with memberNo at offset 20). The header sets
 * its packing itself, whatever packing is in effect where it is included. Sizes and offsets given in
 * the comments are those of 64-bit builds.
 */
#ifndef ORLIX_PC_SDK_H
#define ORLIX_PC_SDK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#if defined(ORLIX_PC_BUILDING_SDK)
#define ORLIX_PC_API __declspec(dllexport)
#else
#define ORLIX_PC_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
/* The library is built with hidden visibility; only what carries this attribute is exported. */
#define ORLIX_PC_API __attribute__((visibility("default")))
#else
#define ORLIX_PC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------------------------------------ */

/* Every export that answers a code answers one of these; OrlixPCError.result carries them too. */
typedef int OrlixPCResult;

enum OrlixPCResultCode {
    ORLIX_PC_RESULT_SUCCESS = 0,

    /* OrlixPC_Init, synchronous checks */
    ORLIX_PC_RESULT_INVALID_CONFIG = 50,      /* empty appKey, secretKey or gameId, or a negative logLevel */
    ORLIX_PC_RESULT_INVALID_CALLBACK = 51,    /* OnError or OnInitComplete missing */
    ORLIX_PC_RESULT_INVALID_LOG_LEVEL = 52,   /* logLevel not 1 to 4 */
    ORLIX_PC_RESULT_INVALID_LOG_PATH = 53,    /* logPath given but no such file or directory */
    ORLIX_PC_RESULT_SERVER_CONFIG_FAIL = 54,  /* server configuration could not be fetched (OnError) */
    /* empty or null language / world id, or one holding a control character; a language over 35 bytes */
    ORLIX_PC_RESULT_EMPTY_ARGUMENT = 55,
    ORLIX_PC_RESULT_TRUST_STORE_UNREADABLE = 56, /* the trust store ($SSL_CERT_FILE) is not a readable regular file (OnError) */

    /* State */
    ORLIX_PC_RESULT_NOT_INITIALIZED = 100,     /* no core, or OrlixPC_GetInitState is not 3 */
    ORLIX_PC_RESULT_ALREADY_INITIALIZED = 101, /* OrlixPC_Init called while initialised or initialising */
    ORLIX_PC_RESULT_NO_TASK = 102,             /* OrlixPC_RunCallback: the core has no tasks */
    ORLIX_PC_RESULT_EMPTY_CALLBACK_JOB = 103,  /* OrlixPC_RunCallback: an empty job was found in the queue */

    /* Sign-in and token */
    ORLIX_PC_RESULT_LAUNCHER_INIT_FAIL = 150,       /* the launcher library could not be initialised */
    ORLIX_PC_RESULT_TASK_MISSING = 151,             /* the task an operation needs is missing */
    ORLIX_PC_RESULT_NO_ON_TOKEN = 153,              /* OnToken missing */
    ORLIX_PC_RESULT_NO_ON_USER = 154,               /* OnUser missing */
    ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR = 155,     /* the launcher answered the token request with an error */
    ORLIX_PC_RESULT_COMMAND_LINE_DATA_MISSING = 156, /* launcher data on the command line not available */
    ORLIX_PC_RESULT_ENVIRONMENT_DATA_MISSING = 157,  /* launcher data in the environment not available */
    ORLIX_PC_RESULT_COMMAND_LINE_TOKEN_ERROR = 158,  /* token from command-line launcher data in error */
    ORLIX_PC_RESULT_ENVIRONMENT_TOKEN_ERROR = 159,   /* token from environment launcher data in error */

    /* Stats */
    ORLIX_PC_RESULT_STAT_EMPTY_ID = 250,
    ORLIX_PC_RESULT_STAT_NO_TOKEN = 251,
    ORLIX_PC_RESULT_STAT_TASK_MISSING = 252,
    ORLIX_PC_RESULT_NO_ON_GET_STAT = 253,
    ORLIX_PC_RESULT_NO_ON_SET_STAT = 254,
    ORLIX_PC_RESULT_STAT_HTTP_ERROR = 255,     /* externalError: the HTTP status */
    ORLIX_PC_RESULT_STAT_RESPONSE_ERROR = 256, /* externalError: the service's code, or 0 */

    /* Achievements */
    ORLIX_PC_RESULT_ACHIEVEMENT_EMPTY_ID = 300,
    ORLIX_PC_RESULT_ACHIEVEMENT_NO_TOKEN = 301,
    ORLIX_PC_RESULT_ACHIEVEMENT_TASK_MISSING = 302,
    ORLIX_PC_RESULT_NO_ON_GET_ACHIEVEMENT = 303,
    ORLIX_PC_RESULT_NO_ON_GET_ALL_ACHIEVEMENT = 304,
    ORLIX_PC_RESULT_ACHIEVEMENT_HTTP_ERROR = 305,
    ORLIX_PC_RESULT_ACHIEVEMENT_RESPONSE_ERROR = 306,

    /* Leaderboard */
    ORLIX_PC_RESULT_RANK_INVALID_ARGUMENT = 350, /* empty leaderboard id, page index 0 or page size 0 */
    ORLIX_PC_RESULT_RANK_NO_TOKEN = 351,
    ORLIX_PC_RESULT_RANK_TASK_MISSING = 352,
    ORLIX_PC_RESULT_NO_ON_GET_RANK = 353,
    ORLIX_PC_RESULT_RANK_HTTP_ERROR = 354,
    ORLIX_PC_RESULT_RANK_RESPONSE_ERROR = 355,

    /* Member data */
    ORLIX_PC_RESULT_MEMBER_NO_TOKEN = 400,
    ORLIX_PC_RESULT_MEMBER_TASK_MISSING = 401,
    ORLIX_PC_RESULT_MEMBER_HTTP_ERROR = 402,
    ORLIX_PC_RESULT_MEMBER_RESPONSE_ERROR = 403,

    /* Popups */
    ORLIX_PC_RESULT_POPUP_EMPTY_RESOURCE_KEY = 450,
    ORLIX_PC_RESULT_POPUP_NO_TOKEN = 451,
    ORLIX_PC_RESULT_POPUP_TASK_MISSING = 452,
    ORLIX_PC_RESULT_NO_ON_GET_AUTO_POPUP = 453,
    ORLIX_PC_RESULT_NO_ON_GET_MANUAL_POPUP = 454,
    ORLIX_PC_RESULT_NO_ON_GET_NEWS_POPUP = 455,
    ORLIX_PC_RESULT_NO_ON_GET_COUPON_POPUP = 456,
    ORLIX_PC_RESULT_NO_ON_GET_COMMUNITY_POPUP = 457,
    ORLIX_PC_RESULT_POPUP_HTTP_ERROR = 458,
    ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR = 459,
    ORLIX_PC_RESULT_NO_GAME_PROFILE = 460, /* OrlixPC_SetGameProfile was not called */

    /* Custom events */
    ORLIX_PC_RESULT_CUSTOM_EVENT_EMPTY_NAME = 500,
    ORLIX_PC_RESULT_CUSTOM_EVENT_TASK_MISSING = 501,
    ORLIX_PC_RESULT_NO_ON_SEND_CUSTOM_EVENT = 502,
    ORLIX_PC_RESULT_CUSTOM_EVENT_HTTP_ERROR = 503,
    ORLIX_PC_RESULT_CUSTOM_EVENT_RESPONSE_ERROR = 504,

    /* Shop and billing */
    ORLIX_PC_RESULT_PURCHASE_INVALID_PRODUCTS = 550, /* size below 1 or null product array */
    ORLIX_PC_RESULT_NO_SHOP_KEY = 552,               /* OrlixPC_IAPInit has not stored a shop key */
    ORLIX_PC_RESULT_NO_ON_FETCH_SHOP_CATEGORIES = 553,
    ORLIX_PC_RESULT_NO_ON_FETCH_PRODUCTS = 554,
    ORLIX_PC_RESULT_NO_ON_START_PURCHASE = 555,
    ORLIX_PC_RESULT_NO_ON_CONFIRM_PURCHASE = 556,
    ORLIX_PC_RESULT_NO_ON_FETCH_INVENTORY = 557,
    ORLIX_PC_RESULT_BILLING_HTTP_ERROR = 558, /* also OrlixPC_IAPInit when its product request failed */
    ORLIX_PC_RESULT_BILLING_RESPONSE_ERROR = 559,

    /* Policy totals */
    ORLIX_PC_RESULT_TOTAL_TASK_MISSING = 601,
    ORLIX_PC_RESULT_TOTAL_HTTP_ERROR = 602,
    ORLIX_PC_RESULT_TOTAL_RESPONSE_ERROR = 603,

    /* Shutdown policy */
    ORLIX_PC_RESULT_SHUTDOWN_NO_TOKEN = 650,
    ORLIX_PC_RESULT_SHUTDOWN_TASK_MISSING = 651,
    ORLIX_PC_RESULT_SHUTDOWN_HTTP_ERROR = 653,
    ORLIX_PC_RESULT_SHUTDOWN_RESPONSE_ERROR = 654,

    ORLIX_PC_RESULT_EXCEPTION = 900, /* unexpected failure inside the library */

    /* Authentication (token renewal, guid renewal, token conversion) */
    ORLIX_PC_RESULT_AUTH_HTTP_ERROR = 10054,
    ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR = 10055,

    /* Play-time report */
    ORLIX_PC_RESULT_GAME_HTTP_ERROR = 10154,
    ORLIX_PC_RESULT_GAME_RESPONSE_ERROR = 10155
};

/* Values of OrlixPCError.functionType: which operation failed. */
typedef enum ApiFunctionType {
    ORLIX_PC_FUNC_INIT = 0,                  /* network part of OrlixPC_Init */
    ORLIX_PC_FUNC_GET_TOKEN = 1,             /* OrlixPC_GetToken / the sign-in token */
    ORLIX_PC_FUNC_GET_STAT = 4,              /* OrlixPC_GetStat */
    ORLIX_PC_FUNC_SET_STAT = 5,              /* OrlixPC_SetStat */
    ORLIX_PC_FUNC_GET_ACHIEVEMENT = 6,       /* OrlixPC_GetAchievement */
    ORLIX_PC_FUNC_GET_ALL_ACHIEVEMENT = 7,   /* OrlixPC_GetAllAchievement */
    ORLIX_PC_FUNC_GET_RANK = 8,              /* OrlixPC_GetRank */
    ORLIX_PC_FUNC_GET_AUTO_POPUP = 9,        /* OrlixPC_GetAutoPopup */
    ORLIX_PC_FUNC_GET_MANUAL_POPUP = 10,     /* OrlixPC_GetManualPopup */
    ORLIX_PC_FUNC_GET_NEWS_POPUP = 11,       /* OrlixPC_GetNewsPopup */
    ORLIX_PC_FUNC_STASH_CUSTOM_EVENT = 14,   /* OrlixPC_StashCustomEvent */
    ORLIX_PC_FUNC_IAP_INIT_PRODUCTS = 15,    /* the product request made by OrlixPC_IAPInit */
    ORLIX_PC_FUNC_FETCH_SHOP_CATEGORIES = 16, /* OrlixPC_FetchShopCategories */
    ORLIX_PC_FUNC_FETCH_PRODUCTS = 17,       /* OrlixPC_FetchProducts */
    ORLIX_PC_FUNC_START_PURCHASE = 18,       /* OrlixPC_StartPurchase */
    ORLIX_PC_FUNC_CONFIRM_PURCHASE = 19,     /* OrlixPC_ConfirmPurchase */
    ORLIX_PC_FUNC_FETCH_INVENTORY = 21,      /* OrlixPC_FetchInventory */
    /* Internal operations. Of these only ORLIX_PC_FUNC_GET_COMMUNITY_POPUP reaches OnError. */
    ORLIX_PC_FUNC_INTERNAL_GET_TOTAL = 1002,
    ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN = 1003,
    ORLIX_PC_FUNC_INTERNAL_RENEW_GUID_TOKEN = 1004,
    ORLIX_PC_FUNC_INTERNAL_GET_MEMBER = 1005,
    ORLIX_PC_FUNC_GET_COMMUNITY_POPUP = 1006, /* token conversion of OrlixPC_GetCommunityPopup */
    ORLIX_PC_FUNC_INTERNAL_SET_PLAYTIME = 1007,
    ORLIX_PC_FUNC_INTERNAL_GET_SHUTDOWN = 1008
} ApiFunctionType;

/* Answers of OrlixPC_GetInitState. */
typedef enum OrlixPCInitState {
    /* Not initialised: before the first OrlixPC_Init, and after OrlixPC_UnInit ended a session (it
     * answers 0, or 100 for a failed session). */
    ORLIX_PC_INIT_STATE_NONE = 0,
    ORLIX_PC_INIT_STATE_INITIALIZING = 1, /* OrlixPC_Init returned 0; the network part is running */
    /* Initialisation failed. When OrlixPC_Init itself answered a failure (other than 101), no session
     * was started: OrlixPC_UnInit answers 100 and changes nothing, and the state stays 2 until the
     * next OrlixPC_Init, which may be called at once. When the network part ended in OnError, or
     * OrlixPC_Init answered 101 while a session ran (that session is failed too: its service exports
     * answer 100), OrlixPC_UnInit ends the session (answering 100) and the state is 0. */
    ORLIX_PC_INIT_STATE_FAILED = 2,
    ORLIX_PC_INIT_STATE_INITIALIZED = 3 /* ready: the service exports accept calls */
} OrlixPCInitState;

/* ------------------------------------------------------------------------------------------------
 * Input records with natural alignment
 * ------------------------------------------------------------------------------------------------ */

/* Natural alignment even when the including file has a packing of its own in effect. */
#pragma pack(push, 8)

/* Input of OrlixPC_Init. Read during the call; the library copies what it keeps. 48 bytes on 64-bit. */
typedef struct OrlixPCConfig {
    /* Environment name, lower-cased by the library: "live", "sandbox", "dev", "dev2", "qa", "qa2", an
     * empty text, or the API host itself: a host name, a dotted IPv4 address or an IPv6 address in
     * brackets, with an optional port 1 to 65535 ("localhost:8443", "[::1]:8443"). Any other text (a
     * path, a query, user information, a blank, a control character, ...) ends the network part of
     * OrlixPC_Init with OnError 54 before any request; the text is neither logged nor sent. */
    const char* env;
    const char* appKey;    /* application key; must not be empty */
    const char* secretKey; /* application secret; must not be empty */
    /* Game identifier; must not be empty. It stands in the URL paths of the stats, achievement and
     * shop requests as one segment: a game id holding '/', '?', '#', '%', '[' or ']', or that is "."
     * or "..", makes those exports answer 900 (see Services). */
    const wchar_t* gameId;
    /* 1 none, 2 error, 3 info, 4 debug. Negative: 50 (invalid configuration); 0 or above 4: 52. */
    int logLevel;
    /* Directory of the log file OrlixPCSDK.log. Null or empty: the current directory. A path that
     * does not exist, or holds a code point no file name can (a lone surrogate, one past U+10FFFF),
     * answers 53. */
    const wchar_t* logPath;
} OrlixPCConfig;

#pragma pack(pop)

/* ------------------------------------------------------------------------------------------------
 * Records with 4-byte packing
 * ------------------------------------------------------------------------------------------------ */
#pragma pack(push, 4)

/* Argument of OnError. 20 bytes. */
typedef struct OrlixPCError {
    int functionType;    /* ApiFunctionType of the failed operation */
    int result;          /* OrlixPCResult code */
    const char* message; /* static text of the library describing the failure; never freed */
    /* The HTTP status of a failed request, the service's own non-zero answer code, or 0 when there is
     * none. */
    int externalError;
} OrlixPCError;

/* Argument of OnUser. 24 bytes. */
typedef struct OrlixPCUser {
    uint64_t memberNo;       /* member number of the signed-in user */
    const wchar_t* nickname; /* nickname */
    const char* guid;        /* guid of the sign-in; empty when the sign-in has none */
} OrlixPCUser;

/* Identifies one stat. 16 bytes. */
typedef struct OrlixPCStatFullId {
    const wchar_t* serviceId;
    const char* statId;
} OrlixPCStatFullId;

/* Argument of OnGetStat. 36 bytes, memberNo at offset 20. */
typedef struct OrlixPCStat {
    OrlixPCStatFullId statFullId;
    int currentValue;
    uint64_t memberNo;
    uint64_t updatedAt; /* as the service gives it */
} OrlixPCStat;

/* Argument of OnSetStat. 16 bytes. */
typedef struct OrlixPCStatValue {
    int currentValue;
    bool updated;
    const char* errorMessage;
} OrlixPCStatValue;

/* Condition part of an achievement. 20 bytes. */
typedef struct OrlixPCAchievementCondition {
    int goalValue;
    const char* valueOperation; /* directly after goalValue, at offset 4 */
    const char* type;
} OrlixPCAchievementCondition;

/* Argument of OnGetAchievement; element of the OnGetAllAchievement array. 72 bytes. */
typedef struct OrlixPCAchievement {
    const char* achievementId;
    const wchar_t* name;
    const wchar_t* description;
    const wchar_t* defaultImage;
    const wchar_t* achievedImage;
    OrlixPCAchievementCondition condition;
    int value;
    const char* status;
} OrlixPCAchievement;

/* Element of the OnGetRank array. 32 bytes. */
typedef struct OrlixPCRank {
    uint64_t memberNo;
    int score;
    int rank;
    const wchar_t* nickname;
    const wchar_t* profileImage;
} OrlixPCRank;

/* Element of the OnGetAutoPopup array (68 bytes). The controls say which buttons the page shows;
 * disallowedDay is how many days a "do not show again" choice lasts (see OrlixPC_SetPopupDisallowed). */
typedef struct OrlixPCAutoPopup {
    const char* origin;
    int id; /* the id OrlixPC_SetPopupDisallowed takes */
    const char* url;
    bool closeButton;
    bool navigationBar;
    bool backButton;
    bool forwardButton;
    bool refreshButton;
    bool homeButton;
    bool disallowedButton;
    int disallowedDay;
    const char* normalFileUrl; /* close-button image, normal state */
    const char* normalFileId;
    const char* pressedFileUrl; /* close-button image, pressed state */
    const char* pressedFileId;
    int type;
} OrlixPCAutoPopup;

/* Argument of OnGetNewsPopup: the fields of OrlixPCAutoPopup (68 bytes). */
typedef struct OrlixPCNewsPopup {
    const char* origin;
    int id;
    const char* url;
    bool closeButton;
    bool navigationBar;
    bool backButton;
    bool forwardButton;
    bool refreshButton;
    bool homeButton;
    bool disallowedButton;
    int disallowedDay;
    const char* normalFileUrl;
    const char* normalFileId;
    const char* pressedFileUrl;
    const char* pressedFileId;
    int type;
} OrlixPCNewsPopup;

/* Element of the OnGetManualPopup array: OrlixPCAutoPopup with resourceKey after origin (76 bytes). */
typedef struct OrlixPCManualPopup {
    const char* origin;
    const char* resourceKey; /* the resource key the popup was asked for */
    int id;
    const char* url;
    bool closeButton;
    bool navigationBar;
    bool backButton;
    bool forwardButton;
    bool refreshButton;
    bool homeButton;
    bool disallowedButton;
    int disallowedDay;
    const char* normalFileUrl;
    const char* normalFileId;
    const char* pressedFileUrl;
    const char* pressedFileId;
    int type;
} OrlixPCManualPopup;

/* Argument of OnGetCouponPopup and OnGetCommunityPopup: a page address and its controls (56 bytes).
 * For the coupon page the library sets the first six flags, disallowedDay 1, empty images and type 1. */
typedef struct OrlixPCWebPopup {
    const char* url;
    bool closeButton;
    bool navigationBar;
    bool backButton;
    bool forwardButton;
    bool refreshButton;
    bool homeButton;
    bool disallowedButton;
    int disallowedDay;
    const char* normalFileUrl;
    const char* normalFileId;
    const char* pressedFileUrl;
    const char* pressedFileId;
    int type;
} OrlixPCWebPopup;

/* One HTTP request header the game sends when it loads a popup page in its web view. 16 bytes. */
typedef struct OrlixPCPopupRequestHeader {
    const char* name;
    const char* value;
} OrlixPCPopupRequestHeader;

/* Argument of OnSendCustomEvent: the event the game stashed. 28 bytes. */
typedef struct OrlixPCCustomEvent {
    const char* name;
    const char* category1;
    const char* category2;
    float simpleValue;
} OrlixPCCustomEvent;

/* One named parameter of a custom event (input of OrlixPC_StashCustomEvent, echoed to
 * OnSendCustomEvent). 16 bytes. */
typedef struct OrlixPCCustomEventParameter {
    const char* key;
    const char* value;
} OrlixPCCustomEventParameter;

/* Element of the OnFetchShopCategories array. 32 bytes. */
typedef struct OrlixPCShopCategory {
    const char* categoryId;
    const char* parentCategoryId;
    int displayNo;
    const wchar_t* name;
    int depth;
} OrlixPCShopCategory;

/* Element of the OnFetchProducts array. 120 bytes. Whether a product was bought: OrlixPC_VerifyPurchase. */
typedef struct OrlixPCProduct {
    int64_t productId;
    const char* inserviceItemId;
    const wchar_t* productName;
    const wchar_t* productDesc;
    int quantity;
    int16_t productTypeCode;
    const char* categoryId;
    const char* currencyCode;
    double price;
    double salePrice;
    bool discountFlag;
    int16_t discountType;
    int discountTypeValue;
    int64_t discountBeginDate;
    int64_t discountEndDate;
    int totalQuantity;
    int memberQuantity;
    int guidQuantity;
    const char* thumbnailUrl;
    bool withdrawFlag;
} OrlixPCProduct;

/* One order line given to OrlixPC_StartPurchase. 20 bytes. */
typedef struct OrlixPCOrderProduct {
    int64_t productId;
    double salePrice;
    int quantity;
} OrlixPCOrderProduct;

/* Argument of OnStartPurchase. 20 bytes. */
typedef struct OrlixPCPurchase {
    int64_t transactionMasterNo; /* pass it to OrlixPC_ConfirmPurchase */
    const char* tempPaymentUrl;  /* the payment page the game opens */
    int purchaseProgress;
} OrlixPCPurchase;

/* Element of the OnConfirmPurchase array. 28 bytes. */
typedef struct OrlixPCPurchaseProduct {
    int64_t productId;
    const char* categoryId;
    int totalQuantity;
    int memberQuantity;
    int guidQuantity;
} OrlixPCPurchaseProduct;

/* Element of the OnFetchInventory array. 52 bytes. */
typedef struct OrlixPCInventoryItem {
    int64_t transactionMasterNo;
    int64_t transactionDetailNo;
    int64_t productId;
    const char* inserviceItemId;
    const wchar_t* productName;
    int quantity;
    const char* thumbnailUrl;
} OrlixPCInventoryItem;

/* Argument of OnOverImmersion, once for every full hour of play. 16 bytes. */
typedef struct OrlixPCOverImmersionNotice {
    const wchar_t* message;       /* the translated warning text */
    int elapsedTimeInHours;       /* whole hours of play so far */
    int minExposureTimeInSeconds; /* how long to show the warning at least (3) */
} OrlixPCOverImmersionNotice;

/* Argument of OnShutdown. 16 bytes. */
typedef struct OrlixPCShutdownNotice {
    int inadvanceTime;         /* minutes left before the shutdown; 0 for the shutdown itself */
    const wchar_t* message;    /* the translated notice text */
    int exposureTimeInSeconds; /* how long the game shows the notice */
} OrlixPCShutdownNotice;

/* Answer of OrlixPC_GetTraceHint. 44 bytes. The texts stay valid until the library is unloaded and are
 * empty (never null) on failure. */
typedef struct OrlixPCTraceHint {
    int result; /* OrlixPCResult of the call; 100 before the initialisation completed */
    const char* sessionId;
    const char* refSessionId;
    const char* uuid;
    const char* serviceProtocol;
    const char* refSourceType;
} OrlixPCTraceHint;

/* Answer of OrlixPC_RegisterAddInCallback. 32 bytes. The texts stay valid until the library is
 * unloaded. When nothing was registered the texts are empty (never null) and memberNo is 0: a
 * registration succeeded when accessToken is not empty. */
typedef struct OrlixPCAddInResult {
    const char* accessToken; /* the access token at the time of registration */
    const char* environment; /* environment name, lower case */
    const char* gameId;
    int64_t memberNo;
} OrlixPCAddInResult;

/* Answer of OrlixPC_VerifyPurchase. 8 bytes. */
typedef struct OrlixPCVerifyPurchaseResult {
    int result; /* OrlixPCResult of the call */
    bool isPurchased;
} OrlixPCVerifyPurchaseResult;

#pragma pack(pop)

/* ------------------------------------------------------------------------------------------------
 * Callbacks
 * ------------------------------------------------------------------------------------------------ */

/* Called with the new access token after every successful background renewal, directly on the thread
 * of the library that renewed it (not through OrlixPC_RunCallback), possibly before
 * OrlixPC_RegisterAddInCallback has returned. The text is valid only during the call. */
typedef void (*OrlixPCAddInCallback)(const char* accessToken);

/* The game's callback table, given to OrlixPC_Init; the library keeps its own copy until
 * OrlixPC_UnInit. Natural alignment, 24 function pointers in this order.
 *
 * Every member runs inside OrlixPC_RunCallback, on the thread that calls it. Records are passed by
 * value; arrays as a count followed by a pointer to the first element (null when the count is 0).
 * Everything a member receives is valid only during that call.
 *
 * A null member is never called. OnError and OnInitComplete are required (51 otherwise). An export
 * whose answer would go to a null member answers its own code (for example 253 for OnGetStat) before
 * anything is sent. A null OnRenewToken, OnOverImmersion or OnShutdown means those notices are not
 * produced. */
#pragma pack(push, 8)
typedef struct OrlixPCCallback {
    /*  0 */ void (*OnError)(OrlixPCError error); /* every asynchronous failure */
    /*  1 */ void (*OnInitComplete)(void);        /* the network part of OrlixPC_Init completed */
    /*  2 */ void (*OnToken)(const char* accessToken);                          /* OrlixPC_GetToken */
    /*  3 */ void (*OnUser)(OrlixPCUser user);                                  /* OrlixPC_GetUser */
    /*  4 */ void (*Reserved)(void); /* never called; keeps the place of the members after it */
    /*  5 */ void (*OnGetStat)(OrlixPCStat stat);                               /* OrlixPC_GetStat */
    /*  6 */ void (*OnSetStat)(OrlixPCStatValue statValue);                     /* OrlixPC_SetStat */
    /*  7 */ void (*OnGetAchievement)(OrlixPCAchievement achievement);          /* OrlixPC_GetAchievement */
    /*  8 */ void (*OnGetAllAchievement)(int size, OrlixPCAchievement* achievements);
    /*  9 */ void (*OnGetRank)(int size, OrlixPCRank* ranks, unsigned int totalCount);
    /* 10 */ void (*OnGetAutoPopup)(int size, OrlixPCAutoPopup* popups, int headerSize,
                                    OrlixPCPopupRequestHeader* headers);
    /* 11 */ void (*OnGetManualPopup)(int size, OrlixPCManualPopup* popups, int headerSize,
                                      OrlixPCPopupRequestHeader* headers);
    /* 12 */ void (*OnGetNewsPopup)(OrlixPCNewsPopup popup, int headerSize, OrlixPCPopupRequestHeader* headers);
    /* 13 */ void (*OnGetCouponPopup)(OrlixPCWebPopup popup, int headerSize, OrlixPCPopupRequestHeader* headers);
    /* 14 */ void (*OnGetCommunityPopup)(OrlixPCWebPopup popup, int headerSize,
                                         OrlixPCPopupRequestHeader* headers);
    /* 15 */ void (*OnSendCustomEvent)(OrlixPCCustomEvent event, int paramsSize,
                                       OrlixPCCustomEventParameter* params); /* OrlixPC_StashCustomEvent */
    /* 16 */ void (*OnRenewToken)(const char* accessToken); /* each successful background renewal */
    /* 17 */ void (*OnOverImmersion)(OrlixPCOverImmersionNotice notice); /* each full hour of play */
    /* 18 */ void (*OnShutdown)(OrlixPCShutdownNotice notice);          /* shutdown warnings and shutdown */
    /* 19 */ void (*OnFetchShopCategories)(int size, OrlixPCShopCategory* categories);
    /* 20 */ void (*OnFetchProducts)(int size, OrlixPCProduct* products);
    /* 21 */ void (*OnStartPurchase)(OrlixPCPurchase purchase);
    /* 22 */ void (*OnConfirmPurchase)(int size, OrlixPCPurchaseProduct* purchaseProducts, bool status,
                                       const char* shopKey);
    /* 23 */ void (*OnFetchInventory)(int size, OrlixPCInventoryItem* inventoryItems);
} OrlixPCCallback;
#pragma pack(pop)

/* ------------------------------------------------------------------------------------------------
 * Life cycle
 * ------------------------------------------------------------------------------------------------ */

/* Checks the configuration and the callback table, starts the log file and the sign-in, and returns
 * without waiting for the network. 0: the network part runs on a thread of the library and ends with
 * OnInitComplete or OnError (keep calling OrlixPC_RunCallback meanwhile: when the sign-in comes from
 * the launcher library, its answer is delivered there). Answers 50, 51, 52, 53 for a bad argument,
 * 101 while initialised or initialising (call OrlixPC_UnInit first: the refusal leaves the running
 * session failed, state 2), or the code of a failed start (for example 150). After any other failed
 * call it may be called again at once. An env that is neither a named environment nor a host is
 * answered as an unreachable platform is: 0, then OnError 54 and state 2, with nothing sent to it. */
ORLIX_PC_API OrlixPCResult OrlixPC_Init(const OrlixPCConfig* config, const OrlixPCCallback* callback);

/* Stores the shop key the shop and billing exports need and proves it with one product request, made
 * synchronously: blocks the calling thread until the answer is handled. 0, 100 (not initialised),
 * 552 (empty key) or 558: the product request failed, and OnError with ORLIX_PC_FUNC_IAP_INIT_PRODUCTS
 * follows; or the callback table has no OnFetchProducts, and then no request is made and no OnError
 * follows; 900 when the game id cannot stand as one path segment (see Services), nothing sent. In
 * every case the key stays stored. The key is forgotten at OrlixPC_UnInit. */
ORLIX_PC_API OrlixPCResult OrlixPC_IAPInit(const char* shopKey);

/* Shuts the library down: queued answers are discarded without calling the game, background work is
 * stopped. After 0 the library may be initialised again. Also accepted while the network part of
 * OrlixPC_Init runs. 100 when no session is initialising or initialised; a failed session (state 2
 * after OnError or after a refused OrlixPC_Init) is ended all the same, and the state is 0. After
 * OrlixPC_Init itself failed there is no session: nothing changes (see OrlixPCInitState). Returns
 * without waiting on the network: the session's last play-time report is saved to disk first and sent
 * afterwards (its file removed once the service accepts it). A game that ends without OrlixPC_UnInit
 * (returning from main, or exit(), even inside a callback) has its last report and popup store saved
 * all the same. What the game set or sent and the library still carries when the process ends (with
 * or without OrlixPC_UnInit first) goes on for at most 1 s in all from the start of the exit: each
 * stat's set on its way and the set waiting behind it (see OrlixPC_SetStat), the custom events and the
 * play-time reports. Then the process ends, whatever the services do; a report not answered by then
 * keeps its minutes in its file. Nothing else is waited for, and no callback runs. */
ORLIX_PC_API OrlixPCResult OrlixPC_UnInit(void);

/* The initialisation state (OrlixPCInitState: 0, 1, 2 or 3). Safe on any thread; logs nothing. */
ORLIX_PC_API int OrlixPC_GetInitState(void);

/* Runs the queued callbacks on the calling thread. Call it regularly from one thread of the game.
 * Always returns: it runs what was queued when it began, plus a bounded number of results that arrive
 * meanwhile; an answer that a callback asks for and that comes at once (OrlixPC_GetUser in OnUser,
 * for example) is delivered by the next call, in order.
 * 0, 100 (nothing to pump: not initialised), 102 (no tasks), 103 (an empty job was skipped), the code
 * of a background task, or 900. */
ORLIX_PC_API OrlixPCResult OrlixPC_RunCallback(void);

/* ------------------------------------------------------------------------------------------------
 * Services. 0 means the request was accepted; the answer comes through the named callback inside
 * OrlixPC_RunCallback, a failure through OnError with the function type named. Each answers 100
 * before the initialisation completed, after checking its arguments.
 *
 * Ids name resources. A stat, achievement or leaderboard id, and the game id of OrlixPCConfig, goes
 * into its request's URL path as one segment, and names exactly the resource it spells or nothing:
 * an id that holds '/', '?', '#', '%', '[' or ']', or that is "." or "..", is refused. The export
 * then answers 900 at once, sends nothing and no callback follows (its fail event and error log line
 * say "http request refused"). Any other id reaches the service as exactly itself: blanks, UTF-8 and
 * the other characters a URL cannot hold as they are travel percent-encoded, and the service decodes
 * them. An id is never taken as already encoded: "kil%6Cs" is refused, not sent as "kills". Texts
 * that go into a query instead (resourceKey, categoryId, the shop key) are sent as query values:
 * any text is taken, and none can add or change a parameter.
 * ------------------------------------------------------------------------------------------------ */

/* The current access token, through OnToken (153 when OnToken is missing). */
ORLIX_PC_API OrlixPCResult OrlixPC_GetToken(void);

/* The signed-in user, through OnUser (154 when OnUser is missing). */
ORLIX_PC_API OrlixPCResult OrlixPC_GetUser(void);

/* One stat of the user, through OnGetStat. It is read once the SetStats of that stat made before it
 * have ended (see OrlixPC_SetStat), within its 5 s from the call. 250 for a null or empty statId; 900 at once for a statId that cannot stand as one
 * path segment (see Services above). */
ORLIX_PC_API OrlixPCResult OrlixPC_GetStat(const char* statId);

/* Stores a stat value, answered through OnSetStat. Every call gets exactly one callback. A stat's
 * values take effect in the order the game set them: a set is sent once the set before it of the same
 * stat has ended (answered, failed, or past its 5 s time-out, which counts from when it is sent). A
 * set made while another of the same stat waits to be sent takes its place: the newest value goes, so
 * in a session a stat has at most one set on its way and one waiting whatever the rate, and the set
 * it replaced is answered as it is (OnSetStat with the same record, the value as the service stored
 * it, or the same OnError). A set of a new session whose network settings (proxy, trust store) differ
 * from those of a set still waiting from the session before goes behind it instead. A GetStat made
 * after a set reads what that set, or a later one, stored. OrlixPC_UnInit waits for none of this: a set
 * still waiting is sent once the one on its way has ended, while the process lives, and the callbacks
 * still due are dropped with the session. When the process ends (with or without OrlixPC_UnInit) the
 * set on its way and the one waiting get at most 1 s in all from the start of the exit (see
 * OrlixPC_UnInit): a game that quits right after its last set has that value stored by a service that
 * answers each set within 0.3 s; by a slower one it may not be, and one that hangs costs the exit that
 * second. 250 for a null or empty statId; 900 at once, and nothing stored, for a statId that cannot
 * stand as one path segment (see Services above). */
ORLIX_PC_API OrlixPCResult OrlixPC_SetStat(const char* statId, int value);

/* One achievement, through OnGetAchievement. 300 for a null or empty achievementId; 900 at once for
 * an achievementId that cannot stand as one path segment (see Services above). */
ORLIX_PC_API OrlixPCResult OrlixPC_GetAchievement(const char* achievementId);

/* Every achievement, through OnGetAllAchievement. 900 at once when the game id cannot stand as one
 * path segment (see Services above). */
ORLIX_PC_API OrlixPCResult OrlixPC_GetAllAchievement(void);

/* One page of a leaderboard, through OnGetRank. pageIndex starts at 1; includeMyRank asks for the
 * user's own rank as well. 350 for a null or empty leaderboardId, or a page index or size of 0; 900
 * at once for a leaderboardId that cannot stand as one path segment (see Services above). */
ORLIX_PC_API OrlixPCResult OrlixPC_GetRank(const char* leaderboardId, unsigned int pageIndex,
                                           unsigned int pageSize, bool includeMyRank);

/* Registers a function that receives every renewed access token (see OrlixPCAddInCallback); callback
 * is the address of a variable holding the function, read during the call. Answers the current
 * sign-in, or an empty record (empty texts, memberNo 0) when nothing was registered: not initialised,
 * no access token yet, or a null function. A registration lasts until OrlixPC_UnInit. */
ORLIX_PC_API OrlixPCAddInResult OrlixPC_RegisterAddInCallback(OrlixPCAddInCallback* callback);

/* Sets the game world and character that popup, coupon, community and shop requests send. Required
 * before the popup exports (460 otherwise). 55 for a null or empty worldId, or one holding a control
 * character (U+0000 to U+001F, U+007F to U+009F: it becomes a header value); the profile set before
 * stays. */
ORLIX_PC_API OrlixPCResult OrlixPC_SetGameProfile(const char* worldId, int64_t characterNo);

/* Popups to show now, through OnGetAutoPopup. */
ORLIX_PC_API OrlixPCResult OrlixPC_GetAutoPopup(void);

/* The popups of one resource key, through OnGetManualPopup. 450 for a null or empty resourceKey. */
ORLIX_PC_API OrlixPCResult OrlixPC_GetManualPopup(const char* resourceKey);

/* The news popup, through OnGetNewsPopup. */
ORLIX_PC_API OrlixPCResult OrlixPC_GetNewsPopup(void);

/* The coupon page, through OnGetCouponPopup. */
ORLIX_PC_API OrlixPCResult OrlixPC_GetCouponPopup(void);

/* The community page, through OnGetCommunityPopup. Converts the token with one synchronous request
 * first, so it blocks the calling thread until that answer is handled (failure: OnError with
 * ORLIX_PC_FUNC_GET_COMMUNITY_POPUP). */
ORLIX_PC_API OrlixPCResult OrlixPC_GetCommunityPopup(void);

/* Hides the popup popupId (OrlixPCAutoPopup.id) for the given number of days. */
ORLIX_PC_API OrlixPCResult OrlixPC_SetPopupDisallowed(int popupId, int days);

/* The library's version, "2.6.0". Answers in every state; the text stays valid until unload. */
ORLIX_PC_API const char* OrlixPC_GetSDKVersion(void);

/* Sets the language of translated texts and of later requests: a language code such as "en", or
 * "system" for the operating system's language. 55 for a null or empty language, one longer than 35
 * bytes (a language tag is shorter), or one holding a control character (U+0000 to U+001F, U+007F to
 * U+009F: it becomes a header value); the language set before stays. */
ORLIX_PC_API OrlixPCResult OrlixPC_SetLanguage(const char* language);

/* The text of key in the current language, else in English, else the key itself. Before the
 * initialisation completed it answers the key itself. Never null; valid until unload. */
ORLIX_PC_API const wchar_t* OrlixPC_TranslateLanguage(const char* key);

/* Sends a custom event, echoed through OnSendCustomEvent once the service accepted it. params points
 * to paramsSize parameters (not read when paramsSize is 0 or less). The event still goes after
 * OrlixPC_UnInit, and at the process's end within its grace (see OrlixPC_UnInit). 500 for a null or
 * empty name. */
ORLIX_PC_API OrlixPCResult OrlixPC_StashCustomEvent(const char* name, const char* category1,
                                                    const char* category2, float simpleValue,
                                                    OrlixPCCustomEventParameter* params, int paramsSize);

/* The identifiers of this session, for support requests. result carries 100 before the initialisation
 * completed; the texts are never null and stay valid until unload. */
ORLIX_PC_API OrlixPCTraceHint OrlixPC_GetTraceHint(void);

/* ------------------------------------------------------------------------------------------------
 * Shop and billing. Each answers 100 before the initialisation completed and 552 until
 * OrlixPC_IAPInit has stored a shop key. Those that make a request answer 900 at once, sending
 * nothing, when the game id cannot stand as one path segment (see Services).
 * ------------------------------------------------------------------------------------------------ */

/* The shop's categories, through OnFetchShopCategories. */
ORLIX_PC_API OrlixPCResult OrlixPC_FetchShopCategories(void);

/* The products of a category (null or empty: every category), through OnFetchProducts. isRefresh
 * true asks the service again; false answers from the products fetched before. */
ORLIX_PC_API OrlixPCResult OrlixPC_FetchProducts(const char* categoryId, bool isRefresh);

/* Starts a purchase of size order lines, answered through OnStartPurchase with the payment page to
 * open. 550 when size is below 1 or products is null. */
ORLIX_PC_API OrlixPCResult OrlixPC_StartPurchase(OrlixPCOrderProduct* products, int size);

/* Asks for the outcome of a purchase (OrlixPCPurchase.transactionMasterNo), through OnConfirmPurchase. */
ORLIX_PC_API OrlixPCResult OrlixPC_ConfirmPurchase(int64_t transactionMasterNo);

/* Whether a product was bought, from the products fetched before (categoryId null or empty: any
 * category). Answers at once, without a request. */
ORLIX_PC_API OrlixPCVerifyPurchaseResult OrlixPC_VerifyPurchase(const char* categoryId, int64_t productId);

/* The user's inventory, through OnFetchInventory. */
ORLIX_PC_API OrlixPCResult OrlixPC_FetchInventory(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORLIX_PC_SDK_H */
