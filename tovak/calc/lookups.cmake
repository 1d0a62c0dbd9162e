# The lookup caches of flow collection: rule IDs, the policy, service, endpoint and network-set
# lookups caches with the IP trie, and the facade over them.
add_library(nerova_tovak_calc_lookups rule_id.cc policy_lookups_cache.cc service_lookups_cache.cc
            endpoint_lookups_cache.cc endpoint_lookups_cache_records.cc ip_trie.cc networkset_lookups_cache.cc
            lookups_cache.cc)
target_link_libraries(nerova_tovak_calc_lookups
  PUBLIC nerova_tovak_calc nerova_tovak_rules nerova_tovak_idalloc nerova_tovak_types nerova_lib_backend_model
         nerova_lib_prometheus nerova_lib_net nerova_platform_k8s_core nerova_tovak_dispatcher nerova_lib_backend_api nerova_lib_apis_internalapi
         nerova_lib_std_clock nerova_lib_std_uniquelabels nerova_tovak_ip absl::flat_hash_map
         absl::flat_hash_set
  PRIVATE nerova_platform_log fmt::fmt absl::strings)

nerova_test(nerova_tovak_calc_lookups_test
  SOURCES rule_id_test.cc policy_lookups_cache_test.cc policy_lookups_cache_ids_test.cc
          policy_lookups_cache_testing.cc service_lookups_cache_test.cc endpoint_lookups_cache_test.cc
          endpoint_lookups_cache_trace_test.cc endpoint_lookups_cache_nodes_test.cc endpoint_lookups_cache_testing.cc
          networkset_lookups_cache_test.cc networkset_lookups_cache_python_test.cc networkset_lookups_cache_testing.cc
          lookups_cache_test.cc
  LIBS nerova_tovak_calc_lookups nerova_tests_support_calc nerova_tests_support_log nerova_tests_support absl::strings fmt::fmt)

nerova_test(nerova_tovak_calc_lookups_concurrency_test
  SOURCES lookups_cache_concurrency_test.cc lookups_cache_concurrency_testing.cc
  LIBS nerova_tovak_calc_lookups nerova_tests_support_calc nerova_tests_support
  LABELS concurrency)
