# The v1 keys of configuration, BGP, IPAM and IP pools, and the block, affinity and handle list
# options.
target_sources(nerova_lib_backend_model PRIVATE keys.cc)
target_link_libraries(nerova_lib_backend_model
  PUBLIC nerova_lib_net
  PRIVATE nerova_lib_errors)

nerova_test(nerova_lib_backend_model_keys_test
  SOURCES keys_test.cc
  LIBS nerova_lib_backend_model nerova_lib_errors nerova_lib_net nerova_platform_log absl::flat_hash_map absl::hash
    absl::strings)
