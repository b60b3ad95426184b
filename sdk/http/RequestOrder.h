#pragma once
// Which requests of one order key may start (RequestOptions::orderKey): a write once every earlier
// write of its key has ended (answered, failed, timed out, or dropped unsent), a read likewise. So a
// key's writes take effect at its service in the order they were made, whatever the service does
// with requests that overlap, and a read reads what the writes before it stored. A write waits for no
// read and a read for no read, so a game that only reads a stat pays for no wait. A write that waits
// behind the one that may start is told to the transport (waitingBefore), which may have the next
// write take its place (when, RequestOptions::orderKey says).
//
// The transport thread's own. Requests enter in the order they were made; a request that never
// entered (no key, or refused before it was handed over) waits for nothing and holds up nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sdk/http/RequestOptions.h"

namespace sdk::transport {

class RequestOrder {
    struct Chain;

  public:
    // A request's place among its key's requests. Empty for one that waits for nothing: no key, or a
    // read made while no write of its key was pending.
    class Ticket {
      public:
        explicit operator bool() const noexcept { return chain_ != nullptr; }
        // Told by ended() when the write before it ends; 0 for an empty ticket.
        std::uint64_t number() const noexcept { return number_; }

      private:
        friend class RequestOrder;
        std::shared_ptr<Chain> chain_;
        std::uint64_t number_ = 0;
        OrderRole role_ = OrderRole::read;
    };

    // The request made now. Requests whose keys name one resource at the service share their order:
    // a key is taken as the service reads it (keyOf). Throws std::bad_alloc, having entered nothing.
    Ticket enter(const std::string& key, OrderRole role);
    bool mayStart(const Ticket& ticket) const noexcept;
    // For a write: the number of the write of its key just before it when that one waits too (it is
    // not the one that may start); 0 when there is none.
    std::uint64_t waitingBefore(const Ticket& ticket) const noexcept;
    // The request ended, however: it holds up nothing more, and the ticket is empty. Answers the
    // number of the write of its key that it held up and that may start now (0: none), so that the
    // transport counts that write's time from here.
    std::uint64_t ended(Ticket& ticket) noexcept;

    // Keys with a write not yet ended.
    std::size_t pendingKeys() const noexcept { return chains_.size(); }

    // The form under which a key's requests are ordered: a URL as its service reads it
    // (transport::serviceFormOf), so "…/kills" and "…/kil%6Cs", or "…/a b" and "…/a%20b", are one key.
    static std::string keyOf(const std::string& key);

  private:
    // The writes of one key not yet ended, by the number they entered with: the first may start.
    struct Chain {
        explicit Chain(std::string key) : key(std::move(key)) {}
        const std::string key;
        std::set<std::uint64_t> pending;
    };

    void forgetIfDone(const std::shared_ptr<Chain>& chain) noexcept;

    // Keyed by a view of the chain's own key. A read that entered keeps its chain when the entry
    // goes: the writes it waited for have ended, and later ones are not its concern.
    std::unordered_map<std::string_view, std::shared_ptr<Chain>> chains_;
    std::uint64_t made_ = 0;
};

}  // namespace sdk::transport
