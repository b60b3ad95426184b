#include "sdk/http/AnswerBody.h"

#include <algorithm>
#include <utility>

namespace sdk::transport {
namespace {

// Without an announced length: the first step, and the most a later step adds (doubling below it).
constexpr std::size_t kFirstStep = std::size_t{4} << 10;
constexpr std::size_t kLargestStep = std::size_t{1} << 20;

}  // namespace

AnswerBody::AnswerBody(AnswerBody&& other) noexcept
    : budget_(other.budget_),
      claim_(std::exchange(other.claim_, AnswerBudget::Claim{})),
      text_(std::move(other.text_)),
      expected_(other.expected_) {}

AnswerBody& AnswerBody::operator=(AnswerBody&& other) noexcept {
    if (this != &other) {
        clear();
        budget_ = other.budget_;
        claim_ = std::exchange(other.claim_, AnswerBudget::Claim{});
        text_ = std::move(other.text_);
        expected_ = other.expected_;
    }
    return *this;
}

AnswerBody::Appended AnswerBody::append(const char* data, std::size_t bytes) noexcept {
    const std::size_t need = text_.size() + bytes;
    if (need > text_.capacity() && need > claim_.held) {
        std::size_t target = need;
        if (expected_ >= need) {
            target = expected_;
        } else {
            const std::size_t now = std::max(text_.capacity(), claim_.held);
            target = std::max(need, std::min(std::max(now * 2, kFirstStep), now + kLargestStep));
            // A step never takes the text past the largest answer: the leader's reserve holds it whole.
            target = std::max(need, std::min(target, budget_->limits().largestAnswer));
        }
        if (!budget_->take(claim_, target - claim_.held)) return Appended::wait;
        try {
            // A fresh text takes exactly what was counted: growing this one in place could double its
            // capacity past the claim.
            std::string grown;
            grown.reserve(target);
            grown.append(text_);
            text_.swap(grown);
        } catch (...) {
            return Appended::noMemory;
        }
    }
    try {
        text_.append(data, bytes);
    } catch (...) {
        return Appended::noMemory;
    }
    return Appended::yes;
}

void AnswerBody::clear() noexcept {
    std::string().swap(text_);
    expected_ = 0;
    if (claim_.held > 0 || claim_.leads || claim_.waits) budget_->giveBack(claim_);
}

}  // namespace sdk::transport
