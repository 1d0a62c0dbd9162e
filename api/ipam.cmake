# IP pools, reservations and the served IPAM kinds.
target_sources(nerova_api PRIVATE ipam.cc ippool.cc ipreservation.cc)

nerova_test(nerova_api_ipam_test
  SOURCES ipam_test.cc ippool_test.cc
  LIBS nerova_api)
