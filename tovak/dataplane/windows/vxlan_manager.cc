/*
 * Turns route and tunnel endpoint messages into remote-subnet route policies on one HCN network.
 * OnUpdate only records the messages in two maps and sets dirty_; it makes no HCN call.
 * CompleteDeferredWork joins each route with the endpoint of its destination node, compares the
 * result with the policies on the network and sends only the differences. dirty_ is cleared only
 * when every difference went through, so after a failure the next call works the differences out
 * again from the network's state.
 */
#include "tovak/dataplane/windows/vxlan_manager.h"

#include "lib/std/json/json.h"
#include "platform/hns/types.h"
#include "platform/log/log.h"
#include "tovak/dataplane/windows/message_text_internal.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace nerova::tovak::dataplane::windows {

namespace log = platform::log;
namespace json = stdx::json;
using platform::hns::RemoteSubnetRoute;

namespace {

using internal::Text;

log::Stringer RouteText(const RemoteSubnetRoute& r) {
  return log::Stringer{
      fmt::format("{{DestinationPrefix:{} IsolationId:{} ProviderAddress:{} DistributedRouterMacAddress:{}}}",
                  r.destinationPrefix, r.isolationId, r.providerAddress, r.distributedRouterMacAddress)};
}

// The request for one route; logged and absent when it cannot be encoded.
std::optional<platform::hns::PolicyRequest> Request(const RemoteSubnetRoute& route) {
  auto request = platform::hns::RemoteSubnetRouteRequest(route);
  if (!request) {
    log::WithFields({{"error", request.error()}, {"policy", RouteText(route)}}).Error("Failed to martial HCN policy");
    return std::nullopt;
  }
  return std::move(*request);
}

// Shows the first policy only; the empty check keeps front() from being called on an empty list.
log::Stringer RequestText(const platform::hns::PolicyRequest& request) {
  return log::Stringer{request.policies.empty() ? std::string() : request.policies.front().settings.text};
}

}  // namespace

// The ID's range is not checked here but at each apply, so a manager with an unusable ID can still
// be built.
VXLANManager::VXLANManager(hcn::API& hcn, std::string hostname, stdx::regexp::Regexp networkName, int64_t vxlanID,
                           int64_t vxlanPort)
    : hcn_(hcn),
      hostname_(std::move(hostname)),
      networkName_(std::move(networkName)),
      vxlanID_(vxlanID),
      vxlanPort_(vxlanPort) {}

// Message types not tested for here are ignored. An update for a known key replaces the old entry
// and sets dirty_ even when nothing in it differs.
void VXLANManager::OnUpdate(const google::protobuf::Message& message) {
  if (const auto* vtep = dynamic_cast<const pb::VXLANTunnelEndpointUpdate*>(&message)) {
    log::WithField("msg", Text(*vtep)).Debug("VXLAN data plane received VTEP update");
    if (vtep->node() != hostname_) {
      vtepsByNode_[vtep->node()] = *vtep;
      dirty_ = true;
    }
  } else if (const auto* gone = dynamic_cast<const pb::VXLANTunnelEndpointRemove*>(&message)) {
    log::WithField("msg", Text(*gone)).Debug("VXLAN data plane received VTEP remove");
    // The node's routes stay recorded; without an endpoint the next apply leaves them out, and its
    // policies are then removed as unwanted.
    if (gone->node() != hostname_) {
      vtepsByNode_.erase(gone->node());
      dirty_ = true;
    }
  } else if (const auto* route = dynamic_cast<const pb::RouteUpdate*>(&message)) {
    // types is a bit mask, so a route with further bits set still counts. An update that fails
    // this test acts as a removal, and changes nothing if the destination was never recorded.
    if ((route->types() & pb::REMOTE_WORKLOAD) != 0 && route->ip_pool_type() == pb::VXLAN) {
      log::WithField("msg", Text(*route)).Debug("VXLAN data plane received route update");
      routesByDest_[route->dst()] = *route;
      dirty_ = true;
    } else if (routesByDest_.erase(route->dst()) > 0) {
      log::WithField("msg", Text(*route)).Debug("VXLAN data plane received non-VXLAN update for previous VXLAN route");
      dirty_ = true;
    }
  } else if (const auto* removed = dynamic_cast<const pb::RouteRemove*>(&message)) {
    if (routesByDest_.erase(removed->dst()) > 0) {
      log::WithField("msg", Text(*removed)).Debug("VXLAN data plane received route remove");
      dirty_ = true;
    }
  }
}

Result<void> VXLANManager::CompleteDeferredWork() {
  if (!dirty_) {
    log::Debug("No change since last application, nothing to do");
    return Ok();
  }
  // Tested before any HCN call, with dirty_ left set, so the error returns at each apply. A plain
  // cast would turn 70000 into 4464.
  if (vxlanID_ < 0 || vxlanID_ > std::numeric_limits<uint16_t>::max()) {
    // Never truncated: a route with another network ID would send traffic into the wrong
    // overlay.
    return Error::New(fmt::format("VXLAN VNI {} does not fit the 16-bit IsolationId", vxlanID_));
  }
  auto networks = hcn_.ListNetworks();
  if (!networks) {
    log::WithField("error", networks.error()).Error("Failed to look up HNS networks.");
    return networks.error();
  }
  // The first match in listing order is used; further matching networks are left alone.
  auto network = std::find_if(networks->begin(), networks->end(), [&](const platform::hns::HcnNetwork& n) {
    return stdx::regexp::Matches(networkName_, n.name);
  });
  if (network == networks->end()) {
    return Error::New(
        fmt::format("didn't find any HNS networks matching regular expression {}", stdx::regexp::Source(networkName_)));
  }
  // With nothing recorded the type does not matter, and the pass goes on with an empty wanted
  // list.
  if (network->type != "Overlay" && (!routesByDest_.empty() || !vtepsByNode_.empty())) {
    return Error::New(
        fmt::format("have VXLAN routes but HNS network, {}, is of wrong type: {}", network->name, network->type));
  }

  std::vector<RemoteSubnetRoute> wanted;
  for (const auto& [dst, route] : routesByDest_) {
    log::WithField("route", Text(route)).Debug("Currently-active route");
    auto vtep = vtepsByNode_.find(route.dst_node_name());
    // Not an error: the pass can still succeed and clear dirty_. The endpoint's later update sets
    // it again, and the route is then picked up.
    if (vtep == vtepsByNode_.end()) {
      log::WithField("node", route.dst_node_name()).Info("Received route without corresponding VTEP");
      continue;
    }
    log::WithFields({{"vtep", Text(vtep->second)}, {"route", Text(route)}}).Debug("Found VTEP for route");
    // The cast cannot lose bits after the range check above. A MAC of 66:0a:1b:2c:3d:4e is written
    // as 66-0a-1b-2c-3d-4e.
    wanted.push_back(
        RemoteSubnetRoute{.destinationPrefix = route.dst(),
                          .isolationId = static_cast<uint16_t>(vxlanID_),
                          .providerAddress = vtep->second.parent_device_ip(),
                          .distributedRouterMacAddress = absl::StrReplaceAll(vtep->second.mac(), {{":", "-"}})});
  }

  std::vector<RemoteSubnetRoute> unwanted;
  for (const platform::hns::HcnPolicy& policy : network->policies) {
    if (policy.type != platform::hns::kRemoteSubnetRoute) {
      continue;
    }
    // This loop finishes before the first change is sent, so a policy that cannot be decoded
    // leaves the network as it was.
    auto existing = json::Decode<RemoteSubnetRoute>(policy.settings.text);
    if (!existing) {
      log::WithField("error", existing.error()).Error("Failed to unmarshal existing route policy");
      return existing.error();
    }
    // Erasing the match leaves in wanted just the routes the network lacks.
    if (auto still = std::find(wanted.begin(), wanted.end(), *existing); still != wanted.end()) {
      log::WithField("route", RouteText(*existing)).Debug("Found route that we still want");
      wanted.erase(still);
    } else {
      log::WithField("route", RouteText(*existing)).Debug("Found route that we no longer want");
      unwanted.push_back(std::move(*existing));
    }
  }

  // The predicate does the work: true drops a route that was removed, false keeps it as a failure,
  // and the others are still tried. Running before the additions means that a prefix with an old
  // policy here and a new one in wanted loses the old one first.
  std::erase_if(unwanted, [&](const RemoteSubnetRoute& route) {
    auto request = Request(route);
    if (!request) {
      return false;
    }
    if (auto err = hcn_.RemoveNetworkPolicy(network->id, *request); !err) {
      log::WithFields({{"error", err.error()}, {"request", RequestText(*request)}})
          .Error("Failed to remove unwanted VXLAN route policy");
      return false;
    }
    return true;
  });
  // Runs even if some removals failed; what stays in wanted are the failed additions.
  std::erase_if(wanted, [&](const RemoteSubnetRoute& route) {
    auto request = Request(route);
    if (!request) {
      return false;
    }
    if (auto err = hcn_.AddNetworkPolicy(network->id, *request); !err) {
      log::WithFields({{"error", err.error()}, {"request", RequestText(*request)}})
          .Error("Failed to add VXLAN route policy");
      return false;
    }
    return true;
  });

  if (wanted.empty() && unwanted.empty()) {
    log::Info("All VXLAN route updates succeeded.");
    dirty_ = false;
    return Ok();
  }
  // dirty_ stays set here. The next call lists the network again, finds the routes that went
  // through and retries only the rest.
  log::WithFields({{"numFailedAdds", static_cast<int64_t>(wanted.size())},
                   {"numFailedRemoves", static_cast<int64_t>(unwanted.size())}})
      .Error("Not all VXLAN route updates succeeded.");
  return Error::New("some VXLAN route updates failed");
}

}  // namespace nerova::tovak::dataplane::windows
