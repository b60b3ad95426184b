#include "sdk/http/TrustAnchors.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sdk {
namespace {

// One DER element's tag, and where it and its content lie.
struct Element {
    unsigned char tag = 0;
    std::size_t start = 0;
    std::size_t header = 0;
    std::size_t length = 0;
    std::size_t end() const { return start + header + length; }
};

// The element at `at`, within der; false when its encoding runs past der or is not a definite
// length of at most four bytes.
bool elementAt(std::string_view der, std::size_t at, Element& element) {
    if (at >= der.size() || der.size() - at < 2) return false;
    element.tag = static_cast<unsigned char>(der[at]);
    element.start = at;
    const auto first = static_cast<unsigned char>(der[at + 1]);
    std::size_t length = first;
    std::size_t header = 2;
    if (first >= 0x80) {
        const std::size_t bytes = first & 0x7Fu;
        if (bytes == 0 || bytes > 4 || der.size() - at - 2 < bytes) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
        header += bytes;
    }
    if (length > der.size() - at - header) return false;
    element.header = header;
    element.length = length;
    return true;
}

// A certificate's subject name, whole, read without parsing the certificate: Certificate is a
// SEQUENCE whose first element, tbsCertificate, is a SEQUENCE of an optional [0] version, the serial
// number, the signature algorithm, the issuer, the validity, then the subject.
bool subjectOf(std::string_view der, std::string_view& subject) {
    Element certificate;
    Element tbs;
    if (!elementAt(der, 0, certificate) || certificate.tag != 0x30) return false;
    if (!elementAt(der, certificate.header, tbs) || tbs.tag != 0x30 || tbs.end() > certificate.end()) return false;
    std::size_t at = tbs.start + tbs.header;
    Element field;
    if (!elementAt(der, at, field)) return false;
    if (field.tag == 0xA0) {
        at = field.end();
        if (!elementAt(der, at, field)) return false;
    }
    for (const unsigned char tag : {0x02, 0x30, 0x30, 0x30}) {  // serial, algorithm, issuer, validity
        if (field.tag != tag || field.end() > tbs.end()) return false;
        at = field.end();
        if (!elementAt(der, at, field)) return false;
    }
    if (field.tag != 0x30 || field.end() > tbs.end()) return false;
    subject = der.substr(field.start, field.header + field.length);
    return true;
}

// OpenSSL's work off the transport's thread (reading a store's anchors on the store reader's thread,
// letting them go wherever their last holder does) against OpenSSL's clean-up at exit: the transport's
// thread is joined before it, the others are not. The work is CPU work, bounded by the store's cap.
struct ExitGate {
    std::mutex mutex;
    bool closed = false;
};

ExitGate& exitGate() {
    static auto* gate = new ExitGate;
    return *gate;
}

}  // namespace

struct TrustAnchors::Index {
    struct Entry {
        X509_NAME* subject = nullptr;
        std::string der;
        X509* certificate = nullptr;  // parsed when first asked for
    };

    // Verification runs on the transport's thread; the lock keeps any other caller safe.
    mutable std::mutex mutex;
    std::vector<Entry> entries;
    // The entries by the hash of their subject (that of OpenSSL's certificate folders): a lookup
    // costs the few of that hash, however many certificates a store holds.
    std::unordered_multimap<unsigned long, std::size_t> bySubject;
    std::size_t parsed = 0;

    // The entries whose subject is name, each called with its certificate (parsed now when it was
    // not), under mutex, until visit answers false.
    template <class Visit>
    void named(const X509_NAME* name, Visit visit) {
        int ok = 0;
        const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
        if (!ok) return;
        const auto [first, last] = bySubject.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            Entry& entry = entries[it->second];
            if (X509_NAME_cmp(entry.subject, name) != 0) continue;
            X509* certificate = certificateOf(entry);
            if (certificate && !visit(certificate)) return;
        }
    }

    ~Index() {
        for (auto& entry : entries) {
            X509_NAME_free(entry.subject);
            X509_free(entry.certificate);
        }
    }

    // Under mutex. The entry's certificate, parsed now when it was not; null when it cannot be.
    X509* certificateOf(Entry& entry) {
        if (!entry.certificate) {
            // Errors of ours stay out of the queue curl reads after a failed handshake.
            ERR_set_mark();
            const auto* bytes = reinterpret_cast<const unsigned char*>(entry.der.data());
            entry.certificate = d2i_X509(nullptr, &bytes, static_cast<long>(entry.der.size()));
            ERR_pop_to_mark();
            if (!entry.certificate) return nullptr;
            ++parsed;
        }
        return entry.certificate;
    }

    static Index* of(X509_STORE_CTX* context);
};

namespace {

void freeIndex(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<TrustAnchors::Index>*>(data);
}

// Where an OpenSSL store keeps its anchors' index: a reference of its own, so that the index lives
// as long as any TLS context that took the store.
int indexSlot() {
    static const int slot = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, freeIndex);
    return slot;
}

}  // namespace

TrustAnchors::Index* TrustAnchors::Index::of(X509_STORE_CTX* context) {
    X509_STORE* store = X509_STORE_CTX_get0_store(context);
    auto* held = store ? static_cast<std::shared_ptr<Index>*>(X509_STORE_get_ex_data(store, indexSlot())) : nullptr;
    return held ? held->get() : nullptr;
}

namespace {

using Index = TrustAnchors::Index;

// The store's issuer of x, as OpenSSL's own store finds it among what it holds: a certificate named
// as x's issuer that check_issued accepts, one valid now before any other. 1 with a reference for
// the caller, 0 when there is none, -1 on error.
int issuerOf(X509** issuer, X509_STORE_CTX* context, X509* x) {
    *issuer = nullptr;
    Index* index = Index::of(context);
    if (!index) return 0;
    const X509_STORE_CTX_check_issued_fn checkIssued = X509_STORE_CTX_get_check_issued(context);
    const X509_NAME* name = X509_get_issuer_name(x);
    X509* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(index->mutex);
        index->named(name, [&](X509* candidate) {
            if (!checkIssued(context, x, candidate)) return true;
            if (X509_cmp_current_time(X509_get0_notBefore(candidate)) <= 0 &&
                X509_cmp_current_time(X509_get0_notAfter(candidate)) >= 0) {
                found = candidate;
                return false;
            }
            // None valid now: the one that expired last.
            if (!found || ASN1_TIME_compare(X509_get0_notAfter(candidate), X509_get0_notAfter(found)) > 0)
                found = candidate;
            return true;
        });
        if (!found) return 0;
        if (!X509_up_ref(found)) return -1;
    }
    *issuer = found;
    return 1;
}

// The store's certificates named name, each with a reference for the caller; null when there are none.
STACK_OF(X509) * certificatesNamed(X509_STORE_CTX* context, const X509_NAME* name) {
    Index* index = Index::of(context);
    if (!index) return nullptr;
    STACK_OF(X509)* found = nullptr;
    std::lock_guard<std::mutex> lock(index->mutex);
    index->named(name, [&](X509* certificate) {
        if (!found && !(found = sk_X509_new_null())) return false;
        if (X509_up_ref(certificate) && !sk_X509_push(found, certificate)) X509_free(certificate);
        return true;
    });
    return found;
}

}  // namespace

std::shared_ptr<const TrustAnchors> TrustAnchors::of(const std::string& pem) noexcept {
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    struct OpenSslFree {
        void operator()(void* p) const { OPENSSL_free(p); }
    };
    struct BioFree {
        void operator()(BIO* bio) const { BIO_free(bio); }
    };
    struct NameFree {
        void operator()(X509_NAME* name) const { X509_NAME_free(name); }
    };
    try {
        // Made before the gate is taken: anchors given up below are let go after it is released, and
        // their destructor takes it.
        std::shared_ptr<TrustAnchors> anchors(new TrustAnchors);
        std::lock_guard<std::mutex> gate(exitGate().mutex);
        if (exitGate().closed) return nullptr;
        // What OpenSSL noted while reading stays off this thread's error queue, whatever the outcome.
        struct ClearErrors {
            ~ClearErrors() { ERR_clear_error(); }
        } clearErrors;
        auto index = std::make_shared<Index>();
        const std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        if (!in) return nullptr;
        for (;;) {
            char* rawName = nullptr;
            char* rawHeader = nullptr;
            unsigned char* rawData = nullptr;
            long length = 0;
            const int read = PEM_read_bio(in.get(), &rawName, &rawHeader, &rawData, &length);
            const std::unique_ptr<char, OpenSslFree> name(rawName);
            const std::unique_ptr<char, OpenSslFree> header(rawHeader);
            const std::unique_ptr<unsigned char, OpenSslFree> data(rawData);
            if (!read) {
                // The end of the text, or a block that cannot be read.
                const unsigned long error = ERR_peek_last_error();
                if (ERR_GET_LIB(error) != ERR_LIB_PEM || ERR_GET_REASON(error) != PEM_R_NO_START_LINE) return nullptr;
                break;
            }
            const std::string_view der(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(length));
            std::string_view subjectDer;
            if (std::string_view(name.get()) != PEM_STRING_X509 || !subjectOf(der, subjectDer)) return nullptr;
            const auto* bytes = reinterpret_cast<const unsigned char*>(subjectDer.data());
            std::unique_ptr<X509_NAME, NameFree> subject(
                d2i_X509_NAME(nullptr, &bytes, static_cast<long>(subjectDer.size())));
            int hashed = 0;
            const unsigned long hash = subject ? X509_NAME_hash_ex(subject.get(), nullptr, nullptr, &hashed) : 0;
            if (!subject || !hashed) return nullptr;
            if (index->entries.empty()) {
                const std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
                BUF_MEM* text = nullptr;
                if (!out || PEM_write_bio(out.get(), PEM_STRING_X509, "", data.get(), length) <= 0 ||
                    BIO_get_mem_ptr(out.get(), &text) != 1 || !text) {
                    return nullptr;
                }
                anchors->first_.assign(text->data, text->length);
            }
            index->entries.push_back(Index::Entry{nullptr, std::string(der), nullptr});
            index->entries.back().subject = subject.release();
            index->bySubject.emplace(hash, index->entries.size() - 1);
        }
        if (index->entries.empty()) return nullptr;

        anchors->store_ = X509_STORE_new();
        if (!anchors->store_) return nullptr;
        auto held = std::make_unique<std::shared_ptr<Index>>(index);
        if (!X509_STORE_set_ex_data(anchors->store_, indexSlot(), held.get())) return nullptr;
        held.release();  // the store's now, freed with it (freeIndex)
        X509_STORE_set_get_issuer(anchors->store_, issuerOf);
        X509_STORE_set_lookup_certs(anchors->store_, certificatesNamed);
        // As curl sets its own store (without a revocation list): issuers in the store are tried
        // first, and a certificate of the store ends a chain whether or not it is self-signed.
        X509_STORE_set_flags(anchors->store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        anchors->index_ = std::move(index);
        return anchors;
    } catch (...) {
        return nullptr;
    }
}

TrustAnchors::~TrustAnchors() {
    try {
        std::lock_guard<std::mutex> gate(exitGate().mutex);
        // After OpenSSL's clean-up began, its objects stay as they are until the process ends.
        if (exitGate().closed) return;
        // The index goes with the last TLS context that took the store, or here, inside the gate: its
        // certificates are freed before OpenSSL's clean-up, never after.
        X509_STORE_free(store_);
        store_ = nullptr;
        index_.reset();
    } catch (...) {
    }
}

void TrustAnchors::closeAtExit() noexcept {
    try {
        std::lock_guard<std::mutex> gate(exitGate().mutex);
        exitGate().closed = true;
    } catch (...) {
    }
}

void TrustAnchors::install(SSL_CTX* context) const noexcept {
    SSL_CTX_set1_cert_store(context, store_);
}

std::size_t TrustAnchors::certificates() const noexcept {
    return index_ ? index_->entries.size() : 0;
}

std::size_t TrustAnchors::parsed() const noexcept {
    if (!index_) return 0;
    std::lock_guard<std::mutex> lock(index_->mutex);
    return index_->parsed;
}

}  // namespace sdk
