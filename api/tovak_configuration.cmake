# The agent configuration kind: its sources in nerova_api and its own test binary.
target_sources(nerova_api PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tovak_configuration.cc)
target_link_libraries(nerova_api PUBLIC nerova_api_numorstring)

nerova_test(nerova_api_tovak_configuration_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tovak_configuration_test.cc
  LIBS nerova_api)
