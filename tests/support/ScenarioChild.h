#pragma once
// Scenarios that need a process of their own (the library keeps process-wide state): the parent test
// re-runs its own executable with a filter naming one disabled test and reports the child's output
// when it fails.
#include <string>

namespace orlix::test {

// Runs the disabled test `Suite.DISABLED_Name` of this executable in a child process; fails the
// calling test with the child's output unless the child ran it and passed; a scenario the child
// skipped skips the calling test. A child still running after 120 s is killed and fails.
void expectScenarioPasses(const std::string& suiteAndName);

}  // namespace orlix::test

// A scenario: ORLIX_SCENARIO(Suite, Name) { ... } defines the child's body (a disabled test, run only
// in the child) and the parent test Suite.Name that runs it.
#define ORLIX_SCENARIO(Suite, Name)                                                                \
    static void Suite##_##Name##_body();                                                           \
    TEST(Suite##Child, DISABLED_##Name) { Suite##_##Name##_body(); }                               \
    TEST(Suite, Name) { ::orlix::test::expectScenarioPasses(#Suite "Child.DISABLED_" #Name); }    \
    static void Suite##_##Name##_body()
