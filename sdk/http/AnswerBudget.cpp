/*
 * Counts answer bytes in two sums under one mutex: what ordinary claims hold, and what the single
 * leader holds against its reserve. A claim grows through take, which either counts the bytes,
 * makes the claim the leader, or marks it waiting and counts nothing. giveBack empties the claim,
 * frees the lead and signals once that waiting claims may retry; roomSeen re-arms that signal.
 */
#include "sdk/http/AnswerBudget.h"

#include <malloc.h>

#include <algorithm>

namespace sdk::transport {
namespace {

// Saturating: limits a test sets may leave no room of a kind.
std::size_t less(std::size_t from, std::size_t taken) noexcept {
    return from > taken ? from - taken : 0;
}

}  // namespace

AnswerBudget::AnswerBudget() noexcept : limits_() {}

AnswerBudget::AnswerBudget(Limits limits) noexcept : limits_(limits) {}

AnswerBudget& AnswerBudget::instance() noexcept {
    static auto* budget = new AnswerBudget;
    return *budget;
}

AnswerBudget::Limits AnswerBudget::limits() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

void AnswerBudget::setLimits(Limits limits) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
    peak_ = shared_ + leaderHeld_;
}

void AnswerBudget::onRoomMade(RoomMade roomMade) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    roomMade_ = roomMade;
}

// Under mutex_; for a claim that does not lead.
bool AnswerBudget::fits(const Claim& claim, std::size_t bytes) const noexcept {
    // With the default limits a claim staying within 64 KiB may fill the shared sum to 128 - 16 =
    // 112 MiB; a larger one stops at 107.5 MiB, since 72 * 64 KiB = 4.5 MiB is kept back.
    const std::size_t smallRoom = limits_.smallAnswer * limits_.answersAtOnce;
    std::size_t ceiling = less(limits_.bound, limits_.largestAnswer);
    if (claim.held + bytes > limits_.smallAnswer) ceiling = less(ceiling, smallRoom);
    // The first test keeps ceiling - bytes from wrapping below zero.
    return bytes <= ceiling && shared_ <= ceiling - bytes;
}

bool AnswerBudget::take(Claim& claim, std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claim.mayWait && !claim.leads && !fits(claim, bytes)) {
        if (led_) {
            // A retry that fails again must not count the same claim twice.
            if (!claim.waits) {
                claim.waits = true;
                ++waiting_;
            }
            return false;
        }
        // No room, and nobody leads: this one does, with the reserve kept for it.
        led_ = true;
        claim.leads = true;
        // Bytes already held move to the leader's sum, so the total is unchanged and the shared
        // room they took comes free.
        shared_ -= claim.held;
        leaderHeld_ += claim.held;
    }
    if (claim.leads) {
        leaderHeld_ += bytes;
    } else {
        shared_ += bytes;
    }
    claim.held += bytes;
    if (claim.waits) {
        claim.waits = false;
        --waiting_;
    }
    peak_ = std::max(peak_, shared_ + leaderHeld_);
    burstPeak_ = std::max(burstPeak_, shared_ + leaderHeld_);
    return true;
}

void AnswerBudget::giveBack(Claim& claim) noexcept {
    RoomMade tell = nullptr;
    bool trim = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A claim that only waited frees nothing, so it wakes nobody.
        const bool gave = claim.held > 0 || claim.leads;
        if (claim.leads) {
            leaderHeld_ -= claim.held;
            led_ = false;
            claim.leads = false;
        } else {
            shared_ -= claim.held;
        }
        claim.held = 0;
        if (claim.waits) {
            claim.waits = false;
            --waiting_;
        }
        if (gave && waiting_ > 0 && !told_) {
            told_ = true;
            tell = roomMade_;
        }
        const std::size_t held = shared_ + leaderHeld_;
        // By default a peak of 32 MiB or more counts as a burst, and a 32 MiB one is over at 2
        // MiB. Restarting the peak from what is still held prevents a trim on every later release.
        if (burstPeak_ >= limits_.bound / 4 && held <= burstPeak_ / 16) {
            burstPeak_ = held;
            trim = true;
        }
    }
    // Called unlocked, since the mutex is not recursive and the callback may enter the budget
    // again.
    if (tell) tell();
    // The burst's answers are gone: their memory goes back to the system rather than staying with
    // the game's process.
    if (trim) ::malloc_trim(0);
}

void AnswerBudget::roomSeen() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the retries, so that bytes given back during them signal again.
    told_ = false;
}

std::size_t AnswerBudget::held() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return shared_ + leaderHeld_;
}

std::size_t AnswerBudget::waiting() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

std::size_t AnswerBudget::peak() const noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

}  // namespace sdk::transport
