#pragma once
// The simulated platform service as tests use it: HTTP and HTTPS on 127.0.0.1, the HTTPS side with
// the test CA's server certificate (trusted by the client through SSL_CERT_FILE).
#include <cstddef>
#include <memory>

#include "sim/platform/PlatformService.h"
#include "support/TestPki.h"

namespace orlix::test {

// mostThreads: see sim::PlatformService.
inline std::unique_ptr<sim::PlatformService> startPlatform(
    std::size_t mostThreads = sim::PlatformService::kServerThreads) {
    const TestPki& pki = testPki();
    return std::make_unique<sim::PlatformService>(
        sim::PlatformService::TlsFiles{pki.server.certFile, pki.server.keyFile}, mostThreads);
}

}  // namespace orlix::test
