# nerova_test(<target> SOURCES <files...> LIBS <libraries...> [LABELS <labels...>])
#
# One GoogleTest binary per folder. Tests are discovered when ctest runs (not at
# build time), so sanitizer builds and cross builds need not run the binary.
# Every test is labelled "unit", or "concurrency" for binaries that the thread-sanitizer
# pass runs as well.
function(nerova_test target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} nerova_tests_support GTest::gmock GTest::gtest_main)
  # One label per binary: a list would be split apart on its way to the test properties.
  set(label unit)
  if("concurrency" IN_LIST T_LABELS)
    set(label concurrency)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY NEROVA_TEST_TARGETS ${target})
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY NEROVA_CONCURRENCY_TEST_TARGETS ${target})
  endif()
endfunction()

# nerova_benchmark(<target> SOURCES <files...> LIBS <libraries...>)
function(nerova_benchmark target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
