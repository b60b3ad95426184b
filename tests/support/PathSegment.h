#pragma once
// A URL path segment as a service reads it: every percent escape decoded. Written apart from the
// library's own encoder so that a test checks what the wire carries, not the encoder against itself.
#include <optional>
#include <string>

namespace orlix::test {

inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoded segment; nothing for a segment with an escape that is not whole.
inline std::optional<std::string> decodedSegment(const std::string& segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        if (i + 2 >= segment.size() || hexDigitValue(segment[i + 1]) < 0 || hexDigitValue(segment[i + 2]) < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hexDigitValue(segment[i + 1]) * 16 + hexDigitValue(segment[i + 2]));
        i += 2;
    }
    return out;
}

}  // namespace orlix::test
