# BGP configuration, peers and filters, and the kube-controllers configuration kind.
target_sources(nerova_api PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bgp_configuration.cc
  ${CMAKE_CURRENT_LIST_DIR}/bgp_filter.cc
  ${CMAKE_CURRENT_LIST_DIR}/bgp_peer.cc
  ${CMAKE_CURRENT_LIST_DIR}/kube_controllers_configuration.cc)
target_link_libraries(nerova_api PUBLIC nerova_api_numorstring)

nerova_test(nerova_api_bgp_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bgp_configuration_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/bgp_filter_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/bgp_peer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kube_controllers_configuration_test.cc
  LIBS nerova_api nerova_api_numorstring nerova_lib_std_json nerova_platform_k8s_meta)
