#include "sdk/base/Stopwatch.h"

#include <chrono>
#include <cmath>
#include <cwchar>

namespace Util {

std::int64_t Stopwatch::nowTicks() noexcept {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double Stopwatch::elapsedSeconds() noexcept {
    last = nowTicks();
    elapsed = static_cast<double>(last - start) / 10000000.0;
    return elapsed;
}

std::wstring Stopwatch::toText(double seconds) {
    if (!(seconds >= 0.0)) seconds = 0.0;  // negative or not a number
    // Keeps the conversion to whole milliseconds inside the integer range (about 31,000 years).
    if (seconds > 1e12) seconds = 1e12;
    // The nanosecond of slack keeps 0.57 s from showing as 569 ms through binary rounding; the
    // clock's own resolution is 100 ns, so no real reading is moved.
    const long long totalMs = static_cast<long long>(std::floor(seconds * 1000.0 + 1e-6));
    const long long days = totalMs / 86400000;
    const long long hours = totalMs / 3600000 % 24;
    const long long minutes = totalMs / 60000 % 60;
    const long long secs = totalMs / 1000 % 60;
    const long long millis = totalMs % 1000;
    wchar_t buffer[96];
    const int n = std::swprintf(buffer, sizeof buffer / sizeof buffer[0],
                                L"%2lldd:%2lldh:%2lldm:%2llds.%3lldms", days, hours, minutes, secs, millis);
    return n > 0 ? std::wstring(buffer, static_cast<size_t>(n)) : std::wstring();
}

}  // namespace Util
