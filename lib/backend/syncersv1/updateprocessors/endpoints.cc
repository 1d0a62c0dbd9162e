// lib/backend/syncersv1/updateprocessors/endpoints.cc: endpoint, network-set and IP-pool
// converters.

#include "lib/backend/syncersv1/updateprocessors/endpoints.h"

#include "api/constants/constants.h"
#include "api/host_endpoint.h"
#include "api/ippool.h"
#include "api/network_set.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/k8s/conversion/pod_annotations.h"
#include "lib/backend/k8s/resources/ippool.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/updateprocessors/rules.h"
#include "lib/names/names.h"
#include "lib/net/mac.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/uniquelabels/map.h"
#include "platform/log/log.h"

#include <utility>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using nerova::api::numorstring::Protocol;

// An unset list stays unset and an empty list stays empty. All ports are kept, including those
// without a name, which the workload conversion drops.
std::optional<std::vector<model::EndpointPort>> V1Ports(const std::optional<std::vector<nerova::api::EndpointPort>>& ports) {
  if (!ports) {
    return std::nullopt;
  }
  std::vector<model::EndpointPort> out;
  out.reserve(ports->size());
  for (const nerova::api::EndpointPort& port : *ports) {
    out.push_back({.name = port.name, .protocol = EndpointPortProtocol(port.protocol), .port = port.port});
  }
  return out;
}

// The nets of a network set that parse, masked, in order; the others logged and dropped.
std::optional<std::vector<net::IPNet>> SetNets(const std::optional<std::vector<std::string>>& nets,
                                               std::string_view setName) {
  // Unset is kept apart from empty: a set whose entries all fail to parse gives an empty list, not
  // an unset one.
  if (!nets) {
    return std::nullopt;
  }
  std::vector<net::IPNet> out;
  out.reserve(nets->size());
  for (const std::string& text : *nets) {
    Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(text);
    if (!parsed) {
      log::WithFields({{"error", parsed.error()}, {"CIDR", text}, {"networkSet", setName}}).Warn("Invalid CIDR");
      // One bad entry costs only itself, so the rest of the set still takes effect.
      continue;
    }
    out.push_back(std::move(parsed->net));
  }
  return out;
}

// The address part of a gateway text (an address or a CIDR); nothing for the empty text.
Result<std::optional<net::IP>> Gateway(const std::string& text) {
  // Having no gateway is normal and is not an error. A text that is present but does not parse is
  // one, and the caller returns it for the whole endpoint.
  if (text.empty()) {
    return std::optional<net::IP>();
  }
  NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDROrIP(text));
  return std::optional<net::IP>(std::move(parsed.ip));
}

}  // namespace

// Gives numeric and named forms of the same protocol one spelling, so 6 becomes "tcp", 17 "udp"
// and 132 "sctp". Any other number, such as 1, and a protocol without a number fall through to the
// general v1 conversion.
Protocol EndpointPortProtocol(const Protocol& protocol) {
  if (Result<uint8_t> number = protocol.NumValue()) {
    switch (*number) {
      case 6:
        return Protocol::FromName("tcp");
      case 17:
        return Protocol::FromName("udp");
      case 132:
        return Protocol::FromName("sctp");
      default:
        break;
    }
  }
  return protocol.ToV1();
}

// Needs nothing but the parts of the v3 key, so it also works for a deletion, which has no value.
// A name that cannot be converted comes back as an error.
Result<model::Key> ConvertWorkloadEndpointV3ToV1Key(std::string_view name, std::string_view namespaceName,
                                                    std::string_view kind) {
  NEROVA_TRY(model::WorkloadEndpointKey key,
             names::ConvertWorkloadEndpointV3KeyToV1Key(model::ResourceKey{
                 .name = std::string(name), .namespaceName = std::string(namespaceName), .kind = std::string(kind)}));
  return model::Key(std::move(key));
}

// Has three outcomes: an error for a wrong type or an unreadable field, an empty value for an
// endpoint without networks, and otherwise the converted endpoint. Networks, gateways, MAC and
// spoofing prefixes are strict and fail the whole endpoint, while NAT entries and ports are
// dropped one by one.
Result<model::Value> ConvertWorkloadEndpointV2ToV1Value(const model::Value& value) {
  const auto* wep = value.Get<apis::internalapi::WorkloadEndpoint>();
  if (wep == nullptr) {
    return Error::New("Value is not a valid WorkloadEndpoint resource value");
  }
  const apis::internalapi::WorkloadEndpointSpec& spec = wep->spec;
  // Returns before the other fields are parsed, so a malformed gateway or MAC on an endpoint
  // without networks is not reported.
  if (!spec.ipNetworks || spec.ipNetworks->empty()) {
    if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::WithFields({{"name", wep->metadata.name}, {"namespace", wep->metadata.namespaceName}})
          .Debug("Filtering out WEP with no IPNetworks");
    }
    return model::Value();
  }
  model::WorkloadEndpoint out;
  std::vector<net::IPNet> ipv4Nets;
  std::vector<net::IPNet> ipv6Nets;
  for (const std::string& text : *spec.ipNetworks) {
    NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDROrIP(text));
    (parsed.net.Version() == 4 ? ipv4Nets : ipv6Nets).push_back(std::move(parsed.net));
  }
  out.ipv4Nets = std::move(ipv4Nets);
  out.ipv6Nets = std::move(ipv6Nets);

  if (spec.ipNATs) {
    std::vector<model::IPNAT> ipv4NAT;
    std::vector<model::IPNAT> ipv6NAT;
    for (const apis::internalapi::IPNAT& nat : *spec.ipNATs) {
      // An entry with an unreadable address is skipped without a log line. The internal address
      // decides which family's list an entry joins.
      if (std::optional<model::IPNAT> converted = ConvertV2ToV1IPNAT(nat.internalIP, nat.externalIP)) {
        (converted->intIP.Version() == 4 ? ipv4NAT : ipv6NAT).push_back(std::move(*converted));
      }
    }
    out.ipv4NAT = std::move(ipv4NAT);
    out.ipv6NAT = std::move(ipv6NAT);
  }
  NEROVA_TRY(out.ipv4Gateway, Gateway(spec.ipv4Gateway));
  NEROVA_TRY(out.ipv6Gateway, Gateway(spec.ipv6Gateway));
  // The check keeps an absent MAC from reaching the parser, so it stays unset while a malformed
  // one is an error.
  if (!spec.mac.empty()) {
    NEROVA_TRY(out.mac, net::ParseMAC(spec.mac));
  }

  if (spec.ports) {
    std::vector<model::EndpointPort> ports;
    for (const apis::internalapi::WorkloadEndpointPort& port : *spec.ports) {
      // Ports without a name are left out here; if all lack one, the result is an empty list and
      // not an unset one.
      if (!port.name.empty()) {
        ports.push_back({.name = port.name, .protocol = EndpointPortProtocol(port.protocol), .port = port.port});
      }
    }
    out.ports = std::move(ports);
  }

  // Labels with the namespace or service account prefix are held back and the others copied. The
  // end hint only saves a search when keys arrive in ascending order; the resulting map is the
  // same either way.
  stdx::uniquelabels::StringMap labels;
  for (const auto& [key, text] : wep->metadata.labels) {
    const std::string_view name = key.view();
    if (!name.starts_with(kNamespaceLabelPrefix) && !name.starts_with(kServiceAccountLabelPrefix)) {
      labels.emplace_hint(labels.end(), key.str(), text.str());
    }
  }
  if (!spec.serviceAccountName.empty()) {
    // Written after the copy, so the account in the `spec` wins over a stored label of the same
    // name.
    labels[std::string(nerova::api::constants::kLabelServiceAccount)] = spec.serviceAccountName;
  }
  out.labels = stdx::uniquelabels::Make(labels);

  if (spec.allowSpoofedSourcePrefixes) {
    std::vector<net::IPNet> prefixes;
    // Each prefix must parse, have an address and reduce to a network. The first that does not
    // ends the conversion, so the list is never published with entries missing.
    for (const std::string& text : *spec.allowSpoofedSourcePrefixes) {
      NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDROrIP(text));
      if (parsed.net.ip.IsEmpty()) {
        return gofmt::Errorf("failed to parse AllowSpoofedSourcePrefix (%s)", text);
      }
      std::optional<net::IPNet> network = parsed.net.Network();
      if (!network) {
        return gofmt::Errorf("failed to parse AllowSpoofedSourcePrefix (%s) to network", text);
      }
      prefixes.push_back(std::move(*network));
    }
    out.allowSpoofedSourcePrefixes = std::move(prefixes);
  }

  // A constant: no field of the resource is consulted for the state.
  out.state = std::string("active");
  out.name = spec.interfaceName;
  out.profileIDs = spec.profiles;
  out.generateName = wep->metadata.generateName;
  // An empty map is left as unset, so consumers see no annotations at all and not an empty set of
  // them.
  if (!wep->metadata.annotations.empty()) {
    out.annotations = wep->metadata.annotations;
  }
  out.qosControls = spec.qosControls;
  return model::Value::Make(std::move(out));
}

// Both addresses must parse, otherwise there is no entry. The reason is not reported; callers that
// care have to check the result.
std::optional<model::IPNAT> ConvertV2ToV1IPNAT(std::string_view internalIP, std::string_view externalIP) {
  std::optional<net::IP> intIP = net::ParseIP(internalIP);
  std::optional<net::IP> extIP = net::ParseIP(externalIP);
  if (!intIP || !extIP) {
    return std::nullopt;
  }
  return model::IPNAT{.intIP = std::move(*intIP), .extIP = std::move(*extIP)};
}

Result<model::Key> ConvertNetworkSetV2ToV1Key(std::string_view name, std::string_view namespaceName,
                                              std::string_view) {
  if (name.empty() || namespaceName.empty()) {
    return Error::New("Missing Name or Namespace field to create a v1 NetworkSet Key");
  }
  // Namespaced and global sets share this key type. Set "db" in namespace "prod" becomes
  // "prod/db", which cannot collide with a global set, as Kubernetes names contain no slash.
  return model::Key(model::NetworkSetKey{.name = std::string(namespaceName) + "/" + std::string(name)});
}

Result<model::Value> ConvertNetworkSetV2ToV1Value(const model::Value& value) {
  const auto* set = value.Get<nerova::api::NetworkSet>();
  if (set == nullptr) {
    return Error::New("Value is not a valid NetworkSet resource value");
  }
  const std::string& namespaceName = set->metadata.namespaceName;
  stdx::uniquelabels::StringMap labels = set->metadata.labels.ToStdMap();
  // Assigned after the stored labels are copied, so the real namespace replaces any label stored
  // under that key. The same namespace also names the profile: "prod" gives "kns.prod".
  labels[std::string(nerova::api::constants::kLabelNamespace)] = namespaceName;
  return model::Value::Make(model::NetworkSet{.nets = SetNets(set->spec.nets, set->metadata.name),
                                              .labels = stdx::uniquelabels::Make(labels),
                                              .profileIDs = std::vector<std::string>{"kns." + namespaceName}});
}

// Works on the whole pair, because the v1 key needs the node from the `spec` as well as the
// resource name. The type checks on key and value come first, so nothing is built from a
// mismatched pair.
Result<model::KVPair> ConvertHostEndpointV3ToV1(const model::KVPair& kv) {
  const auto* key = kv.key.Get<model::ResourceKey>();
  if (key == nullptr || key->kind != model::kKindHostEndpoint) {
    return Error::New("Key is not a valid HostEndpoint resource key");
  }
  const auto* hep = kv.value.Get<nerova::api::HostEndpoint>();
  if (hep == nullptr) {
    return Error::New("Value is not a valid HostEndpoint resource key");
  }
  model::HostEndpoint out{.name = hep->spec.interfaceName};
  if (hep->spec.expectedIPs) {
    std::vector<net::IP> ipv4;
    std::vector<net::IP> ipv6;
    for (const std::string& text : *hep->spec.expectedIPs) {
      // An expected address that does not parse is dropped silently; the others are still sorted
      // by family.
      if (std::optional<net::IP> ip = net::ParseIP(text)) {
        (ip->Version() == 4 ? ipv4 : ipv6).push_back(std::move(*ip));
      }
    }
    out.expectedIPv4Addrs = std::move(ipv4);
    out.expectedIPv6Addrs = std::move(ipv6);
  }
  out.labels = stdx::uniquelabels::Make(hep->metadata.labels.ToStdMap());
  out.profileIDs = hep->spec.profiles;
  out.ports = V1Ports(hep->spec.ports);
  Result<std::optional<apis::internalapi::QoSControls>> qos = HandleQoSControlsAnnotations(hep->metadata.annotations);
  // A bad annotation costs the endpoint only its QoS controls. It is still published, since
  // refusing it would also withhold its addresses, labels and profiles.
  if (!qos) {
    log::WithFields({{"hep", hep->metadata.name}, {"error", qos.error()}}).Warn("Error parsing QoSControl annotations");
  } else {
    out.qosControls = std::move(*qos);
  }
  return model::KVPair{.key = model::HostEndpointKey{.hostname = hep->spec.node, .endpointID = key->name},
                       .value = model::Value::Make(std::move(out)),
                       .revision = kv.revision};
}

// Distinguishes three cases for the caller: no annotation gives no controls, a valid one gives
// controls holding just the DSCP, and an unreadable one gives an error.
Result<std::optional<apis::internalapi::QoSControls>> HandleQoSControlsAnnotations(
    const stdx::sortedmap::StringMap& annotations) {
  const auto found = annotations.find(k8s::conversion::kAnnotationDSCP);
  if (found == annotations.end()) {
    return std::optional<apis::internalapi::QoSControls>();
  }
  Result<nerova::api::numorstring::DSCP> dscp = k8s::conversion::ParseDSCPAnnotation(found->second);
  if (!dscp) {
    return Error::Join({std::move(dscp).error()});
  }
  return std::optional<apis::internalapi::QoSControls>(apis::internalapi::QoSControls{.dscp = std::move(*dscp)});
}

// Differs from the namespaced conversion in that the key is the bare name, no namespace label is
// added and the profile list is not set.
Result<model::KVPair> ConvertGlobalNetworkSetV3ToV1(const model::KVPair& kv) {
  const auto* key = kv.key.Get<model::ResourceKey>();
  if (key == nullptr || key->kind != model::kKindGlobalNetworkSet) {
    return Error::New("Key is not a valid GlobalNetworkSet resource key");
  }
  const auto* set = kv.value.Get<nerova::api::GlobalNetworkSet>();
  if (set == nullptr) {
    return Error::New("Value is not a valid GlobalNetworkSet resource key");
  }
  return model::KVPair{.key = model::NetworkSetKey{.name = key->name},
                       .value = model::Value::Make(model::NetworkSet{
                           .nets = SetNets(set->spec.nets, set->metadata.name),
                           .labels = stdx::uniquelabels::Make(set->metadata.labels.ToStdMap())}),
                       .revision = kv.revision};
}

Result<model::KVPair> ConvertIPPoolV2ToV1(const model::KVPair& kv) {
  const auto* key = kv.key.Get<model::ResourceKey>();
  if (key == nullptr || key->kind != model::kKindIPPool) {
    return Error::New("Key is not a valid IPPool resource key");
  }
  if (kv.value.Get<nerova::api::IPPool>() == nullptr) {
    return Error::New("Value is not a valid IPPool resource value");
  }
  // The type checks above run first, so the pool conversion is reached only with a pool key and a
  // pool value. It works on a local copy because kv is const.
  model::KVPair copy = kv;
  return k8s::resources::IPPoolV3ToV1(copy);
}

// The simple processor fits because key and value are converted separately: the v1 key follows
// from the v3 key alone.
api::SyncerUpdateProcessorPtr NewWorkloadEndpointUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(apis::internalapi::kKindWorkloadEndpoint),
                                  ConvertWorkloadEndpointV3ToV1Key, ConvertWorkloadEndpointV2ToV1Value);
}

api::SyncerUpdateProcessorPtr NewNetworkSetUpdateProcessor() {
  return NewSimpleUpdateProcessor(std::string(model::kKindNetworkSet), ConvertNetworkSetV2ToV1Key,
                                  ConvertNetworkSetV2ToV1Value);
}

// A deletion has no `spec` to take the node from, so the key cannot be worked out from the
// resource name alone. The converter therefore goes to the caching processor, which takes
// conversions of whole pairs.
api::SyncerUpdateProcessorPtr NewHostEndpointUpdateProcessor() {
  return NewConflictResolvingCacheUpdateProcessor(std::string(model::kKindHostEndpoint), ConvertHostEndpointV3ToV1);
}

api::SyncerUpdateProcessorPtr NewGlobalNetworkSetUpdateProcessor() {
  return NewConflictResolvingCacheUpdateProcessor(std::string(model::kKindGlobalNetworkSet),
                                                  ConvertGlobalNetworkSetV3ToV1);
}

// The pool's v1 key also comes out of the conversion of the full pair, not out of a separate key
// function as for workload endpoints.
api::SyncerUpdateProcessorPtr NewIPPoolUpdateProcessor() {
  return NewConflictResolvingCacheUpdateProcessor(std::string(model::kKindIPPool), ConvertIPPoolV2ToV1);
}

}  // namespace nerova::backend::syncersv1::updateprocessors
