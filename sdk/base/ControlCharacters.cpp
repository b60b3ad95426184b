#include "sdk/base/ControlCharacters.h"

namespace sdk {

std::size_t controlCharacterAt(std::string_view utf8, std::size_t pos) noexcept {
    if (pos >= utf8.size()) return 0;
    const auto lead = static_cast<unsigned char>(utf8[pos]);
    if (lead < 0x80) return isControlCharacter(lead) ? 1 : 0;
    // Every control lies below U+0800, so only a two-byte sequence can be one.
    if (lead < 0xC2 || lead > 0xDF || pos + 1 >= utf8.size()) return 0;
    const auto next = static_cast<unsigned char>(utf8[pos + 1]);
    if (next < 0x80 || next > 0xBF) return 0;
    const char32_t codePoint = (static_cast<char32_t>(lead & 0x1F) << 6) | (next & 0x3F);
    return isControlCharacter(codePoint) ? 2 : 0;
}

bool holdsControlCharacter(std::string_view utf8) noexcept {
    // A continuation byte starts no sequence, so looking at every byte judges every character once.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (controlCharacterAt(utf8, i) != 0) return true;
    }
    return false;
}

}  // namespace sdk
