include(GoogleTest)

# The options of a suite's own sources. They are optimised less than the library they test (which
# keeps the build's settings): in an optimised build -Og compiles them in about half the time of -O2
# (two thirds of that of -O1), and what a test does itself (make calls, compare what came back) needs
# no more. The unoptimised sanitized builds keep -O0: -Og costs them more than it saves there.
set(ORLIX_TEST_SUITE_OPTIONS ${ORLIX_WARNINGS} $<$<CONFIG:RelWithDebInfo,Release>:-Og>)

# orlix_add_test_suite(<name> SOURCES <files...> [LIBS <targets...>] [TSAN] [SERIAL] [ALONE] [WAITS]
#                      [LONG] [ENV <VAR=value>...] [TIMEOUT <seconds>])
#
# One test executable, discovered into CTest. In a thread-sanitizer build only suites marked TSAN
# are built: the concurrent parts, the transport, and the scenarios through the whole library.
#
# WAITS: the suite's tests mostly wait on real time (sessions of real minutes, sleeps, the library's
# own timers) and hardly use a processor. Their label gets the suffix "-waits" ("unit-waits",
# "tsan-waits"); scripts/test.sh runs them in a ctest of their own with many slots, beside the tests
# that need a processor, so that they hold none of its -j slots. Mark a suite WAITS when its slowest
# tests spend most of their time asleep (their processor time well under their duration). A suite that
# mostly makes round trips uses processors: it stays with the others, where ALONE keeps its meaning.
#
# LONG: the suite holds tests that keep a processor busy for a minute or more (hundreds of sessions or
# child processes). CTest starts them before the others, so that a run does not end with one of them
# alone on one processor while the others idle, and gives each 900 s unless TIMEOUT says otherwise.
function(orlix_add_test_suite name)
  cmake_parse_arguments(T "TSAN;SERIAL;ALONE;WAITS;LONG" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(ORLIX_SANITIZE STREQUAL "thread" AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:orlix_test_sanitizer_options>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${ORLIX_TEST_SUITE_OPTIONS})
  # The standard and GoogleTest headers every suite begins with, parsed once per tree
  # (tests/CMakeLists.txt).
  if(TARGET orlix_test_precompiled)
    target_precompile_headers(${name} REUSE_FROM orlix_test_precompiled)
  endif()
  target_compile_definitions(${name} PRIVATE
    ORLIX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tests"
    ORLIX_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  orlix_test_build_settings(${name})
  # One label per suite: a list here would be split into separate property words.
  set(labels unit)
  if(T_TSAN)
    set(labels tsan)
  endif()
  if(T_WAITS)
    set(labels ${labels}-waits)
  endif()
  # Only properties with a value: an empty one is dropped on the way to the discovered tests, and the
  # names and values after it then pair up wrongly (a lock would be lost).
  set(properties LABELS ${labels})
  if(T_ENV)
    list(APPEND properties ENVIRONMENT "${T_ENV}")
  endif()
  # SERIAL: the suite's tests run one at a time: they share a file of the process's folder, or each
  # keeps part of a processor busy for the whole of its real-time run (a frame-paced game), and several
  # at once beside the other tests would starve one another on a machine of two processors.
  if(T_SERIAL)
    list(APPEND properties RESOURCE_LOCK ${name})
  endif()
  # TIMEOUT: a suite that plays minutes of real time gets more than the run's default per test.
  if(T_TIMEOUT)
    list(APPEND properties TIMEOUT ${T_TIMEOUT})
  endif()
  # A LONG suite's test takes minutes on a busy machine with a sanitizer: the run's default of 300 s
  # per test would end one that is only slow. Its own guard against a hang is longer.
  if(T_LONG)
    list(APPEND properties COST 1000)
    if(NOT T_TIMEOUT)
      list(APPEND properties TIMEOUT 900)
    endif()
  endif()
  # ALONE: the suite measures timing, so no other test runs beside it.
  if(T_ALONE)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

# The build settings every test program shares: the faster linker where the machine has it
# (tests/CMakeLists.txt chooses it).
function(orlix_test_build_settings target)
  if(ORLIX_TEST_LINKER_FLAG)
    target_link_options(${target} PRIVATE ${ORLIX_TEST_LINKER_FLAG})
  endif()
endfunction()

# orlix_add_test_objects(<name> <sources...>): sources that several test programs share (the black-box
# harnesses), compiled once for all of them. Use $<TARGET_OBJECTS:<name>> among a suite's SOURCES; the
# suite links OrlixPCSDK and orlix_test_support itself. Built only when a program of the build uses it.
function(orlix_add_test_objects name)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARGN})
  target_compile_options(${name} PRIVATE ${ORLIX_WARNINGS})
  target_link_libraries(${name} PRIVATE OrlixPCSDK orlix_test_support GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE ORLIX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tests")
endfunction()
