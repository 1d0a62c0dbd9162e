/*
 * Creates a container's HNS endpoint and attaches it, through either the v1 or the v2 host API,
 * and removes endpoints that stand in its way. CreateAndAttachContainerEP gathers name, addresses,
 * MAC, DNS and policies in one EndpointPlan, which V1Endpoint or V2Endpoint turns into the form
 * the chosen API takes. The API is chosen once from the namespace text and passed to each helper,
 * so lookup, creation and cleanup work on the same one. A failed attempt is followed by cleanup by
 * address and by name, then a pause and another try.
 */
#include "cni-plugin/pkg/dataplane/windows/container.h"

#include "cni-plugin/pkg/dataplane/windows/policy_records.h"
#include "cni-plugin/pkg/dataplane/windows/shown.h"
#include "cni-plugin/internal/pkg/utils/winpol/winpol.h"
#include "lib/std/context/context.h"
#include "lib/std/json/json.h"
#include "platform/hns/endpoint_helpers.h"
#include "platform/hns/errors.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {

namespace hns = platform::hns;
namespace json = stdx::json;

namespace {

// Counts all tries, the first included, so at most three pauses of 1 s fall between them.
constexpr int kAttempts = 4;
constexpr std::string_view kDefaultMacPrefix = "0E-2A";

// The v1 form of the route policy, with the type inside the object. The v2 form is written as text
// in AddNetworkPolicies, so a changed field has to be changed there too.
struct RoutePolicy {
  std::string destinationPrefix;
  bool needEncap = true;
  std::string type = "ROUTE";
  static constexpr auto JsonFields() {
    return json::Fields("RoutePolicy", json::Field("DestinationPrefix", &RoutePolicy::destinationPrefix),
                        json::Field("NeedEncap", &RoutePolicy::needEncap), json::Field("Type", &RoutePolicy::type));
  }
};

// In v1 the policy type is a member of the JSON object itself; in v2 it is held by HcnPolicy, and
// DsrSettings carries the destinations alone.
struct DsrPolicy {
  std::string type = "OutBoundNAT";
  std::vector<std::string> destinations;
  static constexpr auto JsonFields() {
    return json::Fields("DsrPolicy", json::Field("Type", &DsrPolicy::type),
                        json::Field("Destinations", &DsrPolicy::destinations));
  }
};

struct DsrSettings {
  std::vector<std::string> destinations;
  static constexpr auto JsonFields() {
    return json::Fields("DsrSettings", json::Field("Destinations", &DsrSettings::destinations));
  }
};

// "<prefix>-aa-bb-cc-dd" from the pod's IPv4 octets; the prefix must be "xx-xx".
Result<std::string> ContainerMac(std::string_view configured, const net::IP& podIp) {
  // An empty prefix is valid and selects the default; anything else must be five characters with a
  // dash in the middle.
  if (!configured.empty() && (configured.size() != 5 || configured[2] != '-')) {
    return Error::New(fmt::format("endpointMacPrefix [{}] is invalid, value must be of the format xx-xx", configured));
  }
  std::string_view prefix = configured.empty() ? kDefaultMacPrefix : configured;
  const net::IP v4 = podIp.To4();
  auto b = v4.Bytes();
  return fmt::format("{}-{:02x}-{:02x}-{:02x}-{:02x}", prefix, b[0], b[1], b[2], b[3]);
}

// Makes an empty list an absent one, so the v2 DNS settings distinguish "not given" from a list.
std::optional<std::vector<std::string>> Listed(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  return values;
}

// What both generations' endpoints are built from.
struct EndpointPlan {
  // The key for the whole life of the endpoint: creation, read-back and cleanup by name all look
  // it up by this text.
  std::string name;
  std::string networkId;
  std::string gateway;
  std::string podIp;
  std::string mac;  // empty: HNS chooses
  winpol::EndpointPolicies policies;
  platform::cni::DNS dns;
};

hns::HnsEndpoint V1Endpoint(const EndpointPlan& plan) {
  hns::HnsEndpoint e;
  e.name = plan.name;
  e.virtualNetwork = plan.networkId;
  e.dnsServerList = absl::StrJoin(plan.dns.nameservers, ",");
  e.dnsSuffix = absl::StrJoin(plan.dns.search, ",");
  e.gatewayAddress = plan.gateway;
  e.ipAddress = plan.podIp;
  e.macAddress = plan.mac;
  if (!plan.policies.v1.empty()) e.policies = plan.policies.v1;
  return e;
}

hns::HcnEndpoint V2Endpoint(const EndpointPlan& plan) {
  hns::HcnEndpoint e;
  e.name = plan.name;
  e.hostComputeNetwork = plan.networkId;
  e.dns = {.domain = plan.dns.domain,
           .search = Listed(plan.dns.search),
           .serverList = Listed(plan.dns.nameservers),
           .options = Listed(plan.dns.options)};
  e.macAddress = plan.mac;
  // There is no gateway field set in the v2 form; the gateway is expressed as the next hop of a
  // default route.
  e.routes = {hns::HcnRoute{.nextHop = plan.gateway, .destinationPrefix = "0.0.0.0/0"}};
  e.ipConfigurations = {hns::HcnIpConfig{.ipAddress = plan.podIp}};
  e.schemaVersion = {.major = 2, .minor = 0};
  e.policies = plan.policies.v2;
  return e;
}

// Adds the policies of the network's kind: the provider address for VXLAN, the route to the
// management address for L2Bridge; then loopback DSR when asked for.
Result<void> AddNetworkPolicies(EndpointPlan& plan, bool vxlan, bool dsr, const std::string& managementIp,
                                const platform::log::Entry& log) {
  // Each branch adds the policy in both the v1 and the v2 form, because the plan is built before
  // the API is chosen. The two lists have to be kept in step.
  if (vxlan) {
    NEROVA_TRY(std::string pa, json::Encode(PaPolicy{.pa = managementIp}));
    NEROVA_TRY(std::string settings, json::Encode(ProviderAddressSettings{managementIp}));
    plan.policies.v1.push_back(json::RawJson{std::move(pa)});
    plan.policies.v2.push_back(hns::HcnPolicy{std::string(hns::kProviderAddress), json::RawJson{std::move(settings)}});
  } else {
    const std::string destination = managementIp + "/32";
    Result<std::string> route = json::Encode(RoutePolicy{.destinationPrefix = destination});
    if (!route) return Error::Wrap(route.error(), "failed to add route encap policy");
    plan.policies.v1.push_back(json::RawJson{*std::move(route)});
    plan.policies.v2.push_back(hns::HcnPolicy{
        "SDNRoute", json::RawJson{fmt::format(R"({{"DestinationPrefix": "{}", "NeedEncap": true}})", destination)}});
  }
  if (!dsr) {
    log.Info("DSR not supported");
    return Ok();
  }
  NEROVA_TRY(std::string v1, json::Encode(DsrPolicy{.destinations = {plan.podIp}}));
  NEROVA_TRY(std::string v2, json::Encode(DsrSettings{.destinations = {plan.podIp}}));
  plan.policies.v1.push_back(json::RawJson{std::move(v1)});
  plan.policies.v2.push_back(hns::HcnPolicy{"OutBoundNAT", json::RawJson{std::move(v2)}});
  return Ok();
}

// The address the endpoint of that name holds, when there is one.
std::optional<std::string> HeldAddress(HostNetworking& host, bool v1, std::string_view name) {
  // A failed lookup of any kind reads as no endpoint. An endpoint without an address gives an
  // empty string instead, which the caller treats as holding another address.
  if (v1) {
    Result<hns::HnsEndpoint> e = host.hns.GetEndpointByName(name);
    if (e) return e->ipAddress;
    return std::nullopt;
  }
  Result<hns::HcnEndpoint> e = host.hcn.GetEndpointByName(name);
  if (!e) return std::nullopt;
  return e->ipConfigurations.empty() ? std::string() : e->ipConfigurations.front().ipAddress;
}

// Reduces the v1 and v2 endpoint types to a plain id, so that CleanUpEndpointByName can pick
// between them in one expression.
template <class Endpoint>
Result<std::string> IdOf(Result<Endpoint> endpoint) {
  if (!endpoint) return endpoint.error();
  return endpoint->id;
}

Result<ContainerEndpoint> Attempt(HostNetworking& host, const ContainerRequest& request, const EndpointPlan& plan,
                                  bool v1, const platform::log::Entry& log) {
  if (v1) {
    log.Infof("Attempting to create HNS endpoint name: %s for container", plan.name);
    NEROVA_CHECK(hns::AddHnsEndpoint(host.hns, plan.name, plan.networkId, request.args.containerID,
                                     request.args.netns, [&]() -> Result<hns::HnsEndpoint> { return V1Endpoint(plan); }));
    // The v1 path reads the endpoint back by name to get what it returns, and a failed read-back
    // counts as a failed attempt. The v2 helper hands the created endpoint over directly.
    Result<hns::HnsEndpoint> readBack = host.hns.GetEndpointByName(plan.name);
    // Logged before the check below, so value_or supplies an empty endpoint to show when the
    // read-back failed.
    log.Infof("Endpoint to container created! %v", Shown(readBack.value_or(hns::HnsEndpoint{})));
    if (!readBack) return readBack.error();
    return ContainerEndpoint{.v1 = *std::move(readBack)};
  }
  log.Infof("Attempting to create HostComputeEndpoint: %s for container", plan.name);
  NEROVA_TRY(hns::HcnEndpoint created,
             hns::AddHcnEndpoint(host.hcn, plan.name, plan.networkId, request.args.netns,
                                 [&]() -> Result<hns::HcnEndpoint> { return V2Endpoint(plan); }));
  log.Infof("Endpoint to container created! %v", Shown(created));
  return ContainerEndpoint{.v2 = std::move(created)};
}

}  // namespace

// Deletes the first endpoint that holds podIp and stops there; finding none is success. Listing or
// deletion errors are returned.
Result<void> CleanUpEndpointByIP(HostNetworking& host, bool v1, const net::IP& podIp, const platform::log::Entry& log) {
  if (v1) {
    Result<std::vector<hns::HnsEndpoint>> endpoints = host.hns.ListEndpoints();
    if (!endpoints) {
      log.WithError(endpoints.error()).Error("Failed to list endpoints");
      return endpoints.error();
    }
    for (const hns::HnsEndpoint& e : *endpoints) {
      // Addresses are compared after parsing, and an endpoint whose address is empty or does not
      // parse is passed over.
      std::optional<net::IP> held = net::ParseIP(e.ipAddress);
      if (!held || !held->Equal(podIp)) continue;
      log.WithField("conflictingEndpoint", Shown(e)).Error("Found preexisting conflicting endpoint.");
      if (Result<void> deleted = host.hns.DeleteEndpoint(e.id); !deleted) {
        log.WithError(deleted.error()).Error("Failed to delete old endpoint");
        return deleted.error();
      }
      return Ok();
    }
    return Ok();
  }
  Result<std::vector<hns::HcnEndpoint>> endpoints = host.hcn.ListEndpoints();
  if (!endpoints) {
    log.WithError(endpoints.error()).Error("Failed to list endpoints");
    return endpoints.error();
  }
  // The v2 side compares text, so a match needs the address written exactly as String() writes it.
  // An endpoint matches if any of its configurations does.
  const std::string text = podIp.String();
  for (const hns::HcnEndpoint& e : *endpoints) {
    bool holds = false;
    for (const hns::HcnIpConfig& c : e.ipConfigurations) holds = holds || c.ipAddress == text;
    if (!holds) continue;
    log.WithField("conflictingEndpoint", Shown(e)).Error("Found preexisting conflicting host compute endpoint.");
    if (Result<void> deleted = host.hcn.DeleteEndpoint(e.id); !deleted) {
      log.WithError(deleted.error()).Error("Failed to delete old host compute endpoint");
      return deleted.error();
    }
    return Ok();
  }
  return Ok();
}

Result<void> CleanUpEndpointByName(HostNetworking& host, bool v1, std::string_view name,
                                   const platform::log::Entry& log) {
  Result<std::string> id = v1 ? IdOf(host.hns.GetEndpointByName(name)) : IdOf(host.hcn.GetEndpointByName(name));
  if (!id) {
    // An endpoint that is already gone is the wanted end state, which lets this run after an
    // attempt that created nothing.
    if (hns::IsNotFound(id.error())) {
      log.Debug("Endpoint already gone.  Nothing to do.");
      return Ok();
    }
    log.WithError(id.error()).Error("Failed to get endpoint for cleanup.");
    return id.error();
  }
  return v1 ? host.hns.DeleteEndpoint(*id) : host.hcn.DeleteEndpoint(*id);
}

Result<ContainerEndpoint> CreateAndAttachContainerEP(HostNetworking& host, const ContainerRequest& request,
                                                     const hns::HnsNetwork& network, const net::IPNet& subnet,
                                                     const net::IP& podIp, const platform::log::Entry& log) {
  const bool vxlan = request.conf.mode == "vxlan";
  NEROVA_TRY(net::IP gateway, GetNthIP(subnet, vxlan ? 1 : 2));
  // This text goes into the policies below unchanged, so an empty or unparsable address stops the
  // add before anything on the host is touched.
  if (network.managementIp.empty() || !net::ParseIP(network.managementIp)) {
    return Error::New("HNS network lost its management IP");
  }
  NEROVA_TRY(winpol::EndpointPolicies policies,
             winpol::CalculateEndpointPolicies(request.hnsConf, request.pools.cidrs, request.pools.natOutgoing, log));

  // The name comes from the container ID, the namespace and the network name, so each retry and
  // cleanup addresses the same endpoint.
  EndpointPlan plan{.name = EndpointName(request.args.containerID, request.args.netns, request.conf.name),
                    .networkId = network.id,
                    .gateway = gateway.String(),
                    .podIp = podIp.String(),
                    .mac = {},
                    .policies = std::move(policies),
                    .dns = request.result.dns};
  // Outside VXLAN the MAC stays empty and the prefix setting is not looked at.
  if (vxlan) {
    NEROVA_TRY(plan.mac, ContainerMac(request.conf.vxlanMacPrefix, podIp));
  }
  NEROVA_CHECK(AddNetworkPolicies(plan, vxlan, request.conf.windowsLoopbackDSR, network.managementIp, log));

  const bool v1 = UsesHnsV1(request.args.netns);
  // An endpoint of the pod's name left by an earlier add of this sandbox may hold another
  // address; it would be handed back as it is. An application container's endpoint is its
  // sandbox's, which stays.
  if (!request.args.netns.starts_with("container:")) {
    std::optional<std::string> held = HeldAddress(host, v1, plan.name);
    std::optional<net::IP> heldIp = held ? net::ParseIP(*held) : std::nullopt;
    if (held && !(heldIp && heldIp->Equal(podIp))) {
      log.WithField("address", *held).Infof("Removing endpoint %s, which holds another address", plan.name);
      NEROVA_CHECK(CleanUpEndpointByName(host, v1, plan.name, log));
    }
  }

  // The loop has no condition: it ends by success, by the last attempt's error or by a failed
  // sleep.
  for (int attempt = 1;; ++attempt) {
    Result<ContainerEndpoint> endpoint = Attempt(host, request, plan, v1, log);
    if (endpoint) return endpoint;
    const Error& err = endpoint.error();
    log.WithError(err).Error("Error provisioning endpoint, checking if we need to clean it up.");
    // The two cleanups catch different leftovers: another endpoint that holds the pod's address,
    // and a half-made one under this name. Their failures are logged and do not stop the next try.
    if (Result<void> r = CleanUpEndpointByIP(host, v1, podIp, log); !r) {
      log.WithError(err).Error("Failed to clean up (by IP) after failure.");
    } else {
      log.Info("Cleanup (by IP) succeeded.");
    }
    if (Result<void> r = CleanUpEndpointByName(host, v1, plan.name, log); !r) {
      log.WithError(err).Error("Failed to clean up (by name) after failure.");
    } else {
      log.Info("Cleanup (by name) succeeded.");
    }
    // Checked after the cleanups, so the last failure is cleaned up as well but not followed by a
    // pause. The caller gets the creation error, not one from a cleanup.
    if (attempt == kAttempts) return err;
    log.Info("Retrying...");
    NEROVA_CHECK(host.clock.Sleep(Context::Background(), std::chrono::seconds(1)));
  }
}

}  // namespace nerova::cni_plugin::dataplane::windows
