/*
 * Gathers the proxy variables and the trust store into one settings object. read() copies the
 * environment first and load() then works from that copy, so the two may run on different threads.
 * load() also parses the proxy URLs and the no_proxy list once, and lookupTarget() later answers
 * from those parsed forms. The caller of load() gets either complete settings or a failure text.
 */
#include "sdk/http/NetworkSettings.h"

#include <utility>

#include "sdk/http/CurlApi.h"
#include "sdk/http/CurlFeatures.h"
#include "sdk/http/UrlCheck.h"
#include "sdk/platform/Process.h"
#include "sdk/platform/SafeFile.h"

namespace sdk {
namespace {

// An unset variable and one set to nothing both come out as empty text, so callers need to test
// only for that.
std::string variable(const char* name) { return platform::environmentVariable(name).value_or(""); }

std::string firstSetVariable(const char* a, const char* b) {
    std::string value = variable(a);
    return value.empty() && b ? variable(b) : value;
}

// The bundle curl was built to trust, else Debian's.
std::string systemBundle() {
    // Worked out on the first call and kept. The initialisation of a local static runs once, even
    // when several threads get here together.
    static const std::string path = [] {
        std::string found = "/etc/ssl/certs/ca-certificates.crt";
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        // The age is tested before cainfo is read: an older libcurl returns a shorter struct that
        // lacks this field.
        if (info && info->age >= CURLVERSION_SEVENTH && info->cainfo && *info->cainfo) found = info->cainfo;
        return found;
    }();
    return path;
}

}  // namespace

NetworkEnvironment NetworkEnvironment::read() {
    NetworkEnvironment env;
    env.certFile = variable("SSL_CERT_FILE");
    const std::string all = firstSetVariable("all_proxy", "ALL_PROXY");
    // curl reads http_proxy in lower case only: HTTP_PROXY may be set by a web server for its CGIs.
    env.httpProxy = variable("http_proxy");
    if (env.httpProxy.empty()) env.httpProxy = all;
    env.httpsProxy = firstSetVariable("https_proxy", "HTTPS_PROXY");
    if (env.httpsProxy.empty()) env.httpsProxy = all;
    env.noProxy = firstSetVariable("no_proxy", "NO_PROXY");
    return env;
}

bool NetworkSettings::lookupTarget(const transport::Origin& origin, std::string& name, int& port) const {
    const std::string& proxy = proxyFor(origin.https);
    if (!proxy.empty() && !exempt_.exempts(origin.host)) {
        // For an https origin on port 443 and a proxy given as proxy.lan:3128, the answer is
        // proxy.lan and 3128; the origin's own name is then not looked up here. When the result is
        // false, name and port keep what the caller had in them.
        const std::optional<transport::ProxyHost>& host = origin.https ? httpsProxyHost_ : httpProxyHost_;
        if (!host || host->literal) return false;
        name = host->host;
        port = host->port;
        return true;
    }
    if (origin.literal) return false;
    name = origin.host;
    port = origin.port;
    return true;
}

NetworkSettings::Loaded NetworkSettings::load(const NetworkEnvironment& env) noexcept {
    return load(env, transport::CurlFeatures::loaded().ownTrustAnchors ? TrustStore::Form::anchors
                                                                       : TrustStore::Form::copy);
}

NetworkSettings::Loaded NetworkSettings::load(const NetworkEnvironment& env, TrustStore::Form form) noexcept {
    Loaded loaded;
    try {
        auto settings = std::make_shared<NetworkSettings>();
        settings->storeName = env.certFile.empty() ? systemBundle() : env.certFile;
        platform::FileRead read = platform::readRegularFile(settings->storeName, kMaxTrustStoreBytes);
        // A file of zero bytes is read without error, so it needs a test and a text of its own.
        if (read.status == platform::FileReadStatus::ok && read.bytes.empty()) {
            loaded.failure = "the trust store " + settings->storeName + " is empty";
            return loaded;
        }
        if (read.status != platform::FileReadStatus::ok) {
            loaded.failure = "the trust store " + settings->storeName + " " + platform::describe(read);
            return loaded;
        }
        settings->store = TrustStore::holding(std::move(read.bytes), form);
        settings->httpProxy = env.httpProxy;
        settings->httpsProxy = env.httpsProxy;
        settings->noProxy = env.noProxy;
        settings->httpProxyHost_ = transport::ProxyHost::of(env.httpProxy);
        settings->httpsProxyHost_ = transport::ProxyHost::of(env.httpsProxy);
        settings->exempt_ = transport::NoProxy(env.noProxy);
        // Handed over last, so a throw in any step above cannot leave the caller with half-filled
        // settings.
        loaded.settings = std::move(settings);
    } catch (...) {
        loaded.settings = nullptr;
        loaded.failure = "the trust store cannot be read (out of memory)";
    }
    return loaded;
}

}  // namespace sdk
