/*
 * Converts between UTF-16 and UTF-8 by way of code points. Two decoders walk the input and hand
 * each code point to a callback, which appends it in the other encoding, or for display text first
 * swaps control characters for '?'. Malformed input is replaced inside the decoders, so the append
 * helpers only receive valid code points.
 */
#include "console/TextConversion.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The lead byte carries the top bits and each later byte six more: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The 20 bits left after the subtraction are split in two halves: U+1F600 gives 0xF600,
        // hence D83D DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Calls emit(code point) for each character of UTF-16 units [p, end); a lone surrogate is U+FFFD.
template <class Emit>
void DecodeUtf16(const char16_t* p, const char16_t* end, Emit emit) {
    while (p < end) {
        char16_t unit = *p++;
        // The next unit is consumed only if it completes the pair; otherwise it is decoded on its
        // own in the next round.
        if (unit >= 0xD800 && unit <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
            emit(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (*p++ - 0xDC00));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            emit(kReplacement);
        } else {
            emit(unit);
        }
    }
}

// Calls emit(code point) for each character of the UTF-8 bytes; every maximal subpart of an
// ill-formed sequence (Unicode's recommended practice) is one U+FFFD.
template <class Emit>
void DecodeUtf8(const unsigned char* p, const unsigned char* end, Emit emit) {
    while (p < end) {
        unsigned char b0 = *p;
        if (b0 < 0x80) {
            emit(b0);
            ++p;
            continue;
        }
        int need;
        // Bounds for the first continuation byte. Some lead bytes narrow them below: E0 and F0
        // raise lo to shut out overlong forms.
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1, cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2, cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3, cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // Stray continuation bytes, C0 and C1 (overlong only) and F5 upward can't start a
            // character, so each is replaced singly.
            emit(kReplacement);
            ++p;
            continue;
        }
        const unsigned char* q = p + 1;
        bool ok = true;
        for (int i = 0; i < need; ++i, ++q) {
            // A byte that doesn't fit is left unconsumed: E2 82 41 yields one U+FFFD, then 'A'.
            if (q >= end || *q < lo || *q > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (*q & 0x3F);
            // The narrowed range applies to the first continuation byte only.
            lo = 0x80, hi = 0xBF;
        }
        emit(ok ? cp : kReplacement);
        // q is at least p + 1, so the loop advances even on bad input.
        p = q;
    }
}

// Must be tested on decoded code points, not bytes: 0x80 to 0x9F also occur as continuation bytes
// of ordinary characters.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string ToNarrow(const char16_t* wide) {
    if (wide == nullptr) return std::string();
    return ToNarrow(std::u16string(wide));
}

std::string ToNarrow(const std::u16string& wide) { return ToUtf8(wide); }

std::u16string ToWide(const std::string& narrow) {
    std::u16string out;
    // Enough for the whole result, since no UTF-8 sequence yields more UTF-16 units than it has
    // bytes.
    out.reserve(narrow.size());
    const auto* p = reinterpret_cast<const unsigned char*>(narrow.data());
    DecodeUtf8(p, p + narrow.size(), [&](char32_t cp) { AppendUtf16(out, cp); });
    return out;
}

std::string ToUtf8(const std::u16string& wide) {
    std::string out;
    out.reserve(wide.size());
    DecodeUtf16(wide.data(), wide.data() + wide.size(), [&](char32_t cp) { AppendUtf8(out, cp); });
    return out;
}

std::string ToDisplay(const char16_t* wide) {
    std::string out;
    if (wide == nullptr) return out;
    const char16_t* end = wide;
    while (*end != 0) ++end;
    DecodeUtf16(wide, end, [&](char32_t cp) { AppendUtf8(out, IsControl(cp) ? U'?' : cp); });
    return out;
}

std::string ToDisplay(const char* narrow, std::size_t length) {
    std::string out;
    if (narrow == nullptr) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(narrow);
    // The length alone ends the text; an embedded NUL is shown as '?'.
    DecodeUtf8(p, p + length, [&](char32_t cp) { AppendUtf8(out, IsControl(cp) ? U'?' : cp); });
    return out;
}
