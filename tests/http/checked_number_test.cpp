// The one conversion of answer numbers into record fields: truncation in range, saturation outside.
#include "sdk/http/CheckedNumber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using sdk::saturatingCast;

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Converting a double whose truncated value doesn't fit the integer type is undefined in C++, so
// the range has to be settled before the cast.
TEST(CheckedNumberTest, DoublesTruncateTowardsZeroInRange) {
    EXPECT_EQ(saturatingCast<std::int32_t>(12.9), 12);
    EXPECT_EQ(saturatingCast<std::int32_t>(-3.7), -3);
    EXPECT_EQ(saturatingCast<std::int32_t>(-0.9), 0);
    EXPECT_EQ(saturatingCast<std::int64_t>(1700000000123.75), 1700000000123);
    EXPECT_EQ(saturatingCast<std::uint64_t>(4294967296.5), 4294967296u);
    // Negative, yet in range for an unsigned field: the fraction goes first, and what is left is
    // 0.
    EXPECT_EQ(saturatingCast<std::uint64_t>(-0.5), 0u);
    EXPECT_EQ(saturatingCast<std::int16_t>(-32768.9), -32768);
}

TEST(CheckedNumberTest, DoublesSaturateAtTheFieldLimits) {
    const double inf = std::numeric_limits<double>::infinity();
    // 2^31, one past the largest value; a double holds every 32-bit integer exactly, so the limits
    // can be tested one step to either side.
    EXPECT_EQ(saturatingCast<std::int32_t>(2147483648.0), kI32Max);
    EXPECT_EQ(saturatingCast<std::int32_t>(1e300), kI32Max);
    EXPECT_EQ(saturatingCast<std::int32_t>(-2147483649.0), kI32Min);
    EXPECT_EQ(saturatingCast<std::int32_t>(-inf), kI32Min);
    EXPECT_EQ(saturatingCast<std::int32_t>(2147483647.0), kI32Max);
    EXPECT_EQ(saturatingCast<std::int32_t>(-2147483648.0), kI32Min);
    // 2^63 is the first double above the signed 64-bit range; the largest below it converts exactly.
    EXPECT_EQ(saturatingCast<std::int64_t>(9223372036854775808.0), kI64Max);
    // This is 2^63 - 1024, as doubles just below 2^63 lie 1024 apart. kI64Max itself rounds up to
    // 2^63 as a double, so a test for "greater than the maximum" would let 2^63 through to the
    // cast.
    EXPECT_EQ(saturatingCast<std::int64_t>(9223372036854774784.0), 9223372036854774784LL);
    EXPECT_EQ(saturatingCast<std::int64_t>(-9223372036854775808.0), kI64Min);
    EXPECT_EQ(saturatingCast<std::int64_t>(-1e19), kI64Min);
    EXPECT_EQ(saturatingCast<std::uint64_t>(18446744073709551616.0), kU64Max);
    EXPECT_EQ(saturatingCast<std::uint64_t>(inf), kU64Max);
    EXPECT_EQ(saturatingCast<std::uint64_t>(-1e10), 0u);
    // NaN compares false with both limits, so range comparisons alone don't settle it; the
    // expected result is 0, not a limit.
    EXPECT_EQ(saturatingCast<std::int32_t>(std::nan("")), 0);
    EXPECT_EQ(saturatingCast<std::uint64_t>(std::nan("")), 0u);
}

TEST(CheckedNumberTest, IntegersKeepTheirValueOrSaturate) {
    // Cutting to the field's width would make 4294967297 into 1 and 4294967296 into 0.
    EXPECT_EQ(saturatingCast<std::int32_t>(std::int64_t{4294967297}), kI32Max);
    EXPECT_EQ(saturatingCast<std::int32_t>(std::int64_t{4294967296}), kI32Max);
    EXPECT_EQ(saturatingCast<std::int32_t>(std::int64_t{-4294967296}), kI32Min);
    EXPECT_EQ(saturatingCast<std::int32_t>(std::int64_t{-7}), -7);
    // A plain conversion would wrap -1 to kU64Max, the opposite end of the range.
    EXPECT_EQ(saturatingCast<std::uint64_t>(std::int64_t{-1}), 0u);
    EXPECT_EQ(saturatingCast<std::uint64_t>(std::int64_t{kI64Max}), static_cast<std::uint64_t>(kI64Max));
    EXPECT_EQ(saturatingCast<std::uint32_t>(std::int64_t{4294967296}),
              std::numeric_limits<std::uint32_t>::max());
    // Read as signed, these bits are -1, which would pass for a value below the maximum.
    EXPECT_EQ(saturatingCast<std::int64_t>(std::uint64_t{kU64Max}), kI64Max);
    EXPECT_EQ(saturatingCast<std::uint64_t>(std::uint64_t{kU64Max}), kU64Max);
    // In a mixed comparison the negative 32-bit minimum turns into a huge unsigned number, and 5
    // would seem to lie below it.
    EXPECT_EQ(saturatingCast<std::int32_t>(std::uint64_t{5}), 5);
}

}  // namespace
