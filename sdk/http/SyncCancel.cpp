/*
 * Keeps a one-way cancelled flag and a list of borrowed waiters under one mutex, plus a per-thread
 * pointer to the installed token that Scope sets and restores.
 */
#include "sdk/http/SyncCancel.h"

#include <algorithm>
#include <utility>

namespace sdk {
namespace {

// A plain pointer: the scope that installed the token holds it.
thread_local SyncCancel* t_current = nullptr;

}  // namespace

void SyncCancel::cancel() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // The lock stays held through these calls, so leave() blocks until they finish and a waiter
    // that leaves before its destruction cannot vanish mid-call.
    for (Waiter* waiter : waiters_) waiter->cancelWait();
}

bool SyncCancel::cancelled() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

bool SyncCancel::enter(Waiter& waiter) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return false;
    waiters_.push_back(&waiter);
    return true;
}

void SyncCancel::leave(Waiter& waiter) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(waiters_.begin(), waiters_.end(), &waiter);
    if (found != waiters_.end()) waiters_.erase(found);
}

SyncCancel::Scope::Scope(std::shared_ptr<SyncCancel> token) noexcept
    : token_(std::move(token)), previous_(t_current) {
    t_current = token_.get();
}

SyncCancel::Scope::~Scope() {
    // Nested scopes must end in reverse order on their own thread, or a stale pointer would be
    // restored.
    t_current = previous_;
}

SyncCancel* SyncCancel::current() noexcept {
    return t_current;
}

}  // namespace sdk
