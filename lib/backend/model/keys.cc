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

std::string_view AffinityTypeOrHost(const std::string& affinityType) {
  return affinityType.empty() ? std::string_view("host") : std::string_view(affinityType);
}

}  // namespace

// ReadyFlagKey

std::string ReadyFlagKey::String() const { return "ReadyFlagKey()"; }
Result<std::string> ReadyFlagKey::defaultPath() const { return std::string("/nerova/v1/Ready"); }
Result<std::string> ReadyFlagKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> ReadyFlagKey::parseValue(std::string_view bytes) const { return parseRawBool(bytes); }
ValueType ReadyFlagKey::valueType() const { return ValueType::RawBool(); }

// GlobalConfigKey

std::string GlobalConfigKey::String() const { return JoinText("GlobalTovakConfig(name=", name, ")"); }
Result<std::string> GlobalConfigKey::defaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/config/", name);
}
Result<std::string> GlobalConfigKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> GlobalConfigKey::parseValue(std::string_view bytes) const { return parseRawString(bytes); }
ValueType GlobalConfigKey::valueType() const { return ValueType::RawString(); }

// HostConfigKey

std::string HostConfigKey::String() const { return JoinText("HostConfig(node=", hostname, ",name=", name, ")"); }
Result<std::string> HostConfigKey::defaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  if (hostname.empty()) {
    return MissingIdentifier("node");
  }
  return JoinText("/nerova/v1/host/", hostname, "/config/", name);
}
Result<std::string> HostConfigKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> HostConfigKey::parseValue(std::string_view bytes) const { return parseRawString(bytes); }
ValueType HostConfigKey::valueType() const { return ValueType::RawString(); }

// GlobalBGPConfigKey

std::string GlobalBGPConfigKey::String() const { return JoinText("GlobalBGPConfig(name=", name, ")"); }
Result<std::string> GlobalBGPConfigKey::defaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/bgp/v1/global/", name);
}
Result<std::string> GlobalBGPConfigKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> GlobalBGPConfigKey::parseValue(std::string_view bytes) const { return parseRawString(bytes); }
ValueType GlobalBGPConfigKey::valueType() const { return ValueType::RawString(); }

// NodeBGPConfigKey

std::string NodeBGPConfigKey::String() const {
  return JoinText("HostBGPConfig(node=", nodename, "; name=", name, ")");
}
Result<std::string> NodeBGPConfigKey::defaultPath() const {
  if (nodename.empty()) {
    return MissingIdentifier("node");
  }
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/bgp/v1/host/", nodename, "/", name);
}
Result<std::string> NodeBGPConfigKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> NodeBGPConfigKey::parseValue(std::string_view bytes) const { return parseRawString(bytes); }
ValueType NodeBGPConfigKey::valueType() const { return ValueType::RawString(); }

// GlobalBGPPeerKey

std::string GlobalBGPPeerKey::String() const {
  return JoinText("BGPPeer(global, ip=", peerIP.String(), ", port=", Decimal(port), ")");
}
Result<std::string> GlobalBGPPeerKey::defaultPath() const {
  if (!peerIP.IsValid()) {
    return MissingIdentifier("peerIP");
  }
  return JoinText("/nerova/bgp/v1/global/peer_v", Decimal(FamilyDigit(peerIP)), "/", combineAddrAndPort(peerIP, port));
}
Result<std::string> GlobalBGPPeerKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> GlobalBGPPeerKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<BGPPeer>(*this, bytes);
}
ValueType GlobalBGPPeerKey::valueType() const { return ValueType::Of<BGPPeer>(); }

// NodeBGPPeerKey

std::string NodeBGPPeerKey::String() const {
  return JoinText("BGPPeer(node=", nodename, ", ip=", peerIP.String(), ", port=", Decimal(port), ")");
}
Result<std::string> NodeBGPPeerKey::defaultPath() const {
  if (!peerIP.IsValid()) {
    return MissingIdentifier("peerIP");
  }
  if (nodename.empty()) {
    return MissingIdentifier("node");
  }
  return JoinText("/nerova/bgp/v1/host/", nodename, "/peer_v", Decimal(FamilyDigit(peerIP)), "/",
                      combineAddrAndPort(peerIP, port));
}
Result<std::string> NodeBGPPeerKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> NodeBGPPeerKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<BGPPeer>(*this, bytes);
}
ValueType NodeBGPPeerKey::valueType() const { return ValueType::Of<BGPPeer>(); }

// BlockKey

std::string BlockKey::String() const { return JoinText("BlockKey(cidr=", cidr.String(), ")"); }
Result<std::string> BlockKey::defaultPath() const {
  // An invalid prefix masks to the zero prefix, so it has no path either.
  if (!cidr.IsValid()) {
    return MissingIdentifier("");
  }
  return CIDRPath("/nerova/ipam/v2/assignment/ipv", cidr, "/block/");
}
Result<std::string> BlockKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> BlockKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<AllocationBlock>(*this, bytes);
}
ValueType BlockKey::valueType() const { return ValueType::Of<AllocationBlock>(); }

// BlockAffinityKey

std::string BlockAffinityKey::String() const {
  return JoinText("BlockAffinityKey(cidr=", cidr.String(), ", host=", host, ", affinityType=", affinityType, ")");
}
Result<std::string> BlockAffinityKey::defaultPath() const {
  if (!cidr.IsValid() || host.empty()) {
    return MissingIdentifier("");
  }
  const net::Prefix masked = cidr.Masked();
  return JoinText("/nerova/ipam/v2/", AffinityTypeOrHost(affinityType), "/", host, "/ipv",
                      Decimal(FamilyDigit(masked.GetAddr())), "/block/", CIDRSegment(masked));
}
Result<std::string> BlockAffinityKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> BlockAffinityKey::parseValue(std::string_view bytes) const {
  // An affinity may be stored with no bytes at all: it then reads as a fresh record.
  return parseJSONPointer<BlockAffinity>(*this, bytes.empty() ? std::string_view("{}") : bytes);
}
ValueType BlockAffinityKey::valueType() const { return ValueType::Of<BlockAffinity>(); }

// IPAMConfigKey

std::string IPAMConfigKey::String() const { return "IPAMConfigKey()"; }
Result<std::string> IPAMConfigKey::defaultPath() const { return std::string("/nerova/ipam/v2/config"); }
Result<std::string> IPAMConfigKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> IPAMConfigKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<IPAMConfig>(*this, bytes);
}
ValueType IPAMConfigKey::valueType() const { return ValueType::Of<IPAMConfig>(); }

// IPAMHandleKey

std::string IPAMHandleKey::String() const { return JoinText("IPAMHandleKey(id=", handleID, ")"); }
Result<std::string> IPAMHandleKey::defaultPath() const {
  if (handleID.empty()) {
    return MissingIdentifier("");
  }
  return JoinText("/nerova/ipam/v2/handle/", handleID);
}
Result<std::string> IPAMHandleKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> IPAMHandleKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<IPAMHandle>(*this, bytes);
}
ValueType IPAMHandleKey::valueType() const { return ValueType::Of<IPAMHandle>(); }

// IPAMHostKey

std::string IPAMHostKey::String() const { return JoinText("IPAMHostKey(host=", host, ")"); }
Result<std::string> IPAMHostKey::defaultPath() const {
  if (host.empty()) {
    return MissingIdentifier("host");
  }
  return JoinText("/nerova/ipam/v2/host/", host);
}
Result<std::string> IPAMHostKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> IPAMHostKey::parseValue(std::string_view bytes) const { return parseJSONPointer<IPAMHost>(*this, bytes); }
ValueType IPAMHostKey::valueType() const { return ValueType::Of<IPAMHost>(); }

// IPPoolKey

std::string IPPoolKey::String() const { return JoinText("IPPool(cidr=", cidr.String(), ")"); }
Result<std::string> IPPoolKey::defaultPath() const {
  if (!cidr.IsValid()) {
    return MissingIdentifier("cidr");
  }
  return CIDRPath("/nerova/v1/ipam/v", cidr, "/pool/");
}
Result<std::string> IPPoolKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> IPPoolKey::parseValue(std::string_view bytes) const { return parseJSONPointer<IPPool>(*this, bytes); }
ValueType IPPoolKey::valueType() const { return ValueType::Of<IPPool>(); }

// List options

std::string BlockListOptions::defaultPathRoot() const {
  if (ipVersion == 0) {
    return "/nerova/ipam/v2/assignment/";
  }
  return JoinText("/nerova/ipam/v2/assignment/ipv", Decimal(ipVersion), "/");
}

std::string BlockAffinityListOptions::defaultPathRoot() const {
  const std::string_view type = AffinityTypeOrHost(affinityType);
  if (host.empty()) {
    return JoinText("/nerova/ipam/v2/", type, "/");
  }
  if (ipVersion == 0) {
    return JoinText("/nerova/ipam/v2/", type, "/", host);
  }
  return JoinText("/nerova/ipam/v2/", type, "/", host, "/ipv", Decimal(ipVersion), "/block");
}

std::string IPAMHandleListOptions::defaultPathRoot() const { return "/nerova/ipam/v2/handle/"; }

}  // namespace nerova::backend::model
