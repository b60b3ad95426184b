/*
 * Checks the stopwatch's text form against fixed values, its zero state and layout, and its
 * measuring against the system clock. The timing checks leave a second of slack for a slow machine
 * and assume that the clock is not set back while they run.
 */
#include "sdk/base/Stopwatch.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

using Util::Stopwatch;

TEST(Stopwatch, TextOfSeconds) {
    struct Case {
        double seconds;
        const wchar_t* text;
    };
    const double day = 86400, hour = 3600, minute = 60;
    // Days are padded to three places, hours, minutes and seconds to two, milliseconds to three.
    // Negative and NaN input reads as zero.
    const Case cases[] = {
        {day + hour + minute + 1.5, L" 1d: 1h: 1m: 1s.500ms"},
        {0, L" 0d: 0h: 0m: 0s.  0ms"},
        {0.001, L" 0d: 0h: 0m: 0s.  1ms"},
        {0.57, L" 0d: 0h: 0m: 0s.570ms"},    // not 569 through binary rounding
        {0.9999, L" 0d: 0h: 0m: 0s.999ms"},  // truncated, never rounded up
        {59.999, L" 0d: 0h: 0m:59s.999ms"},
        {12 * hour + 34 * minute + 56.789, L" 0d:12h:34m:56s.789ms"},
        {123 * day, L"123d: 0h: 0m: 0s.  0ms"},
        {-1, L" 0d: 0h: 0m: 0s.  0ms"},
        {std::nan(""), L" 0d: 0h: 0m: 0s.  0ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(Stopwatch::toText(c.seconds), c.text) << c.seconds;
    // Absurd values stay defined.
    EXPECT_FALSE(Stopwatch::toText(std::numeric_limits<double>::infinity()).empty());
    // Far beyond what a 64-bit integer holds, where a plain cast from double would be undefined.
    // Only a non-empty text is asked for.
    EXPECT_FALSE(Stopwatch::toText(1e300).empty());
}

TEST(Stopwatch, IsAPlainRecordThatStartsAtZero) {
    static_assert(std::is_standard_layout_v<Stopwatch> && std::is_trivially_copyable_v<Stopwatch>);
    Stopwatch zero{};
    EXPECT_EQ(zero.start, 0);
    EXPECT_EQ(zero.last, 0);
    EXPECT_EQ(zero.elapsed, 0.0);
}

TEST(Stopwatch, ElapsedSecondsAreMeasuredFromStart) {
    using namespace std::chrono;
    // Taken before nowTicks(), so it can't be the later of the two.
    const auto ticksNow =
        duration_cast<duration<std::int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch())
            .count();
    const std::int64_t now = Stopwatch::nowTicks();
    EXPECT_LE(ticksNow, now);
    EXPECT_LT(now - ticksNow, 10000000) << "the clock is the system clock in 100 ns ticks";

    Stopwatch watch;
    // 25000000 ticks of 100 ns are 2.5 seconds.
    watch.start = Stopwatch::nowTicks() - 25000000;  // started two and a half seconds ago
    const double seconds = watch.elapsedSeconds();
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 3.5);
    EXPECT_EQ(watch.elapsed, seconds);
    // An exact comparison of doubles works here because elapsed has to come from the stored last
    // and start by this same division.
    EXPECT_EQ(watch.elapsed, static_cast<double>(watch.last - watch.start) / 10000000.0);

    watch.restart();
    // The new start may not lie before the last reading.
    EXPECT_GE(watch.start, watch.last);
    EXPECT_LT(watch.elapsedSeconds(), 1.0);
}

}  // namespace
