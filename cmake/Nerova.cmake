# nerova_link_allocator(<target>)
#
# With NEROVA_MIMALLOC (on, except in the sanitizer builds), links mimalloc into the executable
# <target> so that it stands in front of the C library: every malloc, free and operator new of
# the process goes to it. The executable, every test binary and every benchmark call this.
function(nerova_link_allocator target)
  if(NEROVA_MIMALLOC)
    # The executable's own needed libraries are searched before the C library, whose allocator
    # is so never called (lib/std/allocator's test fails when a linker drops mimalloc).
    target_link_libraries(${target} PRIVATE mimalloc)
  endif()
endfunction()

# nerova_unity_sources(<variable> <target> <source folder> <binary folder> <sources...>)
#
# A target's own files compile in batches of NEROVA_UNITY_BATCH: one translation unit includes
# several files, so the test framework and the tree's headers are parsed and their templates
# instantiated once per batch instead of once per file, which halves the compile time of what
# is batched, in every build. A batch includes its files by their paths from the repository
# root, so the compiler cache keys it alike in every checkout. Files of one target then share a
# translation unit: names at namespace scope (also in unnamed namespaces) must differ between
# them, and a file's macros are #undef'd at its end; a test binary whose files cannot be so is
# declared NO_UNITY, a library gets the target property NEROVA_NO_UNITY. Generated and outside
# files compile alone.
set(NEROVA_UNITY_BATCH 8 CACHE STRING "files per translation unit (1: each alone)")
function(nerova_unity_sources variable target source_dir binary_dir)
  set(result)
  set(batch)
  set(count 0)
  foreach(source IN LISTS ARGN)
    if(source MATCHES "^\\$<")
      list(APPEND result "${source}")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
    string(FIND "${path}/" "${CMAKE_BINARY_DIR}/" generated)
    if(NOT source MATCHES "\\.cc$" OR relative MATCHES "^\\.\\." OR generated EQUAL 0)
      list(APPEND result "${source}")
      continue()
    endif()
    list(APPEND batch "${relative}")
    list(LENGTH batch size)
    if(size GREATER_EQUAL NEROVA_UNITY_BATCH)
      _nerova_unity_batch()
    endif()
  endforeach()
  _nerova_unity_batch()
  set(${variable} ${result} PARENT_SCOPE)
endfunction()
macro(_nerova_unity_batch)
  list(LENGTH batch size)
  if(size EQUAL 1)
    list(APPEND result "${CMAKE_SOURCE_DIR}/${batch}")
  elseif(size GREATER 1)
    set(content "// Files of ${target} compiled as one translation unit.\n")
    foreach(file IN LISTS batch)
      string(APPEND content "#include \"${file}\"\n")
    endforeach()
    set(unity "${binary_dir}/unity/${target}_${count}.cc")
    file(CONFIGURE OUTPUT "${unity}" CONTENT "${content}" @ONLY)
    list(APPEND result "${unity}")
    math(EXPR count "${count} + 1")
  endif()
  set(batch)
endmacro()

# nerova_unity_libraries()
#
# Called once every target is defined: every static library of the tree compiles its files in
# batches (nerova_unity_sources), unless it has the target property NEROVA_NO_UNITY.
function(nerova_unity_libraries)
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(below DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(skip ${target} NEROVA_NO_UNITY)
      if(NOT type STREQUAL "STATIC_LIBRARY" OR skip)
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_target_property(binary_dir ${target} BINARY_DIR)
      nerova_unity_sources(batched ${target} "${source_dir}" "${binary_dir}" ${sources})
      set_property(TARGET ${target} PROPERTY SOURCES ${batched})
    endforeach()
  endwhile()
endfunction()

# nerova_test(<target> [NO_UNITY] SOURCES <files...> LIBS <libraries...> [LABELS <labels...>]
#             [LSAN_OPTIONS <options>])
#
# One GoogleTest binary per folder. Tests are discovered when ctest runs (not at
# build time), so sanitizer builds and cross builds need not run the binary.
# Every test is labelled "unit", or "concurrency" for binaries that the thread-sanitizer
# pass runs as well. LSAN_OPTIONS ("a=1:b=0") are added to the binary's leak-sanitizer
# options in an address-sanitizer build, for the few binaries that need more than every test
# gets (the sanitizer's common options, such as fast_unwind_on_malloc, may stand there too).
function(nerova_test target)
  cmake_parse_arguments(T "NO_UNITY" "LSAN_OPTIONS" "SOURCES;LIBS;LABELS" ${ARGN})
  set(sources ${T_SOURCES})
  if(NOT T_NO_UNITY)
    nerova_unity_sources(sources ${target} "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_BINARY_DIR}" ${T_SOURCES})
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${T_LIBS} nerova_tests_support nerova_tests_support_main GTest::gmock)
  nerova_link_allocator(${target})
  # One label per binary: a list would be split apart on its way to the test properties.
  set(label unit)
  if("concurrency" IN_LIST T_LABELS)
    set(label concurrency)
  endif()
  # Under the sanitizers every test reads the suppressions of tests/tsan.supp or
  # tests/lsan.supp (the uninstrumented system libraries), also when ctest is run by hand;
  # scripts/test passes the same files.
  #
  # The thread sanitizer by default reports each address once, looking every race it finds up
  # in the list of the addresses reported before, suppressed reports among them. gRPC's core
  # reads the buffers of every message it sends from its own threads, unseen by the sanitizer,
  # so each send adds to that list and each later one scans it: a test that sent five 1 MiB
  # values spent its calls' deadlines in that scan on a loaded machine. Without it, a report is
  # still told once per stack.
  set(environment)
  if(NEROVA_TSAN)
    set(environment ENVIRONMENT_MODIFICATION
        "TSAN_OPTIONS=string_append::suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp:suppress_equal_addresses=0")
  endif()
  if(NEROVA_SANITIZE)
    set(leak "suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp")
    if(T_LSAN_OPTIONS)
      string(APPEND leak ":${T_LSAN_OPTIONS}")
    endif()
    set(environment ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=string_append::${leak}")
  endif()
  # The sanitizer builds run the same work several times slower: each test gets three times
  # the plain bound there.
  set(timeout 300)
  if(NEROVA_TSAN OR NEROVA_SANITIZE)
    set(timeout 900)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${timeout} ${environment})
  set_property(GLOBAL APPEND PROPERTY NEROVA_TEST_TARGETS ${target})
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY NEROVA_CONCURRENCY_TEST_TARGETS ${target})
  endif()
endfunction()

# nerova_benchmark(<target> SOURCES <files...> LIBS <libraries...>)
function(nerova_benchmark target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${B_SOURCES})
  # Every benchmark may report memory held through the allocator's figures (bench/process_memory.h).
  target_link_libraries(${target} PRIVATE ${B_LIBS} nerova_lib_std_allocator benchmark::benchmark benchmark::benchmark_main)
  nerova_link_allocator(${target})
endfunction()

# nerova_fuzzer(<target> SOURCES <files...> LIBS <libraries...> [CORPUS <folder>])
#
# A fuzz entry point (the sources define LLVMFuzzerTestOneInput) and its checked-in seed
# corpus, by default testdata/fuzz/<target> beside the calling CMakeLists.txt. In every build
# the entry point is linked with nerova_tests_support_fuzz_replay_main (tests/support) into
# <target>, and a CTest test replays the corpus through it. With NEROVA_FUZZ=ON the same objects
# are also linked with the libFuzzer driver into <target>_libfuzzer, built by the target
# nerova_fuzzers and listed with its corpus in <build>/nerova_fuzzers.txt for scripts/test.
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
  add_library(${target}_entry OBJECT ${F_SOURCES})
  target_link_libraries(${target}_entry PUBLIC ${F_LIBS})
  add_executable(${target})
  target_link_libraries(${target} PRIVATE ${target}_entry nerova_tests_support_fuzz_replay_main)
  nerova_link_allocator(${target})
  add_test(NAME ${target} COMMAND ${target} "${corpus}")
  set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 300)
  set_property(GLOBAL APPEND PROPERTY NEROVA_TEST_TARGETS ${target})
  if(NEROVA_FUZZ)
    set_property(GLOBAL APPEND PROPERTY NEROVA_FUZZ_ENTRIES ${target}_entry)
    add_executable(${target}_libfuzzer)
    target_link_libraries(${target}_libfuzzer PRIVATE ${target}_entry)
    target_link_options(${target}_libfuzzer PRIVATE -fsanitize=fuzzer)
    add_dependencies(nerova_fuzzers ${target}_libfuzzer)
    file(APPEND "${CMAKE_BINARY_DIR}/nerova_fuzzers.txt" "${CMAKE_CURRENT_BINARY_DIR}/${target}_libfuzzer ${corpus}\n")
  endif()
endfunction()

# nerova_optimise_fuzzed()
#
# With NEROVA_FUZZ=ON, called once every target is defined: the fuzz entry points and every
# library of the tree they link, directly or through other libraries, are instrumented for
# libFuzzer's coverage and compiled at -O1, since at -O0 a libFuzzer binary runs several times
# fewer inputs in its time; the tests' own code and the libraries no fuzzer links stay at the
# build's -O0 without coverage, which compiles fastest (the instrumentation alone costs about a
# fifth of a compile).
function(nerova_optimise_fuzzed)
  get_property(pending GLOBAL PROPERTY NEROVA_FUZZ_ENTRIES)
  set(seen)
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST seen OR NOT TARGET ${target})
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    if(imported OR NOT type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      continue()
    endif()
    target_compile_options(${target} PRIVATE -O1 -fsanitize=fuzzer-no-link)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries)
      list(APPEND pending ${libraries})
    endif()
  endwhile()
endfunction()

# nerova_protobuf_sources(<variable> IMPORT_ROOT <folder> OUT_DIR <folder> PROTOS <files...>
#                         [GRPC <files...>] [COMMENT <text>])
#
# Runs protoc at build time on PROTOS (paths relative to IMPORT_ROOT, which is protoc's only
# import root, so each file registers under that relative name) with C++ output into
# OUT_DIR, and the gRPC plugin on the GRPC subset. Sets <variable> to the generated headers
# and sources, for add_library. Generated code is compiled without warnings.
function(nerova_protobuf_sources variable)
  cmake_parse_arguments(P "" "IMPORT_ROOT;OUT_DIR;COMMENT" "PROTOS;GRPC" ${ARGN})
  set(generated)
  set(depends)
  foreach(proto ${P_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    list(APPEND generated ${P_OUT_DIR}/${stem}.pb.h ${P_OUT_DIR}/${stem}.pb.cc)
    list(APPEND depends ${P_IMPORT_ROOT}/${proto})
  endforeach()
  set(grpc_command)
  if(P_GRPC)
    foreach(proto ${P_GRPC})
      string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
      list(APPEND generated ${P_OUT_DIR}/${stem}.grpc.pb.h ${P_OUT_DIR}/${stem}.grpc.pb.cc)
    endforeach()
    set(grpc_command COMMAND protobuf::protoc -I ${P_IMPORT_ROOT} --grpc_out=${P_OUT_DIR}
        --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin> ${P_GRPC})
    list(APPEND depends gRPC::grpc_cpp_plugin)
  endif()
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${P_OUT_DIR}
    COMMAND protobuf::protoc -I ${P_IMPORT_ROOT} --cpp_out=${P_OUT_DIR} ${P_PROTOS}
    ${grpc_command}
    DEPENDS ${depends} protobuf::protoc
    WORKING_DIRECTORY ${P_IMPORT_ROOT}
    COMMENT "${P_COMMENT}"
    VERBATIM)
  set_source_files_properties(${generated} PROPERTIES COMPILE_OPTIONS "-w")
  set(${variable} ${generated} PARENT_SCOPE)
endfunction()

# nerova_embed_text(<variable> FILE <file> NAMESPACE <namespace> FUNCTION <name>)
#
# Generates a source defining `std::string_view <namespace>::<name>()`, which returns the text
# of <file> as a raw string, and appends it to <variable>. The file is read at configure time
# (and re-read when it changes), so it must not hold the raw-string delimiter.
function(nerova_embed_text variable)
  cmake_parse_arguments(E "" "FILE;NAMESPACE;FUNCTION" "" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${E_FILE}")
  file(READ "${E_FILE}" text)
  get_filename_component(name "${E_FILE}" NAME)
  string(FIND "${text}" ")nerova_embed\"" delimiter_found)
  if(NOT delimiter_found EQUAL -1)
    message(FATAL_ERROR "${name} holds the raw-string delimiter")
  endif()
  file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${E_FILE}")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_FUNCTION}.cc")
  file(CONFIGURE OUTPUT "${source}" CONTENT
"// Generated from ${relative}; do not edit.
#include <string_view>
namespace ${E_NAMESPACE} {
std::string_view ${E_FUNCTION}();
std::string_view ${E_FUNCTION}() {
  return R\"nerova_embed(${text})nerova_embed\";
}
}  // namespace ${E_NAMESPACE}
" @ONLY)
  set(${variable} ${${variable}} "${source}" PARENT_SCOPE)
endfunction()
