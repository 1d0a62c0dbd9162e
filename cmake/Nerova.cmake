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

# nerova_fuzzer(<target> SOURCES <files...> LIBS <libraries...> [CORPUS <folder>])
#
# A fuzz entry point (the sources define LLVMFuzzerTestOneInput) and its checked-in seed
# corpus, by default testdata/fuzz/<target> beside the calling CMakeLists.txt.
# With NEROVA_FUZZ=ON it is a libFuzzer binary, built by the target nerova_fuzzers and listed
# with its corpus in <build>/nerova_fuzzers.txt for scripts/test. Otherwise the entry point is
# linked with tests/support/fuzz_replay_main.cc and a CTest test replays the corpus through it.
add_custom_target(nerova_fuzzers)
if(NEROVA_FUZZ)
  file(WRITE "${CMAKE_BINARY_DIR}/nerova_fuzzers.txt" "")
endif()
function(nerova_fuzzer target)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_CORPUS)
    set(F_CORPUS "testdata/fuzz/${target}")
  endif()
  get_filename_component(corpus "${F_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NEROVA_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_link_libraries(${target} PRIVATE ${F_LIBS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(nerova_fuzzers ${target})
    file(APPEND "${CMAKE_BINARY_DIR}/nerova_fuzzers.txt" "${CMAKE_CURRENT_BINARY_DIR}/${target} ${corpus}\n")
  else()
    add_executable(${target} ${F_SOURCES} "${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cc")
    target_link_libraries(${target} PRIVATE ${F_LIBS})
    add_test(NAME ${target} COMMAND ${target} "${corpus}")
    set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 300)
    set_property(GLOBAL APPEND PROPERTY NEROVA_TEST_TARGETS ${target})
  endif()
endfunction()
