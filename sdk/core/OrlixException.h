#pragma once
// The library's one exception type for result codes. Thrown inside the library, caught only by the
// exports, which answer its code; it never crosses the C interface.
#include <cstdint>
#include <exception>

namespace sdk {

class OrlixException : public std::exception {
  public:
    explicit OrlixException(std::int32_t code) noexcept : code_(code) {}

    // The OrlixPCResult code the export answers.
    std::int32_t code() const noexcept { return code_; }

  private:
    std::int32_t code_;
};

}  // namespace sdk
