// Sanitizer options compiled into every test executable: CTest passes only one environment variable
// per discovered test, so the options cannot come from the environment there.
#include <cstddef>

#if defined(__has_feature)
#define ORLIX_HAS_FEATURE(x) __has_feature(x)
#else
#define ORLIX_HAS_FEATURE(x) 0
#endif

extern "C" {
__attribute__((used)) const char* __asan_default_options() {
    return "detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1";
}
__attribute__((used)) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" ORLIX_TEST_SOURCE_DIR "/sanitizers/ubsan.supp";
}
__attribute__((used)) const char* __lsan_default_options() {
    return "suppressions=" ORLIX_TEST_SOURCE_DIR "/sanitizers/lsan.supp";
}
__attribute__((used)) const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" ORLIX_TEST_SOURCE_DIR "/sanitizers/tsan.supp";
}
}
