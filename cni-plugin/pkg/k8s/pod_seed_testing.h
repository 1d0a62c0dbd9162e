#pragma once
// cni-plugin/pkg/k8s/pod_seed_testing.h: the namespace "ns1", its pods (scheduled on "node1",
// service account "sa1", one named port) and the node "node1", seeded into the test API
// server. Test code only.

#include "lib/std/errors/errors.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <map>
#include <string>
#include <vector>

namespace nerova::cni_plugin::k8s {

Result<void> SeedNamespace(tests::k8s_apiserver::ApiServer& api, const std::map<std::string, std::string>& annotations);
Result<void> SeedPod(tests::k8s_apiserver::ApiServer& api, const std::string& name,
                     const std::map<std::string, std::string>& annotations);
/// podCIDR is the first of podCIDRs, when there is one.
Result<void> SeedNode(tests::k8s_apiserver::ApiServer& api, const std::vector<std::string>& podCIDRs);

}  // namespace nerova::cni_plugin::k8s
