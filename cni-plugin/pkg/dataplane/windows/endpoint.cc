/*
 * Names, removes and attaches container endpoints, working from a CNI request and the network
 * configuration on its stdin. Clean-up and attach both parse the configuration first and rebuild
 * the endpoint's name from the container ID, the network namespace and the network's name, so they
 * find an endpoint without any saved state. Clean-up then takes the HNS or the HCN path according
 * to the namespace, while attach uses HNS.
 */
#include "cni-plugin/pkg/dataplane/windows/endpoint.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/json/json.h"
#include "platform/hns/endpoint_helpers.h"
#include "platform/hns/errors.h"

#include <fmt/format.h>

namespace nerova::cni_plugin::dataplane::windows {

namespace hns = platform::hns;
namespace json = stdx::json;

std::vector<json::RawJson> HnsNetConf::GetHNSEndpointPolicies() const {
  std::vector<json::RawJson> out;
  for (const Policy& p : policies) {
    if (stdx::ascii::EqualsIgnoreCase(p.name, "EndpointPolicy")) out.push_back(p.value);
  }
  return out;
}

Result<HnsNetConf> LoadNetConf(std::string_view stdinData) {
  Result<HnsNetConf> conf = json::Decode<HnsNetConf>(stdinData);
  if (!conf) return Error::WithCause(fmt::format("failed to load netconf: {}", conf.error().Message()), conf.error());
  return conf;
}

// A change of format here would leave endpoints made under the old one out of reach of clean-up,
// which looks them up by this name.
std::string EndpointName(std::string_view containerId, std::string_view netns, std::string_view networkName) {
  return fmt::format("{}_{}", hns::SandboxContainerId(containerId, netns), networkName);
}

// True for none and for container:abc; anything else, an empty string included, takes the HCN
// path.
bool UsesHnsV1(std::string_view netns) { return netns == "none" || netns.starts_with("container:"); }

Result<void> CleanUpNamespace(HostNetworking& host, const platform::cni::CmdArgs& request, const platform::log::Entry& log) {
  log.Info("Cleaning up endpoint");
  NEROVA_TRY(HnsNetConf conf, LoadNetConf(request.stdinData));
  const std::string name = EndpointName(request.containerID, request.netns, conf.name);
  log.Infof("Attempting to delete HNS endpoint name : %s for container", name);

  if (UsesHnsV1(request.netns)) {
    Result<void> removed = hns::RemoveHnsEndpoint(host.hns, name, request.netns, request.containerID);
    // Recognised by the text of the message, so a reworded error would be returned as a failure.
    if (!removed && removed.error().Message().find("not found") != std::string::npos) {
      log.WithError(removed.error()).Warn("Endpoint not found during delete, assuming it's already been cleaned up");
      return Ok();
    }
    return removed;
  }

  Result<void> removed = hns::RemoveHcnEndpoint(host.hcn, name);
  if (removed) return Ok();
  // A failed removal is only success when the endpoint is really gone; one still there is
  // deleted directly, so that a failure reaches the runtime, which retries the delete.
  Result<hns::HcnEndpoint> left = host.hcn.GetEndpointByName(name);
  if (!left) {
    // Any other look-up error leaves it open whether the endpoint still exists, so it is returned
    // and not taken for success.
    if (!hns::IsNotFound(left.error())) return left.error();
    log.WithError(removed.error()).Warn("Failed to find or delete endpoint, assuming it's already been cleaned up");
    return Ok();
  }
  return host.hcn.DeleteEndpoint(left->id);
}

// The endpoint has to exist already; a failed look-up is returned and nothing is created.
Result<void> NetworkApplicationContainer(HostNetworking& host, const platform::cni::CmdArgs& request,
                                         const platform::log::Entry& log) {
  NEROVA_TRY(HnsNetConf conf, LoadNetConf(request.stdinData));
  const std::string name = EndpointName(request.containerID, request.netns, conf.name);
  Result<hns::HnsEndpoint> endpoint = host.hns.GetEndpointByName(name);
  if (!endpoint) {
    log.Errorf("Endpoint does not exist with hns endpoint name: %v\n ", name);
    return endpoint.error();
  }
  Result<void> attached = host.hns.HotAttachEndpoint(request.containerID, endpoint->id);
  if (!attached) {
    const auto* code = errors::As<hns::HnsError>(attached.error());
    // A repeated call for an attached endpoint ends here, as success. The null check comes first
    // because the error may not be an HnsError at all.
    if (code && code->Code() == hns::kErrorEndpointAlreadyAttached) return Ok();
    log.Errorf("Failed to attach hns endpoint: %s to container: %v\n ", name, request.containerID);
    return attached.error();
  }
  return Ok();
}

}  // namespace nerova::cni_plugin::dataplane::windows
