# Policy keys (v1 and the legacy tier-based form) and the names of stored v3 policies.
target_sources(nerova_lib_backend_model PRIVATE policy_key.cc)
target_link_libraries(nerova_lib_backend_model
  PRIVATE nerova_api_constants nerova_lib_errors nerova_lib_std_gofmt nerova_lib_std_json nerova_platform_k8s_meta
          nerova_platform_log)

nerova_test(nerova_lib_backend_model_policy_key_test
  SOURCES policy_key_test.cc
  LIBS nerova_lib_backend_model nerova_lib_errors nerova_lib_std_json nerova_platform_log)
