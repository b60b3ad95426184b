#pragma once
// Which connections go through a proxy, decided as curl decides it: a URL goes through the proxy
// its scheme names unless no_proxy exempts its host. The transport looks up the one name curl then
// connects to (the proxy's host, or the URL's own), so it must decide exactly as curl does: a name
// curl needs and we did not look up is looked up by curl itself, on the transport's thread.
// Both are read once per settings, never per request.
#include <optional>
#include <string>
#include <vector>

namespace sdk::transport {

// The host and port of a proxy URL, as curl reads them: no scheme means http, a user's name and
// password go, the port defaults to 1080 (443 for an https proxy).
struct ProxyHost {
    std::string host;  // lower case; an IPv6 address without its brackets
    int port = 0;
    bool literal = false;  // an address: nothing to look up

    // Nothing for a URL we cannot read (curl then looks the host up itself) or an empty one.
    static std::optional<ProxyHost> of(const std::string& proxy);
};

// curl's no_proxy list: names and addresses separated by commas (or, as curl 7.88 still takes them,
// blanks). A name matches itself and the names under it ("orlix.test" and ".orlix.test" both take
// "api.orlix.test", never "notorlix.test"), case-insensitive, a trailing dot ignored; ports are not
// matched ("localhost:8080" matches nothing). An IPv4 host matches an IPv4 address, or a network in
// CIDR notation ("10.0.0.0/8"); other hosts, IPv6 addresses among them, are matched as names, as curl
// 7.88 matches them. The list "*" alone exempts every host.
class NoProxy {
  public:
    NoProxy() = default;
    explicit NoProxy(const std::string& list);

    // host as a URL check gives it: lower case, an IPv6 address without its brackets.
    bool exempts(const std::string& host) const;

  private:
    struct Network {
        unsigned address = 0;  // host byte order
        unsigned mask = 0;
    };
    bool all_ = false;
    std::vector<std::string> names_;  // lower case, without a leading or trailing dot
    std::vector<Network> networks_;
};

}  // namespace sdk::transport
