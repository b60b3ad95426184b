#pragma once
// Whether a test may assert how long something took: in the plain build only. The sanitizer builds
// are Debug builds, many times slower, and run the same tests for errors.

namespace orlix::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kTimed = false;
#else
inline constexpr bool kTimed = true;
#endif

}  // namespace orlix::test
