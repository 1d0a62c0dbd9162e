# Host endpoints, cluster information and node status.
target_link_libraries(nerova_api PUBLIC nerova_api_numorstring)

nerova_test(nerova_api_endpoints_test
  SOURCES host_endpoint_test.cc cluster_information_test.cc node_status_test.cc
  LIBS nerova_api)
