#pragma once
// Measures elapsed time for the timing lines of the log. A plain record: a zero-filled stopwatch
// is valid, and owners may set the start tick themselves.
#include <cstdint>
#include <string>

namespace Util {

struct Stopwatch {
    // The system clock in 100-nanosecond ticks since 1970-01-01 UTC.
    std::int64_t start = 0;
    // The clock at the last reading, same unit.
    std::int64_t last = 0;
    // Seconds between start and last.
    double elapsed = 0.0;

    // The system clock now, in 100-nanosecond ticks since 1970.
    static std::int64_t nowTicks() noexcept;

    // Reads the clock into start.
    void restart() noexcept { start = nowTicks(); }

    // Reads the clock into last; stores and answers (last - start) / 10,000,000.
    double elapsedSeconds() noexcept;

    // " 1d: 1h: 1m: 1s.500ms": days, hours, minutes and whole seconds each right-aligned in two
    // characters, then the milliseconds (truncated) in three. Negative or not-a-number counts as 0.
    static std::wstring toText(double seconds);
};

}  // namespace Util
