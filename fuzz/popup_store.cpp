// The store of popups the user chose not to see again, read from its file: whatever the file holds,
// loading never throws, and what was loaded survives a write and a second load unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/base/Utf8.h"
#include "sdk/env/UtilJson.h"

namespace {

std::string g_directory;

std::int64_t fixedNow() { return 1700000000000; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orlix-fuzz-popup-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_directory = pattern;
    std::atexit([] {
        std::remove((g_directory + "/.orlix.popup.json").c_str());
        std::remove((g_directory + "/.orlix.popup.json.lock").c_str());  // left by every write
        ::rmdir(g_directory.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring directory = Util::fromUtf8(g_directory);
    const std::string file = g_directory + "/.orlix.popup.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // The reader on its own, as other small files use it.
    const rapidjson::Document document =
        Util::Json::readFromFile(Util::fromUtf8(file), sdk::InternalDisallowedPopup::kMaxFileBytes);
    if (document.IsObject()) {
        std::map<std::string, std::string> map;
        (void)Util::Json::generateMap(document, map);
    }

    sdk::InternalDisallowedPopup store(directory, fixedNow);
    store._load();
    const auto loaded = store.entries();
    for (const auto& entry : loaded) (void)store.isDisallowed(entry.first);

    if (loaded.empty()) {
        std::remove(file.c_str());
        return 0;
    }
    // A store writes only after a change: setting a loaded entry again to its own value is one. The file
    // stays for the write, which applies that change to what the file holds (a key only loaded follows it).
    store.setEntry(loaded.begin()->first, loaded.begin()->second);
    if (!store.flush()) fuzz::fail("the store could not be written back");
    sdk::InternalDisallowedPopup again(directory, fixedNow);
    again._load();
    if (again.entries() != loaded) fuzz::fail("the store did not read back what it wrote");
    std::remove(file.c_str());
    return 0;
}
