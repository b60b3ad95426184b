#pragma once
// A trust store's certificates, found by subject and each parsed only when a verification needs it.
// Parsing a certificate costs OpenSSL 3 about 0.2 ms (its public key goes through the provider
// decoders): the system bundle's ~140 take a first connection 30 to 60 ms, on the way to the first
// request of a game's first Init. Verification needs the issuers of the server's chain, one or two.
//
// The anchors stand behind an OpenSSL store of their own that curl's TLS context takes (see
// CurlFeatures::ownTrustAnchors); it asks them for a certificate's issuer, and for the certificates
// of a name, exactly where OpenSSL's own store would look among the certificates it holds. What they
// answer is trusted, as everything in the store is; OpenSSL checks every signature as it would.
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace sdk {

class TrustAnchors {
  public:
    // The anchors of a store in PEM: every block a certificate whose subject can be read. Null when
    // the store holds anything else (trusted certificates with trust settings, revocation lists, a
    // block that cannot be read) or no certificate: curl then reads the store itself, as it would.
    // Never throws.
    static std::shared_ptr<const TrustAnchors> of(const std::string& pem) noexcept;

    ~TrustAnchors();
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    // Called by curl for a connection's TLS context, on the transport's thread: the context verifies
    // with these anchors. Never throws.
    void install(SSL_CTX* context) const noexcept;

    // At exit, before OpenSSL's own clean-up (which frees what every OpenSSL call relies on): anchors
    // being read on another thread are read to the end first, anchors are read no more, and those let
    // go from then on leave their OpenSSL objects to the process's end. Never throws.
    static void closeAtExit() noexcept;

    // The first certificate, in PEM: what curl is given to read itself (see TrustStore::tag).
    const std::string& firstCertificate() const { return first_; }
    std::size_t certificates() const noexcept;
    // How many have been parsed so far.
    std::size_t parsed() const noexcept;

    // The certificates by subject (defined in the source, where the store's callbacks find it).
    struct Index;

  private:
    TrustAnchors() = default;

    std::shared_ptr<Index> index_;
    X509_STORE* store_ = nullptr;
    std::string first_;
};

}  // namespace sdk
