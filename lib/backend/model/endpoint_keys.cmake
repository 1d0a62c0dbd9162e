# The v1 keys of endpoints, endpoint status, status reports, profiles, tiers, network sets and
# nodes, and the status list options.
target_sources(nerova_lib_backend_model PRIVATE endpoint_keys.cc)
target_link_libraries(nerova_lib_backend_model PRIVATE nerova_lib_errors)

nerova_test(nerova_lib_backend_model_endpoint_keys_test
  SOURCES endpoint_keys_test.cc
  LIBS nerova_lib_backend_model nerova_lib_errors nerova_platform_log absl::flat_hash_map absl::hash absl::strings)
