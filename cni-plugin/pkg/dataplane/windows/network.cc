/*
 * Brings up the host side of a pod subnet in HNS: an L2Bridge network whose gateway is the
 * subnet's first address, a host endpoint on its second, and IPv4 forwarding on the interfaces
 * behind both. SetupL2bridgeNetwork runs the steps in that order, each needing the result of the
 * one before: the endpoint is created with the network's ID, and forwarding waits until the
 * network reports a management address that some host interface covers. State lives in HNS alone,
 * so a repeated call finds what an earlier one made and reuses or replaces it. Errors are logged
 * where they occur and handed up, and nothing already created is rolled back.
 */
#include "cni-plugin/pkg/dataplane/windows/network.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/context/context.h"
#include "cni-plugin/pkg/dataplane/windows/shown.h"
#include "lib/std/json/json.h"
#include "lib/winutils/winutils.h"
#include "platform/windows/script.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include <chrono>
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

// One definition of name and timing: processes exclude each other only when they ask for the same
// mutex name.
platform::windows::MutexSpec CniNetworkMutex() {
  return {.name = "HarnelNerovaCNINetworkMutex",
          .retryDelay = std::chrono::milliseconds(50),
          .timeout = std::chrono::seconds(90)};
}

Result<platform::windows::MutexReleaserPtr> AcquireLock(platform::windows::NamedMutexes& mutexes,
                                                        const platform::log::Entry& log) {
  const platform::windows::MutexSpec spec = CniNetworkMutex();
  // The durations are written out by hand for the log, so a change to the values in
  // CniNetworkMutex has to be repeated here.
  const std::string shown = fmt::format("{{Name:{} RetryDelay:50ms Timeout:1m30s}}", spec.name);
  log.Infof("Trying to acquire lock %v", shown);
  Result<platform::windows::MutexReleaserPtr> releaser = mutexes.Acquire(spec);
  if (!releaser) {
    log.Errorf("Error acquiring lock %v", shown);
    return releaser.error();
  }
  log.Infof("Acquired lock %v", shown);
  return releaser;
}

bool HasSubnet(const hns::HnsNetwork& network, std::string_view prefix, std::string_view gateway) {
  if (!network.subnets) return false;
  for (const hns::HnsSubnet& s : *network.subnets) {
    if (s.addressPrefix == prefix && s.gatewayAddress == gateway) return true;
  }
  return false;
}

Result<void> DeleteStaleNetwork(hns::Hns& hns, const hns::HnsNetwork& network, const platform::log::Entry& log) {
  if (Result<void> deleted = hns.DeleteNetwork(network.id); !deleted) {
    log.Errorf("Unable to delete existing network [%v], error: %v", network.name, deleted.error());
    return deleted.error();
  }
  log.Infof("Deleted stale HNS network [%v]", network.name);
  return Ok();
}

Result<hns::HnsNetwork> EnsureNetworkExists(hns::Hns& hns, std::string_view networkName, const net::IPNet& subnet,
                                            const platform::log::Entry& log) {
  std::string prefix = subnet.String();
  // Worked out before HNS is touched, so a subnet that can hold no gateway, such as an IPv6 one,
  // fails while an existing network of that name is still in place.
  NEROVA_TRY(net::IP gateway, GetNthIP(subnet, 1));
  std::string gatewayText = gateway.String();

  Result<hns::HnsNetwork> existing = hns.GetNetworkByName(networkName);
  if (existing) {
    if (HasSubnet(*existing, prefix, gatewayText)) {
      log.Infof("Found existing HNS network [%+v]", Shown(*existing));
      return *existing;
    }
    // The old network has to go before the new one takes its name; if the deletion fails, no
    // creation is attempted.
    NEROVA_CHECK(DeleteStaleNetwork(hns, *existing, log));
  }

  hns::HnsNetwork request;
  request.name = std::string(networkName);
  request.type = "L2Bridge";
  // The same two strings that HasSubnet compares go into the request, which is what lets a later
  // call recognise this network.
  request.subnets = std::vector<hns::HnsSubnet>{hns::HnsSubnet{prefix, gatewayText, std::nullopt}};
  // Encoded here, and not inside the HNS call, so that the log shows the very body that is posted.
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
  // Set in two cases: the endpoint was just created, or it was kept although it names another
  // network. An endpoint kept with a matching network ID is not attached again.
  bool attach = false;
  if (Result<hns::HnsEndpoint> existing = hns.GetEndpointByName(endpointName)) {
    // Parsed so that addresses are compared by value. An endpoint whose address does not parse
    // counts as holding the wrong one and is replaced.
    std::optional<net::IP> held = net::ParseIP(existing->ipAddress);
    if (held && held->Equal(address)) {
      // The IDs are GUID texts whose letter case may differ between sources; a plain comparison
      // would cause needless attaches.
      if (stdx::ascii::ToUpper(existing->virtualNetwork) != stdx::ascii::ToUpper(network.id)) {
        log.Errorf("HnsEndpoint virtual network %s not matching ID %s", existing->virtualNetwork, network.id);
        attach = true;
      }
      // The endpoint is kept as HNS returned it, including a network ID that differs from
      // network.id.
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
    // A new endpoint belongs to no compartment until it is attached; the host can use it only
    // after the step below.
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

Result<hns::HostInterface> LookupManagementIface(hns::HostInterfaces& interfaces, const net::IP& ip,
                                                 const platform::log::Entry& log) {
  Result<std::vector<hns::HostInterface>> ifaces = interfaces.ListInterfaces();
  if (!ifaces) {
    log.WithError(ifaces.error()).Error("Failed to look up host interfaces");
    return ifaces.error();
  }
  for (const hns::HostInterface& iface : *ifaces) {
    Result<std::vector<hns::IfAddr>> addrs = interfaces.InterfaceAddrs(iface.index);
    if (!addrs) {
      log.WithError(addrs.error()).WithField("iface", iface.name).Error("Failed to look up host interface addresses");
      // One unreadable interface ends the whole search, even if a later one would match. The
      // polling in ChkMgmtIPandEnableForwarding takes this error like "not found" and tries again
      // a second later.
      return addrs.error();
    }
    for (const hns::IfAddr& addr : *addrs) {
      Result<net::ParsedCIDR> network = net::ParseCIDROrIP(addr.String());
      if (network && network->net.Contains(ip)) return iface;
    }
  }
  return Error::New(fmt::format("couldn't find an interface matching management IP {}", ip.String()));
}

std::string GetMacAddr(hns::HostInterfaces& interfaces, std::string_view ip) {
  Result<std::vector<hns::HostInterface>> ifaces = interfaces.ListInterfaces();
  if (!ifaces) return "";
  for (const hns::HostInterface& iface : *ifaces) {
    Result<std::vector<hns::IfAddr>> addrs = interfaces.InterfaceAddrs(iface.index);
    // Unlike LookupManagementIface, an interface that cannot be read is skipped and the search
    // goes on.
    if (!addrs) continue;
    for (const hns::IfAddr& addr : *addrs) {
      std::string text = addr.String();
      if (std::string_view(text).substr(0, text.find('/')) == ip) return iface.hardwareAddr;
    }
  }
  return "";
}

Result<void> EnableForwarding(HostNetworking& host, const hns::HostInterface& iface, const platform::log::Entry& log) {
  // The interface is chosen by index, so its display name, which may hold spaces and parentheses,
  // never enters the command.
  NEROVA_TRY(std::string command, platform::windows::Command("Set-NetIPInterface")
                                      .Number("ifIndex", iface.index)
                                      .Word("AddressFamily", "IPv4")
                                      .Word("Forwarding", "Enabled")
                                      .Build());
  winutils::Host shell;
  shell.powershell = &host.powershell;
  winutils::PowershellOutput out = winutils::Powershell(Context::Background(), {command}, shell);
  if (out.error) {
    log.WithError(*out.error).Errorf("Unable to enable forwarding on [%v] index [%v]", iface.name, iface.index);
    return *out.error;
  }
  log.Infof("Enabled forwarding on [%v] index [%v]", iface.name, iface.index);
  return Ok();
}

Result<hns::HnsNetwork> ChkMgmtIPandEnableForwarding(HostNetworking& host, std::string_view networkName,
                                                     const hns::HnsEndpoint& hostEndpoint,
                                                     const platform::log::Entry& log) {
  using namespace std::chrono_literals;
  const platform::log::Entry waiting = log.WithField("network", std::string(networkName));
  // Measured on the monotonic clock, so that setting the wall clock neither shortens nor stretches
  // the wait.
  const auto start = host.clock.Monotonic();
  for (;;) {
    // Read afresh on each pass, because HNS fills in the management address some time after the
    // network is created. A failed read ends the wait at once.
    Result<hns::HnsNetwork> network = host.hns.GetNetworkByName(networkName);
    if (!network) {
      log.Errorf("Unable to get hns network %s after creation, error: %v", networkName, network.error());
      return network.error();
    }
    // Tested after the read but before its answer is used. With one-second sleeps and instant
    // reads, the pass at 30 s still counts, since 30 is not greater than 30, and the pass at 31 s
    // gives up even if the address has just appeared.
    if (host.clock.Monotonic() - start > 30s) {
      return Error::New(fmt::format("timed out waiting for interface matching the management IP ({}) of network {}",
                                    network->managementIp, networkName));
    }
    std::optional<net::IP> managementIp = net::ParseIP(network->managementIp);
    if (network->managementIp.empty() || !managementIp) {
      // iface, declared in the condition below, stays in scope for the final else, which runs only
      // when the look-up succeeded.
      waiting.Info("Waiting for management IP...");
    } else if (Result<hns::HostInterface> iface = LookupManagementIface(host.interfaces, *managementIp, log); !iface) {
      waiting.WithField("ip", network->managementIp).WithError(iface.error())
          .Warn("Waiting for interface matching management IP...");
    } else {
      // From here on nothing is retried: a failure to enable forwarding, or a missing interface
      // for the host endpoint, ends the set-up.
      NEROVA_CHECK(EnableForwarding(host, *iface, log));
      std::optional<net::IP> endpointIp = net::ParseIP(hostEndpoint.ipAddress);
      Result<hns::HostInterface> endpointIface =
          endpointIp ? LookupManagementIface(host.interfaces, *endpointIp, log)
                     : Result<hns::HostInterface>(Error::New(
                           fmt::format("host endpoint address {:?} is no IP address", hostEndpoint.ipAddress)));
      if (!endpointIface) {
        log.WithError(endpointIface.error())
            .Errorf("Unable to find interface matching our host endpoint [%v]", hostEndpoint.ipAddress);
        return endpointIface.error();
      }
      log.Infof("Found Interface with IP[%s]: %v", hostEndpoint.ipAddress, Shown(*endpointIface));
      NEROVA_CHECK(EnableForwarding(host, *endpointIface, log));
      return network;
    }
    // Sleeps on the host's clock and not the thread's, so a test can drive the whole wait with a
    // fake clock.
    NEROVA_CHECK(host.clock.Sleep(Context::Background(), 1s));
  }
}

Result<hns::HnsNetwork> SetupL2bridgeNetwork(HostNetworking& host, std::string_view networkName,
                                             const net::IPNet& subnet, const platform::log::Entry& log) {
  Result<hns::HnsNetwork> network = EnsureNetworkExists(host.hns, networkName, subnet, log);
  if (!network) {
    log.Errorf("Unable to create hns network %s", networkName);
    return network.error();
  }
  const std::string endpointName = std::string(networkName) + "_ep";
  Result<hns::HnsEndpoint> endpoint = CreateAndAttachHostEP(host.hns, endpointName, *network, subnet, log);
  if (!endpoint) {
    log.Errorf("Unable to create host hns endpoint %s", endpointName);
    return endpoint.error();
  }
  Result<hns::HnsNetwork> ready = ChkMgmtIPandEnableForwarding(host, networkName, *endpoint, log);
  if (!ready) {
    log.Errorf("Failed to enable forwarding : %v", ready.error());
    return ready.error();
  }
  // The network as last polled, not the one from EnsureNetworkExists: only this copy is sure to
  // hold the management address.
  return ready;
}

}  // namespace nerova::cni_plugin::dataplane::windows
