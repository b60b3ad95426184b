/*
 * Looks members up in a parsed JSON object and converts them to the type asked for. The getters
 * all go through member(), and that through presentMember(), so what counts as absent is decided
 * in one place. A reader holds only a pointer to the caller's value, and a nested reader points
 * into the same tree.
 */
#include "sdk/http/PayloadReader.h"

#include <cpprest/json.h>

#include "sdk/base/Utf8.h"
#include "sdk/http/CheckedNumber.h"

namespace sdk {

PayloadReader::PayloadReader(const web::json::value& object) noexcept
    : object_(object.is_object() ? &object : nullptr) {}

const web::json::value* presentMember(const web::json::value& object, const char* key) {
    // as_object() throws on a value of another type, so the type is tested first.
    if (!object.is_object()) return nullptr;
    const web::json::object& members = object.as_object();
    const auto found = members.find(key);
    if (found == members.end() || found->second.is_null()) return nullptr;
    // Points into object's own storage: it holds only while that value lives and is not changed.
    return &found->second;
}

const web::json::value* PayloadReader::member(const char* key) const {
    return object_ == nullptr ? nullptr : presentMember(*object_, key);
}

bool PayloadReader::has(const char* key) const {
    return member(key) != nullptr;
}

template <class T>
T PayloadReader::integer(const char* key) const {
    const web::json::value* value = member(key);
    if (value == nullptr || !value->is_number()) return 0;
    const web::json::number& n = value->as_number();
    // The stored form picks the conversion, so an integer never passes through a double:
    // 9007199254740993 would come out as 9007199254740992. What fits a signed 64-bit integer, such
    // as -1, is read as one; only larger values, from 9223372036854775808 on, need the unsigned
    // read.
    if (!n.is_integral()) return saturatingCast<T>(n.to_double());
    if (n.is_int64()) return saturatingCast<T>(n.to_int64());
    return saturatingCast<T>(n.to_uint64());
}

std::int16_t PayloadReader::int16(const char* key) const {
    return integer<std::int16_t>(key);
}
std::int32_t PayloadReader::int32(const char* key) const {
    return integer<std::int32_t>(key);
}
std::uint32_t PayloadReader::uint32(const char* key) const {
    return integer<std::uint32_t>(key);
}
std::int64_t PayloadReader::int64(const char* key) const {
    return integer<std::int64_t>(key);
}
std::uint64_t PayloadReader::uint64(const char* key) const {
    return integer<std::uint64_t>(key);
}

double PayloadReader::number(const char* key) const {
    const web::json::value* value = member(key);
    if (value == nullptr || !value->is_number()) return 0.0;
    return value->as_number().to_double();
}

bool PayloadReader::boolean(const char* key) const {
    const web::json::value* value = member(key);
    return value != nullptr && value->is_boolean() && value->as_bool();
}

std::string PayloadReader::text(const char* key) const {
    const web::json::value* value = member(key);
    if (value == nullptr) return std::string();
    return Util::sanitizeUtf8(value->as_string());  // another type throws web::json::json_exception
}

std::wstring PayloadReader::wideText(const char* key) const {
    const web::json::value* value = member(key);
    if (value == nullptr) return std::wstring();
    return Util::fromUtf8(value->as_string());
}

PayloadReader PayloadReader::object(const char* key) const {
    const web::json::value* value = member(key);
    if (value == nullptr) return PayloadReader();
    // Called for its throw alone: without it the constructor would take a number or a text for an
    // object without members.
    value->as_object();  // another type throws web::json::json_exception
    return PayloadReader(*value);
}

}  // namespace sdk
