#pragma once
// Certificates made at test time for the HTTPS tests. Certificate validation stays on: the client
// trusts the test CA because SSL_CERT_FILE names it. The files are made, and SSL_CERT_FILE is set,
// while the test program loads (before any thread exists, since OpenSSL reads the variable on every
// new connection); they are removed when the process that made them exits.
#include <string>

namespace orlix::test {

struct CertAndKey {
    std::string certFile;  // PEM
    std::string keyFile;   // PEM, unencrypted
};

struct TestPki {
    std::string directory;
    std::string trustedCaFile;   // the file SSL_CERT_FILE names
    CertAndKey server;           // signed by the trusted CA; names localhost, 127.0.0.1 and ::1
    CertAndKey untrustedServer;  // the same names, signed by a CA that nobody trusts
    CertAndKey untrustedChainServer;  // as untrustedServer, presenting that CA in its chain too
    CertAndKey wrongNameServer;  // signed by the trusted CA; names only other.invalid
};

// The process's test certificates (made once). Throws std::runtime_error when OpenSSL fails.
const TestPki& testPki();

}  // namespace orlix::test
