/* A small game session written against the public header only. It loads the SDK at run time, as a
 * game would, and reports what the library offers. The session grows with the library: once an
 * export is present the session drives it against the simulated platform the demo starts. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "OrlixPCSDK.h"

#ifndef ORLIX_SDK_LIBRARY_PATH
#define ORLIX_SDK_LIBRARY_PATH "libOrlixPCSDK.so"
#endif

static const char* const kExports[] = {
    "OrlixPC_Init", "OrlixPC_UnInit", "OrlixPC_RunCallback", "OrlixPC_GetInitState",
    "OrlixPC_GetSDKVersion", "OrlixPC_GetToken", "OrlixPC_GetUser", "OrlixPC_GetStat",
    "OrlixPC_SetStat", "OrlixPC_GetAchievement", "OrlixPC_GetAllAchievement", "OrlixPC_GetRank",
    "OrlixPC_SetGameProfile", "OrlixPC_GetAutoPopup", "OrlixPC_GetManualPopup", "OrlixPC_GetNewsPopup",
    "OrlixPC_GetCouponPopup", "OrlixPC_GetCommunityPopup", "OrlixPC_SetPopupDisallowed",
    "OrlixPC_SetLanguage", "OrlixPC_TranslateLanguage", "OrlixPC_StashCustomEvent",
    "OrlixPC_GetTraceHint", "OrlixPC_RegisterAddInCallback", "OrlixPC_IAPInit",
    "OrlixPC_FetchShopCategories", "OrlixPC_FetchProducts", "OrlixPC_StartPurchase",
    "OrlixPC_ConfirmPurchase", "OrlixPC_VerifyPurchase", "OrlixPC_FetchInventory",
};

int main(void) {
    const char* path = getenv("ORLIX_SDK_LIBRARY");
    if (!path || !*path) path = ORLIX_SDK_LIBRARY_PATH;
    void* sdk = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!sdk) {
        fprintf(stderr, "sample game: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    printf("sample game: loaded %s\n", path);

    const char* platform = getenv("ORLIX_SIM_PLATFORM_URL");
    if (platform && *platform) printf("sample game: simulated platform at %s\n", platform);

    size_t present = 0;
    const size_t total = sizeof kExports / sizeof kExports[0];
    for (size_t i = 0; i < total; ++i) {
        if (dlsym(sdk, kExports[i])) {
            ++present;
            printf("sample game:   %s\n", kExports[i]);
        }
    }
    printf("sample game: %zu of %zu exports present\n", present, total);

    /* The one export that answers in every state. */
    typedef const char* (*VersionFn)(void);
    VersionFn version = NULL;
    *(void**)(&version) = dlsym(sdk, "OrlixPC_GetSDKVersion");
    if (version) printf("sample game: SDK version %s\n", version());

    dlclose(sdk);
    printf("sample game: unloaded the SDK\n");
    return 0;
}
