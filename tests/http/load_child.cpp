// Loads and unloads the shared library and calls nothing else. Prints nothing itself; the exit code
// tells what it saw: 0 fine, 2 usage, 3 dlopen failed, 4 dlclose failed, 5 a thread was started,
// 6 a socket was opened.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

int countEntries(const char* dir, const char* linkPrefix) {
    int count = 0;
    DIR* d = opendir(dir);
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (!linkPrefix) {
            ++count;
            continue;
        }
        char target[256] = {};
        std::string path = std::string(dir) + "/" + e->d_name;
        if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
            std::strncmp(target, linkPrefix, std::strlen(linkPrefix)) == 0) {
            ++count;
        }
    }
    closedir(d);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int threadsBefore = countEntries("/proc/self/task", nullptr);
    const int socketsBefore = countEntries("/proc/self/fd", "socket:");

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) return 3;
    const int threadsLoaded = countEntries("/proc/self/task", nullptr);
    const int socketsLoaded = countEntries("/proc/self/fd", "socket:");
    if (dlclose(library) != 0) return 4;

    if (threadsLoaded != threadsBefore || countEntries("/proc/self/task", nullptr) != threadsBefore) return 5;
    if (socketsLoaded != socketsBefore || countEntries("/proc/self/fd", "socket:") != socketsBefore) return 6;
    return 0;
}

// In a sanitizer build: the library keeps its globals for the life of the process on purpose (late
// HTTP answers may still use them); once dlclose unmaps the pointers to them, the leak checker would
// report them. Everything else of the sanitizers stays on.
extern "C" __attribute__((used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}
