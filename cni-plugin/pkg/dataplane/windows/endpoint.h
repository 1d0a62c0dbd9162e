#pragma once
// cni-plugin/pkg/dataplane/windows/endpoint.h: a pod's container endpoint in HNS.
//
//   LoadNetConf                  the HNS view of the network configuration (standard input)
//   EndpointName                 "<sandbox container ID>_<network name>"
//   UsesHnsV1                    which API generation a namespace text asks for
//   CleanUpNamespace             removes the pod's endpoint (a missing one is fine)
//   NetworkApplicationContainer  attaches an application container to its sandbox's endpoint
//
// Neither operation takes the CNI network mutex.

#include "cni-plugin/pkg/dataplane/windows/network.h"
#include "cni-plugin/internal/pkg/utils/winpol/winpol.h"
#include "lib/std/json/fields.h"
#include "platform/cni/dispatch.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {

namespace winpol = utils::winpol;

/// What the HNS dataplane reads of the configuration besides NetConf.
struct HnsNetConf : winpol::PolicyMarshaller {
  struct Dns {
    std::vector<std::string> nameservers;
    std::string domain;
    std::vector<std::string> search;
    std::vector<std::string> options;
    static constexpr auto JsonFields() {
      namespace json = stdx::json;
      return json::Fields("Dns", json::Field("nameservers", &Dns::nameservers, json::kOmitEmpty),
                          json::Field("domain", &Dns::domain, json::kOmitEmpty),
                          json::Field("search", &Dns::search, json::kOmitEmpty),
                          json::Field("options", &Dns::options, json::kOmitEmpty));
    }
  };
  struct Policy {
    std::string name;
    stdx::json::RawJson value;
    static constexpr auto JsonFields() {
      namespace json = stdx::json;
      return json::Fields("Policy", json::Field("name", &Policy::name), json::Field("value", &Policy::value));
    }
  };

  std::string name;
  Dns dns;
  std::vector<Policy> policies;

  /// The values of the "EndpointPolicy" entries (name in any letter case), in order.
  std::vector<stdx::json::RawJson> GetHNSEndpointPolicies() const override;

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("HnsNetConf", json::Field("name", &HnsNetConf::name), json::Field("dns", &HnsNetConf::dns),
                        json::Field("policies", &HnsNetConf::policies, json::kOmitEmpty));
  }
};

/// The standard-input bytes read as HnsNetConf; "failed to load netconf: <cause>" otherwise.
Result<HnsNetConf> LoadNetConf(std::string_view stdinData);

/// The sandbox container ID (platform::hns::SandboxContainerId), "_", then networkName.
std::string EndpointName(std::string_view containerId, std::string_view netns, std::string_view networkName);

/// HNS version 1 for the namespace text "none" or one beginning with "container:"; HCN
/// otherwise.
bool UsesHnsV1(std::string_view netns);

/// Removes the pod's endpoint in the request's generation. A version 1 error whose text holds
/// "not found" counts as done. A failed version 2 removal is checked by name: gone is done, an
/// endpoint still there is deleted directly and that delete decides.
Result<void> CleanUpNamespace(HostNetworking& host, const platform::cni::CmdArgs& request, const platform::log::Entry& log);

/// Attaches the request's container to the endpoint its namespace text names; already attached
/// (0xC037010E) is success.
Result<void> NetworkApplicationContainer(HostNetworking& host, const platform::cni::CmdArgs& request,
                                         const platform::log::Entry& log);

}  // namespace nerova::cni_plugin::dataplane::windows
