/*
 * Turns typed keys into datastore paths and stored bytes back into typed values, and builds the
 * path prefixes that listings start from. DefaultPath first checks the fields its path cannot do
 * without and returns a missing-identifier error before joining any text. DefaultDeletePath
 * forwards to it in every key, so a delete hits the same path and fails in the same cases.
 * ParseValue and GetValueType form a pair that must name the same value type. The list roots
 * repeat the leading segments of the key paths, so a change to one layout has to be made in both.
 */
#include "lib/backend/model/keys.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/decode.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/path_text.h"
#include "lib/backend/model/values.h"
#include "lib/errors/errors.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::model {
namespace {

using internal::Decimal;
using internal::JoinText;
using internal::MissingIdentifier;

// "<head><family digit><middle><CIDR segment>" for a valid prefix.
std::string CIDRPath(std::string_view head, const net::Prefix& cidr, std::string_view middle) {
  const net::Prefix masked = cidr.Masked();
  return JoinText(head, Decimal(FamilyDigit(masked.GetAddr())), middle, CIDRSegment(masked));
}

// The result may point into the argument, so the string passed in must outlive the view. Empty and
// "host" give the same path segment, although key equality compares affinityType as held: two
// unequal keys can share one path.
std::string_view AffinityTypeOrHost(const std::string& affinityType) {
  return affinityType.empty() ? std::string_view("host") : std::string_view(affinityType);
}

}  // namespace

// ReadyFlagKey

std::string ReadyFlagKey::String() const { return "ReadyFlagKey()"; }
Result<std::string> ReadyFlagKey::DefaultPath() const { return std::string("/nerova/v1/Ready"); }
Result<std::string> ReadyFlagKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> ReadyFlagKey::ParseValue(std::string_view bytes) const { return ParseRawBool(bytes); }
ValueType ReadyFlagKey::GetValueType() const { return ValueType::RawBool(); }

// GlobalConfigKey

std::string GlobalConfigKey::String() const { return JoinText("GlobalTovakConfig(name=", name, ")"); }
Result<std::string> GlobalConfigKey::DefaultPath() const {
  // With an empty name the path would be "/nerova/v1/config/", the common prefix of these settings
  // and not one entry.
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/config/", name);
}
Result<std::string> GlobalConfigKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> GlobalConfigKey::ParseValue(std::string_view bytes) const { return ParseRawString(bytes); }
ValueType GlobalConfigKey::GetValueType() const { return ValueType::RawString(); }

// HostConfigKey

std::string HostConfigKey::String() const { return JoinText("HostConfig(node=", hostname, ",name=", name, ")"); }
Result<std::string> HostConfigKey::DefaultPath() const {
  // The order decides which field is reported: with both empty the error says "name". The hostname
  // field is reported as "node", matching the label String prints.
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  if (hostname.empty()) {
    return MissingIdentifier("node");
  }
  return JoinText("/nerova/v1/host/", hostname, "/config/", name);
}
Result<std::string> HostConfigKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> HostConfigKey::ParseValue(std::string_view bytes) const { return ParseRawString(bytes); }
ValueType HostConfigKey::GetValueType() const { return ValueType::RawString(); }

// GlobalBGPConfigKey

std::string GlobalBGPConfigKey::String() const { return JoinText("GlobalBGPConfig(name=", name, ")"); }
Result<std::string> GlobalBGPConfigKey::DefaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/bgp/v1/global/", name);
}
Result<std::string> GlobalBGPConfigKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> GlobalBGPConfigKey::ParseValue(std::string_view bytes) const { return ParseRawString(bytes); }
ValueType GlobalBGPConfigKey::GetValueType() const { return ValueType::RawString(); }

// NodeBGPConfigKey

std::string NodeBGPConfigKey::String() const {
  return JoinText("HostBGPConfig(node=", nodename, "; name=", name, ")");
}
Result<std::string> NodeBGPConfigKey::DefaultPath() const {
  // The reverse of the order in HostConfigKey: with both fields empty this reports "node".
  if (nodename.empty()) {
    return MissingIdentifier("node");
  }
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  // These entries share "/nerova/bgp/v1/host/<nodename>/" with NodeBGPPeerKey, whose next segment
  // is peer_v4 or peer_v6, so a scan of that prefix meets both kinds.
  return JoinText("/nerova/bgp/v1/host/", nodename, "/", name);
}
Result<std::string> NodeBGPConfigKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> NodeBGPConfigKey::ParseValue(std::string_view bytes) const { return ParseRawString(bytes); }
ValueType NodeBGPConfigKey::GetValueType() const { return ValueType::RawString(); }

// GlobalBGPPeerKey

std::string GlobalBGPPeerKey::String() const {
  return JoinText("BGPPeer(global, ip=", peerIP.String(), ", port=", Decimal(port), ")");
}
Result<std::string> GlobalBGPPeerKey::DefaultPath() const {
  // The family digit in the path comes from the address, so an address without a family cannot be
  // placed.
  if (!peerIP.IsValid()) {
    return MissingIdentifier("peerIP");
  }
  return JoinText("/nerova/bgp/v1/global/peer_v", Decimal(FamilyDigit(peerIP)), "/", CombineAddrAndPort(peerIP, port));
}
Result<std::string> GlobalBGPPeerKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> GlobalBGPPeerKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<BGPPeer>(*this, bytes);
}
ValueType GlobalBGPPeerKey::GetValueType() const { return ValueType::Of<BGPPeer>(); }

// NodeBGPPeerKey

std::string NodeBGPPeerKey::String() const {
  return JoinText("BGPPeer(node=", nodename, ", ip=", peerIP.String(), ", port=", Decimal(port), ")");
}
Result<std::string> NodeBGPPeerKey::DefaultPath() const {
  if (!peerIP.IsValid()) {
    return MissingIdentifier("peerIP");
  }
  if (nodename.empty()) {
    return MissingIdentifier("node");
  }
  return JoinText("/nerova/bgp/v1/host/", nodename, "/peer_v", Decimal(FamilyDigit(peerIP)), "/",
                      CombineAddrAndPort(peerIP, port));
}
Result<std::string> NodeBGPPeerKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> NodeBGPPeerKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<BGPPeer>(*this, bytes);
}
ValueType NodeBGPPeerKey::GetValueType() const { return ValueType::Of<BGPPeer>(); }

// BlockKey

std::string BlockKey::String() const { return JoinText("BlockKey(cidr=", cidr.String(), ")"); }
Result<std::string> BlockKey::DefaultPath() const {
  // An invalid prefix masks to the zero prefix, so it has no path either.
  if (!cidr.IsValid()) {
    // The error carries an empty name here, whereas IPPoolKey reports "cidr" for the same
    // condition.
    return MissingIdentifier("");
  }
  return CIDRPath("/nerova/ipam/v2/assignment/ipv", cidr, "/block/");
}
Result<std::string> BlockKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> BlockKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<AllocationBlock>(*this, bytes);
}
ValueType BlockKey::GetValueType() const { return ValueType::Of<AllocationBlock>(); }

// BlockAffinityKey

std::string BlockAffinityKey::String() const {
  return JoinText("BlockAffinityKey(cidr=", cidr.String(), ", host=", host, ", affinityType=", affinityType, ")");
}
Result<std::string> BlockAffinityKey::DefaultPath() const {
  // One test covers both fields, so the error does not tell which was missing. An empty
  // affinityType is accepted, because it has a default.
  if (!cidr.IsValid() || host.empty()) {
    return MissingIdentifier("");
  }
  const net::Prefix masked = cidr.Masked();
  return JoinText("/nerova/ipam/v2/", AffinityTypeOrHost(affinityType), "/", host, "/ipv",
                      Decimal(FamilyDigit(masked.GetAddr())), "/block/", CIDRSegment(masked));
}
Result<std::string> BlockAffinityKey::DefaultDeletePath() const { return DefaultPath(); }
// Only zero-length input is replaced; the other keys hand empty bytes to their parser unchanged.
Result<Value> BlockAffinityKey::ParseValue(std::string_view bytes) const {
  // An affinity may be stored with no bytes at all: it then reads as a fresh record.
  return ParseJSONPointer<BlockAffinity>(*this, bytes.empty() ? std::string_view("{}") : bytes);
}
ValueType BlockAffinityKey::GetValueType() const { return ValueType::Of<BlockAffinity>(); }

// IPAMConfigKey

std::string IPAMConfigKey::String() const { return "IPAMConfigKey()"; }
Result<std::string> IPAMConfigKey::DefaultPath() const { return std::string("/nerova/ipam/v2/config"); }
Result<std::string> IPAMConfigKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> IPAMConfigKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<IPAMConfig>(*this, bytes);
}
ValueType IPAMConfigKey::GetValueType() const { return ValueType::Of<IPAMConfig>(); }

// IPAMHandleKey

std::string IPAMHandleKey::String() const { return JoinText("IPAMHandleKey(id=", handleID, ")"); }
Result<std::string> IPAMHandleKey::DefaultPath() const {
  // An empty handleID would yield exactly the root that IPAMHandleListOptions lists from.
  if (handleID.empty()) {
    return MissingIdentifier("");
  }
  return JoinText("/nerova/ipam/v2/handle/", handleID);
}
Result<std::string> IPAMHandleKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> IPAMHandleKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<IPAMHandle>(*this, bytes);
}
ValueType IPAMHandleKey::GetValueType() const { return ValueType::Of<IPAMHandle>(); }

// IPAMHostKey

std::string IPAMHostKey::String() const { return JoinText("IPAMHostKey(host=", host, ")"); }
Result<std::string> IPAMHostKey::DefaultPath() const {
  if (host.empty()) {
    return MissingIdentifier("host");
  }
  // This is also the parent of the host's affinity paths when their type is "host", so a prefix
  // scan there can meet this marker among the affinities.
  return JoinText("/nerova/ipam/v2/host/", host);
}
Result<std::string> IPAMHostKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> IPAMHostKey::ParseValue(std::string_view bytes) const { return ParseJSONPointer<IPAMHost>(*this, bytes); }
ValueType IPAMHostKey::GetValueType() const { return ValueType::Of<IPAMHost>(); }

// IPPoolKey

std::string IPPoolKey::String() const { return JoinText("IPPool(cidr=", cidr.String(), ")"); }
Result<std::string> IPPoolKey::DefaultPath() const {
  if (!cidr.IsValid()) {
    return MissingIdentifier("cidr");
  }
  return CIDRPath("/nerova/v1/ipam/v", cidr, "/pool/");
}
Result<std::string> IPPoolKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> IPPoolKey::ParseValue(std::string_view bytes) const { return ParseJSONPointer<IPPool>(*this, bytes); }
ValueType IPPoolKey::GetValueType() const { return ValueType::Of<IPPool>(); }

// List options

std::string BlockListOptions::DefaultPathRoot() const {
  // Zero stops above the family segment and so covers both versions. Any other number is written
  // as given, without a check that it is 4 or 6.
  if (ipVersion == 0) {
    return "/nerova/ipam/v2/assignment/";
  }
  return JoinText("/nerova/ipam/v2/assignment/ipv", Decimal(ipVersion), "/");
}

std::string BlockAffinityListOptions::DefaultPathRoot() const {
  const std::string_view type = AffinityTypeOrHost(affinityType);
  // The host segment precedes the family in an affinity path, so without a host no prefix can
  // select a version, and ipVersion is ignored.
  if (host.empty()) {
    return JoinText("/nerova/ipam/v2/", type, "/");
  }
  if (ipVersion == 0) {
    // This text equals the IPAMHostKey path of the same host when the type is "host".
    return JoinText("/nerova/ipam/v2/", type, "/", host);
  }
  // Host n1 with version 4 and the default type gives "/nerova/ipam/v2/host/n1/ipv4/block", the
  // start of that host's IPv4 affinity paths.
  return JoinText("/nerova/ipam/v2/", type, "/", host, "/ipv", Decimal(ipVersion), "/block");
}

// Must stay the leading part of what IPAMHandleKey::DefaultPath builds, or listings would miss the
// stored handles.
std::string IPAMHandleListOptions::DefaultPathRoot() const { return "/nerova/ipam/v2/handle/"; }

}  // namespace nerova::backend::model
