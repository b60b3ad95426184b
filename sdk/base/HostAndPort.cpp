/*
 * Judges text that names a server by cutting it into views and testing each piece, without keeping
 * state between calls. isHostAndPort takes a bracketed address or everything before the first
 * colon as the host, and requires the remainder to be empty or a colon with a port. isHostName
 * walks the labels from left to right, then lets the last one decide whether the whole must be an
 * IPv4 address. Numeric addresses are left to inet_pton.
 */
#include "sdk/base/HostAndPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "sdk/base/Util.h"

namespace sdk {
namespace {

constexpr std::size_t kMostNameBytes = 253;
constexpr std::size_t kMostLabelBytes = 63;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True for an empty text, so callers rule that out where it matters.
bool allOf(std::string_view text, bool (*test)(char)) {
    for (const char c : text) {
        if (!test(c)) return false;
    }
    return true;
}

// inet_pton reads a C text: the address is copied into a bounded buffer first.
bool isAddress(int family, std::string_view text) {
    char buffer[INET6_ADDRSTRLEN];
    // A text as long as the buffer is refused because the terminator needs the last byte.
    if (text.empty() || text.size() >= sizeof buffer) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(family, buffer, address) == 1;
}

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > kMostLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
        if (!isLetter(c) && !isDigit(c) && c != '-') return false;
    }
    return true;
}

// A label a URL parser reads as a number: decimal, or hexadecimal after "0x".
bool isNumberLabel(std::string_view label) {
    if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        return allOf(label.substr(2), Util::isHexDigit);
    }
    return allOf(label, isDigit);
}

}  // namespace

bool isHostName(std::string_view name, TrailingDot trailingDot) noexcept {
    // Only one dot goes: "a.." still ends in an empty label and is refused, and "." alone is kept
    // whole to fail the same way.
    if (trailingDot == TrailingDot::allowed && name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > kMostNameBytes) return false;
    std::string_view last;
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        last = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!isLabel(last)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The transport takes such a name as an address of its own reading: only the dotted quad is one.
    return !isNumberLabel(last) || isAddress(AF_INET, name);
}

bool isIpv6Address(std::string_view text) noexcept { return isAddress(AF_INET6, text); }

bool isPortNumber(std::string_view digits) noexcept {
    // No leading zero: "00443" would be the same server written two ways.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0' || !allOf(digits, isDigit)) return false;
    // Five digits reach 99999 at most, so the sum can't overflow and 65536 is refused by the range
    // below.
    long value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value >= 1 && value <= 65535;
}

bool isHostAndPort(std::string_view text) noexcept {
    std::string_view host = text;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        if (!isIpv6Address(text.substr(1, close - 1))) return false;
        rest = text.substr(close + 1);
    } else {
        // With the first colon as the cut, "a:1:2" leaves "1:2" as the port, which fails the digit
        // test, and a bare "::1" leaves an empty host.
        const std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) rest = text.substr(colon);
        if (!isHostName(host, TrailingDot::refused)) return false;
    }
    if (rest.empty()) return true;
    return rest.front() == ':' && isPortNumber(rest.substr(1));
}

}  // namespace sdk
