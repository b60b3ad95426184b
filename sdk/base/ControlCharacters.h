#pragma once
// The one rule for control characters. A text that becomes a header value may hold none (a line end
// would add headers or split the request, and the other controls have no meaning there), and a log
// line shows each of them escaped (sdk/log/LogText.h): both judge by isControlCharacter, so a text a
// header refuses is exactly one a log line cannot show as it is.
#include <cstddef>
#include <string_view>

namespace sdk {

// A C0 control (U+0000 to U+001F, the tab, CR and LF among them), DEL (U+007F) or a C1 control
// (U+0080 to U+009F).
constexpr bool isControlCharacter(char32_t codePoint) noexcept {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// The length in bytes (1 or 2) of the control character whose well-formed UTF-8 sequence starts at
// utf8[pos], or 0 when none does there. Bytes that are no UTF-8 are not judged.
std::size_t controlCharacterAt(std::string_view utf8, std::size_t pos) noexcept;

// True when the UTF-8 text holds a control character (a C1 one as the bytes C2 80 to C2 9F).
bool holdsControlCharacter(std::string_view utf8) noexcept;

}  // namespace sdk
