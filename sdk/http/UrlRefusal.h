#pragma once
// Whether the transport would refuse a URL for what a client put after its host, asked of the texts
// that go there one by one, before the URL is put together: the game's thread asks it of every stats,
// achievement and rank request before handing the request over, so it allocates nothing and costs a
// table lookup per character.
//
// The rule is the transport's own (transport::originOf refuses such a URL): after the host, a '[' or
// ']', or a second '#'. Encoding leaves those three as they are and makes nothing into them, so the
// texts are looked at as given.
//
//   UrlRefusal().host(host).text(gameId).text(statId).refused()
#include <array>
#include <cstddef>
#include <string_view>

namespace sdk {
namespace urlRefusal {

constexpr unsigned char kHash = 1;
constexpr unsigned char kBracket = 2;

constexpr std::array<unsigned char, 256> makeKinds() {
    std::array<unsigned char, 256> kinds{};
    kinds[static_cast<unsigned char>('#')] = kHash;
    kinds[static_cast<unsigned char>('[')] = kBracket;
    kinds[static_cast<unsigned char>(']')] = kBracket;
    return kinds;
}
inline constexpr std::array<unsigned char, 256> kKinds = makeKinds();

}  // namespace urlRefusal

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

    // A text that stands after the host.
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

    bool refused() const noexcept { return bracket_ || hashes_ > 1; }

  private:
    std::size_t hashes_ = 0;
    bool bracket_ = false;
};

}  // namespace sdk
