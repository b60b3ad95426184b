/*
 * Turns the arguments of a library call into readable text and appends finished lines to the trace
 * file. The static formatters only build strings and touch no file, while write does nothing as
 * long as no path is set. Because text escapes quotes and control characters, a value can neither
 * split a trace line in two nor end its own quotation early.
 */
#include "sim/matchmaking/CallTrace.h"

#include <cstdio>

namespace sim::matchmaking {
namespace {

// The first byte tells the length and each later byte carries six bits. For U+00E9, 0xE9 >> 6 is 3
// and 0xE9 & 0x3F is 0x29, which gives C3 A9.
void appendUtf8(std::string& out, char32_t cp) {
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

void appendEscape(std::string& out, unsigned unit) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", unit);
    out += buffer;
}

}  // namespace

void CallTrace::write(const std::string& line) const {
    if (path_.empty()) return;
    // Opened per line so that a reader sees every call at once, also after a crash.
    if (std::FILE* file = std::fopen(path_.c_str(), "a")) {
        std::fputs(line.c_str(), file);
        std::fputc('\n', file);
        std::fclose(file);
    }
}

std::string CallTrace::text(const char16_t* value) {
    if (value == nullptr) return "null";
    std::string out = "\"";
    for (const char16_t* p = value; *p != 0; ++p) {
        char16_t unit = *p;
        // Reading p[1] stays in bounds: at the last unit it is the terminating zero, which fails
        // the range test.
        if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (p[1] - 0xDC00));
            ++p;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendEscape(out, unit);  // a lone surrogate
        } else if (unit == u'"' || unit == u'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x20 || unit == 0x7F) {
            appendEscape(out, unit);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out + "\"";
}

std::string CallTrace::bytes(const void* data, int32_t length) {
    if (data == nullptr) return "null";
    static const char kHex[] = "0123456789abcdef";
    std::string out = "hex:";
    const auto* p = static_cast<const unsigned char*>(data);
    // A zero or negative length leaves just "hex:", which differs from the "null" of a null
    // pointer.
    for (int32_t i = 0; i < length; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 0xF]);
    }
    return out;
}

std::string CallTrace::pairs(const MetadataPair* pairs, int32_t count) {
    if (pairs == nullptr) return "null";
    std::string out = "[";
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += "(" + text(pairs[i].key) + ", " + text(pairs[i].value) + ")";
    }
    return out + "]";
}

}  // namespace sim::matchmaking
