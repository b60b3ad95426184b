/*
 * Reads the version of the libcurl loaded at run time once, on the first call, turns it into flags
 * that later callers share read-only, and words what the unset ones cost as a single log line.
 */
#include "sdk/http/CurlFeatures.h"

#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "sdk/http/CurlApi.h"

namespace sdk::transport {

const CurlFeatures& CurlFeatures::loaded() noexcept {
    static const CurlFeatures features = [] {
        CurlFeatures f;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        // Without version information the number is 0, which fails each comparison below and
        // leaves the flags false.
        f.version = info ? info->version_num : 0;
        // One byte each for major, minor and patch: 0x072A00 is 7.42.0, and 7.41.0 (0x072900)
        // compares below it.
        f.pathAsIs = f.version >= 0x072A00;
        f.protocolsText = f.version >= 0x075500;
        f.quickExit = f.version >= 0x075700;
        f.caCache = f.version >= 0x075700;
        f.tlsOwnIo = f.version >= 0x075800;
        // The same OpenSSL 3 as ours, to its patch release and named alone (a build with several TLS
        // libraries puts the ones not in use in brackets): curl's TLS contexts take our store.
        const std::string_view tls = info && info->ssl_version ? info->ssl_version : "";
        // These calls report the OpenSSL running in this process, not its headers: 3.0.13 gives
        // "OpenSSL/3.0.13".
        const std::string ours = "OpenSSL/" + std::to_string(OPENSSL_version_major()) + "." +
                                 std::to_string(OPENSSL_version_minor()) + "." +
                                 std::to_string(OPENSSL_version_patch());
        f.ownTrustAnchors = f.version >= 0x074D00 && OPENSSL_version_major() == 3 && tls == ours;
        return f;
    }();
    return features;
}

std::string CurlFeatures::lost() const {
    std::string text;
    auto add = [&text](bool present, const char* what) {
        if (present) return;
        if (!text.empty()) text += "; ";
        text += what;
    };
    // protocolsText is not reported: CURLOPT_PROTOCOLS stands in for it, so nothing is lost.
    add(pathAsIs, "URLs are normalised before they are sent (7.42)");
    add(quickExit, "a transfer may wait for curl's own name lookup (7.87)");
    add(caCache, "the trust store is parsed for every connection (7.87)");
    add(tlsOwnIo, "connections the service closed are found only when next used (7.88)");
    add(ownTrustAnchors, "the trust store is parsed whole for the first connection (curl before 7.77, or its TLS not this process's OpenSSL 3)");
    return text;
}

}  // namespace sdk::transport
