/*
 * Sets up the host's Overlay network for VXLAN in two steps and reads back its distributed-router
 * MAC. SetupVxlanNetwork first gets the network, reused or re-created, then places the remote host
 * endpoint on it, because that endpoint needs the network's ID and management address. State is
 * looked up in HNS on each call and none is kept here, so a repeated call over matching objects
 * creates nothing new. Network and endpoint come from the version 1 interface (host.hns), while
 * the HostRoute and the DR MAC are policies of the HCN view (host.hcn) of the same network. No
 * lock is taken here, so callers must serialize the look-up-then-create steps.
 */
#include "cni-plugin/pkg/dataplane/windows/vxlan.h"

#include "lib/std/context/context.h"
#include "cni-plugin/pkg/dataplane/windows/policy_records.h"
#include "cni-plugin/pkg/dataplane/windows/shown.h"
#include "lib/std/json/json.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {

namespace hns = platform::hns;
namespace json = stdx::json;
using namespace std::chrono_literals;

namespace {

// The members of a version 1 policy document the set-up reads.
struct PolicyHead {
  // Both members start empty, and an empty type cannot equal "PA", so a document without a type
  // does not pass for a provider-address policy.
  std::string type;
  std::string pa;
  static constexpr auto JsonFields() {
    return json::Fields("PolicyHead", json::Field("Type", &PolicyHead::type), json::Field("PA", &PolicyHead::pa));
  }
};

// Goes as raw JSON into the policies of the network's subnet. The type has a default, so callers
// set just the number: 5000 gives {"Type":"VSID","VSID":5000}.
struct VsidPolicy {
  std::string type = "VSID";
  uint64_t vsid = 0;
  static constexpr auto JsonFields() {
    return json::Fields("VsidPolicy", json::Field("Type", &VsidPolicy::type), json::Field("VSID", &VsidPolicy::vsid));
  }
};

// Settings of an HCN policy of type kDrMacAddress. The address stays text here; GetDRMACAddr
// parses it after its checks.
struct DrMacSettings {
  std::string address;
  static constexpr auto JsonFields() {
    return json::Fields("DrMacSettings", json::Field("Address", &DrMacSettings::address));
  }
};

// Checks every 500 ms, the first after 500 ms, until check succeeds or 5 s have passed.
bool PollFiveSeconds(stdx::clock::Clock& clock, const std::function<bool()>& check) {
  // With checks that take no time on the clock, this allows ten of them, at 0.5 s, 1 s and so on
  // up to 5 s. The time is compared after the check, so the one at 5 s still counts. A Sleep that
  // fails also gives false, which callers report as a timeout.
  const auto start = clock.Monotonic();
  for (;;) {
    if (!clock.Sleep(Context::Background(), 500ms)) return false;
    if (check()) return true;
    if (clock.Monotonic() - start >= 5s) return false;
  }
}

}  // namespace

// The subnet's gateway is worked out before the VNI is judged, and both before HNS is asked, so
// refused input leaves the host untouched. The result is the version 1 view, with its management
// address as last read.
Result<hns::HnsNetwork> EnsureVxlanNetworkExists(HostNetworking& host, std::string_view networkName,
                                                 const net::IPNet& subnet, uint64_t vni,
                                                 const platform::log::Entry& log) {
  std::string prefix = subnet.String();
  NEROVA_TRY(net::IP gateway, GetNthIP(subnet, 1));
  std::string gatewayText = gateway.String();
  // The default must be set before the range check, which would otherwise refuse 0 as it does 1 to
  // 4095.
  if (vni == 0) vni = 4096;
  if (vni < 4096) return Error::New("Windows does not support VXLANVNI < 4096");

  hns::HnsNetwork network;
  // A failed lookup is not returned as an error: it takes the create path, just without a network
  // to delete.
  Result<hns::HnsNetwork> existing = host.hns.GetNetworkByName(networkName);
  if (existing && existing->type == "Overlay" && HasSubnet(*existing, prefix, gatewayText)) {
    log.Infof("Found existing HNS network [%+v]", Shown(*existing));
    network = *std::move(existing);
  } else {
    // The old network has to go before the POST below, which asks for a network of the same name.
    if (existing) NEROVA_CHECK(DeleteStaleNetwork(host.hns, *existing, log));

    hns::HnsNetwork request;
    request.name = std::string(networkName);
    request.type = "Overlay";
    Result<std::string> vsid = json::Encode(VsidPolicy{.vsid = vni});
    if (!vsid) return Error::Wrap(vsid.error(), fmt::format("failed to marshal {}", Shown(request)));
    request.subnets = std::vector<hns::HnsSubnet>{
        hns::HnsSubnet{prefix, gatewayText, std::vector<json::RawJson>{json::RawJson{*vsid}}}};
    Result<std::string> body = json::Encode(request);
    if (!body) return Error::Wrap(body.error(), fmt::format("failed to marshal {}", Shown(request)));
    log.Infof("Attempting to create HNSNetwork %s", *body);
    Result<hns::HnsNetwork> created = host.hns.NetworkRequest("POST", "", *body);
    if (!created) return Error::Wrap(created.error(), fmt::format("failed to create HNSNetwork {}", networkName));
    // The answer to the POST may still lack the management address, so this copy is replaced by
    // each successful read in the wait below.
    network = *created;

    log.Infof("Waiting to get ManagementIP from HNSNetwork %s", networkName);
    // Holds the error of the latest read if that read failed. A failed read does not end the wait,
    // and a later good one clears the error, so a timeout is wrapped around a read error only when
    // the last read failed.
    std::optional<Error> lastError;
    bool ready = PollFiveSeconds(host.clock, [&] {
      Result<hns::HnsNetwork> read = host.hns.GetNetworkById(created->id);
      if (!read) {
        lastError = read.error();
        return false;
      }
      network = *std::move(read);
      lastError.reset();
      // An empty address means the network is not ready yet, even though the read succeeded.
      return !network.managementIp.empty();
    });
    if (!ready) {
      std::string text = fmt::format("timeout, failed to get management IP from HNSNetwork {}", networkName);
      return lastError ? Error::Wrap(*lastError, text) : Error::New(text);
    }

    log.Infof("Waiting to get net interface for HNSNetwork %s (%s)", networkName, network.managementIp);
    std::optional<net::IP> managementIp = net::ParseIP(network.managementIp);
    // Starts as the message for an address that does not parse. In that case the && below skips
    // the polling and this text is reported at once; otherwise the latest failed lookup overwrites
    // it.
    Error interfaceError = Error::New(fmt::format("management IP {:?} is no IP address", network.managementIp));
    // This wait has its own 5 s. If the address shows at the first check and the interface stays
    // away, the whole takes 0.5 s + 5 s = 5.5 s.
    ready = managementIp && PollFiveSeconds(host.clock, [&] {
              Result<hns::HostInterface> iface = LookupManagementIface(host.interfaces, *managementIp, log);
              if (!iface) interfaceError = iface.error();
              return static_cast<bool>(iface);
            });
    if (!ready) {
      return Error::Wrap(interfaceError, fmt::format("timeout, failed to get net interface for HNSNetwork {} ({})",
                                                     networkName, network.managementIp));
    }
    log.Infof("Created HNSNetwork %s", networkName);
  }

  // Runs for reused and new networks alike, so an existing network without a HostRoute gets one
  // too. Failing to find the HCN view ends the set-up, whereas failing to add the policy below is
  // just a warning.
  Result<hns::HcnNetwork> v2 = host.hcn.GetNetworkById(network.id);
  if (!v2) return Error::Wrap(v2.error(), "Could not find vxlan0 in V2");
  bool hasHostRoute = false;
  for (const hns::HcnPolicy& p : v2->policies) hasHostRoute = hasHostRoute || p.type == hns::kHostRoute;
  if (!hasHostRoute) {
    // The HostRoute policy has no settings, hence the empty JSON object.
    hns::PolicyRequest request{{hns::HcnPolicy{std::string(hns::kHostRoute), json::RawJson{"{}"}}}};
    if (Result<void> added = host.hcn.AddNetworkPolicy(v2->id, request); !added) {
      log.Warnf("Error adding policy to network : %v", added.error());
    }
  }
  return network;
}

Result<hns::HnsEndpoint> CreateAndAttachVxlanHostEP(HostNetworking& host, std::string_view endpointName,
                                                    const hns::HnsNetwork& network, const net::IPNet& subnet,
                                                    const platform::log::Entry& log) {
  NEROVA_TRY(net::IP address, GetNthIP(subnet, 2));
  if (Result<hns::HnsEndpoint> existing = host.hns.GetEndpointByName(endpointName)) {
    bool current = false;
    // An endpoint left from a re-created network names the old ID and so fails here, whatever its
    // policies say. The policies are optional and must be present before they are read.
    if (existing->virtualNetwork == network.id && existing->policies) {
      for (const json::RawJson& raw : *existing->policies) {
        Result<PolicyHead> head = json::Decode<PolicyHead>(raw.text);
        // One matching policy is enough. A document that does not decode counts as no match rather
        // than as an error.
        current = current || (head && head->type == "PA" && head->pa == network.managementIp);
      }
    }
    if (current) {
      log.Infof("Found existing remote HNSEndpoint %s", endpointName);
      return existing;
    }
    // The name must be free before the create below, so a failed delete ends the set-up.
    if (Result<void> deleted = host.hns.DeleteEndpoint(existing->id); !deleted) {
      return Error::Wrap(deleted.error(), fmt::format("failed to delete existing remote HNSEndpoint {}", endpointName));
    }
    log.Infof("Deleted stale HNSEndpoint %s", endpointName);
  }

  NEROVA_TRY(std::string pa, json::Encode(PaPolicy{.pa = network.managementIp}));
  hns::HnsEndpoint request;
  request.name = std::string(endpointName);
  request.virtualNetwork = network.id;
  request.ipAddress = address.String();
  // The MAC is that of the host interface holding the management address, which
  // EnsureVxlanNetworkExists waits for when it creates the network.
  request.macAddress = GetMacAddr(host.interfaces, network.managementIp);
  request.isRemoteEndpoint = true;
  request.policies = std::vector<json::RawJson>{json::RawJson{pa}};
  Result<hns::HnsEndpoint> created = host.hns.CreateEndpoint(request);
  if (!created) return Error::Wrap(created.error(), fmt::format("failed to create remote HNSEndpoint {}", endpointName));
  log.Infof("Created HNSEndpoint %s", endpointName);
  return created;
}

Result<hns::HnsNetwork> SetupVxlanNetwork(HostNetworking& host, std::string_view networkName,
                                          const net::IPNet& subnet, uint64_t vni, const platform::log::Entry& log) {
  Result<hns::HnsNetwork> network = EnsureVxlanNetworkExists(host, networkName, subnet, vni, log);
  if (!network) {
    log.Errorf("Unable to create hns network %s", networkName);
    return network.error();
  }
  // The fixed suffix lets the next call find this endpoint by name and judge whether it is still
  // current.
  const std::string endpointName = std::string(networkName) + "_ep";
  // A failure here leaves the network in place, and a later call can reuse it.
  if (Result<hns::HnsEndpoint> endpoint = CreateAndAttachVxlanHostEP(host, endpointName, *network, subnet, log);
      !endpoint) {
    log.Errorf("Unable to create host hns endpoint %s", endpointName);
    return endpoint.error();
  }
  return network;
}

Result<net::MAC> GetDRMACAddr(HostNetworking& host, std::string_view networkName, const platform::log::Entry& log) {
  // Two views are needed: the management address comes from version 1, the policies from HCN.
  Result<hns::HnsNetwork> network = host.hns.GetNetworkByName(networkName);
  if (!network) {
    log.Infof("hns network %s not found", networkName);
    return network.error();
  }
  Result<hns::HcnNetwork> v2 = host.hcn.GetNetworkByName(networkName);
  if (!v2) {
    log.Infof("hcn network %s not found", networkName);
    return v2.error();
  }
  if (Result<void> supported = host.hcn.RemoteSubnetSupported(); !supported) {
    log.Info("remote subnet not supported");
    return supported.error();
  }
  log.Infof("Checking HNS network for DR MAC : [%+v]", Shown(*network));

  std::string drMac;
  std::string providerAddress;
  // Both values are gathered before they are compared, so the order of the policies does not
  // matter. Should a type occur twice, the last one wins.
  for (const hns::HcnPolicy& policy : v2->policies) {
    log.Infof("inside for loop. policy = [%+v]", Shown(policy));
    if (policy.type == hns::kDrMacAddress) {
      log.Info("policy type is drmacaddress");
      Result<DrMacSettings> settings = json::Decode<DrMacSettings>(policy.settings.text);
      if (!settings) return Error::New("Failed to unmarshal settings");
      drMac = settings->address;
      log.Infof("remote dr mac = %v", drMac);
    } else if (policy.type == hns::kProviderAddress) {
      log.Info("policy type is provideraddress");
      Result<ProviderAddressSettings> settings = json::Decode<ProviderAddressSettings>(policy.settings.text);
      if (!settings) return Error::New("Failed to unmarshal settings");
      providerAddress = settings->providerAddress;
      log.Infof("providerAddress = %v", providerAddress);
    }
  }
  if (providerAddress != network->managementIp) {
    log.Infof("Cannot use DR MAC %v since PA %v does not match %v", drMac, providerAddress, network->managementIp);
    drMac.clear();
  }
  // Checked before the MAC, since a missing provider address also clears the MAC above when a
  // management address is set, and would then be reported as a missing MAC.
  if (providerAddress.empty()) {
    return Error::New(fmt::format("Cannot find network with Management IP {}", network->managementIp));
  }
  if (drMac.empty()) {
    return Error::New(fmt::format("Could not find remote DR MAC for Management IP {}", network->managementIp));
  }
  Result<net::MAC> mac = net::ParseMAC(drMac);
  if (!mac) return Error::New(fmt::format("Cannot parse DR MAC {}: {}", drMac, mac.error().Message()));
  log.Infof("mac address = %v", mac->String());
  return mac;
}

}  // namespace nerova::cni_plugin::dataplane::windows
