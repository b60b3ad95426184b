#pragma once
// An answer's body as the transport receives it, its memory counted in the answer budget from its
// first byte until the body is released: the transport's thread fills it, and it moves with the
// answer into the handler's job, which releases it once the handler has returned. The text, the
// handler's copy of it, goes with the response; its bytes stay counted until then.
//
// What is counted is the memory the body takes. An answer that announced its length takes room for
// all of it at its first byte, in one piece. Without a length the body is kept in the pieces it came
// in: each new piece as large as the body so far (from 4 KiB, so the pieces double it), at most
// 256 KiB, each taken from the budget before it is made. No byte is copied as the body grows; the
// pieces are joined once, when the handler takes the text, each freed as it is copied. So an answer
// costs one copy of each byte more than one with a length, whatever its size, and takes at most 256
// KiB of room more than its bytes.
#include <cstddef>
#include <string>
#include <vector>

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
        wait,      // no room in the budget: nothing was taken or kept, try again once room was made
        noMemory,  // the body could not grow
    };
    Appended append(const char* data, std::size_t bytes) noexcept;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The bytes counted for it.
    std::size_t counted() const noexcept { return claim_.held; }
    // The pieces it is kept in (tests).
    std::size_t pieces() const noexcept { return (made() ? 1 : 0) + more_.size(); }

    // The text, moved out for the handler: the one piece as it is, or the pieces joined into one text
    // of exactly its size. Its bytes stay counted until this body is released. Throws std::bad_alloc
    // when the joined text cannot be made; the body is then as it was.
    std::string take();
    // Frees the text and gives its bytes back; the length announced goes too (a request sent again
    // gets an answer of its own).
    void clear() noexcept;

  private:
    // The first piece was made: every piece is counted before it is made, so a body holds bytes
    // counted from then on.
    bool made() const noexcept { return claim_.held > 0; }
    std::string& last() noexcept { return more_.empty() ? first_ : more_.back(); }

    AnswerBudget* budget_;
    AnswerBudget::Claim claim_;
    // The pieces, every one but the last full: the first kept here, so that an answer of one piece
    // (nearly every answer) costs no allocation more than its text.
    std::string first_;
    std::vector<std::string> more_;
    std::size_t size_ = 0;
    std::size_t expected_ = 0;
};

}  // namespace sdk::transport
