/* A small game written against the public header only. It runs one whole session against the
 * platform: sign-in, the user's data, stats, achievements, ranks, popups, a custom event, the shop
 * and a purchase, then shuts the library down. Every callback prints one line as it arrives; the run
 * ends with a summary and exits non-zero when a step failed.
 *
 *   orlix_sample_game [--env <name>] [--launcher] [--log-dir <dir>] [--timeout <seconds>]
 *   orlix_sample_game --version | --help
 *
 * Every wait for a callback pumps OrlixPC_RunCallback with a short sleep up to a deadline, so the
 * session always ends. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#ifdef __linux__
#include <dirent.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "OrlixPCSDK.h"

/* ------------------------------------------------------------------------------------------------
 * Text helpers. The library's wide texts are UTF-32 here; they are printed as UTF-8 without help
 * from the locale, which a game may have set to anything. */

static void put_utf8(char** out, char* end, unsigned long c) {
    /* Writes one code point as one to four UTF-8 bytes at *out and moves *out past them. The bytes
       are built locally first, so the room check further down can accept or drop the character as
       a whole. */
    char bytes[4];
    int n;
    /* Surrogates and values above 0x10FFFF have no valid UTF-8 form. Replacing them here also
       keeps c small enough for the four-byte case to be the longest one. */
    if (c > 0x10FFFFUL || (c >= 0xD800UL && c <= 0xDFFFUL)) c = 0xFFFDUL;
    if (c < 0x80UL) {
        bytes[0] = (char)c;
        n = 1;
    } else if (c < 0x800UL) {
        bytes[0] = (char)(0xC0 | (c >> 6));
        bytes[1] = (char)(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000UL) {
        /* Each following byte carries six bits under the mark 10xxxxxx. U+20AC, for example, gives
           0xE0|0x2, 0x80|0x02 and 0x80|0x2C, which is E2 82 AC. */
        bytes[0] = (char)(0xE0 | (c >> 12));
        bytes[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = (char)(0x80 | (c & 0x3F));
        n = 3;
    } else {
        bytes[0] = (char)(0xF0 | (c >> 18));
        bytes[1] = (char)(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = (char)(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = (char)(0x80 | (c & 0x3F));
        n = 4;
    }
    /* With three bytes left, a three-byte character is dropped and a two-byte one still fits,
       leaving one byte for the NUL. No sequence is ever split. */
    if (end - *out <= n) return; /* keep room for the NUL; a long text is cut */
    memcpy(*out, bytes, (size_t)n);
    *out += n;
}

/* Rotating buffers, so that one printf can show several wide texts. */
static const char* utf8(const wchar_t* text) {
    /* A result stays valid through the next three calls; the fourth call after it reuses its
       buffer. So one printf may hold up to four utf8() arguments, and a text needed for longer
       must be copied. Callers never free the result, and the shared state has no lock. */
    static char buffers[4][512];
    static int next = 0;
    char* buffer = buffers[next];
    char* out = buffer;
    next = (next + 1) % 4;
    if (text == NULL) return "";
    for (; *text != 0; ++text) {
        /* Where wchar_t is signed, a negative value becomes a huge unsigned one here, which
           put_utf8 then turns into U+FFFD. */
        const unsigned long c = (unsigned long)*text;
        /* Control characters from the network never reach the terminal as they are. */
        put_utf8(&out, buffer + sizeof buffers[0], (c < 0x20UL || c == 0x7FUL) ? 0xFFFDUL : c);
    }
    *out = '\0';
    return buffer;
}

/* Passing a null pointer to %s, strlen or strcmp is undefined, so optional strings from the
   library go through here first. */
static const char* text_or_empty(const char* text) { return text != NULL ? text : ""; }

/* UTF-8 to wide text for the paths and ids handed to the library; malformed bytes become U+FFFD. */
static wchar_t* widen(const char* text) {
    /* Read as unsigned bytes: with a signed char, values from 0x80 up would be negative and fail
       every range test below. */
    const unsigned char* s = (const unsigned char*)text;
    const size_t length = strlen(text);
    /* Each turn of the loop consumes at least one byte and writes exactly one element, so the byte
       length plus the terminator is always enough. The caller owns the result and frees it; null
       means the allocation failed. */
    wchar_t* out = calloc(length + 1, sizeof *out);
    size_t n = 0;
    if (out == NULL) return NULL;
    while (*s != 0) {
        unsigned long c = *s;
        int extra = 0;
        /* The lead byte decides how many continuation bytes are expected in extra, and the mask
           strips its length bits so that c holds only payload. */
        if (c >= 0xF0 && c <= 0xF4) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if (c >= 0xC2 && c <= 0xDF) {
            c &= 0x1F;
            extra = 1;
        } else if (c >= 0x80) {
            /* What gets here is 0x80 to 0xC1: a continuation byte without a lead, or a lead that
               could only start an overlong form. Each such byte becomes one U+FFFD. */
            out[n++] = (wchar_t)0xFFFD;
            ++s;
            continue;
        }
        ++s;
        /* The terminating NUL is not a continuation byte, so a sequence cut off at the end of the
           text stops here instead of reading past it. For C3 A9, c starts as 0x03 and becomes
           (0x03 << 6) | 0x29 = 0xE9. */
        while (extra > 0 && (*s & 0xC0) == 0x80) {
            c = (c << 6) | (*s & 0x3F);
            ++s;
            --extra;
        }
        /* A non-zero extra means the sequence ended early. It yields a single U+FFFD, and the byte
           that broke it has not been consumed, so it is decoded as a new start. */
        out[n++] = extra == 0 ? (wchar_t)c : (wchar_t)0xFFFD;
    }
    out[n] = 0;
    return out;
}

/* Tokens are shown the way the library logs them: never whole. */
static const char* masked(const char* token) {
    /* One static buffer, so only one masked token can be shown per printf. */
    static char buffer[32];
    const size_t length = token != NULL ? strlen(token) : 0;
    /* At 24 characters the twelve shown are half of the token. Anything shorter would give away a
       larger share, so it is reduced to the mark alone, as is a null token. */
    if (length < 24) return "~";
    snprintf(buffer, sizeof buffer, "%.6s~%s", token, token + length - 6);
    return buffer;
}

/* How many threads this process runs now (Linux only; -1 elsewhere): what the library costs a game. */
static int thread_count(void) {
#ifdef __linux__
    /* Linux lists one directory entry per thread under /proc/self/task, named by its number; the
       dot test leaves out "." and "..". */
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    struct dirent* entry;
    if (tasks == NULL) return -1;
    while ((entry = readdir(tasks)) != NULL) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
#else
    return -1;
#endif
}

/* ------------------------------------------------------------------------------------------------
 * What the callbacks received */

static const char* const kShopKey = "sample-shop-key";

/* Sizes the per-function counters. A callback with a higher function type needs this bound raised,
   because answered() leaves such a type out of byFunction and async_step indexes the arrays
   without a check. */
enum { kLastCallback = ORLIX_PC_FUNC_FETCH_INVENTORY + 1 };

/* Filled in by the callbacks and read by the session in main. There is no lock: the session relies
   on callbacks running inside OrlixPC_RunCallback, on the thread that also reads these fields.
   Static storage starts every counter at zero. */
static struct {
    unsigned callbacks;   /* every callback that ran */
    unsigned errors;      /* OnError */
    unsigned initDone;    /* OnInitComplete */
    unsigned byFunction[kLastCallback]; /* answers per ApiFunctionType, OnError included */
    /* The part of byFunction that came through OnError. Comparing both tells async_step whether an
       answer was a result or an error. */
    unsigned errorByFunction[kLastCallback];
    /* From here on the fields carry a callback's payload to a later step. main presets statValue
       to -1 and productId and transactionMasterNo to 0 before the matching request, so that a
       missing answer can be told from a real one. */
    int statValue;
    int64_t productId;
    double salePrice;
    int64_t transactionMasterNo;
    bool purchaseStatus;
    int inventorySize;
} g;

/* Counts an answer to a request. The function type may come straight from the library through
   OnError, so an out-of-range value counts as a callback but never touches the array. */
static void answered(int function) {
    ++g.callbacks;
    if (function >= 0 && function < kLastCallback) ++g.byFunction[function];
}

/* An error counts as an answer to its function as well, so a failed request ends its wait at once
   instead of running into the timeout. Both counters change within the same callback, so the
   waiting step sees them together. */
static void on_error(OrlixPCError error) {
    ++g.errors;
    answered(error.functionType);
    if (error.functionType >= 0 && error.functionType < kLastCallback) ++g.errorByFunction[error.functionType];
    printf("  <- OnError: function %d, result %d (%s), external error %d\n", error.functionType, error.result,
           text_or_empty(error.message), error.externalError);
}

/* Counted apart from byFunction because an OnError for the initialisation raises that counter too;
   only initDone proves success. */
static void on_init_complete(void) {
    ++g.initDone;
    answered(ORLIX_PC_FUNC_INIT);
    printf("  <- OnInitComplete\n");
}

/* The length is printed beside the masked token because the mask alone looks the same for a
   missing token and a short one. */
static void on_token(const char* accessToken) {
    answered(ORLIX_PC_FUNC_GET_TOKEN);
    printf("  <- OnToken: access token %s (%zu characters)\n", masked(accessToken), strlen(text_or_empty(accessToken)));
}

/* OrlixPC_GetUser has no function type of its own; its answers are counted here. */
static unsigned g_users;
/* Raises g.callbacks by hand since it does not go through answered(); main waits on g_users
   instead of a byFunction entry. */
static void on_user(OrlixPCUser user) {
    ++g.callbacks;
    ++g_users;
    printf("  <- OnUser: member %llu, nickname \"%s\", guid \"%s\"\n", (unsigned long long)user.memberNo,
           utf8(user.nickname), text_or_empty(user.guid));
}

/* The stored value is what main increments and writes back with OrlixPC_SetStat. */
static void on_get_stat(OrlixPCStat stat) {
    answered(ORLIX_PC_FUNC_GET_STAT);
    g.statValue = stat.currentValue;
    printf("  <- OnGetStat: %s/%s = %d (member %llu, updated at %llu)\n", utf8(stat.statFullId.serviceId),
           text_or_empty(stat.statFullId.statId), stat.currentValue, (unsigned long long)stat.memberNo,
           (unsigned long long)stat.updatedAt);
}

static void on_set_stat(OrlixPCStatValue value) {
    answered(ORLIX_PC_FUNC_SET_STAT);
    printf("  <- OnSetStat: now %d, updated %s%s%s\n", value.currentValue, value.updated ? "yes" : "no",
           *text_or_empty(value.errorMessage) ? ", " : "", text_or_empty(value.errorMessage));
}

/* Prints no line end, so that on_get_all_achievement can join several entries on one line. */
static void print_achievement(const char* prefix, const OrlixPCAchievement* a) {
    printf("%s%s \"%s\" %d/%d (%s)", prefix, text_or_empty(a->achievementId), utf8(a->name), a->value,
           a->condition.goalValue, text_or_empty(a->status));
}

static void on_get_achievement(OrlixPCAchievement achievement) {
    answered(ORLIX_PC_FUNC_GET_ACHIEVEMENT);
    print_achievement("  <- OnGetAchievement: ", &achievement);
    printf("\n");
}

static void on_get_all_achievement(int size, OrlixPCAchievement* achievements) {
    int i;
    answered(ORLIX_PC_FUNC_GET_ALL_ACHIEVEMENT);
    printf("  <- OnGetAllAchievement: %d achievement%s", size, size == 1 ? "" : "s");
    /* Here and in the other list callbacks, a null array prints the count alone, whatever size
       says. */
    for (i = 0; i < size && achievements != NULL; ++i) print_achievement(i == 0 ? ": " : "; ", &achievements[i]);
    printf("\n");
}

static void on_get_rank(int size, OrlixPCRank* ranks, unsigned int totalCount) {
    int i;
    answered(ORLIX_PC_FUNC_GET_RANK);
    printf("  <- OnGetRank: %d of %u entries", size, totalCount);
    for (i = 0; i < size && ranks != NULL; ++i) {
        /* Each entry has its own printf and so uses one utf8() buffer at a time; a list may be
           longer than the four buffers without texts overwriting each other. */
        printf("%s#%d %s %d", i == 0 ? ": " : ", ", ranks[i].rank, utf8(ranks[i].nickname), ranks[i].score);
    }
    printf("\n");
}

static void on_get_auto_popup(int size, OrlixPCAutoPopup* popups, int headerSize, OrlixPCPopupRequestHeader* headers) {
    int i;
    answered(ORLIX_PC_FUNC_GET_AUTO_POPUP);
    printf("  <- OnGetAutoPopup: %d popup%s", size, size == 1 ? "" : "s");
    for (i = 0; i < size && popups != NULL; ++i) {
        printf("%s%d %s", i == 0 ? ": " : ", ", popups[i].id, text_or_empty(popups[i].url));
    }
    printf(" (%d request header%s", headerSize, headerSize == 1 ? "" : "s");
    for (i = 0; i < headerSize && headers != NULL; ++i) printf("%s%s", i == 0 ? ": " : ", ", text_or_empty(headers[i].name));
    printf(")\n");
}

static void on_send_custom_event(OrlixPCCustomEvent event, int paramsSize, OrlixPCCustomEventParameter* params) {
    int i;
    answered(ORLIX_PC_FUNC_STASH_CUSTOM_EVENT);
    printf("  <- OnSendCustomEvent: %s (%s/%s, %g)", text_or_empty(event.name), text_or_empty(event.category1),
           text_or_empty(event.category2), (double)event.simpleValue);
    for (i = 0; i < paramsSize && params != NULL; ++i) {
        printf("%s%s=%s", i == 0 ? " " : ", ", text_or_empty(params[i].key), text_or_empty(params[i].value));
    }
    printf("\n");
}

/* This callback and the two notices below answer no request of the session, so they raise only the
   total. No step waits for them. */
static void on_renew_token(const char* accessToken) {
    ++g.callbacks;
    printf("  <- OnRenewToken: access token %s\n", masked(accessToken));
}

static void on_over_immersion(OrlixPCOverImmersionNotice notice) {
    ++g.callbacks;
    printf("  <- OnOverImmersion: %d hour%s: %s\n", notice.elapsedTimeInHours, notice.elapsedTimeInHours == 1 ? "" : "s",
           utf8(notice.message));
}

static void on_shutdown(OrlixPCShutdownNotice notice) {
    ++g.callbacks;
    printf("  <- OnShutdown: in %d minute%s: %s\n", notice.inadvanceTime, notice.inadvanceTime == 1 ? "" : "s",
           utf8(notice.message));
}

static void on_fetch_shop_categories(int size, OrlixPCShopCategory* categories) {
    int i;
    answered(ORLIX_PC_FUNC_FETCH_SHOP_CATEGORIES);
    printf("  <- OnFetchShopCategories: %d categor%s", size, size == 1 ? "y" : "ies");
    for (i = 0; i < size && categories != NULL; ++i) {
        printf("%s%s \"%s\"", i == 0 ? ": " : ", ", text_or_empty(categories[i].categoryId), utf8(categories[i].name));
    }
    printf("\n");
}

static void on_fetch_products(int size, OrlixPCProduct* products) {
    int i;
    answered(ORLIX_PC_FUNC_FETCH_PRODUCTS);
    printf("  <- OnFetchProducts: %d product%s", size, size == 1 ? "" : "s");
    for (i = 0; i < size && products != NULL; ++i) {
        printf("%s%lld \"%s\" %.2f %s", i == 0 ? ": " : ", ", (long long)products[i].productId,
               utf8(products[i].productName), products[i].salePrice, text_or_empty(products[i].currencyCode));
    }
    printf("\n");
    /* The first product is the one the session buys. Its id and price are taken together because
       the order sends both; an empty list leaves productId at the 0 that main preset. */
    if (size > 0 && products != NULL) {
        g.productId = products[0].productId;
        g.salePrice = products[0].salePrice;
    }
}

static void on_start_purchase(OrlixPCPurchase purchase) {
    answered(ORLIX_PC_FUNC_START_PURCHASE);
    /* main confirms the purchase only when this number is not zero. */
    g.transactionMasterNo = purchase.transactionMasterNo;
    printf("  <- OnStartPurchase: transaction %lld, progress %d, payment page %s\n",
           (long long)purchase.transactionMasterNo, purchase.purchaseProgress, text_or_empty(purchase.tempPaymentUrl));
}

static void on_confirm_purchase(int size, OrlixPCPurchaseProduct* products, bool status, const char* shopKey) {
    int i;
    answered(ORLIX_PC_FUNC_CONFIRM_PURCHASE);
    /* An answer may arrive without an error and still report an incomplete purchase, so main
       checks this flag separately from the error counters. */
    g.purchaseStatus = status;
    printf("  <- OnConfirmPurchase: status %s, shop key %s, %d product%s", status ? "complete" : "not complete",
           strcmp(text_or_empty(shopKey), kShopKey) == 0 ? "matches" : "differs", size, size == 1 ? "" : "s");
    for (i = 0; i < size && products != NULL; ++i) {
        printf("%s%lld x%d", i == 0 ? ": " : ", ", (long long)products[i].productId, products[i].totalQuantity);
    }
    printf("\n");
}

static void on_fetch_inventory(int size, OrlixPCInventoryItem* items) {
    int i;
    answered(ORLIX_PC_FUNC_FETCH_INVENTORY);
    g.inventorySize = size;
    printf("  <- OnFetchInventory: %d item%s", size, size == 1 ? "" : "s");
    for (i = 0; i < size && items != NULL; ++i) {
        printf("%s%s \"%s\" x%d", i == 0 ? ": " : ", ", text_or_empty(items[i].inserviceItemId),
               utf8(items[i].productName), items[i].quantity);
    }
    printf("\n");
}

/* ------------------------------------------------------------------------------------------------
 * The session */

static struct {
    /* Raised by call_ok, and by hand in main for calls that return something other than an
       OrlixPCResult. */
    unsigned calls;
    unsigned failed;
    char failures[32][96];
    unsigned timeoutMs;
} s;

static void fail(const char* what) {
    /* Only the first 32 texts are kept, each cut to 95 characters, but the count goes on. The exit
       status therefore stays right with more failures than the table holds. */
    if (s.failed < sizeof s.failures / sizeof s.failures[0]) {
        snprintf(s.failures[s.failed], sizeof s.failures[0], "%s", what);
    }
    ++s.failed;
}

static void sleep_ms(long ms) {
    struct timespec t;
    t.tv_sec = ms / 1000;
    /* nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms
       becomes 1 s and 500000000 ns. */
    t.tv_nsec = (ms % 1000) * 1000000L;
    /* An interrupted sleep leaves the remaining time in t, so the next turn sleeps only the rest.
       Any other error ends the loop. */
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static long long now_ms(void) {
    struct timespec t;
    /* The monotonic clock does not jump when the system time is set, which would otherwise stretch
       or cut short a deadline. */
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Pumps until *counter exceeds before or the deadline passes; true when it did. */
static bool pump_until(const unsigned* counter, unsigned before) {
    /* s.timeoutMs has to be set before the first wait; main does so right after reading the
       arguments. */
    const long long deadline = now_ms() + s.timeoutMs;
    for (;;) {
        /* Pumping comes first and the counter is tested before the clock, so an answer delivered
           in the last round still counts as in time. */
        OrlixPC_RunCallback();
        if (*counter > before) return true;
        if (now_ms() >= deadline) {
            printf("  !! no answer within %u ms\n", s.timeoutMs);
            return false;
        }
        sleep_ms(5);
    }
}

/* The library call has already run as an argument by the time this prints and counts it. A false
   return has already been recorded as a failure, so callers need not report it again. */
static bool call_ok(const char* shown, OrlixPCResult result) {
    ++s.calls;
    printf("-> %s = %d\n", shown, result);
    if (result != ORLIX_PC_RESULT_SUCCESS) {
        char what[96];
        snprintf(what, sizeof what, "%s answered %d", shown, result);
        fail(what);
        return false;
    }
    return true;
}

/* An asynchronous export (its result already in hand): waits for its answer, which is either its
 * callback or OnError with its function type. */
static void async_step(const char* shown, OrlixPCResult result, int function) {
    /* The call was made before this line runs, but its answer can only be counted by a later pump,
       so these are still the values from before the answer. If a function was answered once
       already, the wait lasts until its counter reads 2. */
    const unsigned answers = g.byFunction[function];
    const unsigned errors = g.errorByFunction[function];
    char what[96];
    if (!call_ok(shown, result)) return;
    /* An OnError for this function ends the wait as well; the branch below tells it from a normal
       answer by the error counter having moved. */
    if (!pump_until(&g.byFunction[function], answers)) {
        snprintf(what, sizeof what, "%s: no answer", shown);
        fail(what);
    } else if (g.errorByFunction[function] > errors) {
        snprintf(what, sizeof what, "%s: answered with an error", shown);
        fail(what);
    }
}

static void usage(FILE* to) {
    fprintf(to,
            "usage: orlix_sample_game [--env <name>] [--launcher] [--log-dir <dir>] [--timeout <seconds>]\n"
            "       orlix_sample_game --version | --help\n"
            "\n"
            "Runs one game session against the platform named by --env (or ORLIX_SAMPLE_ENV): an\n"
            "environment name, or a host[:port] of its own. The sign-in comes from the launcher data in\n"
            "the environment; with --launcher (or ORLIX_SAMPLE_LAUNCHER=1) that data is ignored and the\n"
            "launcher library signs the user in. --version prints the library's version and needs no\n"
            "network. Exits 0 when every step succeeded.\n");
}

int main(int argc, char** argv) {
    const char* env = getenv("ORLIX_SAMPLE_ENV");
    const char* logDir = getenv("ORLIX_SAMPLE_LOG_DIR");
    const char* launcherSwitch = getenv("ORLIX_SAMPLE_LAUNCHER");
    /* Only the exact value "1" turns this on; the switch --launcher can set it later but nothing
       turns it off again. */
    bool viaLauncher = launcherSwitch != NULL && strcmp(launcherSwitch, "1") == 0;
    unsigned timeoutSeconds = 20;
    int i;

    /* Line buffering shows each step as it happens even when the output goes to a pipe or a file.
       It has to be set before the first output. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--version") == 0) {
            /* Both answer without a platform: the library loads and its interface is there. */
            printf("Orlix PC SDK %s (initialisation state %d)\n", OrlixPC_GetSDKVersion(), OrlixPC_GetInitState());
            /* Succeeds only for this exact version and a library not yet initialised, so the text
               has to change together with the library version. */
            return strcmp(OrlixPC_GetSDKVersion(), "2.6.0") == 0 && OrlixPC_GetInitState() == 0 ? 0 : 1;
        } else if (strcmp(argv[i], "--launcher") == 0) {
            viaLauncher = true;
        } else if (strcmp(argv[i], "--env") == 0 && i + 1 < argc) {
            /* Overrides the environment variable read above. An option given last, without its
               value, matches no branch here and ends in the usage text with status 2. */
            env = argv[++i];
        } else if (strcmp(argv[i], "--log-dir") == 0 && i + 1 < argc) {
            logDir = argv[++i];
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            char* end = NULL;
            const unsigned long value = strtoul(argv[++i], &end, 10);
            /* Refuses text without digits, trailing characters as in "20s", zero and anything
               above 600. A "-1" wraps to a huge unsigned value and is caught by the upper limit. */
            if (end == argv[i] || *end != '\0' || value == 0 || value > 600) {
                fprintf(stderr, "--timeout takes 1 to 600 seconds\n");
                return 2;
            }
            timeoutSeconds = (unsigned)value;
        } else {
            usage(stderr);
            return 2;
        }
    }
    s.timeoutMs = timeoutSeconds * 1000U;
    if (env == NULL || *env == '\0') env = "sandbox";
    if (viaLauncher) {
        /* Without this variable the library asks the launcher library for the sign-in. */
        unsetenv("OrlixLauncherData");
    }

    printf("Orlix PC SDK %s, environment \"%s\", sign-in from %s\n", OrlixPC_GetSDKVersion(), env,
           viaLauncher ? "the launcher library" : "launcher data in the environment");

    {
        OrlixPCCallback table;
        OrlixPCConfig config;
        wchar_t* gameId = widen("orlix-sample");
        wchar_t* logPath = logDir != NULL && *logDir ? widen(logDir) : NULL;
        /* Clears the table first, so that a callback not assigned below is null rather than a
           stray pointer. */
        memset(&table, 0, sizeof table);
        table.OnError = on_error;
        table.OnInitComplete = on_init_complete;
        table.OnToken = on_token;
        table.OnUser = on_user;
        table.OnGetStat = on_get_stat;
        table.OnSetStat = on_set_stat;
        table.OnGetAchievement = on_get_achievement;
        table.OnGetAllAchievement = on_get_all_achievement;
        table.OnGetRank = on_get_rank;
        table.OnGetAutoPopup = on_get_auto_popup;
        table.OnSendCustomEvent = on_send_custom_event;
        table.OnRenewToken = on_renew_token;
        table.OnOverImmersion = on_over_immersion;
        table.OnShutdown = on_shutdown;
        table.OnFetchShopCategories = on_fetch_shop_categories;
        table.OnFetchProducts = on_fetch_products;
        table.OnStartPurchase = on_start_purchase;
        table.OnConfirmPurchase = on_confirm_purchase;
        table.OnFetchInventory = on_fetch_inventory;

        memset(&config, 0, sizeof config);
        config.env = env;
        config.appKey = "sample-app-key-7f3a9c2e5b8d1f4a6c0e";
        config.secretKey = "sample-secret-key-2d8b6f1a9e4c7b3d5a";
        config.gameId = gameId;
        config.logLevel = 4;
        config.logPath = logPath;
        /* A null logPath is an error only when a folder was asked for; otherwise it just means
           that none was given. */
        if (gameId == NULL || (logDir != NULL && *logDir && logPath == NULL)) {
            fprintf(stderr, "out of memory\n");
            return 1;
        }

        /* The configuration is read during the call only. */
        if (call_ok("OrlixPC_Init", OrlixPC_Init(&config, &table))) {
            /* The wait also ends on an OnError for the initialisation, so initDone and the
               library's own state are checked too. The base of 0 is right because nothing has
               pumped before this point. */
            if (!pump_until(&g.byFunction[ORLIX_PC_FUNC_INIT], 0) || g.initDone == 0 ||
                OrlixPC_GetInitState() != ORLIX_PC_INIT_STATE_INITIALIZED) {
                fail("initialisation did not complete");
            }
        }
        free(gameId);
        free(logPath);
    }

    if (OrlixPC_GetInitState() == ORLIX_PC_INIT_STATE_INITIALIZED) {
        printf("threads in the game's process after Init: %d\n", thread_count());
    }

    /* Without a completed initialisation the whole session is skipped, while the shutdown and the
       summary below still run. */
    if (OrlixPC_GetInitState() == ORLIX_PC_INIT_STATE_INITIALIZED) {
        char shown[160];
        const unsigned usersBefore = g_users;
        OrlixPCTraceHint hint;
        OrlixPCVerifyPurchaseResult verified;
        OrlixPCCustomEventParameter params[2];
        OrlixPCOrderProduct order;

        async_step("OrlixPC_GetToken", OrlixPC_GetToken(), ORLIX_PC_FUNC_GET_TOKEN);
        if (call_ok("OrlixPC_GetUser", OrlixPC_GetUser()) && !pump_until(&g_users, usersBefore)) {
            fail("OrlixPC_GetUser: no answer");
        }

        /* -1 stands for no answer, since 0 is a valid count. If the request fails, the write is
           skipped; a stat of 7 is written back as 8. */
        g.statValue = -1;
        async_step("OrlixPC_GetStat(\"kills\")", OrlixPC_GetStat("kills"), ORLIX_PC_FUNC_GET_STAT);
        if (g.statValue >= 0) {
            snprintf(shown, sizeof shown, "OrlixPC_SetStat(\"kills\", %d)", g.statValue + 1);
            async_step(shown, OrlixPC_SetStat("kills", g.statValue + 1), ORLIX_PC_FUNC_SET_STAT);
        }

        async_step("OrlixPC_GetAchievement(\"first-blood\")", OrlixPC_GetAchievement("first-blood"),
                   ORLIX_PC_FUNC_GET_ACHIEVEMENT);
        async_step("OrlixPC_GetAllAchievement", OrlixPC_GetAllAchievement(), ORLIX_PC_FUNC_GET_ALL_ACHIEVEMENT);
        async_step("OrlixPC_GetRank(\"weekly\", 1, 5, true)", OrlixPC_GetRank("weekly", 1, 5, true),
                   ORLIX_PC_FUNC_GET_RANK);

        /* Judged by its return value alone; no callback is awaited, unlike the async_step calls
           around it. */
        call_ok("OrlixPC_SetGameProfile(\"world-1\", 42)", OrlixPC_SetGameProfile("world-1", 42));
        async_step("OrlixPC_GetAutoPopup", OrlixPC_GetAutoPopup(), ORLIX_PC_FUNC_GET_AUTO_POPUP);

        params[0].key = "level";
        params[0].value = "3";
        params[1].key = "hero";
        params[1].value = "ranger";
        async_step("OrlixPC_StashCustomEvent(\"level_up\", ...)",
                   OrlixPC_StashCustomEvent("level_up", "progress", "tutorial", 1.5f, params, 2),
                   ORLIX_PC_FUNC_STASH_CUSTOM_EVENT);

        call_ok("OrlixPC_SetLanguage(\"en\")", OrlixPC_SetLanguage("en"));
        ++s.calls;
        printf("-> OrlixPC_TranslateLanguage(\"orlix_view_do_not_show_today\") = \"%s\"\n",
               utf8(OrlixPC_TranslateLanguage("orlix_view_do_not_show_today")));

        ++s.calls;
        hint = OrlixPC_GetTraceHint();
        printf("-> OrlixPC_GetTraceHint: result %d, session %s, uuid \"%s\", protocol \"%s\"\n", hint.result,
               text_or_empty(hint.sessionId), text_or_empty(hint.uuid), text_or_empty(hint.serviceProtocol));
        /* A result of 0 is not enough: an empty session id fails the step as well. */
        if (hint.result != 0 || *text_or_empty(hint.sessionId) == '\0') fail("OrlixPC_GetTraceHint");

        /* Proves the shop key with one product request; blocks until that answer is handled. */
        if (call_ok("OrlixPC_IAPInit", OrlixPC_IAPInit(kShopKey))) {
            async_step("OrlixPC_FetchShopCategories", OrlixPC_FetchShopCategories(),
                       ORLIX_PC_FUNC_FETCH_SHOP_CATEGORIES);
            /* Makes sure that a failed product request leads to the failure below and not to an
               order. */
            g.productId = 0;
            async_step("OrlixPC_FetchProducts(\"gems\", true)", OrlixPC_FetchProducts("gems", true),
                       ORLIX_PC_FUNC_FETCH_PRODUCTS);
            if (g.productId == 0) {
                fail("no product to buy");
            } else {
                ++s.calls;
                /* The answer is returned directly, without a callback. An earlier purchase is only
                   printed and does not stop the new order. */
                verified = OrlixPC_VerifyPurchase("gems", g.productId);
                printf("-> OrlixPC_VerifyPurchase(\"gems\", %lld): result %d, bought before: %s\n",
                       (long long)g.productId, verified.result, verified.isPurchased ? "yes" : "no");
                if (verified.result != 0) fail("OrlixPC_VerifyPurchase");

                order.productId = g.productId;
                order.salePrice = g.salePrice;
                order.quantity = 1;
                /* If the start fails, this stays 0 and the confirmation is skipped; async_step has
                   already recorded the failure. */
                g.transactionMasterNo = 0;
                snprintf(shown, sizeof shown, "OrlixPC_StartPurchase(%lld x1)", (long long)g.productId);
                async_step(shown, OrlixPC_StartPurchase(&order, 1), ORLIX_PC_FUNC_START_PURCHASE);
                if (g.transactionMasterNo != 0) {
                    /* Taken before the confirmation is sent, so the check after it can tell a real
                       answer from a timeout. */
                    const unsigned before = g.byFunction[ORLIX_PC_FUNC_CONFIRM_PURCHASE];
                    snprintf(shown, sizeof shown, "OrlixPC_ConfirmPurchase(%lld)", (long long)g.transactionMasterNo);
                    async_step(shown, OrlixPC_ConfirmPurchase(g.transactionMasterNo), ORLIX_PC_FUNC_CONFIRM_PURCHASE);
                    /* Adds a failure only for an answer without error whose status is false. A
                       timeout or an error was already recorded by async_step and would otherwise
                       be listed twice. */
                    if (g.byFunction[ORLIX_PC_FUNC_CONFIRM_PURCHASE] > before &&
                        g.errorByFunction[ORLIX_PC_FUNC_CONFIRM_PURCHASE] == 0 && !g.purchaseStatus) {
                        fail("the purchase is not complete");
                    }
                }
            }
            g.inventorySize = -1;
            /* Runs even when there was no product to buy or the purchase failed; it needs only the
               shop initialisation. */
            async_step("OrlixPC_FetchInventory", OrlixPC_FetchInventory(), ORLIX_PC_FUNC_FETCH_INVENTORY);
        }
    }

    /* Queued answers are dropped; nothing reaches the game after this. */
    printf("threads in the game's process before UnInit: %d\n", thread_count());
    /* Called even after a failed initialisation, and before the summary so that its own result is
       counted there. */
    call_ok("OrlixPC_UnInit", OrlixPC_UnInit());

    printf("summary: %u calls made, %u callbacks received, %u errors, %u failed step%s\n", s.calls, g.callbacks,
           g.errors, s.failed, s.failed == 1 ? "" : "s");
    /* Stops at the stored texts: with 40 failures the summary says 40 and 32 lines follow. */
    for (i = 0; i < (int)s.failed && i < (int)(sizeof s.failures / sizeof s.failures[0]); ++i) {
        printf("  failed: %s\n", s.failures[i]);
    }
    /* Errors count on their own because an OnError may belong to no step being waited for, in
       which case s.failed does not show it. */
    return s.failed == 0 && g.errors == 0 ? 0 : 1;
}
