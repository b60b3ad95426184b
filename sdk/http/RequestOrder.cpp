#include "sdk/http/RequestOrder.h"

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
        Chain& chain = *ticket.chain_;
        try {
            chain.pending.insert(number);
            chain.unsent.insert(number);
        } catch (...) {
            chain.pending.erase(number);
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
    const Chain& chain = *ticket.chain_;
    if (ticket.role_ == OrderRole::write) {
        // Writes go one after another: the earliest not yet sent whole is the one that may go.
        return chain.unsent.empty() || *chain.unsent.begin() >= ticket.number_;
    }
    return chain.pending.empty() || *chain.pending.begin() > ticket.number_;
}

void RequestOrder::sent(Ticket& ticket) noexcept {
    if (!ticket || ticket.role_ != OrderRole::write || ticket.sent_) return;
    ticket.sent_ = true;
    ticket.chain_->unsent.erase(ticket.number_);
}

void RequestOrder::ended(Ticket& ticket) noexcept {
    if (!ticket) return;
    if (ticket.role_ == OrderRole::write) {
        ticket.chain_->unsent.erase(ticket.number_);
        ticket.chain_->pending.erase(ticket.number_);
        forgetIfDone(ticket.chain_);
    }
    ticket = Ticket();
}

void RequestOrder::forgetIfDone(const std::shared_ptr<Chain>& chain) noexcept {
    if (!chain->pending.empty()) return;
    const auto found = chains_.find(chain->key);
    if (found != chains_.end() && found->second == chain) chains_.erase(found);
}

}  // namespace sdk::transport
