# Under Wine every process pays Wine's start-up, seconds each on a loaded machine, so on
# Windows a test program is one ctest test that runs all its cases in one process. This
# takes the place of GoogleTest's per-case registration for the test folders added after it;
# ctest's output and --gtest_filter still name the failing case.
function(gtest_discover_tests target)
  add_test(NAME ${target} COMMAND ${target})
  # A whole program takes far longer than the default bound meant for one case.
  set_tests_properties(${target} PROPERTIES TIMEOUT 1800)
endfunction()
