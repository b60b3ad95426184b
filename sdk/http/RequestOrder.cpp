#include "sdk/http/RequestOrder.h"

#include <iterator>
#include <utility>

#include "sdk/http/UrlCheck.h"

namespace sdk::transport {

RequestOrder::Ticket RequestOrder::enter(const std::string& givenKey, OrderRole role) {
    Ticket ticket;
    if (givenKey.empty()) return ticket;
    const std::uint64_t number = ++made_;
    // The frame-paced read of a stat nobody writes: no look at all, nothing kept.
    if (role == OrderRole::read && chains_.empty()) return ticket;
    // Two spellings of one resource (an escape of a letter, an unencoded blank) are one key.
    const std::string key = keyOf(givenKey);
    if (role == OrderRole::read) {
        const auto found = chains_.find(key);
        if (found == chains_.end()) return ticket;
        ticket.chain_ = found->second;
    } else if (const auto found = chains_.find(key); found != chains_.end()) {
        ticket.chain_ = found->second;
    } else {
        auto chain = std::make_shared<Chain>(key);
        chains_.emplace(chain->key, chain);
        ticket.chain_ = std::move(chain);
    }
    ticket.number_ = number;
    ticket.role_ = role;
    if (role == OrderRole::write) {
        try {
            ticket.chain_->pending.insert(number);
        } catch (...) {
            forgetIfDone(ticket.chain_);
            throw;
        }
    }
    return ticket;
}

std::string RequestOrder::keyOf(const std::string& key) {
    return serviceFormOf(key);
}

bool RequestOrder::mayStart(const Ticket& ticket) const noexcept {
    if (!ticket) return true;
    // A write is pending itself: it may go once it is the earliest; a read once none before it is left.
    const std::set<std::uint64_t>& pending = ticket.chain_->pending;
    return pending.empty() || *pending.begin() >= ticket.number_;
}

std::uint64_t RequestOrder::waitingBefore(const Ticket& ticket) const noexcept {
    if (!ticket || ticket.role_ != OrderRole::write) return 0;
    const std::set<std::uint64_t>& pending = ticket.chain_->pending;
    const auto at = pending.find(ticket.number_);
    if (at == pending.end() || at == pending.begin()) return 0;
    const auto before = std::prev(at);
    return before == pending.begin() ? 0 : *before;
}

std::uint64_t RequestOrder::ended(Ticket& ticket) noexcept {
    if (!ticket) return 0;
    std::uint64_t next = 0;
    if (ticket.role_ == OrderRole::write) {
        std::set<std::uint64_t>& pending = ticket.chain_->pending;
        // Only the earliest held anyone up: one that ends out of turn (dropped while it waited) frees
        // nobody.
        const bool first = !pending.empty() && *pending.begin() == ticket.number_;
        pending.erase(ticket.number_);
        if (first && !pending.empty()) next = *pending.begin();
        forgetIfDone(ticket.chain_);
    }
    ticket = Ticket();
    return next;
}

void RequestOrder::forgetIfDone(const std::shared_ptr<Chain>& chain) noexcept {
    if (!chain->pending.empty()) return;
    const auto found = chains_.find(chain->key);
    if (found != chains_.end() && found->second == chain) chains_.erase(found);
}

}  // namespace sdk::transport
