#pragma once
// The one conversion through which every number taken from a service answer reaches a record field.
// In range, a value keeps its meaning (a double is truncated towards zero); out of range it saturates
// at the field's nearest limit; NaN becomes 0. A plain cast from double would be undefined for values
// the field cannot hold, and cutting an integer to the field's width would turn 4294967296 into 0.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace sdk {

template <class T>
T saturatingCast(std::int64_t value) noexcept {
    static_assert(std::is_integral_v<T>, "integer fields only");
    using L = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<T>) {
        if (value < static_cast<std::int64_t>(L::min())) return L::min();
        if (value > static_cast<std::int64_t>(L::max())) return L::max();
        return static_cast<T>(value);
    } else {
        if (value < 0) return 0;
        if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(L::max())) return L::max();
        return static_cast<T>(value);
    }
}

template <class T>
T saturatingCast(std::uint64_t value) noexcept {
    static_assert(std::is_integral_v<T>, "integer fields only");
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

template <class T>
T saturatingCast(double value) noexcept {
    static_assert(std::is_integral_v<T>, "integer fields only");
    using L = std::numeric_limits<T>;
    if (std::isnan(value)) return 0;
    const double truncated = std::trunc(value);
    // The limits as doubles: min() is a power of two (exact); max() + 1 is a power of two (exact), so
    // "below max() + 1" is the exact test even where max() itself has no double.
    const double lowest = static_cast<double>(L::min());
    const double aboveMax = std::ldexp(1.0, L::digits);
    if (truncated < lowest) return L::min();
    if (truncated >= aboveMax) return L::max();
    return static_cast<T>(truncated);
}

}  // namespace sdk
