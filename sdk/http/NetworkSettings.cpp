#include "sdk/http/NetworkSettings.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "sdk/http/CurlApi.h"
#include "sdk/platform/Process.h"
#include "sdk/platform/SafeFile.h"

namespace sdk {
namespace {

std::string variable(const char* name) { return platform::environmentVariable(name).value_or(""); }

std::string firstOf(const char* a, const char* b) {
    std::string value = variable(a);
    return value.empty() && b ? variable(b) : value;
}

// The bundle curl was built to trust, else Debian's.
std::string systemBundle() {
    static const std::string path = [] {
        std::string found = "/etc/ssl/certs/ca-certificates.crt";
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info && info->age >= CURLVERSION_SEVENTH && info->cainfo && *info->cainfo) found = info->cainfo;
        return found;
    }();
    return path;
}

// A sealed copy in memory, named by a path curl can open; -1 where none can be made.
int sealedCopy(const std::string& bytes) {
    const int fd = ::memfd_create("orlix-trust-store", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        written += static_cast<std::size_t>(n);
    }
    (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    if (::access(("/proc/self/fd/" + std::to_string(fd)).c_str(), R_OK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

NetworkEnvironment NetworkEnvironment::read() {
    NetworkEnvironment env;
    env.certFile = variable("SSL_CERT_FILE");
    const std::string all = firstOf("all_proxy", "ALL_PROXY");
    // curl reads http_proxy in lower case only: HTTP_PROXY may be set by a web server for its CGIs.
    env.httpProxy = variable("http_proxy");
    if (env.httpProxy.empty()) env.httpProxy = all;
    env.httpsProxy = firstOf("https_proxy", "HTTPS_PROXY");
    if (env.httpsProxy.empty()) env.httpsProxy = all;
    env.noProxy = firstOf("no_proxy", "NO_PROXY");
    return env;
}

NetworkSettings::~NetworkSettings() {
    if (copy_ >= 0 && !handedToCurl_.load(std::memory_order_relaxed)) ::close(copy_);
}

NetworkSettings::Loaded NetworkSettings::load(const NetworkEnvironment& env) noexcept {
    Loaded loaded;
    try {
        auto settings = std::make_shared<NetworkSettings>();
        settings->storeName = env.certFile.empty() ? systemBundle() : env.certFile;
        platform::FileRead read = platform::readRegularFile(settings->storeName, kMaxTrustStoreBytes);
        if (read.status == platform::FileReadStatus::ok && read.bytes.empty()) {
            loaded.failure = "the trust store " + settings->storeName + " is empty";
            return loaded;
        }
        if (read.status != platform::FileReadStatus::ok) {
            loaded.failure = "the trust store " + settings->storeName + " " + platform::describe(read);
            return loaded;
        }
        settings->store = std::move(read.bytes);
        settings->copy_ = sealedCopy(settings->store);
        if (settings->copy_ >= 0) settings->caFile = "/proc/self/fd/" + std::to_string(settings->copy_);
        settings->httpProxy = env.httpProxy;
        settings->httpsProxy = env.httpsProxy;
        settings->noProxy = env.noProxy;
        loaded.settings = std::move(settings);
    } catch (...) {
        loaded.settings = nullptr;
        loaded.failure = "the trust store cannot be read (out of memory)";
    }
    return loaded;
}

bool NetworkSettings::loadDetached(NetworkEnvironment env, std::function<void(Loaded)> done) noexcept {
    try {
        // Detached: a read stalled on a network drive ends by itself; nothing waits for it past its
        // own deadline.
        std::thread([env = std::move(env), done = std::move(done)] {
            pthread_setname_np(pthread_self(), "orlix-settings");
            try {
                done(load(env));
            } catch (...) {
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace sdk
