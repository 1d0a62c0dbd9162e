/*
 * Keeps a node's tunnel addresses in step with the IP pools that call for them. A pass reads the
 * node and the pools from the datastore, works out the CIDRs for a kind, then ensures or removes
 * its address; IPAM changes at once, while the node changes in memory and is written back after
 * the last kind if it differs. In continuous mode the syncer's callbacks fill a cache that serves
 * to tell whether something relevant changed. They wake the loop through two channels, and the
 * loop runs a full pass on freshly read data.
 */
#include "node/pkg/tunnelip/tunnelip.h"

#include "lib/backend/api/client.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/tunnelipsyncer/tunnelipsyncer.h"
#include "lib/errors/errors.h"
#include "lib/ipam/addr_filter.h"
#include "lib/ipam/interface.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "node/pkg/nerovaclient/nerovaclient.h"
#include "pkg/buildinfo/buildinfo.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tovak/config/load.h"
#include "vunda/pkg/syncclientutils/syncclientutils.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

namespace nerova::node::tunnelip {
namespace {

namespace log = platform::log;
namespace internalapi = apis::internalapi;
using stdx::gofmt::Errorf;
using stdx::gofmt::Sprintf;

// Bounds a whole pass over the kinds and, separately, the clean-up after a failed pass, so a pass
// that has used up its 120 s still leaves the clean-up a full 120 s.
constexpr auto kReconcileTimeout = std::chrono::seconds(120);
// The wait before another try when the node is missing; other failures end the loop instead of
// waiting.
constexpr auto kNodeRetry = std::chrono::seconds(5);

bool IsDoesNotExist(const Error& err) { return stdx::errors::As<errors::ErrorResourceDoesNotExist>(err) != nullptr; }

// The kind's address field of the node; null when the sub-record holding it is absent.
const std::string* AddressField(const internalapi::Node& node, std::string_view kind) {
  // The result points into node itself, so it dangles once the sub-record is reset. A kind that
  // matches none of the tests falls through to the IPv6 VXLAN field. SetAddress, AcceptsPool and
  // GenerateHandleAndAttributes have the same fallback, so a new kind has to be added to all four.
  const internalapi::NodeSpec& spec = node.spec;
  if (kind == kWireguardTunnelAddress) return spec.wireguard ? &spec.wireguard->interfaceIPv4Address : nullptr;
  if (kind == kWireguardV6TunnelAddress) return spec.wireguard ? &spec.wireguard->interfaceIPv6Address : nullptr;
  if (kind == kIPIPTunnelAddress) return spec.bgp ? &spec.bgp->ipv4IPIPTunnelAddr : nullptr;
  if (kind == kVXLANTunnelAddress) return &spec.ipv4VXLANTunnelAddr;
  return &spec.ipv6VXLANTunnelAddr;
}

// An absent sub-record and an empty field both read as "", which callers take as no address. The
// result is a copy, so it outlives a later SetAddress that clears the field.
std::string CurrentAddress(const internalapi::Node& node, std::string_view kind) {
  const std::string* field = AddressField(node, kind);
  return field == nullptr ? std::string() : *field;
}

// Stores address in the kind's field, making the sub-record that holds it when absent.
void SetAddress(internalapi::Node& node, std::string_view kind, std::string address) {
  internalapi::NodeSpec& spec = node.spec;
  if (kind == kWireguardTunnelAddress || kind == kWireguardV6TunnelAddress) {
    // Made just when absent: both WireGuard addresses live in this record, and a fresh one would
    // wipe the address of the other family.
    if (!spec.wireguard) spec.wireguard.emplace();
    (kind == kWireguardTunnelAddress ? spec.wireguard->interfaceIPv4Address : spec.wireguard->interfaceIPv6Address) =
        std::move(address);
  } else if (kind == kIPIPTunnelAddress) {
    if (!spec.bgp) spec.bgp.emplace();
    spec.bgp->ipv4IPIPTunnelAddr = std::move(address);
  } else if (kind == kVXLANTunnelAddress) {
    spec.ipv4VXLANTunnelAddr = std::move(address);
  } else {
    spec.ipv6VXLANTunnelAddr = std::move(address);
  }
}

// Whether the pool's mode and IP version are those the kind is made from.
bool AcceptsPool(std::string_view kind, const api::IPPool& pool, int version) {
  // The WireGuard kinds look at the IP version alone, the others also at the pool's encapsulation
  // mode. An IPv4 pool with vxlanMode cross-subnet and IPIP off therefore serves the IPv4
  // WireGuard and IPv4 VXLAN kinds, but not IPIP.
  auto encapsulated = [](std::string_view mode) { return mode == api::kEncapAlways || mode == api::kEncapCrossSubnet; };
  if (kind == kWireguardTunnelAddress) return version == 4;
  if (kind == kWireguardV6TunnelAddress) return version == 6;
  if (kind == kIPIPTunnelAddress) return version == 4 && encapsulated(pool.spec.ipipMode);
  if (kind == kVXLANTunnelAddress) return version == 4 && encapsulated(pool.spec.vxlanMode);
  return version == 6 && encapsulated(pool.spec.vxlanMode);
}

// Renders the attributes for a log line: node "n1" and type "ipipTunnelAddress" give "map[node:n1
// type:ipipTunnelAddress]". Absent attributes look the same as empty ones.
std::string Attributes(const std::optional<ipam::OwnerAttributes>& attrs) {
  if (!attrs) return "map[]";
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : *attrs) {
    out += (first ? "" : " ") + std::string(key) + ":" + std::string(value);
    first = false;
  }
  return out + "]";
}

// The view points into attrs, which must outlive it. A missing attribute and one with an empty
// value both come back empty.
std::string_view Attribute(const std::optional<ipam::OwnerAttributes>& attrs, std::string_view name) {
  if (!attrs) return {};
  auto it = attrs->find(name);
  return it == attrs->end() ? std::string_view() : std::string_view(it->second);
}

// Whether address lies in a block affine to node (an affinity neither marked deleted nor being
// deleted).
Result<bool> InBlockAffineTo(const Context& ctx, clientv3::Interface& client, const net::IP& address,
                             std::string_view node) {
  // A client that gives no access to its backend cannot list affinities; the answer is then false,
  // and the address goes through the ordinary ownership checks.
  auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(&client);
  if (accessor == nullptr) return false;
  const backend::model::ListInterface affinities(
      backend::model::BlockAffinityListOptions{.host = std::string(node), .affinityType = "", .ipVersion = 0});
  // A failed listing is passed up as an error, not read as "no": taking a host block address for
  // an ordinary one could get it released or replaced.
  NEROVA_TRY(backend::model::KVPairList listed, accessor->Backend()->List(ctx, affinities, ""));
  for (const auto& kv : listed.kvPairs) {
    const auto* key = kv->key.Get<backend::model::BlockAffinityKey>();
    const auto* affinity = kv->value.Get<backend::model::BlockAffinity>();
    // A block on its way out no longer counts as the node's, so an address inside it loses its
    // special treatment.
    if (key == nullptr || affinity == nullptr || affinity->deleted ||
        affinity->state == api::kBlockAffinityStatePendingDeletion) {
      continue;
    }
    if (auto cidr = net::ParseCIDR(key->cidr.String()); cidr && cidr->net.Contains(address)) return true;
  }
  return false;
}

// Whether the allocation attr of ip is the first address of a block affine to node, held for
// the host network ("windows-reserved-ipam-handle"): the VXLAN tunnel address this platform's
// network set-up gives the node.
Result<bool> IsHostBlockAddress(const Context& ctx, clientv3::Interface& client,
                                const backend::model::AllocationAttribute& attr, const net::IP& ip,
                                std::string_view node) {
  // The handle is compared first, which spares the affinity listing for ordinary allocations; one
  // without a handle fails here too. What is then tested is that the block contains the address,
  // not its position in the block.
  if (attr.handleID != ipam::kWindowsReservedHandle) return false;
  return InBlockAffineTo(ctx, client, ip, node);
}

// The same for an address text, its allocation read first; an address that does not parse, is
// not allocated or cools down is not.
Result<bool> IsHostBlockAddress(const Context& ctx, clientv3::Interface& client, std::string_view address,
                                std::string_view node) {
  std::optional<net::IP> ip = net::ParseIP(address);
  if (!ip) return false;
  Result<backend::model::AllocationAttribute> attr = client.IPAM()->GetAssignmentAttributes(ctx, *ip);
  if (!attr) {
    // Both errors mean that nobody holds the address at present, which is a plain "no". Other
    // errors leave the question open and go to the caller.
    if (IsDoesNotExist(attr.error()) || stdx::errors::As<errors::ErrorIPInCooldown>(attr.error()) != nullptr) {
      return false;
    }
    return attr.error();
  }
  return IsHostBlockAddress(ctx, client, *attr, *ip, node);
}

// Gives the node a new address of the kind from cidrs, in memory.
Result<std::string> AssignHostTunnelAddr(const Context& ctx, clientv3::Interface& client, internalapi::Node& node,
                                         const std::vector<net::IPNet>& cidrs, std::string_view kind) {
  const log::Entry logCtx = log::WithField("type", kind);
  // Has to come first, since the IP version is read from the first CIDR below.
  if (cidrs.empty()) return Error::New("unable to assign an address: no IP pools provided");
  auto [handle, attrs] = GenerateHandleAndAttributes(node.metadata.name, kind);
  ipam::AutoAssignArgs args{.handleID = handle, .attrs = attrs, .hostname = node.metadata.name,
                            .intendedUse = std::string(api::kIPPoolAllowedUseTunnel)};
  // One CIDR speaks for the whole list: AcceptsPool admits a single IP version per kind, so the
  // CIDRs of a kind do not mix versions.
  const int version = cidrs.front().Version();
  if (version == 4) {
    args.num4 = 1;
    args.ipv4Pools = cidrs;
  } else if (version == 6) {
    args.num6 = 1;
    args.ipv6Pools = cidrs;
  } else {
    return Errorf("unable to assign an address: invalid IP version for IP pool %v", cidrs.front());
  }
  // A failure arrives as a member of the result rather than as a Result, so it needs its own test
  // before v4 or v6 is read.
  ipam::AutoAssignResult assigned = client.IPAM()->AutoAssign(ctx, args);
  if (assigned.error) {
    logCtx.WithError(*assigned.error).Error("Unable to autoassign an address");
    return *assigned.error;
  }
  const std::optional<ipam::IPAMAssignments>& got = version == 4 ? assigned.v4 : assigned.v6;
  if (got) {
    if (auto partial = got->PartialFulfillmentError()) {
      logCtx.WithError(*partial).Error(version == 4 ? "Unable to autoassign an IPv4 address"
                                                    : "Unable to autoassign an IPv6 address");
      return *partial;
    }
  }
  // Guards front() below: the result for the wanted version may be absent, or hold no address
  // without having reported an error.
  if (!got || got->ips.empty()) return Error::New("unable to assign an address: none was assigned");
  std::string address = got->ips.front().ip.String();
  // The address is now taken in IPAM but stands just in the in-memory node. If the pass fails
  // before the node is written, ReleaseAssignments has to give it back.
  SetAddress(node, kind, address);
  logCtx.WithField("IP", address).Info("Assigned tunnel address to node");
  return address;
}

// Puts the kind's handle and owner attributes on an allocation that has neither.
Result<void> CorrectAllocationWithHandle(const Context& ctx, clientv3::Interface& client, std::string_view address,
                                         std::string_view node, std::string_view kind) {
  // Works by releasing the exact address and claiming it again with the handle and attributes.
  // Between the two calls the address is free, so the claim can fail because something else took
  // it; EnsureHostTunnelAddress answers that case by assigning a new address.
  std::optional<net::IP> ip = net::ParseIP(address);
  if (!ip) return Error::New(Sprintf("failed to parse node tunnel address '%s'", address));
  const ipam::ReleaseOptions exact{.address = std::string(address)};
  ipam::ReleaseIPsResult released = client.IPAM()->ReleaseIPs(ctx, std::span(&exact, 1));
  if (released.error) {
    log::WithFields({{"IP", address}, {"error", *released.error}}).Error("Error releasing address");
    return *released.error;
  }
  auto [handle, attrs] = GenerateHandleAndAttributes(node, kind);
  return client.IPAM()->AssignIP(ctx, ipam::AssignIPArgs{.ip = *ip, .handleID = handle, .attrs = attrs,
                                                         .hostname = std::string(node)});
}

// Keeps, replaces or assigns the kind's address, in memory: the new address, or "" when the
// node keeps its own.
Result<std::string> EnsureHostTunnelAddress(const Context& ctx, clientv3::Interface& client, internalapi::Node& node,
                                            const std::vector<net::IPNet>& cidrs, std::string_view kind) {
  const log::Entry logCtx = log::WithField("type", kind);
  logCtx.WithField("node", node.metadata.name).Debug("Ensure tunnel address is set");
  const std::string current = CurrentAddress(node, kind);
  // The branches below just set these two flags; the work follows once the case is known. Both
  // false keeps the address, both true clears the kind's handle and then assigns, and assign alone
  // leaves the handle's allocations as they are.
  bool release = false;
  bool assign = false;
  if (current.empty()) {
    logCtx.Info("Assign a new tunnel address");
    // Release is set although the node shows no address, since IPAM may still hold one under the
    // kind's handle, for instance from a pass that ended before the node was written.
    release = assign = true;
  } else {
    // An address that does not parse ends the pass with an error and is not replaced.
    Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(current);
    if (!parsed) {
      logCtx.Errorf("Failed to parse the CIDR '%s'", current);
      return Error::New(Sprintf("failed to parse the CIDR '%s'", current));
    }
    Result<backend::model::AllocationAttribute> attr = client.IPAM()->GetAssignmentAttributes(ctx, parsed->ip);
    const log::Entry addrCtx = logCtx.WithField("currentAddr", current);
    bool hostBlockAddress = false;
    // The host block exception concerns the IPv4 VXLAN kind alone, so other kinds skip the lookup.
    if (attr && kind == kVXLANTunnelAddress) {
      NEROVA_TRY(hostBlockAddress, IsHostBlockAddress(ctx, client, *attr, parsed->ip, node.metadata.name));
    }
    if (!attr) {
      // Without a clear answer from IPAM the owner is unknown, so the pass stops here instead of
      // replacing an address that may be in good use.
      if (!IsDoesNotExist(attr.error())) {
        return Errorf("failed to get assignment attributes for CIDR '%s': %w", current, attr.error());
      }
      addrCtx.Info("Current address is not assigned, assign a new one");
      release = assign = true;
    } else if (hostBlockAddress) {
      addrCtx.Info("Current address is the host block's reserved address, do nothing");
    } else if (attr->activeOwnerAttrs && !attr->activeOwnerAttrs->empty()) {
      // Type and node must both match. An address with node "node-1" and type "ipipTunnelAddress"
      // is foreign to the VXLAN kind even on node-1, because two kinds never share an allocation.
      if (Attribute(attr->activeOwnerAttrs, "type") == kind &&
          Attribute(attr->activeOwnerAttrs, "node") == node.metadata.name) {
        if (IsIpInPool(current, cidrs)) {
          addrCtx.Info("Current address is still valid, do nothing");
        } else {
          addrCtx.Info("Current address is not in a valid pool, release it and reassign");
          release = assign = true;
        }
      } else {
        addrCtx.Info("Current address is occupied, assign a new one");
        assign = true;
      }
    } else if (attr->handleID && !attr->handleID->empty()) {
      // A handle without owner attributes still marks an owner, so the allocation is left alone.
      addrCtx.Info("Current address is occupied, assign a new one");
      assign = true;
    } else {
      // Neither handle nor attributes: the allocation is adopted by putting this kind's on it. On
      // success the address stays the same, so "" is returned and a later failure of the pass does
      // not release it.
      Result<void> corrected = CorrectAllocationWithHandle(ctx, client, current, node.metadata.name, kind);
      if (corrected) {
        logCtx.Info("Updated tunnel address with allocation attributes");
        return std::string();
      }
      // The address was taken by something else after its release, so the node needs another one.
      // Other errors end the pass.
      if (stdx::errors::As<errors::ErrorResourceAlreadyExists>(corrected.error()) == nullptr) {
        logCtx.WithError(corrected.error()).Error("Error correcting tunnel IP allocation");
        return corrected.error();
      }
      logCtx.WithError(corrected.error()).Warn("Failed to correct missing attributes, will assign a new address");
      assign = true;
    }
  }
  // Releasing by handle rather than by address frees whatever the kind holds for this node, so old
  // allocations do not pile up beside the new one. An unknown handle means there was nothing to
  // free.
  if (release) {
    logCtx.WithField("IP", current).Info("Release any old tunnel addresses");
    auto [handle, attrs] = GenerateHandleAndAttributes(node.metadata.name, kind);
    if (Result<void> released = client.IPAM()->ReleaseByHandle(ctx, handle);
        !released && !IsDoesNotExist(released.error())) {
      logCtx.WithError(released.error()).Error("Failed to release old addresses");
      return released.error();
    }
  }
  // "" tells ReconcileTunnelAddrs that nothing was taken from IPAM and nothing needs undoing.
  if (!assign) return std::string();
  NEROVA_TRY(std::string address, AssignHostTunnelAddr(ctx, client, node, cidrs, kind));
  logCtx.WithField("IP", address).Info("Assign new tunnel address");
  return address;
}

// Clears the kind's address, in memory, and releases it.
Result<void> RemoveHostTunnelAddr(const Context& ctx, clientv3::Interface& client, internalapi::Node& node,
                                  std::string_view kind) {
  const log::Entry logCtx = log::WithField("type", kind);
  logCtx.WithField("node", node.metadata.name).Debug("Remove tunnel addresses");
  const std::string old = CurrentAddress(node, kind);
  // Tested before the field is touched, since a kept address must stay in the node as well as in
  // IPAM.
  if (kind == kVXLANTunnelAddress && !old.empty()) {
    NEROVA_TRY(bool hostBlockAddress, IsHostBlockAddress(ctx, client, old, node.metadata.name));
    if (hostBlockAddress) {
      logCtx.WithField("currentAddr", old).Info("Current address is the host block's reserved address, keep it");
      return Ok();
    }
  }
  // The null test matters because SetAddress would create an absent sub-record merely to store an
  // empty address in it.
  if (AddressField(node, kind) != nullptr) SetAddress(node, kind, "");
  // A record left without content is dropped, so a node that had nothing but the tunnel address
  // there ends with no BGP record. One with other settings differs from the default value and
  // stays.
  if (kind == kIPIPTunnelAddress && node.spec.bgp && *node.spec.bgp == internalapi::NodeBGPSpec{}) {
    logCtx.Debug("BGP spec is now empty, setting to nil");
    node.spec.bgp.reset();
  }
  // The record is shared by both families: clearing the IPv4 address while an IPv6 one is set
  // leaves it in place, and it goes once nothing in it is set.
  if ((kind == kWireguardTunnelAddress || kind == kWireguardV6TunnelAddress) && node.spec.wireguard &&
      *node.spec.wireguard == internalapi::NodeWireguardSpec{}) {
    logCtx.Debug("Wireguard spec is now empty, setting to nil");
    node.spec.wireguard.reset();
  }
  auto [handle, attrs] = GenerateHandleAndAttributes(node.metadata.name, kind);
  // Runs even when the node shows no address, so an allocation that the node record does not
  // mention is released as well.
  Result<void> released = client.IPAM()->ReleaseByHandle(ctx, handle);
  if (released) return Ok();
  if (!IsDoesNotExist(released.error())) {
    logCtx.WithFields({{"error", released.error()}, {"IP", old}, {"Handle", handle}})
        .Error("Error releasing address by handle");
    return released.error();
  }
  // The handle is unknown to IPAM, so the address the node had is the last lead. Without one, or
  // with one that does not parse, there is nothing more to release.
  std::optional<net::IP> ip = old.empty() ? std::nullopt : net::ParseIP(old);
  if (!ip) return Ok();
  logCtx.WithField("handle", handle).Info("No IPs with handle, release exact IP");
  // The allocation is looked up before the release by address, because the address may by now
  // belong to something else.
  Result<backend::model::AllocationAttribute> attr = client.IPAM()->GetAssignmentAttributes(ctx, *ip);
  if (!attr) {
    if (IsDoesNotExist(attr.error()) || stdx::errors::As<errors::ErrorIPInCooldown>(attr.error()) != nullptr) {
      return Ok();
    }
    logCtx.WithError(attr.error()).Error("Failed to query attributes");
    return attr.error();
  }
  ipam::ReleaseOptions exact{.address = old};
  // Three outcomes follow. An allocation with no owner and no handle is released by address; one
  // with this kind's handle is released with that handle given; one with another handle, or with
  // attributes but no handle, is left to its holder, and the node has still lost its reference to
  // it.
  const bool noOwner = !attr->activeOwnerAttrs || attr->activeOwnerAttrs->empty();
  const bool noHandle = !attr->handleID || attr->handleID->empty();
  if (noOwner && noHandle) {
    // released exactly below
  } else if (!noHandle && *attr->handleID == handle) {
    exact.handle = handle;
  } else {
    logCtx.WithFields({{"attributes", Attributes(attr->activeOwnerAttrs)}, {"IP", old}})
        .Warn("IP address has been reused by something else");
    return Ok();
  }
  ipam::ReleaseIPsResult done = client.IPAM()->ReleaseIPs(ctx, std::span(&exact, 1));
  if (done.error) {
    logCtx.WithError(*done.error).WithField("IP", old).Error("Error releasing address from IPAM");
    return *done.error;
  }
  return Ok();
}

// A cached value as a log field shows it, rendered only when the line is written ("<nil>" for
// none).
struct Described {
  // Holds a copy, so the text does not depend on the cache entry, which may be overwritten after
  // the log call.
  std::optional<std::variant<NodeData, backend::model::IPPool>> value;

  static constexpr bool kFormatWhenWritten = true;
  std::string String() const {
    if (!value) return "<nil>";
    if (const auto* node = std::get_if<NodeData>(&*value)) {
      return Sprintf("{publicKey:%s publicKeyV6:%s labels:%v}", node->publicKey, node->publicKeyV6, node->labels);
    }
    // A pool that cannot be encoded yields a placeholder, so logging cannot make the update fail.
    Result<std::string> json = stdx::json::Encode(std::get<backend::model::IPPool>(*value));
    return json ? *json : std::string("<unprintable pool>");
  }
};

// Releases what one reconcile assigned, under a context of its own.
void ReleaseAssignments(const Context& ctx, clientv3::Interface& client, std::string_view node,
                        const std::vector<std::pair<std::string_view, std::string>>& assigned) {
  // The caller's context may be the very thing that ended the pass. Detaching from its
  // cancellation lets the releases still reach IPAM, and the new deadline keeps them from hanging.
  auto [release, cancel] = stdx::context::WithTimeout(stdx::context::WithoutCancel(ctx), kReconcileTimeout);
  for (const auto& [kind, address] : assigned) {
    if (address.empty()) continue;
    auto [handle, attrs] = GenerateHandleAndAttributes(node, kind);
    // A failure is logged and the loop goes on, so one address that cannot be released does not
    // hold back the rest. The caller still returns the error that made the pass fail.
    if (Result<void> released = client.IPAM()->ReleaseByHandle(release, handle); !released) {
      log::WithFields({{"error", released.error()}, {"IP", address}, {"type", kind}})
          .Error("Error releasing IP address on failure");
    }
  }
}

}  // namespace

const Error& ErrNodeNotFound() {
  // One shared object, made at the first call, gives callers a fixed error to compare with:
  // ReconcileTunnelAddrs wraps it and Loop recognises it by errors::Is.
  static const Error err = Error::New("node not in the datastore");
  return err;
}

std::pair<std::string, ipam::OwnerAttributes> GenerateHandleAndAttributes(std::string_view node,
                                                                          std::string_view kind) {
  // For node "node-1" and the IPIP kind this gives the handle "ipip-tunnel-addr-node-1" with node
  // "node-1" and type "ipipTunnelAddress". Allocations are found again by these exact texts, so
  // changing a format would cut existing ones off from their release.
  std::string_view format = "vxlan-v6-tunnel-addr-%s";
  if (kind == kWireguardTunnelAddress) format = "wireguard-tunnel-addr-%s";
  if (kind == kWireguardV6TunnelAddress) format = "wireguard-v6-tunnel-addr-%s";
  if (kind == kIPIPTunnelAddress) format = "ipip-tunnel-addr-%s";
  if (kind == kVXLANTunnelAddress) format = "vxlan-tunnel-addr-%s";
  ipam::OwnerAttributes attrs = {{"node", std::string(node)}, {"type", std::string(kind)}};
  return {Sprintf(format, node), std::move(attrs)};
}

std::vector<net::IPNet> DetermineEnabledPoolCIDRs(const internalapi::Node& node, const std::vector<api::IPPool>& pools,
                                                  const tovak::config::Config& config, std::string_view kind) {
  const bool v4Device = kind == kWireguardTunnelAddress;
  if (v4Device || kind == kWireguardV6TunnelAddress) {
    const std::string_view family = v4Device ? "IPv4" : "IPv6";
    // An empty list means more than "assign nothing": ReconcileTunnelAddrs answers it by removing
    // the address the node already has. The same holds for the missing key below.
    if (config.WireguardHostEncryptionEnabled) {
      log::Debugf("Wireguard is running in host encryption mode, do not allocate a device %s address", family);
      return {};
    }
    // The families are judged apart, so a node with just an IPv4 key gets an IPv4 device address
    // and no IPv6 one.
    if ((v4Device ? node.status.wireguardPublicKey : node.status.wireguardPublicKeyV6).empty()) {
      log::Debugf("Wireguard is not running on node %s, do not allocate a device %s address", node.metadata.name,
                  family);
      return {};
    }
  }
  std::vector<net::IPNet> cidrs;
  for (const api::IPPool& pool : pools) {
    // Parsed ahead of the filters, so a malformed CIDR is fatal even in a pool that is disabled or
    // not meant for tunnels.
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(pool.spec.cidr);
    if (!cidr) {
      log::WithError(cidr.error()).Fatalf("Failed to parse CIDR '%s' for IPPool '%s'", pool.spec.cidr,
                                          pool.metadata.name);
    }
    // An absent or empty list puts no limit on the use; one with entries must name the tunnel use.
    if (pool.spec.allowedUses && !pool.spec.allowedUses->empty() &&
        std::find(pool.spec.allowedUses->begin(), pool.spec.allowedUses->end(), api::kIPPoolAllowedUseTunnel) ==
            pool.spec.allowedUses->end()) {
      log::Debugf("IPPool '%s' is not allowed for tunnel IPs.  Allowed uses: %v", pool.metadata.name,
                  *pool.spec.allowedUses);
      continue;
    }
    // A selector that cannot be evaluated counts like one that does not match: the pool is skipped
    // and the others are still considered.
    Result<bool> selects = ipam::SelectsNode(pool, node);
    if (!selects) {
      log::WithError(selects.error())
          .Errorf("Failed to compare nodeSelector '%s' for IPPool '%s', skipping", pool.spec.nodeSelector,
                  pool.metadata.name);
      continue;
    }
    if (!*selects) {
      log::Debugf("IPPool '%s' does not select Node '%s'", pool.metadata.name, node.metadata.name);
      continue;
    }
    // Leaving these pools out also moves existing addresses: one inside such a pool fails
    // IsIpInPool and is replaced, or is removed when no other pool is left.
    if (pool.spec.disabled || pool.metadata.deletionTimestamp) continue;
    if (AcceptsPool(kind, pool, cidr->net.Version())) cidrs.push_back(cidr->net);
  }
  return cidrs;
}

bool IsIpInPool(std::string_view address, const std::vector<net::IPNet>& cidrs) {
  std::optional<net::IP> ip = net::ParseIP(address);
  return ip && std::any_of(cidrs.begin(), cidrs.end(), [&](const net::IPNet& cidr) { return cidr.Contains(*ip); });
}

Result<void> ReconcileTunnelAddrs(const Context& parent, std::string_view nodename, clientv3::Interface& client,
                                  const tovak::config::Config& config) {
  // The shorter-lived ctx is for the pass; parent is kept for the clean-up, which must not inherit
  // an expired deadline.
  auto [ctx, cancel] = stdx::context::WithTimeout(parent, kReconcileTimeout);
  Result<internalapi::Node> read = client.Nodes()->Get(ctx, nodename, options::GetOptions{});
  if (!read) {
    // Wrapped with %w so that Loop can tell a missing node, which it retries, from failures that
    // end it.
    if (IsDoesNotExist(read.error())) return Errorf("%w: %s", ErrNodeNotFound(), nodename);
    return Errorf("failed to fetch node resource '%s': %w", nodename, read.error());
  }
  auto pools = client.IPPools()->List(ctx, options::ListOptions{});
  if (!pools) return Errorf("unable to query IP pool configuration: %w", pools.error());

  const std::vector<api::IPPool> poolList = pools->items.value_or(std::vector<api::IPPool>{});
  // The pass changes this copy, and the node as read stays untouched for the comparison at the
  // end.
  internalapi::Node node = *read;
  std::vector<std::pair<std::string_view, std::string>> assigned;
  // Every failure after this point must leave through here, or addresses assigned earlier in the
  // pass would stay taken in IPAM with no node naming them.
  auto failed = [&](Error err) -> Result<void> {
    ReleaseAssignments(parent, client, nodename, assigned);
    return err;
  };
  for (std::string_view kind : kKinds) {
    std::vector<net::IPNet> cidrs = DetermineEnabledPoolCIDRs(node, poolList, config, kind);
    if (!cidrs.empty()) {
      Result<std::string> address = EnsureHostTunnelAddress(ctx, client, node, cidrs, kind);
      if (!address) return failed(address.error());
      // Just newly assigned addresses are recorded. A kept address comes back as "" and so
      // survives when a later kind fails.
      if (!address->empty()) assigned.emplace_back(kind, std::move(*address));
    } else if (Result<void> removed = RemoveHostTunnelAddr(ctx, client, node, kind); !removed) {
      return failed(removed.error());
    }
  }
  // A pass that changed nothing writes nothing, so repeated triggers do not cause needless node
  // updates.
  if (node != *read) {
    clientv3::ObjectResult<internalapi::Node> updated = client.Nodes()->Update(ctx, node, options::SetOptions{});
    if (!updated) {
      log::WithError(*updated.error).WithField("node", node.metadata.name).Error("Failed to update node");
      // The datastore did not accept the new addresses, so they are given back to IPAM.
      return failed(*updated.error);
    }
  }
  return Ok();
}

// The clock in options is merely pointed to, so it must outlive the reconciler. The channels exist
// from here on, so callbacks may arrive before Loop is running.
Reconciler::Reconciler(std::string nodename, std::shared_ptr<clientv3::Interface> client, tovak::config::Config config,
                       LoopOptions options)
    : nodename_(std::move(nodename)),
      client_(std::move(client)),
      config_(std::move(config)),
      options_(std::move(options)),
      inSync_(stdx::chans::Channel<bool>::Make(0)),
      changed_(stdx::chans::Channel<bool>::Make(1)) {}

void Reconciler::OnStatusUpdated(backend::api::SyncStatus status) {
  // A later in-sync is ignored, as there is one hand-over for the reconciler's lifetime. The flag
  // also lets OnUpdates start offering triggers.
  if (status == backend::api::SyncStatus::kInSync && !initialSyncCompleted_) {
    initialSyncCompleted_ = true;
    inSync_.Send(true);
  }
}

void Reconciler::OnUpdates(std::vector<backend::api::Update>&& updates) {
  // Gathered over the whole batch, so a batch with ten changes offers a single trigger.
  bool changed = false;
  for (const backend::api::Update& update : updates) {
    const std::string key = update.key.String();
    if (!update.value) {
      log::WithField("key", key).Debug("Received delete or invalid update (Value is nil)");
      // A key that was not cached, such as another node's, erases nothing and so causes no pass.
      if (data_.erase(key) > 0) {
        log::WithField("key", key).Debug("Deleted cached entry - trigger reconciliation");
        changed = true;
      }
      continue;
    }
    std::optional<Cached> value;
    if (const auto* node = update.value.Get<internalapi::Node>()) {
      if (node->metadata.name != nodename_) continue;
      log::Debugf("Updated Node resource: %s", key);
      // The tunnel addresses are left out on purpose of the comparison: the node update that a
      // pass writes comes back through the syncer, compares equal here and does not start another
      // pass.
      value = NodeData{.publicKey = node->status.wireguardPublicKey,
                       .publicKeyV6 = node->status.wireguardPublicKeyV6,
                       .labels = node->metadata.labels};
    } else if (const auto* pool = update.value.Get<backend::model::IPPool>()) {
      log::Debugf("Updated IPPool resource: %s", key);
      value = *pool;
    } else {
      log::Warnf("Unexpected resource update: %s", key);
      // An unknown type cannot be compared or cached, so a change is assumed; a superfluous pass
      // finds nothing to alter.
      changed = true;
      continue;
    }
    auto it = data_.find(key);
    // A resource sent again with the same content is dropped here, so a resync alone does not
    // start a pass.
    if (it == data_.end() || it->second != *value) {
      log::WithFields({{"key", key},
                       {"existing", Described{it == data_.end() ? std::nullopt : std::optional(it->second)}},
                       {"new", Described{value}}})
          .Debug("Stored data has changed — trigger reconciliation");
      // Moves the value out, so the log line above has to come first.
      data_[key] = std::move(*value);
      changed = true;
    }
  }
  // Before the first in-sync, changes just fill the cache, since the first pass reads the
  // datastore anyway. The result of the offer can be ignored: a full queue means a trigger is
  // already waiting, and the pass it starts will read this change too.
  if (changed && initialSyncCompleted_) {
    (void)changed_.TrySend(true);
  }
}

Result<void> Reconciler::Loop(const Context& ctx) {
  // Once the loop has ended no hand-over can complete: a callback waiting on one, or coming
  // later, returns at once.
  struct CloseOnExit {
    // A destructor does the closing so that it happens on each way out of the loop, the error
    // return included.
    Reconciler& self;
    ~CloseOnExit() {
      self.inSync_.Close();
      self.changed_.Close();
    }
  } closing{*this};
  stdx::clock::TimerPtr retry;
  for (;;) {
    bool ended = false;
    // The handlers are empty because the reason for waking makes no difference: in-sync, change
    // and timer lead to the same full pass. Without a pending retry an unconnected channel takes
    // the timer's place.
    stdx::chans::Select()
        .Done(ctx, [&] { ended = true; })
        .Recv(inSync_, [](std::optional<bool>) {})
        .Recv(changed_, [](std::optional<bool>) {})
        .Recv(retry ? retry->C() : stdx::chans::Channel<stdx::clock::MonoTime>(),
              [](std::optional<stdx::clock::MonoTime>) {})
        .Wait();
    if (ended) return Ok();
    if (options_.beforeReconcile) options_.beforeReconcile();
    Result<void> done = ReconcileTunnelAddrs(ctx, nodename_, *client_, config_);
    if (done) {
      // A trigger may have led to success before the timer fired; dropping the timer avoids a pass
      // without cause.
      if (retry) retry->Stop();
      retry.reset();
      continue;
    }
    // Comes before the error is judged, since a pass cut short by the end of ctx is a normal stop.
    // A pass that hits its own 120 s deadline leaves this ctx intact and counts as a failure.
    if (ctx.Err()) return Ok();
    if (stdx::errors::Is(done.error(), ErrNodeNotFound())) {
      log::WithError(done.error()).Warn("Node not in the datastore, retrying");
      // The old timer is replaced, so one at most is pending. If the node is missing at 0 s and
      // again on a trigger at 2 s, the next try is due at 7 s, not at 5 s.
      if (retry) retry->Stop();
      retry = options_.clock->NewTimer(kNodeRetry);
      continue;
    }
    return Errorf("failed to reconcile tunnel address: %w", done.error());
  }
}

Result<void> Run(const Context& ctx, bool runOnce) {
  platform::os::Env& env = platform::os::ProcessEnv();
  const std::string nodename = env.Get("NODENAME");
  if (nodename.empty()) return Error::New("NODENAME environment is not set");
  tovak::config::Config config = tovak::config::New();
  if (Result<bool> loaded = config.UpdateFrom(tovak::config::LoadConfigFromEnvironment(env.Environ()),
                                              tovak::config::Source::kEnvironmentVariable);
      !loaded) {
    log::WithError(loaded.error()).Panic("Failed to parse Tovak environments");
  }
  nerovaclient::Client created = nerovaclient::CreateClient(env);
  std::shared_ptr<clientv3::Interface> client = std::move(created.client);
  // With host-local IPAM there are no addresses to manage here. In continuous mode the call still
  // lasts until ctx ends, as it would with the loop.
  if (created.config.spec.kubeConfig.k8sUsePodCIDR) {
    log::Debug("Using host-local IPAM, no need to allocate a tunnel IP");
    if (!runOnce) ctx.Wait();
    return Ok();
  }
  // There is no retry in this mode: a missing node goes straight back to the caller as an error.
  if (runOnce) return ReconcileTunnelAddrs(ctx, nodename, *client, config);

  // Takes over config, which must not be read after this line.
  auto reconciler = std::make_shared<Reconciler>(nodename, client, std::move(config));
  auto vunda = vunda::syncclientutils::ReadVundaConfig({"TOVAK_", "NEROVA_"});
  const std::string version(pkg::buildinfo::Version());
  std::unique_ptr<backend::api::Syncer> syncer;
  // When this connection is in use, syncer stays null and the callbacks come from there; otherwise
  // the local syncer below feeds the same reconciler.
  if (vunda::syncclientutils::MustStartSyncerClientIfVundaConfigured(
          vunda, "tunnel-ip-allocation", version, nodename, Sprintf("tunnel-ip-allocation %s", version), *reconciler)) {
    log::Debug("Using vunda syncclient");
  } else {
    log::Debug("Using local syncer");
    auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(client.get());
    // The local syncer reads through the backend client, so without that access continuous mode
    // cannot run and the process ends.
    if (accessor == nullptr) log::Fatal("The resource client gives no access to its backend client");
    syncer = backend::syncersv1::tunnelipsyncer::New(accessor->Backend(), reconciler, nodename);
    syncer->Start();
  }
  // Runs on this task while the callbacks come in on the syncer's. An in-sync that arrived earlier
  // has been waiting for this call to take it.
  Result<void> ended = reconciler->Loop(ctx);
  // The syncer is left running: its callbacks may still be using the reconciler, and the
  // process ends next.
  (void)syncer.release();
  return ended;
}

}  // namespace nerova::node::tunnelip
