# The internal Node and WorkloadEndpoint kinds, QoS controls and VM address persistence.
nerova_test(nerova_lib_apis_internalapi_node_test
  SOURCES node_test.cc workload_endpoint_test.cc
  LIBS nerova_lib_apis_internalapi nerova_lib_std_json nerova_platform_k8s_runtime)
