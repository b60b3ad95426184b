#include "sdk/base/MaskKey.h"

#include "sdk/base/Utf8.h"

namespace sdk {
namespace {
// Below this length, showing six characters at each end would give away half the secret or more.
constexpr size_t kShortestShown = 24;
constexpr size_t kShownEachEnd = 6;
}  // namespace

std::string maskKey(const std::string& key) {
    // Counted in characters, so that a cut never splits a UTF-8 sequence.
    const std::wstring wide = Util::fromUtf8(key);
    if (wide.size() < kShortestShown) return "~";
    return Util::toUtf8Lossy(wide.substr(0, kShownEachEnd)) + "~" +
           Util::toUtf8Lossy(wide.substr(wide.size() - kShownEachEnd));
}

}  // namespace sdk
