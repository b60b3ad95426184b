/* A small game session written against the public header only. It loads the SDK at run time, as a
 * game would, and reports what the library offers. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#ifndef ORLIX_SDK_LIBRARY_PATH
#define ORLIX_SDK_LIBRARY_PATH "libOrlixPCSDK.so"
#endif

int main(void) {
    const char* path = getenv("ORLIX_SDK_LIBRARY");
    if (!path || !*path) path = ORLIX_SDK_LIBRARY_PATH;
    void* sdk = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!sdk) {
        fprintf(stderr, "sample game: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    printf("sample game: loaded %s\n", path);
    dlclose(sdk);
    printf("sample game: unloaded the SDK\n");
    return 0;
}
