#pragma once
// A trust store as curl is given it, in one of two forms.
//
// Anchors (TrustAnchors), where curl's TLS is the OpenSSL this library calls: curl's TLS context
// takes a store that parses a certificate only when a verification needs it. curl is given a tag to
// read itself, a small text of its own for each store (the store's first certificate after a line
// naming the store): curl matches kept connections and TLS sessions by what it was given, so those
// made with one store are never taken for another.
//
// A copy, elsewhere: the bytes in a private, sealed copy in memory that curl opens by path
// (/proc/self/fd/N) when it makes a connection, and parses whole. curl keeps the store it parsed
// last, by the path's text, for 24 hours, and reuses kept connections and TLS sessions whose store
// had the same path. A closed copy's descriptor number goes back to the system and may be given to a
// later copy: every copy is therefore named by a path of its own, never spelt the same as one before
// it in this process, so that nothing curl keeps by an old path is taken for the new store.
//
// One store per content and form: initialisations that read the same store share it (and so
// curl's parse, or the certificates parsed so far). A store lives as long as the settings that name
// it (those in use and those of the transfers still to connect) and goes after them, so the process
// holds the store in use and, while their last requests end, the one before it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/http/TrustAnchors.h"

namespace sdk {

class TrustStore {
  public:
    enum class Form { anchors, copy };

    // The store holding bytes, in form: one held already when its content is the same, else a new
    // one. A store that cannot be anchors is a copy, and one that cannot be copied holds the bytes
    // themselves, for curl to take as they are. Throws std::bad_alloc.
    static std::shared_ptr<const TrustStore> holding(std::string bytes, Form form);

    // The anchors, when the store is in that form; then curl is given tag() to read.
    const TrustAnchors* anchors() const { return anchors_.get(); }
    const std::string& tag() const { return tag_; }
    // Else where curl opens the copy; empty when there is none, and curl then takes bytes().
    const std::string& path() const { return path_; }
    const std::string& bytes() const { return bytes_; }

    // Copies the process holds open now.
    static std::size_t copiesHeld() noexcept;

    // The path of the copy on descriptor fd that is the process's nth (0, 1, ...): /proc/self/fd/fd,
    // with the bits of nth spelt as path steps that change nothing ("/" for 0, "/." for 1) after "fd".
    // No two (fd, nth) give the same text.
    static std::string copyPath(int fd, std::uint64_t nth);

    TrustStore() = default;
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

  private:
    Form form_ = Form::copy;
    std::string digest_;  // SHA-256 of the content
    std::shared_ptr<const TrustAnchors> anchors_;
    std::string tag_;
    int copy_ = -1;
    std::string path_;
    std::string bytes_;
};

}  // namespace sdk
