# The custom-resource forms of the IPAM values and the live-migration kind.
target_link_libraries(nerova_lib_apis_internalapi INTERFACE nerova_lib_std_errors nerova_lib_std_gofmt)

nerova_test(nerova_lib_apis_internalapi_ipam_test
  SOURCES ipam_test.cc live_migration_test.cc
  LIBS nerova_lib_apis_internalapi nerova_lib_std_json nerova_platform_k8s_runtime)
