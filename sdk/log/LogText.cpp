#include "sdk/log/LogText.h"

#include <algorithm>
#include <limits>

#include "sdk/base/ControlCharacters.h"

namespace sdk::log {
namespace {

// Printable ASCII. What is a control character is the rule header values are judged by too
// (isControlCharacter), so a log line escapes exactly what a header refuses.
bool isPlain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && !isControlCharacter(byte);
}

// What starts at one position of a text, as a log line shows it.
enum class Kind {
    plain,       // printable ASCII: as it is
    control,     // a one-byte control character (C0 or DEL): \r \n \t or \xHH
    c1,          // a two-byte one (C1, U+0080 to U+009F): \u00HH
    character,   // any other valid UTF-8 sequence: as it is
    invalid,     // a byte that starts no valid sequence: \xHH
    unfinished,  // a sequence the text ends inside, valid so far
};

struct Unit {
    Kind kind;
    std::size_t length;  // bytes of text it takes (1 for an invalid byte)
    char32_t codePoint = 0;  // of a c1 unit
};

// Decodes by the table of well-formed UTF-8 byte sequences: the second byte's range depends on the
// first, which rules out overlong forms, surrogates and values past U+10FFFF.
Unit unitAt(std::string_view text, std::size_t pos) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {isControlCharacter(lead) ? Kind::control : Kind::plain, 1};
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {Kind::invalid, 1};
    }
    char32_t codePoint = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return {Kind::unfinished, text.size() - pos};
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return {Kind::invalid, 1};
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    if (isControlCharacter(codePoint)) return {Kind::c1, length, codePoint};
    return {Kind::character, length};
}

constexpr char kLowerHex[] = "0123456789abcdef";

// The escape of a C0 control character or of one byte into escape; answers its length.
std::size_t byteEscape(char c, char (&escape)[6]) {
    escape[0] = '\\';
    switch (c) {
        case '\n': escape[1] = 'n'; return 2;
        case '\r': escape[1] = 'r'; return 2;
        case '\t': escape[1] = 't'; return 2;
        default: break;
    }
    const auto byte = static_cast<unsigned char>(c);
    escape[1] = 'x';
    escape[2] = kLowerHex[byte >> 4];
    escape[3] = kLowerHex[byte & 0x0F];
    return 4;
}

// The escape of a control character of more than one byte (C1: \u0080 to \u009f).
std::size_t c1Escape(char32_t codePoint, char (&escape)[6]) {
    escape[0] = '\\';
    escape[1] = 'u';
    escape[2] = kLowerHex[(codePoint >> 12) & 0x0F];
    escape[3] = kLowerHex[(codePoint >> 8) & 0x0F];
    escape[4] = kLowerHex[(codePoint >> 4) & 0x0F];
    escape[5] = kLowerHex[codePoint & 0x0F];
    return 6;
}

}  // namespace

std::size_t appendEscaped(std::string& out, std::string_view text, std::size_t& room, bool more) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A run of printable ASCII, the common case, goes in at once: read no further than the room.
        const std::size_t limit = pos + std::min(text.size() - pos, room);
        std::size_t end = pos;
        while (end < limit && isPlain(text[end])) ++end;
        if (end > pos) {
            out.append(text.data() + pos, end - pos);
            room -= end - pos;
            pos = end;
            continue;
        }
        Unit unit = unitAt(text, pos);
        if (unit.kind == Kind::unfinished) {
            if (more) return pos;
            unit = {Kind::invalid, 1};
        }
        char escape[6];
        const char* bytes = escape;
        std::size_t length = 0;
        switch (unit.kind) {
            case Kind::plain:  // only when no room is left
            case Kind::character:
                bytes = text.data() + pos;
                length = unit.length;
                break;
            case Kind::control:
            case Kind::invalid: length = byteEscape(text[pos], escape); break;
            case Kind::c1: length = c1Escape(unit.codePoint, escape); break;
            case Kind::unfinished: break;
        }
        if (length > room) return pos;
        out.append(bytes, length);
        room -= length;
        pos += unit.length;
    }
    return pos;
}

std::size_t unfinishedTail(std::string_view text) noexcept {
    if (text.empty() || text.size() > 3) return 0;
    const Unit unit = unitAt(text, 0);
    return unit.kind == Kind::unfinished ? text.size() : 0;
}

std::size_t unchangedPrefix(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (isPlain(text[pos])) {
            ++pos;
            continue;
        }
        const Unit unit = unitAt(text, pos);
        if (unit.kind != Kind::character) break;
        pos += unit.length;
    }
    return pos;
}

void appendEscapedWhole(std::string& out, std::string_view text) {
    const std::size_t unchanged = unchangedPrefix(text);
    out.append(text.data(), unchanged);
    const std::string_view rest = text.substr(unchanged);
    if (rest.empty()) return;
    // No byte takes more than four bytes escaped (a C1 character takes six for its two), so this room
    // is never the limit.
    constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / 4;
    std::size_t room = std::min(rest.size(), kMost) * 4;
    appendEscaped(out, rest, room);
}

void appendCutNote(std::string& out, std::size_t bytes) {
    out += "...(";
    out += std::to_string(bytes);
    out += " bytes)";
}

std::string escapedItem(std::string_view text) {
    std::string out;
    std::size_t room = kItemCap;
    if (appendEscaped(out, text, room) < text.size()) appendCutNote(out, text.size());
    return out;
}

}  // namespace sdk::log
