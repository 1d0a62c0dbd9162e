# The v1 policy and rule values.
target_sources(nerova_lib_backend_model PRIVATE policy.cc)
target_link_libraries(nerova_lib_backend_model
  PUBLIC nerova_api nerova_api_numorstring nerova_lib_net nerova_lib_std_json
  PRIVATE nerova_lib_std_gofmt)

nerova_test(nerova_lib_backend_model_policy_test
  SOURCES policy_test.cc
  LIBS nerova_lib_backend_model nerova_lib_std_gofmt)
