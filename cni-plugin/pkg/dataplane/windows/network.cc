#include "cni-plugin/pkg/dataplane/windows/network.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/json/json.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {

namespace hns = platform::hns;
namespace json = stdx::json;

std::string CreateNetworkName(std::string_view baseName, const net::IPNet& subnet) {
  std::string address = subnet.ip.String();
  return fmt::format("{}-{}", baseName, absl::StrReplaceAll(address, {{".", "-"}}));
}

Result<net::IP> GetNthIP(const net::IPNet& subnet, int n) {
  net::IP v4 = subnet.ip.To4();
  if (v4.Version() != 4) {
    return Error::New(fmt::format("subnet {} is not IPv4: only IPv4 subnets can hold an HNS network",
                                  subnet.String()));
  }
  auto bytes = v4.Bytes();
  int last = bytes[3] + n;
  if (n < 0 || last > 255) {
    return Error::New(fmt::format("address {} of subnet {} lies past the last octet", n, subnet.String()));
  }
  return net::IP::V4(bytes[0], bytes[1], bytes[2], static_cast<uint8_t>(last));
}

namespace {

// An HNS object as it shows in a log line: its JSON document.
template <class T>
std::string Shown(const T& object) {
  Result<std::string> text = json::Encode(object);
  return text ? *std::move(text) : std::string("<unprintable>");
}

// Whether network has a subnet of exactly this prefix and gateway text.
bool HasSubnet(const hns::HnsNetwork& network, std::string_view prefix, std::string_view gateway) {
  if (!network.subnets) return false;
  for (const hns::HnsSubnet& s : *network.subnets) {
    if (s.addressPrefix == prefix && s.gatewayAddress == gateway) return true;
  }
  return false;
}

}  // namespace

Result<hns::HnsNetwork> EnsureNetworkExists(hns::Hns& hns, std::string_view networkName, const net::IPNet& subnet,
                                            const platform::log::Entry& log) {
  std::string prefix = subnet.String();
  NEROVA_TRY(net::IP gateway, GetNthIP(subnet, 1));
  std::string gatewayText = gateway.String();

  Result<hns::HnsNetwork> existing = hns.GetNetworkByName(networkName);
  if (existing) {
    if (HasSubnet(*existing, prefix, gatewayText)) {
      log.Infof("Found existing HNS network [%+v]", Shown(*existing));
      return *existing;
    }
    if (Result<void> deleted = hns.DeleteNetwork(existing->id); !deleted) {
      log.Errorf("Unable to delete existing network [%v], error: %v", networkName, deleted.error());
      return deleted.error();
    }
    log.Infof("Deleted stale HNS network [%v]", networkName);
  }

  hns::HnsNetwork request;
  request.name = std::string(networkName);
  request.type = "L2Bridge";
  request.subnets = std::vector<hns::HnsSubnet>{hns::HnsSubnet{prefix, gatewayText, std::nullopt}};
  Result<std::string> body = json::Encode(request);
  if (!body) {
    log.Error("Error in converting to json format");
    return body.error();
  }
  log.Infof("Attempting to create HNS network, request: %v", *body);
  Result<hns::HnsNetwork> created = hns.NetworkRequest("POST", "", *body);
  if (!created) {
    log.Errorf("unable to create network [%v], error: %v", networkName, created.error());
    return created.error();
  }
  log.Infof("Created HNS network [%v] as %+v", networkName, Shown(*created));
  return created;
}

Result<hns::HnsEndpoint> CreateAndAttachHostEP(hns::Hns& hns, std::string_view endpointName,
                                               const hns::HnsNetwork& network, const net::IPNet& subnet,
                                               const platform::log::Entry& log) {
  NEROVA_TRY(net::IP address, GetNthIP(subnet, 2));

  std::optional<hns::HnsEndpoint> endpoint;
  bool attach = false;
  if (Result<hns::HnsEndpoint> existing = hns.GetEndpointByName(endpointName)) {
    std::optional<net::IP> held = net::ParseIP(existing->ipAddress);
    if (held && held->Equal(address)) {
      if (stdx::ascii::ToUpper(existing->virtualNetwork) != stdx::ascii::ToUpper(network.id)) {
        log.Errorf("HnsEndpoint virtual network %s not matching ID %s", existing->virtualNetwork, network.id);
        attach = true;
      }
      endpoint = *std::move(existing);
    } else {
      if (Result<void> deleted = hns.DeleteEndpoint(existing->id); !deleted) {
        log.Errorf("Unable to delete existing bridge endpoint [%v], error: %v", endpointName, deleted.error());
        return deleted.error();
      }
      log.Infof("Deleted stale bridge endpoint [%v]", endpointName);
    }
  }

  if (!endpoint) {
    hns::HnsEndpoint request;
    request.name = std::string(endpointName);
    request.virtualNetwork = network.id;
    request.ipAddress = address.String();
    log.Infof("Attempting to create bridge endpoint [%+v]", Shown(request));
    Result<hns::HnsEndpoint> created = hns.CreateEndpoint(request);
    if (!created) {
      log.Errorf("Unable to create bridge endpoint [%v], error: %v", endpointName, created.error());
      return created.error();
    }
    log.Infof("Created bridge endpoint [%v] as %+v", endpointName, Shown(*created));
    endpoint = *std::move(created);
    attach = true;
  }

  if (attach) {
    if (Result<void> attached = hns.AttachToHostCompartment(endpoint->id); !attached) {
      log.Errorf("Unable to hot attach bridge endpoint [%v] to host compartment, error: %v", endpointName,
                 attached.error());
      return attached.error();
    }
    log.Infof("Attached bridge endpoint [%v] to host", endpointName);
  }
  return *std::move(endpoint);
}

}  // namespace nerova::cni_plugin::dataplane::windows
