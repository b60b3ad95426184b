/* The smallest whole game: initialise the SDK, pump its callbacks, read one stat, shut down.
 *   orlix_minimal_game <environment>   (a name such as "live", or the host:port of a platform) */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <time.h>

#include "OrlixPCSDK.h"

static int answer; /* 0 while waiting; 1 when the awaited callback came, -1 on OnError */

static void on_error(OrlixPCError e) {
    printf("OnError: function %d, result %d (%s)\n", e.functionType, e.result, e.message);
    answer = -1;
}
static void on_init_complete(void) {
    printf("OnInitComplete\n");
    answer = 1;
}
static void on_get_stat(OrlixPCStat stat) {
    printf("OnGetStat: %s = %d\n", stat.statFullId.statId, stat.currentValue);
    answer = 1;
}

/* The game's frames: OrlixPC_RunCallback once a frame runs the callbacks; 10 s at most. */
static int pump_until_answered(void) {
    const struct timespec frame = {0, 16 * 1000 * 1000};
    int frames;
    for (answer = 0, frames = 0; answer == 0 && frames < 600; ++frames) {
        OrlixPC_RunCallback();
        nanosleep(&frame, NULL);
    }
    return answer == 1;
}

int main(int argc, char** argv) {
    OrlixPCConfig config = {0};
    OrlixPCCallback callbacks = {0};
    int result, ok;
    config.env = argc > 1 ? argv[1] : "sandbox";
    config.appKey = "my-app-key";
    config.secretKey = "my-secret-key";
    config.gameId = L"orlix-sample";
    config.logLevel = 3; /* info; the log file OrlixPCSDK.log goes into the current folder */
    callbacks.OnError = on_error;
    callbacks.OnInitComplete = on_init_complete;
    callbacks.OnGetStat = on_get_stat;

    result = OrlixPC_Init(&config, &callbacks); /* returns at once; OnInitComplete follows */
    if (result != 0) {
        printf("OrlixPC_Init answered %d\n", result);
        return 1;
    }
    ok = pump_until_answered() && OrlixPC_GetStat("kills") == 0 && pump_until_answered();
    OrlixPC_UnInit(); /* queued callbacks are dropped; none runs after this */
    return ok ? 0 : 1;
}
