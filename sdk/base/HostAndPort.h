#pragma once
// Whether a text names a server and nothing else, so that "https://" + text + path aims at that server
// and at the path given, whatever the text holds.
#include <string_view>

namespace sdk {

// True for a host with an optional port, ":" and 1 to 65535 in plain decimal digits (no leading zero:
// "00443" is the same server written two ways). The host is one of:
// - a name: labels of ASCII letters, digits and '-' (1 to 63 each, no '-' first or last) joined by
//   single dots, 253 bytes at most. No '_' (no host name holds one) and no trailing dot (the same host
//   written two ways: to the kept connections, the certificate check and the log alike);
// - an IPv4 address as a dotted quad ("127.0.0.1"). A name whose last label is a number ("1.2.3",
//   "a.0x10") would be read as some address by the transport, so it is refused;
// - an IPv6 address in brackets, as inet_pton takes it ("[::1]"), without a zone.
// Anything else is false: user information, a path, a query or a fragment, blanks, control
// characters, percent escapes, an empty label or port.
bool isHostAndPort(std::string_view text) noexcept;

// Its parts, for a reader of a whole URL that says which part is wrong.
enum class TrailingDot { refused, allowed };
// A name as above (allowed: one closing '.', the root, may follow it).
bool isHostName(std::string_view name, TrailingDot trailingDot) noexcept;
// The inside of the brackets of an IPv6 address, as inet_pton takes it.
bool isIpv6Address(std::string_view text) noexcept;
// 1 to 65535 in at most five decimal digits, without a leading zero.
bool isPortNumber(std::string_view digits) noexcept;

}  // namespace sdk
