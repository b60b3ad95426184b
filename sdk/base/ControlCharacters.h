#pragma once
// Whether a game's text holds a control character: such a text may not become a header value, where
// a line end would add headers or split the request, and other controls have no meaning.
#include <string_view>

namespace sdk {

// True when the UTF-8 text holds a C0 control (U+0000 to U+001F, the tab included), DEL (U+007F) or a
// C1 control (U+0080 to U+009F, the bytes C2 80 to C2 9F). Bytes that are no UTF-8 are not judged.
bool holdsControlCharacter(std::string_view utf8) noexcept;

}  // namespace sdk
