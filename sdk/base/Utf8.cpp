/*
 * Converts between UTF-8 bytes and wide text that holds one code point in each wchar_t. Decoding
 * runs through forEachCodePoint, which calls decode repeatedly and hands each result to a sink;
 * fromUtf8, isValidUtf8 and sanitizeUtf8 differ mainly in that sink. Encoding runs through append,
 * where toUtf8 throws on a value that is no Unicode scalar and the lossy form writes U+FFFD
 * instead.
 */
#include "sdk/base/Utf8.h"

#include <cstdint>
#include <stdexcept>

namespace Util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Surrogates (U+D800 to U+DFFF) are UTF-16 halves and have no valid UTF-8 form.
bool isScalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// The limits must match the branches of append, or utf8LossyLength would disagree with what
// toUtf8Lossy writes.
std::size_t encodedLength(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Expects a scalar value, which callers ensure. U+20AC takes the three-byte branch and becomes E2
// 82 AC.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point at text[pos]. Answers the number of bytes consumed (at least 1) and sets
// valid; an invalid sequence consumes its maximal valid prefix (as the Unicode standard recommends).
size_t decode(std::string_view text, size_t pos, char32_t& cp, bool& valid) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    valid = false;
    if (b0 < 0x80) {
        cp = b0;
        valid = true;
        return 1;
    }
    size_t need;
    // The bounds for the second byte are narrowed after four leads: E0 and F0 to refuse overlong
    // forms, ED to refuse surrogates, F4 to refuse values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= text.size()) return i;
        const auto b = static_cast<unsigned char>(text[pos + i]);
        // The offending byte is not consumed: E2 82 41 answers 2, so 41 is decoded next as "A".
        if (b < lo || b > hi) return i;
        // Only the second byte has special bounds; later ones take the full continuation range.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    valid = true;
    return i;
}

template <class Sink>
void forEachCodePoint(std::string_view text, Sink sink) {
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        bool valid = false;
        const size_t used = decode(text, pos, cp, valid);
        sink(valid ? cp : kReplacement, valid);
        pos += used;
    }
}

}  // namespace

std::string toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wc));
        // A throw discards everything converted so far.
        if (!isScalar(cp)) throw std::range_error("bad conversion");
        append(out, cp);
    }
    return out;
}

std::string toUtf8Lossy(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wc));
        append(out, isScalar(cp) ? cp : kReplacement);
    }
    return out;
}

std::size_t utf8LossyLength(std::wstring_view text) noexcept {
    std::size_t length = 0;
    for (wchar_t wc : text) {
        const auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wc));
        length += encodedLength(isScalar(cp) ? cp : kReplacement);
    }
    return length;
}

std::wstring fromUtf8(std::string_view text) {
    std::wstring out;
    // Enough for any input, since each character appended consumes at least one byte.
    out.reserve(text.size());
    forEachCodePoint(text, [&](char32_t cp, bool) { out += static_cast<wchar_t>(cp); });
    return out;
}

bool isValidUtf8(std::string_view text) noexcept {
    bool ok = true;
    forEachCodePoint(text, [&](char32_t, bool valid) { ok = ok && valid; });
    return ok;
}

std::string sanitizeUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    // U+FFFD takes three bytes and may replace a single one, so the result can outgrow the input;
    // the string still grows past this slack when needed.
    out.reserve(text.size() + 8);
    forEachCodePoint(text, [&](char32_t cp, bool) { append(out, cp); });
    return out;
}

}  // namespace Util
