#pragma once
// What the transport takes from the game's machine: the trust store and the proxy settings. They are
// read once per initialisation, never by the transport's thread and never by curl itself: a trust
// store on a stalled network drive or a FIFO would otherwise stop every request, and an environment
// read per request races with a game's setenv.
#include <memory>
#include <optional>
#include <string>

#include "sdk/http/ProxyRoute.h"
#include "sdk/http/TrustStore.h"

namespace sdk {

namespace transport {
struct Origin;
}

// The environment's network variables, as curl would read them.
struct NetworkEnvironment {
    std::string certFile;    // $SSL_CERT_FILE; empty: the system bundle
    std::string httpProxy;   // http_proxy (lower case only, as curl), else all_proxy
    std::string httpsProxy;  // https_proxy or HTTPS_PROXY, else all_proxy
    std::string noProxy;     // no_proxy or NO_PROXY

    // Reads the variables (getenv). Call it where the game does not change its environment meanwhile:
    // on the game's thread, in OrlixPC_Init.
    static NetworkEnvironment read();

    bool operator==(const NetworkEnvironment& other) const {
        return certFile == other.certFile && httpProxy == other.httpProxy && httpsProxy == other.httpsProxy &&
               noProxy == other.noProxy;
    }
};

// The settings every transfer of a session carries.
class NetworkSettings {
  public:
    // Where the trust store came from, for log lines.
    std::string storeName;
    std::shared_ptr<const TrustStore> store;
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;

    NetworkSettings() = default;
    NetworkSettings(const NetworkSettings&) = delete;
    NetworkSettings& operator=(const NetworkSettings&) = delete;

    const std::string& proxyFor(bool https) const { return https ? httpsProxy : httpProxy; }
    // The same trust store and proxies: the settings in use may stay.
    bool sameAs(const NetworkSettings& other) const {
        return store == other.store && httpProxy == other.httpProxy && httpsProxy == other.httpsProxy &&
               noProxy == other.noProxy;
    }

    // The name a connection to origin needs looked up, and its port: the proxy's when curl will go
    // through it (no_proxy does not exempt the origin's host), else the origin's own. False when there
    // is nothing to look up: an address, or a proxy URL we cannot read (curl then looks it up itself).
    bool lookupTarget(const transport::Origin& origin, std::string& name, int& port) const;

    // The trust store a file may hold at most: the system bundle is about 200 KiB.
    static constexpr std::size_t kMaxTrustStoreBytes = 8u * 1024u * 1024u;

    struct Loaded {
        std::shared_ptr<const NetworkSettings> settings;  // null on failure
        std::string failure;                              // a log line's text
    };
    // Reads the trust store env names (non-blocking open, a regular file, within the cap) and holds it
    // in the form curl can take (TrustStore; anchors where curl's TLS allows). Blocks while the file
    // is read: call it on a thread that may wait (see SettingsReader). Never throws.
    static Loaded load(const NetworkEnvironment& env) noexcept;
    static Loaded load(const NetworkEnvironment& env, TrustStore::Form form) noexcept;

  private:
    // Read once, with the settings: a request's route costs no parse.
    std::optional<transport::ProxyHost> httpProxyHost_;
    std::optional<transport::ProxyHost> httpsProxyHost_;
    transport::NoProxy exempt_;
};

}  // namespace sdk
