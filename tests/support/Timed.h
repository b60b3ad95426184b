#pragma once
// Whether this build runs at the machine's own speed: the plain build does, the sanitizer builds
// (Debug, instrumented) run many times slower and run the same tests for errors. A test asserts a
// duration only where it guards against a wait of seconds, with a bound that holds at ten times this
// machine's slowness (two suites side by side with every processor busy, the TSan suite beside them)
// and stays well below that wait. The instrumented builds spend that margin on their own slowness, so
// they skip such bounds, and the outcomes and workloads that a fixed deadline of the library's (a
// request's 5 s) makes depend on speed. kTimed never stands for a quiet machine: a bound that holds
// only there is a fault of the test.

namespace orlix::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kTimed = false;
#else
inline constexpr bool kTimed = true;
#endif

}  // namespace orlix::test
