#pragma once
// What a URL may not hold after its host, asked of the texts that go there one by one, before the URL
// is put together: the game's thread asks it of every stats, achievement and rank request before
// handing the request over, so it allocates nothing and costs a table lookup per character.
//
// Two rules. The transport's own (transport::originOf refuses such a URL): after the host, a '[' or
// ']', or a second '#'; encoding leaves those three as they are and makes nothing into them, so the
// texts are looked at as given. And the rule for a text put into a path as one segment (an id of the
// game, segment): it names exactly the resource the game asked for, or the request is refused.
//
//   UrlRefusal().host(host).segment(gameId).segment(statId).refused()
#include <array>
#include <cstddef>
#include <string_view>

namespace sdk {
namespace urlRefusal {

constexpr unsigned char kHash = 1;
constexpr unsigned char kBracket = 2;
// Ends a path segment ('/'), starts the query ('?') or spells a character another way ('%').
constexpr unsigned char kOutOfSegment = 4;

constexpr std::array<unsigned char, 256> makeKinds() {
    std::array<unsigned char, 256> kinds{};
    kinds[static_cast<unsigned char>('#')] = kHash;
    kinds[static_cast<unsigned char>('[')] = kBracket;
    kinds[static_cast<unsigned char>(']')] = kBracket;
    kinds[static_cast<unsigned char>('/')] = kOutOfSegment;
    kinds[static_cast<unsigned char>('?')] = kOutOfSegment;
    kinds[static_cast<unsigned char>('%')] = kOutOfSegment;
    return kinds;
}
inline constexpr std::array<unsigned char, 256> kKinds = makeKinds();

}  // namespace urlRefusal

// The one rule for a game's text that a request puts into its URL's path as one segment (a stat,
// achievement or leaderboard id, the game id, a key): true when the service would not read it as that
// one segment, so that the request could name another resource. That is a text holding '/' (another
// segment follows), '?' (a query starts), '#' (a fragment starts, never sent), '%' (an escape: the
// service reads "kil%6Cs" as "kills"), '[' or ']' (the transport refuses them), or the text "." or
// ".." (the segment's folder or its parent). Everything else stands as it is: the transport
// percent-encodes the finished URL, so a blank or a UTF-8 character reaches the service as itself.
constexpr bool refusedAsPathSegment(std::string_view text) noexcept {
    if (text == "." || text == "..") return true;
    for (const char c : text) {
        if (urlRefusal::kKinds[static_cast<unsigned char>(c)] != 0) return true;
    }
    return false;
}

class UrlRefusal {
  public:
    // The part of a host that stands after it in every URL built on it: its own path, query or
    // fragment (usually nothing). A host with no "://" adds nothing: the transport refuses every URL
    // built on it for the host itself, whatever follows.
    UrlRefusal& host(std::string_view host) noexcept {
        const std::size_t scheme = host.find("://");
        if (scheme == std::string_view::npos) return *this;
        const std::size_t end = host.find_first_of("/?#", scheme + 3);
        return end == std::string_view::npos ? *this : text(host.substr(end));
    }

    // A text that stands after the host as it is, judged by the transport's rule only.
    UrlRefusal& text(std::string_view text) noexcept {
        for (const char c : text) {
            const unsigned char kind = urlRefusal::kKinds[static_cast<unsigned char>(c)];
            if (kind == urlRefusal::kHash) {
                ++hashes_;
            } else if (kind == urlRefusal::kBracket) {
                bracket_ = true;
            }
        }
        return *this;
    }

    // A game's text that stands in the path as one segment (refusedAsPathSegment).
    UrlRefusal& segment(std::string_view text) noexcept {
        if (refusedAsPathSegment(text)) segment_ = true;
        return *this;
    }

    bool refused() const noexcept { return bracket_ || segment_ || hashes_ > 1; }

  private:
    std::size_t hashes_ = 0;
    bool bracket_ = false;
    bool segment_ = false;
};

}  // namespace sdk
