# The v1 stored values of endpoints, pools, profiles, network sets, BGP peers, tiers, WireGuard,
# host metadata and status, and SerializeValue.
target_sources(nerova_lib_backend_model PRIVATE values.cc serialize.cc)
target_link_libraries(nerova_lib_backend_model
  PUBLIC nerova_api nerova_api_numorstring nerova_lib_apis_internalapi nerova_lib_net nerova_lib_std_errors
         nerova_lib_std_json nerova_lib_std_uniquelabels)

nerova_test(nerova_lib_backend_model_values_test
  SOURCES values_test.cc serialize_test.cc
  LIBS nerova_lib_backend_model nerova_lib_std_uniquelabels nerova_platform_log)
