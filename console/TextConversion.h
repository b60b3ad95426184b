#pragma once
// Text conversion of the console. The library's wide texts are UTF-16 (char16_t); the console's
// narrow text is UTF-8. Invalid input never fails: it becomes U+FFFD, as the system conversions of
// the original platform do.
#include <cstddef>
#include <string>

// Wide text to the console's narrow text. A null text gives an empty text.
std::string ToNarrow(const char16_t* wide);
std::string ToNarrow(const std::u16string& wide);

// Narrow console text to wide text; each maximal invalid UTF-8 sequence becomes U+FFFD.
std::u16string ToWide(const std::string& narrow);

// The UTF-8 bytes of a wide text; a surrogate pair becomes one four-byte sequence, a lone surrogate U+FFFD.
std::string ToUtf8(const std::u16string& wide);

// Text from the library made safe for a terminal: converted like ToNarrow, with every control
// character (C0, DEL, C1) replaced by '?', so that a peer cannot send escape sequences to the user's
// terminal or forge lines. A null text gives an empty text.
std::string ToDisplay(const char16_t* wide);
// The same for narrow bytes from the library (messages, binary payloads), read as UTF-8.
std::string ToDisplay(const char* narrow, std::size_t length);
