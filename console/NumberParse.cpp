/*
 * Turns typed UTF-16 text into range-checked integers. ParseNumber does the scanning and reports
 * failure as an empty optional; the two wrappers pass the limits of their type as the range and
 * swap a failure for the caller's fallback.
 */
#include "console/NumberParse.h"

#include <limits>

namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

std::optional<int64_t> ParseNumber(const std::u16string& text, int64_t min, int64_t max) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    // The index moves past one sign only, so "--5" has no digit at this point and fails.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    // The magnitude is gathered unsigned, so that the most negative value fits too.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    bool anyDigit = false, overflow = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        anyDigit = true;
        unsigned digit = static_cast<unsigned>(text[i] - u'0');
        // Tests before multiplying, so magnitude never exceeds limit. With limit
        // 9223372036854775807 and magnitude 922337203685477580, a 7 still fits but an 8 lowers the
        // bound to ...579 and sets the sticky flag.
        if (magnitude > (limit - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
    }
    if (!anyDigit || overflow) return std::nullopt;
    // A magnitude of 2^63 has no positive int64_t to negate, hence the separate case.
    int64_t value = negative ? (magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude))
                             : int64_t(magnitude);
    if (value < min || value > max) return std::nullopt;
    return value;
}

int32_t ParseInt32Or(const std::u16string& text, int32_t fallback) {
    auto value = ParseNumber(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    return value ? static_cast<int32_t>(*value) : fallback;
}

int64_t ParseInt64Or(const std::u16string& text, int64_t fallback) {
    auto value = ParseNumber(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    return value ? *value : fallback;
}
