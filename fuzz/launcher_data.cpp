// The launcher data: the process's arguments (the input split at NUL bytes) searched for the
// launcher-data switch, its "name=value&..." text read into the record the way the command-line
// task reads it, and the record's checked conversion.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/signin/Protocol.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

namespace {

void readText(const std::wstring& text) {
    sdk::Protocol protocol;
    for (const auto& piece : Util::wsplit(text, L"&")) {
        const auto parts = Util::wsplit(piece, L"=");
        if (parts.size() >= 2) protocol.set(parts[0], parts[1]);
    }
    protocol.debugLog();
    // Around the present, and at both ends of the clock.
    for (const std::int64_t now : {std::int64_t{1700000000}, INT64_MIN, INT64_MAX}) (void)protocol.parse(now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::vector<std::wstring> arguments;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        arguments.push_back(Util::fromUtf8(input.substr(start, end - start)));
        start = end + 1;
    }
    if (const auto text = sdk::findCommandLineLauncherData(arguments)) readText(*text);
    // The whole input as the launcher-data text, whether or not a switch was found.
    const std::wstring whole = Util::fromUtf8(input);
    readText(whole);
    (void)sdk::parseInt32(whole);
    (void)sdk::parseInt64(whole);
    return 0;
}
