# The key frame: keys and values held by value, KVPair, list options, the decoders and the
# path segments every key shares.
target_sources(nerova_lib_backend_model PRIVATE key.cc decode.cc)
target_link_libraries(nerova_lib_backend_model
  PUBLIC nerova_lib_errors nerova_lib_net nerova_lib_std_errors nerova_lib_std_gofmt nerova_lib_std_json absl::hash
  PRIVATE nerova_platform_log)

nerova_test(nerova_lib_backend_model_key_test
  SOURCES key_test.cc
  LIBS nerova_lib_backend_model nerova_platform_log absl::flat_hash_map)
