#pragma once
// An answer's body as the transport receives it, its memory counted in the answer budget from its
// first byte until the body is released: the transport's thread fills it, and it moves with the
// answer into the handler's job, which releases it once the handler has returned. The text, the
// handler's copy of it, goes with the response; its bytes stay counted until then.
//
// What is counted is the memory the text takes (its capacity): it grows to the length the answer
// announced at once, or, without one, in steps (doubling, at most a mebibyte at a time), each step
// taken from the budget before the text grows to exactly that.
#include <cstddef>
#include <string>

#include "sdk/http/AnswerBudget.h"

namespace sdk::transport {

class AnswerBody {
  public:
    explicit AnswerBody(AnswerBudget& budget = AnswerBudget::instance()) noexcept : budget_(&budget) {}
    AnswerBody(AnswerBody&& other) noexcept;
    AnswerBody& operator=(AnswerBody&& other) noexcept;
    AnswerBody(const AnswerBody&) = delete;
    AnswerBody& operator=(const AnswerBody&) = delete;
    ~AnswerBody() { clear(); }

    // The answer announced its length: the text takes room for all of it at its first byte.
    void expect(std::size_t length) noexcept { expected_ = length; }
    // The caller of a synchronous request waits for it on a handler thread: it never waits for room.
    void mustNotWait() noexcept { claim_.mayWait = false; }

    enum class Appended {
        yes,
        wait,      // no room in the budget: nothing was taken, try again once room was made
        noMemory,  // the text could not grow
    };
    Appended append(const char* data, std::size_t bytes) noexcept;

    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    // The bytes counted for it.
    std::size_t counted() const noexcept { return claim_.held; }

    // The text, moved out for the handler; its bytes stay counted until this body is released.
    std::string take() noexcept { return std::move(text_); }
    // Frees the text and gives its bytes back; the length announced goes too (a request sent again
    // gets an answer of its own).
    void clear() noexcept;

  private:
    AnswerBudget* budget_;
    AnswerBudget::Claim claim_;
    std::string text_;
    std::size_t expected_ = 0;
};

}  // namespace sdk::transport
