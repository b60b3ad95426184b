/*
 * Works out which host a proxy URL names and which hosts bypass the proxy. ProxyHost::of() cuts
 * the URL down step by step to a host and a port. NoProxy sorts its list once into IPv4 networks
 * and lower-case names, and exempts() then tests a host against one of the two sets, depending on
 * whether it is an IPv4 address. Both sides share ipv4Of(), so they agree on what such an address
 * is.
 */
#include "sdk/http/ProxyRoute.h"

#include <arpa/inet.h>

#include <string_view>

#include "sdk/base/Util.h"

namespace sdk::transport {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A dotted IPv4 address in host byte order.
std::optional<unsigned> ipv4Of(const std::string& text) {
    // inet_pton takes only the full four-part form, so a text such as 10.1 counts as a name. Host
    // byte order puts the first part in the top bits, which the network masks rely on.
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

// A decimal port, 1 to 65535.
std::optional<int> portOf(std::string_view text) {
    // Five digits at most keep the sum below within an int: 99999 is the largest it can reach
    // before the range test.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ProxyHost> ProxyHost::of(const std::string& proxy) {
    std::string_view rest(proxy);
    bool https = false;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        https = Util::toLower(std::string(rest.substr(0, scheme))) == "https";
        rest.remove_prefix(scheme + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    ProxyHost found;
    std::string_view portText;
    // Brackets hold an IPv6 address, whose own colons must not be read as the start of a port.
    // [::1]:3128 gives the host ::1 and the port text 3128.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        found.host = std::string(rest.substr(1, close - 1));
        found.literal = true;
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = rest.find(':');
        found.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
        found.literal = ipv4Of(found.host).has_value();
    }
    if (found.host.empty()) return std::nullopt;
    found.host = Util::toLower(std::move(found.host));
    // The default stays when no port is written, and also when nothing follows the colon.
    found.port = https ? 443 : 1080;
    if (!portText.empty()) {
        const std::optional<int> port = portOf(portText);
        if (!port) return std::nullopt;
        found.port = *port;
    }
    return found;
}

NoProxy::NoProxy(const std::string& list) {
    // Only a list that is exactly this one character exempts every host; within a longer list it
    // is stored as a name like the others.
    if (list == "*") {
        all_ = true;
        return;
    }
    std::string_view rest(list);
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ',' && !isBlank(rest[end])) ++end;
        std::string_view token = rest.substr(0, end);
        // Takes the separator along with the token, except at the end of the list where there is
        // none. A comma followed by a blank therefore yields an empty token, skipped below.
        rest.remove_prefix(end == rest.size() ? end : end + 1);
        if (token.empty()) continue;
        // An address, or an address and the bits of its network that count (none, or 32: all of them).
        std::string_view address = token;
        unsigned bits = 32;
        bool valid = true;
        if (const std::size_t slash = token.find('/'); slash != std::string_view::npos) {
            address = token.substr(0, slash);
            // curl reads the bits as atoi does: leading digits, none giving 0 (the whole address).
            unsigned value = 0;
            for (std::size_t i = slash + 1; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
                value = value * 10 + static_cast<unsigned>(token[i] - '0');
                // Stops at the first value out of range, so a long run of digits cannot overflow.
                if (value > 32) break;
            }
            valid = value <= 32;
            bits = value == 0 ? 32 : value;
        }
        if (const std::optional<unsigned> ip = ipv4Of(std::string(address)); ip && valid) {
            const unsigned mask = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
            networks_.push_back(Network{*ip & mask, mask});
        }
        // Every token is a name as well: a host that is no IPv4 address is matched as text.
        if (token.back() == '.') token.remove_suffix(1);
        // Tested for empty again, since a lone dot has just been removed. Without its leading dot,
        // .example.com matches the same hosts as example.com.
        if (!token.empty() && token.front() == '.') token.remove_prefix(1);
        if (!token.empty()) names_.push_back(Util::toLower(std::string(token)));
    }
}

// The stored names are lower case and host is compared as it comes, so it must be lower case
// already.
bool NoProxy::exempts(const std::string& host) const {
    if (all_) return true;
    if (host.empty()) return false;
    if (const std::optional<unsigned> ip = ipv4Of(host)) {
        for (const Network& network : networks_) {
            if ((*ip & network.mask) == network.address) return true;
        }
        // An IPv4 host is decided by the networks alone and never compared with the names.
        return false;
    }
    std::string_view name(host);
    if (name.back() == '.') name.remove_suffix(1);
    for (const std::string& pattern : names_) {
        if (pattern.size() == name.size()) {
            if (name == pattern) return true;
        } else if (pattern.size() < name.size()) {
            // The character before the matching end must be a dot: example.com covers
            // api.example.com but not badexample.com.
            if (name[name.size() - pattern.size() - 1] == '.' && name.substr(name.size() - pattern.size()) == pattern)
                return true;
        }
    }
    return false;
}

}  // namespace sdk::transport
