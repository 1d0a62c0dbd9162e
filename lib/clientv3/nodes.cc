// The node client.
//
// Create validates the node and makes sure the cluster is initialised before it writes.
// Delete removes a node from the whole datastore before the node itself: it releases the
// addresses of the node's workload endpoints and tunnel interfaces, deletes the endpoints,
// removes the node's address-management host data and affinities, and deletes the BGP peers,
// per-node configurations and host endpoints that name the node. There is no rollback: a
// failed step leaves what the earlier ones did and stops; every clean-up step passes over
// what is already gone (and what the datastore does not keep), so Delete can simply be run
// again. The address release runs under a context of its own, so that cancelling the caller
// cannot leave addresses half released; every other step runs under the caller's context.

#include "api/bgp_configuration.h"
#include "api/bgp_peer.h"
#include "api/host_endpoint.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/errors/errors.h"
#include "lib/ipam/records.h"
#include "lib/names/names.h"
#include "lib/net/ip.h"
#include "platform/log/log.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::clientv3 {

namespace {

namespace log = nerova::platform::log;
using apis::internalapi::Node;
using apis::internalapi::WorkloadEndpoint;

// Errors a clean-up step passes over: what is already gone, or not kept by this datastore.
bool Tolerated(const Error& err) {
  return errors::As<errors::ErrorResourceDoesNotExist>(err) != nullptr ||
         errors::As<errors::ErrorOperationNotSupported>(err) != nullptr;
}

bool Tolerated(const std::optional<Error>& err) { return !err || Tolerated(*err); }

// Adds the address of text (a CIDR or a bare address) to addresses; a text that does not
// parse is logged with message and skipped.
void Collect(std::string_view text, const char* message, std::vector<std::string>& addresses) {
  Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(text);
  if (!parsed) {
    log::WithField("error", parsed.error()).Warnf(message, text);
    return;
  }
  addresses.push_back(parsed->ip.String());
}

class Nodes final : public GenericClient<Node, NodeInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<Node> Create(const Context& ctx, Node& object, const options::SetOptions& opts) override {
    if (auto valid = validator::v3::Validate(object); !valid) {
      return {std::nullopt, valid.error()};
    }
    if (auto initialised = internal::EnsureInitialized(Record(), ctx, "", ""); !initialised) {
      return {std::nullopt, initialised.error()};
    }
    return Common().Create(ctx, opts, Kind::kKind, object);
  }

  ObjectResult<Node> Delete(const Context& ctx, std::string_view name, const options::DeleteOptions& opts) override {
    if (auto err = CleanUp(ctx, name)) {
      return {std::nullopt, std::move(*err)};
    }
    return GenericClient::Delete(ctx, name, opts);
  }

 private:
  // Steps 1 to 11 of Delete; the error that ends it, if any.
  std::optional<Error> CleanUp(const Context& ctx, std::string_view name) {
    // The node's endpoints are named after it: the node name with each "-" doubled, then "-".
    Result<std::string> prefix = names::WorkloadEndpointIdentifiers{.node = std::string(name)}
                                     .CalculateWorkloadEndpointName(true);
    if (!prefix) {
      return prefix.error();
    }
    auto endpointClient = internal::NewWorkloadEndpointInterface(Record());
    Result<apis::internalapi::WorkloadEndpointList> listed =
        endpointClient->List(ctx, {.name = std::move(*prefix), .prefix = true});
    if (!listed) {
      return listed.error();
    }
    // Another node's endpoints share the prefix ("a" and "a--b"): only the `spec` decides.
    std::vector<WorkloadEndpoint> endpoints;
    std::vector<std::string> addresses;
    for (WorkloadEndpoint& endpoint : listed->items.value_or(std::vector<WorkloadEndpoint>{})) {
      if (endpoint.spec.node != name) {
        continue;
      }
      for (const std::string& network : endpoint.spec.ipNetworks.value_or(std::vector<std::string>{})) {
        Collect(network, "Failed to parse CIDR: %s", addresses);
      }
      endpoints.push_back(std::move(endpoint));
    }

    Result<Node> node = Get(ctx, name, {});
    if (node) {
      if (node->spec.bgp && !node->spec.bgp->ipv4IPIPTunnelAddr.empty()) {
        Collect(node->spec.bgp->ipv4IPIPTunnelAddr, "Failed to parse IPIP tunnel address CIDR: %s", addresses);
      }
      if (!node->spec.ipv4VXLANTunnelAddr.empty()) {
        Collect(node->spec.ipv4VXLANTunnelAddr, "Failed to parse VXLAN tunnel address CIDR: %s", addresses);
      }
      if (node->spec.wireguard && !node->spec.wireguard->interfaceIPv4Address.empty()) {
        Collect(node->spec.wireguard->interfaceIPv4Address, "Failed to parse Wireguard tunnel address CIDR: %s",
                addresses);
      }
    } else if (errors::As<errors::ErrorResourceDoesNotExist>(node.error()) == nullptr) {
      return node.error();
    }

    std::vector<ipam::ReleaseOptions> releases;
    releases.reserve(addresses.size());
    for (std::string& address : addresses) {
      releases.push_back({.address = std::move(address)});
    }
    ipam::ReleaseIPsResult released = internal::NewIPAM(Record())->ReleaseIPs(Context::Background(), releases);
    if (!Tolerated(released.error)) {
      return released.error;
    }

    for (const WorkloadEndpoint& endpoint : endpoints) {
      auto deleted = endpointClient->Delete(ctx, endpoint.metadata.namespaceName, endpoint.metadata.name, {});
      if (!Tolerated(deleted.error)) {
        return deleted.error;
      }
    }

    const ipam::AffinityConfig host{.affinityType = std::string(ipam::kAffinityTypeHost), .host = std::string(name)};
    if (auto removed = internal::NewIPAM(Record())->RemoveIPAMHost(ctx, host); !removed && !Tolerated(removed.error())) {
      return removed.error();
    }

    if (auto err = DeleteNaming(ctx, *internal::NewBGPPeerInterface(Record()), name)) {
      return err;
    }
    const std::string perNode = "node." + std::string(name);
    if (auto deleted = internal::NewTovakConfigurationInterface(Record())->Delete(ctx, perNode, {});
        !Tolerated(deleted.error)) {
      return deleted.error;
    }
    if (auto deleted = internal::NewBGPConfigurationInterface(Record())->Delete(ctx, perNode, {});
        !Tolerated(deleted.error)) {
      return deleted.error;
    }
    return DeleteNaming(ctx, *internal::NewHostEndpointInterface(Record()), name);
  }

  // Deletes every object of the client whose `spec` names the node; a failed list ends it.
  template <class Objects>
  static std::optional<Error> DeleteNaming(const Context& ctx, Objects& objects, std::string_view node) {
    auto list = objects.List(ctx, {});
    if (!list) {
      return list.error();
    }
    if (!list->items) {
      return std::nullopt;
    }
    for (const auto& object : *list->items) {
      if (object.spec.node != node) {
        continue;
      }
      auto deleted = objects.Delete(ctx, object.metadata.name, {});
      if (!Tolerated(deleted.error)) {
        return deleted.error;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<NodeInterface> internal::NewNodeInterface(ClientRecordPtr client) {
  return std::make_unique<Nodes>(std::move(client));
}

}  // namespace nerova::clientv3
