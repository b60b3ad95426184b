#include "sdk/http/AnswerBody.h"

#include <algorithm>
#include <utility>

namespace sdk::transport {
namespace {

// Without an announced length: the first piece, and the largest (pieces double the body below it).
constexpr std::size_t kFirstPiece = std::size_t{4} << 10;
constexpr std::size_t kLargestPiece = std::size_t{256} << 10;

// The room a new text reserved for `bytes` takes: its inline room holds a few bytes without an
// allocation; past that, reserving fewer than twice as many still takes twice as many.
std::size_t roomOf(std::size_t bytes) {
    static const std::size_t inlineRoom = std::string().capacity();
    return bytes <= inlineRoom ? bytes : std::max(bytes, 2 * inlineRoom);
}

}  // namespace

AnswerBody::AnswerBody(AnswerBody&& other) noexcept
    : budget_(other.budget_),
      claim_(std::exchange(other.claim_, AnswerBudget::Claim{})),
      first_(std::move(other.first_)),
      more_(std::move(other.more_)),
      size_(std::exchange(other.size_, 0)),
      expected_(std::exchange(other.expected_, 0)) {
    other.first_.clear();
    other.more_.clear();
}

AnswerBody& AnswerBody::operator=(AnswerBody&& other) noexcept {
    if (this != &other) {
        clear();
        budget_ = other.budget_;
        claim_ = std::exchange(other.claim_, AnswerBudget::Claim{});
        first_ = std::move(other.first_);
        other.first_.clear();
        more_ = std::move(other.more_);
        other.more_.clear();
        size_ = std::exchange(other.size_, 0);
        expected_ = std::exchange(other.expected_, 0);
    }
    return *this;
}

AnswerBody::Appended AnswerBody::append(const char* data, std::size_t bytes) noexcept {
    if (bytes == 0) return Appended::yes;
    const bool made = this->made();
    const std::size_t room = made ? last().capacity() - last().size() : 0;
    const std::size_t filling = more_.size();  // which piece takes the first bytes (0: the first)
    if (bytes > room) {
        // What the last piece cannot take goes into a new one, counted before it is made: with no room
        // for it nothing is kept, and curl hands the same bytes again.
        const std::size_t rest = bytes - room;
        std::size_t piece = 0;
        if (!made && expected_ >= bytes) {
            piece = expected_;
        } else {
            piece = std::clamp(size_, kFirstPiece, kLargestPiece);
            // Never past the largest answer: the leader's reserve holds it whole.
            const std::size_t largest = budget_->limits().largestAnswer;
            if (claim_.held < largest) piece = std::min(piece, largest - claim_.held);
            piece = std::max(piece, rest);
        }
        piece = roomOf(piece);
        if (!budget_->take(claim_, piece)) return Appended::wait;
        try {
            if (made) {
                more_.emplace_back();
                try {
                    more_.back().reserve(piece);
                } catch (...) {
                    more_.pop_back();
                    throw;
                }
            } else {
                first_.reserve(piece);
            }
        } catch (...) {
            // The transfer ends for it. A first piece never made holds nothing: its count goes back.
            if (!made) budget_->giveBack(claim_);
            return Appended::noMemory;
        }
    }
    try {
        // Within the pieces' room: nothing is allocated.
        const std::size_t first = std::min(bytes, room);
        if (first > 0) (filling == 0 ? first_ : more_[filling - 1]).append(data, first);
        if (bytes > first) last().append(data + first, bytes - first);
    } catch (...) {
        return Appended::noMemory;
    }
    size_ += bytes;
    return Appended::yes;
}

std::string AnswerBody::take() {
    std::string text;
    if (more_.empty()) {
        text = std::move(first_);
    } else {
        // One copy of each byte; each piece goes as soon as it is copied, so the joining takes little
        // more memory than the text itself.
        text.reserve(size_);
        text.append(first_);
        std::string().swap(first_);
        for (std::string& piece : more_) {
            text.append(piece);
            std::string().swap(piece);
        }
    }
    first_.clear();
    more_.clear();
    size_ = 0;
    return text;
}

void AnswerBody::clear() noexcept {
    std::string().swap(first_);
    std::vector<std::string>().swap(more_);
    size_ = 0;
    expected_ = 0;
    if (claim_.held > 0 || claim_.leads || claim_.waits) budget_->giveBack(claim_);
}

}  // namespace sdk::transport
