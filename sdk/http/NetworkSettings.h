#pragma once
// What the transport takes from the game's machine: the trust store and the proxy settings. They are
// read once per initialisation, never by the transport's thread and never by curl itself: a trust
// store on a stalled network drive or a FIFO would otherwise stop every request, and an environment
// read per request races with a game's setenv.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace sdk {

// The environment's network variables, as curl would read them.
struct NetworkEnvironment {
    std::string certFile;    // $SSL_CERT_FILE; empty: the system bundle
    std::string httpProxy;   // http_proxy (lower case only, as curl), else all_proxy
    std::string httpsProxy;  // https_proxy or HTTPS_PROXY, else all_proxy
    std::string noProxy;     // no_proxy or NO_PROXY

    // Reads the variables (getenv). Call it where the game does not change its environment meanwhile:
    // on the game's thread, in OrlixPC_Init.
    static NetworkEnvironment read();
};

// The settings every transfer of a session carries.
class NetworkSettings {
  public:
    // Where the trust store came from, for log lines.
    std::string storeName;
    // The trust store's bytes, and what curl reads them from: a private, sealed copy in memory (curl
    // keeps its parsed store by this name, so connections do not parse it again); empty where no copy
    // can be made, and curl then takes the bytes themselves.
    std::string store;
    std::string caFile;
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;

    NetworkSettings() = default;
    ~NetworkSettings();
    NetworkSettings(const NetworkSettings&) = delete;
    NetworkSettings& operator=(const NetworkSettings&) = delete;

    const std::string& proxyFor(bool https) const { return https ? httpsProxy : httpProxy; }
    // The same trust store and proxies: the settings in use may stay, and with them the store curl
    // has parsed already.
    bool sameAs(const NetworkSettings& other) const {
        return store == other.store && httpProxy == other.httpProxy && httpsProxy == other.httpsProxy &&
               noProxy == other.noProxy;
    }

    // The trust store a file may hold at most: the system bundle is about 200 KiB.
    static constexpr std::size_t kMaxTrustStoreBytes = 8u * 1024u * 1024u;

    struct Loaded {
        std::shared_ptr<const NetworkSettings> settings;  // null on failure
        std::string failure;                              // a log line's text
    };
    // Reads the trust store env names (non-blocking open, a regular file, within the cap) and copies
    // it. Blocks while the file is read: call it on a thread that may wait. Never throws.
    static Loaded load(const NetworkEnvironment& env) noexcept;
    // load on a thread of its own; done is called there. False (done not called) when no thread could
    // start.
    static bool loadDetached(NetworkEnvironment env, std::function<void(Loaded)> done) noexcept;

    // Called as curl is given caFile. curl keeps a parsed store by its path for hours: the copy then
    // stays open for the process's life, so that its descriptor's number (and path) never names
    // another store. A copy curl never saw is closed with its settings.
    void handedToCurl() const noexcept { handedToCurl_.store(true, std::memory_order_relaxed); }

  private:
    int copy_ = -1;
    mutable std::atomic<bool> handedToCurl_{false};
};

}  // namespace sdk
