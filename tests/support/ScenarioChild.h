#pragma once
// Scenarios that need a process of their own (the library keeps process-wide state): the parent test
// re-runs its own executable with a filter naming one disabled test and reports the child's output
// when it fails.
#include <chrono>
#include <string>

namespace orlix::test {

// Runs the disabled test `Suite.DISABLED_Name` of this executable in a child process; fails the
// calling test with the child's output unless the child ran it and passed; a scenario the child
// skipped skips the calling test. A child still running after the deadline is killed and fails. The
// child's "[ figures  ]" lines are shown either way.
void expectScenarioPasses(const std::string& suiteAndName,
                          std::chrono::seconds deadline = std::chrono::seconds(120));

// Prints the "[ figures  ]" lines of a child's output: what a scenario measured.
void showFigures(const std::string& output);

}  // namespace orlix::test

// A scenario: ORLIX_SCENARIO(Suite, Name) { ... } defines the child's body (a disabled test, run only
// in the child) and the parent test Suite.Name that runs it.
#define ORLIX_SCENARIO(Suite, Name)                                                                \
    static void Suite##_##Name##_body();                                                           \
    TEST(Suite##Child, DISABLED_##Name) { Suite##_##Name##_body(); }                               \
    TEST(Suite, Name) { ::orlix::test::expectScenarioPasses(#Suite "Child.DISABLED_" #Name); }    \
    static void Suite##_##Name##_body()

// The same, with a watchdog of its own (seconds): for a scenario whose child, when it hangs, should
// fail well before the usual deadline.
#define ORLIX_SCENARIO_WITHIN(Suite, Name, deadlineSeconds)                         \
    static void Suite##_##Name##_body();                                            \
    TEST(Suite##Child, DISABLED_##Name) {                                           \
        Suite##_##Name##_body();                                                    \
    }                                                                               \
    TEST(Suite, Name) {                                                             \
        ::orlix::test::expectScenarioPasses(#Suite "Child.DISABLED_" #Name,         \
                                            std::chrono::seconds(deadlineSeconds)); \
    }                                                                               \
    static void Suite##_##Name##_body()
