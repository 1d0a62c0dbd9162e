# Stored paths read back into keys, and the path matchers of the list options.
target_sources(nerova_lib_backend_model PRIVATE path.cc)
target_link_libraries(nerova_lib_backend_model PRIVATE nerova_api_constants nerova_lib_net nerova_lib_std_inet nerova_platform_log)

nerova_test(nerova_lib_backend_model_path_test
  SOURCES path_test.cc
  LIBS nerova_lib_backend_model nerova_api nerova_lib_net nerova_lib_std_gofmt nerova_lib_std_hash nerova_platform_log PkgConfig::RE2)

nerova_fuzzer(nerova_lib_backend_model_path_fuzzer
  SOURCES path_fuzzer.cc
  LIBS nerova_lib_backend_model nerova_platform_log
  CORPUS testdata/path_fuzz)
