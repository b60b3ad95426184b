#pragma once
// Reads the members of one payload object by the rules every parser shares:
// - a member is read only when it is present and not JSON null;
// - a number field takes a JSON number (stored as an integer or as a double) through the checked
//   conversion of CheckedNumber.h; a member of another type leaves it at 0;
// - a boolean field takes only a JSON boolean; anything else leaves it false;
// - a text field takes a JSON string; a member of another type throws (the whole answer fails);
//   texts come out as UTF-8 (narrow) or wide, an absent one as the empty text;
// - an object member must be an object; another type throws.
#include <cstdint>
#include <string>

namespace web::json {
class value;
}

namespace sdk {

// The member of a value that is an object, when it is present and not JSON null; null otherwise
// (a value that is not an object has no members). The rule PayloadReader reads by, for parsers that
// walk the JSON themselves.
const web::json::value* presentMember(const web::json::value& object, const char* key);

class PayloadReader {
  public:
    // Reads from object, which must outlive the reader. A value that is not an object reads as an
    // object without members.
    explicit PayloadReader(const web::json::value& object) noexcept;

    // Present and not null.
    bool has(const char* key) const;

    std::int16_t int16(const char* key) const;
    std::int32_t int32(const char* key) const;
    std::uint32_t uint32(const char* key) const;
    std::int64_t int64(const char* key) const;
    std::uint64_t uint64(const char* key) const;
    double number(const char* key) const;
    bool boolean(const char* key) const;

    // UTF-8; an invalid sequence (a lone surrogate escape, for example) becomes U+FFFD.
    std::string text(const char* key) const;
    std::wstring wideText(const char* key) const;

    // The member object; a reader without members when it is missing or null.
    PayloadReader object(const char* key) const;

  private:
    PayloadReader() noexcept = default;
    // The member, or null when it is missing or JSON null.
    const web::json::value* member(const char* key) const;
    template <class T>
    T integer(const char* key) const;

    const web::json::value* object_ = nullptr;
};

}  // namespace sdk
