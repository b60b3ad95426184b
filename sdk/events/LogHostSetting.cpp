/*
 * Turns an environment variable's text into the endpoint for remote events, or falls back to the
 * built-in one. atLoad passes the variable to choose, which has endpointOf check the text and
 * rebuild it as an endpoint. The resulting Choice is published once through the atomic pointer
 * g_kept, and later calls of atLoad and logChoice only read it. logChoice has nothing to report
 * until an atLoad call has stored a choice.
 */
#include "sdk/events/LogHostSetting.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sdk/base/HostAndPort.h"
#include "sdk/base/Util.h"
#include "sdk/log/Log.h"

namespace sdk {
namespace {

// Constant-initialised: set once while the library loads, read by each session's log; never freed.
std::atomic<const LogHostSetting::Choice*> g_kept{nullptr};

// True when text starts with the lower-case prefix, whatever the case of its ASCII letters.
bool startsWithIgnoringCase(const std::string& text, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    return text.size() >= length && Util::toLower(text.substr(0, length)) == prefix;
}

}  // namespace

std::string LogHostSetting::endpointOf(const std::string& value, std::string& refusal) {
    refusal.clear();
    if (value.size() > kMostCharacters) {
        refusal = "longer than " + std::to_string(kMostCharacters) + " characters";
        return {};
    }
    std::string scheme;
    if (startsWithIgnoringCase(value, "http://")) {
        scheme = "http";
    } else if (startsWithIgnoringCase(value, "https://")) {
        scheme = "https";
    } else {
        refusal = "not an http:// or https:// URL";
        return {};
    }
    // The 3 skips "://", which both accepted prefixes end with.
    const std::string rest = value.substr(scheme.size() + 3);
    if (rest.find_first_of("?#") != std::string::npos) {
        refusal = "holds a query or a fragment";
        return {};
    }
    const std::size_t slash = rest.find('/');
    if (slash != std::string::npos && slash + 1 != rest.size()) {
        refusal = "holds a path";
        return {};
    }
    const std::string authority = rest.substr(0, slash);
    // Must come before the split at the first colon, which in "user:word@host" would take "user"
    // for the host.
    if (authority.find('@') != std::string::npos) {
        refusal = "holds user information";
        return {};
    }
    if (authority.empty()) {
        refusal = "names no host";
        return {};
    }

    std::string host, port;
    bool hasPort = false;
    // An IPv6 address holds colons itself, so a bracketed host is cut at ']' and only what follows
    // can be a port. For "[::1]:80", close is 4, the address checked is "::1" and the port is
    // "80".
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos || !isIpv6Address(authority.substr(1, close - 1))) {
            refusal = "the host is not an IPv6 address in brackets";
            return {};
        }
        host = authority.substr(0, close + 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                refusal = "the host is not an IPv6 address in brackets";
                return {};
            }
            hasPort = true;
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            port = authority.substr(colon + 1);
        }
        if (!isHostName(host, TrailingDot::allowed)) {
            refusal = host.empty() ? "names no host" : "the host holds a character a host name cannot hold";
            return {};
        }
    }
    // hasPort is kept apart from port so that "host:" reaches this check with an empty port
    // instead of passing as a host without one.
    if (hasPort && !isPortNumber(port)) {
        refusal = "the port is not a number from 1 to 65535";
        return {};
    }
    return scheme + "://" + authority + kLogPath;
}

LogHostSetting::Choice LogHostSetting::choose(const std::string& builtInEndpoint, const char* value) {
    Choice choice;
    choice.endpoint = builtInEndpoint;
    // Set but empty counts as not set, as for the billing settings: no empty text names a host.
    if (value == nullptr || *value == '\0') return choice;
    std::string refusal;
    std::string endpoint = endpointOf(value, refusal);
    if (endpoint.empty()) {
        choice.refusal = refusal.empty() ? "not usable" : refusal;
        return choice;
    }
    choice.endpoint = std::move(endpoint);
    choice.fromEnvironment = true;
    return choice;
}

std::string LogHostSetting::atLoad(const std::string& builtInEndpoint) {
    if (const Choice* kept = g_kept.load()) return kept->endpoint;
    try {
        auto* made = new Choice(choose(builtInEndpoint, std::getenv(kVariable)));
        const Choice* earlier = nullptr;
        // Of two threads that get here together, one stores its choice. The other finds that
        // choice in earlier, deletes its own and answers the stored one, so both use the same
        // endpoint.
        if (!g_kept.compare_exchange_strong(earlier, made)) {
            delete made;
            return earlier->endpoint;
        }
        return made->endpoint;
    } catch (...) {
        // Nothing was stored, so a later call tries again.
        return builtInEndpoint;
    }
}

void LogHostSetting::logChoice() noexcept {
    try {
        const Choice* kept = g_kept.load();
        if (kept == nullptr) return;
        if (!kept->refusal.empty()) {
            // Never the value itself: a URL may carry a password or a key.
            LOG_WARN << "    " << kVariable << " ignored (" << kept->refusal << "): remote events go to "
                     << kept->endpoint << " until the server configuration names the log service";
        } else {
            LOG_INFO << "    remote events go to " << kept->endpoint
                     << (kept->fromEnvironment ? " (ORLIX_LOG_HOST)" : " (built in)")
                     << " until the server configuration names the log service";
        }
    } catch (...) {
    }
}

}  // namespace sdk
