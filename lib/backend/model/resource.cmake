# The resource registry, v3 resource keys and their list options.
target_sources(nerova_lib_backend_model PRIVATE resource.cc)
target_link_libraries(nerova_lib_backend_model
  PUBLIC nerova_platform_k8s_meta
  PRIVATE nerova_api nerova_api_constants nerova_lib_apis_internalapi nerova_lib_std_json nerova_platform_k8s_core
          nerova_platform_k8s_discovery nerova_platform_log absl::flat_hash_map)

nerova_test(nerova_lib_backend_model_resource_test
  SOURCES resource_test.cc
  LIBS nerova_lib_backend_model nerova_api nerova_lib_apis_internalapi nerova_platform_k8s_core
       nerova_platform_k8s_discovery nerova_platform_k8s_meta nerova_platform_log PkgConfig::RE2
  LABELS concurrency)
