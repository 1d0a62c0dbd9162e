# The policy kinds, their rules, tiers, profiles and network sets.
target_sources(nerova_api PRIVATE network_policy.cc network_set.cc rule.cc tier.cc)
target_link_libraries(nerova_api PUBLIC nerova_api_numorstring nerova_platform_k8s_networking)

nerova_test(nerova_api_policy_test
  SOURCES network_policy_test.cc network_set_test.cc policy_reference_test.cc rule_test.cc tier_test.cc
  LIBS nerova_api)
