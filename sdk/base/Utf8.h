#pragma once
// The one place where text moves between UTF-8 and wide text (wchar_t: one code point per unit on
// Linux). No locale is consulted.
#include <cstddef>
#include <string>
#include <string_view>

namespace Util {

// Wide text to UTF-8, each wide character as one code point. A surrogate or a value above U+10FFFF
// throws std::range_error("bad conversion").
std::string toUtf8(std::wstring_view text);

// Wide text to UTF-8 with every unconvertible character replaced by U+FFFD. Never throws (but for
// allocation); for logs and for texts that must always be sent.
std::string toUtf8Lossy(std::wstring_view text);

// The length in bytes of toUtf8Lossy(text), without making it.
std::size_t utf8LossyLength(std::wstring_view text) noexcept;

// UTF-8 to wide text; each maximal invalid sequence becomes U+FFFD.
std::wstring fromUtf8(std::string_view text);

// The same bytes when they are valid UTF-8, else a copy with every invalid sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

bool isValidUtf8(std::string_view text) noexcept;

}  // namespace Util
