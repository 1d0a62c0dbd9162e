# The stored IPAM values: allocation blocks, affinities, handles, the configuration and hosts.
target_sources(nerova_lib_backend_model PRIVATE block.cc ipam.cc)
target_link_libraries(nerova_lib_backend_model
  PUBLIC nerova_api nerova_lib_apis_internalapi nerova_lib_net nerova_lib_std_errors nerova_lib_std_json
         nerova_platform_k8s_meta
  PRIVATE nerova_api_constants nerova_lib_std_hash nerova_platform_log)

nerova_test(nerova_lib_backend_model_ipam_test
  SOURCES block_test.cc ipam_test.cc
  LIBS nerova_lib_backend_model nerova_platform_log)

nerova_fuzzer(nerova_lib_backend_model_block_fuzzer
  SOURCES block_fuzzer.cc
  LIBS nerova_lib_backend_model nerova_platform_log
  CORPUS testdata/ipam_block_fuzz)
