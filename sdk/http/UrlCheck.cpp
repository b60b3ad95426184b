#include "sdk/http/UrlCheck.h"

#include <cpprest/base_uri.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "sdk/base/Util.h"
#include "sdk/http/UrlRefusal.h"

namespace sdk::transport {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The characters a URL holds as they are: letters, digits and "-._~:/?#[]@!$&'()*+,;=". A table: the
// game's thread looks up every character of every request's URL.
constexpr std::array<bool, 256> makeKeptTable() {
    std::array<bool, 256> kept{};
    for (int c = 'a'; c <= 'z'; ++c) kept[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) kept[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) kept[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("-._~:/?#[]@!$&'()*+,;="))
        kept[static_cast<unsigned char>(c)] = true;
    return kept;
}
constexpr std::array<bool, 256> kKeptInUrl = makeKeptTable();

// Whether the character at i stands in an encoded URL as it is: a character a URL may hold, or the
// start of an escape already made.
bool keptInUrl(const std::string& url, std::size_t i) {
    const char c = url[i];
    if (c == '%') return i + 2 < url.size() && Util::isHexDigit(url[i + 1]) && Util::isHexDigit(url[i + 2]);
    return kKeptInUrl[static_cast<unsigned char>(c)];
}

[[noreturn]] void refuseUrl(const std::string& reason, const std::string& url, const char* why = "") {
    throw std::invalid_argument("http request refused: " + reason + " (" + shownUrl(url) + ")" + why);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// A letter, a digit or one of "-._~": a character that means the same escaped or not.
bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The origin of a URL's scheme and authority. Throws for a URL the transport refuses.
Origin parseOrigin(const std::string& encoded) {
    std::optional<web::uri> full;
    try {
        full.emplace(encoded);
    } catch (...) {
        refuseUrl("the URL is not valid", encoded);
    }
    Origin origin;
    const std::string scheme = Util::toLower(full->scheme());
    if (scheme != "http" && scheme != "https") refuseUrl("URI scheme must be 'http' or 'https'", encoded);
    std::string host = Util::toLower(full->host());
    if (host.empty()) refuseUrl("URI must contain a hostname", encoded);
    origin.https = scheme == "https";
    origin.port = full->port() > 0 ? full->port() : (origin.https ? 443 : 80);
    origin.key = scheme + "://" + host + ":" + std::to_string(origin.port);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        origin.host = host.substr(1, host.size() - 2);
        origin.literal = true;
    } else {
        origin.host = std::move(host);
        // A dotted IPv4 address: digits and dots only (a name never is).
        origin.literal = origin.host.find_first_not_of("0123456789.") == std::string::npos;
    }
    return origin;
}

// Whether what follows the host of an encoded URL (its path, query and fragment) is valid: encoded, it
// holds only characters a URL may hold, and of those a path, query or fragment may not hold '[' or ']',
// nor a fragment another '#' (the rule the game's thread also asks of a request's texts, UrlRefusal).
bool isValidRest(std::string_view rest) {
    return !UrlRefusal().text(rest).refused();
}

// Where the authority of a URL ends: its first '/', '?' or '#' from start on, or npos.
std::size_t authorityEnd(std::string_view url, std::size_t start) {
    for (std::size_t i = start; i < url.size(); ++i) {
        if (url[i] == '/' || url[i] == '?' || url[i] == '#') return i;
    }
    return std::string_view::npos;
}

// The origins of the addresses in use, each parsed and checked once. A request's own check then costs
// the caller an encoding of its URL and a validation of the rest (path, query and fragment), not a
// whole parse.
class OriginCache {
  public:
    std::shared_ptr<const Origin> originOf(const std::string& encoded) {
        const std::size_t scheme = encoded.find("://");
        if (scheme == std::string::npos) parseOrigin(encoded);  // refused there, with its reason
        const std::size_t end = authorityEnd(encoded, scheme + 3);
        if (end != std::string::npos && !isValidRest(std::string_view(encoded).substr(end))) {
            refuseUrl("the URL is not valid", encoded);
        }
        const std::string_view authority = std::string_view(encoded).substr(0, end);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = origins_.find(authority);
            if (found != origins_.end()) return found->second;
        }
        auto origin = std::make_shared<const Origin>(parseOrigin(std::string(authority)));
        std::lock_guard<std::mutex> lock(mutex_);
        // A handful of hosts in practice; a game that made up addresses must not grow this unbounded.
        if (origins_.size() >= kMaxOrigins) origins_.clear();
        origins_.emplace(authority, origin);
        return origin;
    }

    static OriginCache& instance() {
        static auto* cache = new OriginCache;
        return *cache;
    }

  private:
    static constexpr std::size_t kMaxOrigins = 64;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Origin>, std::less<>> origins_;
};

}  // namespace

std::string encodeUrl(const std::string& url) {
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if (keptInUrl(url, i)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kUpperHex[byte >> 4];
            out += kUpperHex[byte & 15];
        }
    }
    return out;
}

std::string encodeUrlOf(std::string url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (!keptInUrl(url, i)) return encodeUrl(url);
    }
    return url;
}

std::shared_ptr<const Origin> originOf(const std::string& encoded) {
    return OriginCache::instance().originOf(encoded);
}

bool refusedAfterHost(const std::string& text) noexcept {
    return UrlRefusal().text(text).refused();
}

void appendSegment(std::string& url, std::string_view text) {
    if (refusedAsPathSegment(text)) {
        refuseUrl("the URL is not valid", url, ": an id would not stand as one segment of its path");
    }
    url.append(text);
}

std::string serviceFormOf(const std::string& url) {
    std::string form = encodeUrlOf(url);
    // Escapes are the only spellings left to even out: the encoded URL holds nothing else of note.
    if (form.find('%') == std::string::npos) return form;
    std::string out;
    out.reserve(form.size());
    for (std::size_t i = 0; i < form.size(); ++i) {
        // encodeUrlOf left every '%' the start of a whole escape.
        if (form[i] != '%') {
            out += form[i];
            continue;
        }
        const auto byte = static_cast<unsigned char>(hexValue(form[i + 1]) * 16 + hexValue(form[i + 2]));
        if (isUnreserved(byte)) {
            out += static_cast<char>(byte);
        } else {
            out += '%';
            out += kUpperHex[byte >> 4];
            out += kUpperHex[byte & 15];
        }
        i += 2;
    }
    return out;
}

std::string shownUrl(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = shown.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = shown.find('/', hostStart);
    const std::size_t at = shown.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at >= hostStart) shown.erase(hostStart, at + 1 - hostStart);
    if (shown.size() > 200) shown.resize(200);
    return shown;
}

}  // namespace sdk::transport
