#include "sdk/log/LogText.h"

#include <algorithm>

namespace sdk::log {
namespace {

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The escape of one control character into escape; answers its length.
std::size_t escapeOf(char c, char (&escape)[4]) {
    escape[0] = '\\';
    switch (c) {
        case '\n': escape[1] = 'n'; return 2;
        case '\r': escape[1] = 'r'; return 2;
        case '\t': escape[1] = 't'; return 2;
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    escape[1] = 'x';
    escape[2] = kHex[byte >> 4];
    escape[3] = kHex[byte & 0x0F];
    return 4;
}

}  // namespace

std::size_t appendEscaped(std::string& out, std::string_view text, std::size_t& room) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One byte past the room tells a run that does not fit from one that just fits.
        const std::size_t limit = pos + std::min(text.size() - pos, room + 1);
        std::size_t end = pos;
        while (end < limit && !isControl(text[end])) ++end;
        if (end > pos) {
            std::size_t take = end - pos;
            if (take > room) {
                // Cut before the UTF-8 sequence the room would split (a continuation byte at the cut
                // belongs to it); an invalid run of continuations is cut where it stands.
                take = room;
                for (int step = 0; step < 3 && take > 0 && isContinuation(text[pos + take]); ++step) --take;
                out.append(text.data() + pos, take);
                room -= take;
                return pos + take;
            }
            out.append(text.data() + pos, take);
            room -= take;
            pos = end;
            continue;
        }
        char escape[4];
        const std::size_t length = escapeOf(text[pos], escape);
        if (length > room) return pos;
        out.append(escape, length);
        room -= length;
        ++pos;
    }
    return pos;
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
