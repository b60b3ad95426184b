/*
 * Builds two certificate authorities and the server certificates they sign in a new temporary
 * directory, then points SSL_CERT_FILE at the first authority alone. The namespace-scope reference
 * at the end starts it by calling testPki(), whose static Owner runs makePki() once; later calls
 * return the same paths. Owner also deletes the directory when the process exits. Errors leave
 * through fail() as exceptions, and one thrown during that load-time call ends the program before
 * main.
 */
#include "support/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace orlix::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test PKI: " + what); }

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) fail("EC key generation failed");
    return key;
}

// The certificate needs its public key before this is called, because "hash" is computed from that
// key. The context has no configuration database, so value must be complete in itself.
// X509_add_ext stores a copy, which is why ext is freed here; -1 appends it after the extensions
// already present.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail(std::string("extension ") + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuerKey (self-signed when issuer is null).
CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, const char* subjectAltName) {
    CertPtr cert(X509_new(), &X509_free);
    if (!cert) fail("X509_new");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the serial within 16 bytes in DER, where a leading set bit would
    // need an extra zero byte: 0xC3 becomes 0x43.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, so a clock slightly behind still accepts it, until 7 * 24 * 3600 =
    // 604800 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orlix SDK tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // The issuer name is copied, so for a self-signed certificate this must follow both entries
    // above; an entry added later would appear in the subject only.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);

    X509* issuerCert = issuer ? issuer : cert.get();
    addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    // The absence of alternative names, not of an issuer, selects the CA form. In the server form,
    // "keyid:always" needs a subject key identifier in the issuer's certificate, which each CA
    // made here received from the line above.
    if (!subjectAltName) {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), issuerCert, NID_subject_alt_name, subjectAltName);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, so zero or less means failure.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) fail("signing failed");
    return cert;
}

void writeCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) fail("cannot write " + path);
    bool ok = PEM_write_X509(f, cert) == 1;
    // Closed before the result is checked, so a failed write doesn't leak the handle when fail()
    // throws.
    std::fclose(f);
    if (!ok) fail("cannot write " + path);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) fail("cannot write " + path);
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    if (!ok) fail("cannot write " + path);
}

// withChain: the certificate file also holds the issuing CA's certificate after the server's own.
CertAndKey makeServer(const std::string& dir, const std::string& stem, X509* ca, EVP_PKEY* caKey, const char* commonName,
                      const char* san, bool withChain = false) {
    KeyPtr key = makeKey();
    CertPtr cert = makeCert(key.get(), commonName, ca, caKey, san);
    CertAndKey out{dir + "/" + stem + ".pem", dir + "/" + stem + "-key.pem"};
    writeCert(out.certFile, cert.get());
    if (withChain) {
        // Appending keeps the server's own certificate first, the order TLS expects of a chain.
        FILE* f = std::fopen(out.certFile.c_str(), "a");
        bool ok = f && PEM_write_X509(f, ca) == 1;
        if (f) std::fclose(f);
        if (!ok) fail("cannot write " + out.certFile);
    }
    writeKey(out.keyFile, key.get());
    return out;
}

// Deletes the directory only in the process that made it. Errors go to ec because a destructor
// must not throw.
struct Owner {
    TestPki pki;
    pid_t creator = 0;
    ~Owner() {
        // A forked child that exits normally must not take the parent's files with it.
        if (creator == ::getpid() && !pki.directory.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(pki.directory, ec);
        }
    }
};

Owner makePki() {
    Owner owner;
    std::string tmpl = (std::filesystem::temp_directory_path() / "orlix-pki-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp failed");
    // Set as soon as the directory exists, so that a failure further down still removes it while
    // the exception unwinds.
    owner.creator = ::getpid();
    TestPki& pki = owner.pki;
    pki.directory = tmpl;

    KeyPtr caKey = makeKey();
    CertPtr ca = makeCert(caKey.get(), "Orlix Test CA", nullptr, nullptr, nullptr);
    pki.trustedCaFile = pki.directory + "/ca.pem";
    writeCert(pki.trustedCaFile, ca.get());

    // This CA never gets a file of its own; its certificate reaches disk only inside the
    // untrusted-chain server file.
    KeyPtr otherKey = makeKey();
    CertPtr otherCa = makeCert(otherKey.get(), "Untrusted Test CA", nullptr, nullptr, nullptr);

    // ::1 too: a host given as an IPv6 address is checked against the certificate like any other.
    const char* names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    pki.server = makeServer(pki.directory, "server", ca.get(), caKey.get(), "localhost", names);
    pki.untrustedServer = makeServer(pki.directory, "untrusted", otherCa.get(), otherKey.get(), "localhost", names);
    pki.untrustedChainServer =
        makeServer(pki.directory, "untrusted-chain", otherCa.get(), otherKey.get(), "localhost", names, true);
    // The common name must not match either: the client's host check falls back to it.
    pki.wrongNameServer =
        makeServer(pki.directory, "wrong-name", ca.get(), caKey.get(), "other.invalid", "DNS:other.invalid");

    // Only our CA is trusted: the tests talk to 127.0.0.1 and nothing else.
    ::setenv("SSL_CERT_FILE", pki.trustedCaFile.c_str(), 1);
    // The transport honours the usual proxy settings, as a player's machine needs; the tests' traffic
    // stays on this machine.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    return owner;
}

}  // namespace

// The function-local static is initialized on first use, so another static initializer that calls
// this earlier still gets finished files.
const TestPki& testPki() {
    static const Owner owner = makePki();
    return owner.pki;
}

namespace {
// Made while the program loads, before any thread can read SSL_CERT_FILE.
[[maybe_unused]] const TestPki& g_madeAtLoad = testPki();
}  // namespace

}  // namespace orlix::test
