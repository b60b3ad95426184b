#pragma once
// What the libcurl loaded in the game's process can do. The library is built against one version
// and may load an older one on a player's machine: an option that version lacks is not set, and what
// is lost with it is said once in the log at initialisation.
#include <string>

namespace sdk::transport {

struct CurlFeatures {
    unsigned version = 0;        // 0xXXYYZZ
    bool pathAsIs = false;       // 7.42: a URL goes out as built, dot segments and all
    bool protocolsText = false;  // 7.85: CURLOPT_PROTOCOLS_STR (else CURLOPT_PROTOCOLS)
    bool quickExit = false;      // 7.87: a transfer's end never waits on curl's own name lookup
    bool caCache = false;        // 7.87: the parsed trust store is kept between connections
    // 7.88: TLS is written through curl's own I/O layer (MSG_NOSIGNAL), so a kept connection may be
    // shut down under it without a SIGPIPE: the watch for connections the service closed needs it.
    bool tlsOwnIo = false;
    // curl's TLS is the OpenSSL 3 this library calls, and curl takes a trust store's bytes (7.77): a
    // connection's TLS context takes the trust store's anchors, parsed as verification needs them
    // (TrustAnchors), instead of curl parsing the whole store for the first connection.
    bool ownTrustAnchors = false;

    // The loaded library's, read once.
    static const CurlFeatures& loaded() noexcept;
    // What this library lacks, for a log line; empty when nothing.
    std::string lost() const;
};

}  // namespace sdk::transport
