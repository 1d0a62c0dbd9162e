/*
 * Gives each endpoint, status, profile, tier, network set and node key its printable text, its
 * storage path, its delete path and the decoding of its stored bytes. DefaultPath checks the
 * required fields in a fixed order and returns the first failure, so path text is built only from
 * a key that passed. ParseValue hands the key itself to the shared JSON decoders, which use its
 * String in failure messages. The list options build path roots with the same layout as the status
 * keys, stopping at the first unset field, so the two must change together.
 */
#include "lib/backend/model/endpoint_keys.h"

#include "lib/backend/model/decode.h"
#include "lib/backend/model/path_text.h"
#include "lib/backend/model/values.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/excerpt.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::model {
namespace {

using internal::AppendText;
using internal::Escaped;
using internal::JoinText;
using internal::MissingIdentifier;

// The text before the first "/"; empty when there is none.
std::string BeforeFirstSlash(const std::string& text) {
  const size_t slash = text.find('/');
  // Without this case substr would receive npos and return the whole text, making an ID such as
  // "pod-a" its own namespace. With "ns1/pod-a" the slash is at 3 and the result is "ns1".
  if (slash == std::string::npos) {
    return std::string();
  }
  return text.substr(0, slash);
}

// The checks every status report key makes after its own fields.
Result<void> CheckRegion(const std::string& regionString) {
  // An empty region would leave an empty segment in the path, as in "/nerova/tovak/v2//host/".
  if (regionString.empty()) {
    return MissingIdentifier("regionString");
  }
  // Regions are written into paths unescaped, so "a/b" would add a level and shift every segment
  // after it. It is refused here instead.
  if (regionString.find('/') != std::string::npos) {
    return ErrorSlashInRegionString(regionString);
  }
  return {};
}

}  // namespace

Error ErrorSlashInRegionString(std::string_view region) {
  return Error::New("RegionString " + stdx::gofmt::Excerpt(region) + " is invalid because it includes a slash");
}

// HostEndpointKey

std::string HostEndpointKey::String() const {
  // String makes no checks and escapes nothing, so it also works for a key whose DefaultPath would
  // fail; the decoders rely on it to name the key in warnings.
  return JoinText("HostEndpoint(node=", hostname, ", name=", endpointID, ")");
}
Result<std::string> HostEndpointKey::DefaultPath() const {
  // The order of the checks decides which field is named: with both fields empty the error is
  // about "node".
  if (hostname.empty()) {
    return MissingIdentifier("node");
  }
  if (endpointID.empty()) {
    return MissingIdentifier("name");
  }
  // Escaping keeps an endpoint name to one path segment: "a/b" becomes "a%2fb", while a literal
  // "a%2fb" becomes "a%252f" plus "b", so the two stay distinct.
  return JoinText("/nerova/v1/host/", hostname, "/endpoint/", Escaped{endpointID});
}
Result<std::string> HostEndpointKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> HostEndpointKey::ParseValue(std::string_view bytes) const {
  // The type decoded here has to match the one GetValueType reports for the same key.
  return ParseJSONPointer<HostEndpoint>(*this, bytes);
}
ValueType HostEndpointKey::GetValueType() const { return ValueType::Of<HostEndpoint>(); }

// WorkloadEndpointKey

std::string WorkloadEndpointKey::GetNamespace() const { return BeforeFirstSlash(workloadID); }
std::string WorkloadEndpointKey::String() const {
  return JoinText("WorkloadEndpoint(node=", hostname, ", orchestrator=", orchestratorID, ", workload=", workloadID,
              ", name=", endpointID, ")");
}
Result<std::string> WorkloadEndpointKey::DefaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("node");
  }
  if (orchestratorID.empty()) {
    return MissingIdentifier("orchestrator");
  }
  if (workloadID.empty()) {
    return MissingIdentifier("workload");
  }
  if (endpointID.empty()) {
    return MissingIdentifier("name");
  }
  // The slash inside workloadID, which GetNamespace splits on, must not become a path separator.
  // Escaping keeps the number of segments fixed whatever the ID holds.
  return JoinText("/nerova/v1/host/", hostname, "/workload/", Escaped{orchestratorID}, "/", Escaped{workloadID},
              "/endpoint/", Escaped{endpointID});
}
Result<std::string> WorkloadEndpointKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> WorkloadEndpointKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<WorkloadEndpoint>(*this, bytes);
}
ValueType WorkloadEndpointKey::GetValueType() const { return ValueType::Of<WorkloadEndpoint>(); }

// HostEndpointStatusKey

std::string HostEndpointStatusKey::String() const {
  return JoinText("HostEndpointStatus(hostname=", hostname, ", name=", endpointID, ")");
}
Result<std::string> HostEndpointStatusKey::DefaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("node");
  }
  if (endpointID.empty()) {
    return MissingIdentifier("name");
  }
  // This family sits under "v1" and has no region segment, unlike the workload status and status
  // report paths under "v2".
  return JoinText("/nerova/tovak/v1/host/", hostname, "/endpoint/", Escaped{endpointID});
}
Result<std::string> HostEndpointStatusKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> HostEndpointStatusKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<HostEndpointStatus>(*this, bytes);
}
ValueType HostEndpointStatusKey::GetValueType() const { return ValueType::Of<HostEndpointStatus>(); }

// WorkloadEndpointStatusKey

std::string WorkloadEndpointStatusKey::String() const {
  // The region is left out, so two keys that differ only in region print the same text although
  // they compare unequal.
  return JoinText("WorkloadEndpointStatus(hostname=", hostname, ", orchestrator=", orchestratorID, ", workload=",
              workloadID, ", name=", endpointID, ")");
}
Result<std::string> WorkloadEndpointStatusKey::DefaultPath() const {
  // The missing fields are called "hostname" and "endpoint" here, where WorkloadEndpointKey
  // reports "node" and "name".
  if (hostname.empty()) {
    return MissingIdentifier("hostname");
  }
  if (orchestratorID.empty()) {
    return MissingIdentifier("orchestrator");
  }
  if (workloadID.empty()) {
    return MissingIdentifier("workload");
  }
  if (endpointID.empty()) {
    return MissingIdentifier("endpoint");
  }
  // The region is checked last although it comes first in the path, so a key lacking both hostname
  // and region reports the hostname. The error is moved out because CheckRegion returns a
  // Result<void>, not the Result<std::string> needed here.
  if (auto region = CheckRegion(regionString); !region) {
    return std::move(region).error();
  }
  // Region "r1", node "node1", orchestrator "k8s", workload "ns1/pod-a" and endpoint "eth0" give
  // "/nerova/tovak/v2/r1/host/node1/workload/k8s/ns1%2fpod-a/endpoint/eth0".
  return JoinText("/nerova/tovak/v2/", regionString, "/host/", hostname, "/workload/", Escaped{orchestratorID}, "/",
              Escaped{workloadID}, "/endpoint/", Escaped{endpointID});
}
Result<std::string> WorkloadEndpointStatusKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> WorkloadEndpointStatusKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<WorkloadEndpointStatus>(*this, bytes);
}
ValueType WorkloadEndpointStatusKey::GetValueType() const { return ValueType::Of<WorkloadEndpointStatus>(); }

// ActiveStatusReportKey

std::string ActiveStatusReportKey::String() const { return JoinText("StatusReport(hostname=", hostname, ")"); }
Result<std::string> ActiveStatusReportKey::DefaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("hostname");
  }
  if (auto region = CheckRegion(regionString); !region) {
    return std::move(region).error();
  }
  return JoinText("/nerova/tovak/v2/", regionString, "/host/", hostname, "/status");
}
Result<std::string> ActiveStatusReportKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> ActiveStatusReportKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<StatusReport>(*this, bytes);
}
ValueType ActiveStatusReportKey::GetValueType() const { return ValueType::Of<StatusReport>(); }

// LastStatusReportKey

std::string LastStatusReportKey::String() const { return JoinText("StatusReport(hostname=", hostname, ")"); }
Result<std::string> LastStatusReportKey::DefaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("hostname");
  }
  if (auto region = CheckRegion(regionString); !region) {
    return std::move(region).error();
  }
  // Only this last segment separates the path from that of ActiveStatusReportKey; the String text
  // and the value type of the two keys are the same.
  return JoinText("/nerova/tovak/v2/", regionString, "/host/", hostname, "/last_reported_status");
}
Result<std::string> LastStatusReportKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> LastStatusReportKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<StatusReport>(*this, bytes);
}
ValueType LastStatusReportKey::GetValueType() const { return ValueType::Of<StatusReport>(); }

// ProfileKey

std::string ProfileKey::String() const { return JoinText("Profile(name=", name, ")"); }
Result<std::string> ProfileKey::DefaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/profile/", Escaped{name});
}
Result<std::string> ProfileKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> ProfileKey::ParseValue(std::string_view bytes) const { return ParseJSONPointer<Profile>(*this, bytes); }
ValueType ProfileKey::GetValueType() const { return ValueType::Of<Profile>(); }

// ProfileRulesKey

std::string ProfileRulesKey::String() const { return JoinText("ProfileRules(name=", profileKey.name, ")"); }
Result<std::string> ProfileRulesKey::DefaultPath() const {
  if (profileKey.name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/profile/", Escaped{profileKey.name}, "/rules");
}
// For profile "p" the rules are stored at "/nerova/v1/policy/profile/p/rules", but the delete path
// is "/nerova/v1/policy/profile/p", shared with the labels key. An empty name still fails, through
// the profile key's own check.
Result<std::string> ProfileRulesKey::DefaultDeletePath() const { return profileKey.DefaultPath(); }
Result<Value> ProfileRulesKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<ProfileRules>(*this, bytes);
}
ValueType ProfileRulesKey::GetValueType() const { return ValueType::Of<ProfileRules>(); }

// ProfileLabelsKey

std::string ProfileLabelsKey::String() const { return JoinText("ProfileLabels(name=", profileKey.name, ")"); }
Result<std::string> ProfileLabelsKey::DefaultPath() const {
  if (profileKey.name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/profile/", Escaped{profileKey.name}, "/labels");
}
Result<std::string> ProfileLabelsKey::DefaultDeletePath() const { return profileKey.DefaultPath(); }
Result<Value> ProfileLabelsKey::ParseValue(std::string_view bytes) const {
  // The value is a label map rather than a record, hence ParseJSONValue; JSON null decodes to an
  // absent map.
  return ParseJSONValue<ProfileLabels>(*this, bytes);
}
ValueType ProfileLabelsKey::GetValueType() const { return ValueType::Of<ProfileLabels>(); }

// TierKey

std::string TierKey::String() const { return JoinText("Tier(name=", name, ")"); }
Result<std::string> TierKey::DefaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/tier/", name, "/metadata");
}
Result<std::string> TierKey::DefaultDeletePath() const {
  // The check is repeated because this path is not derived from DefaultPath. Without it an empty
  // name would yield "/nerova/v1/policy/tier/", the parent of every tier.
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/tier/", name);
}
Result<Value> TierKey::ParseValue(std::string_view bytes) const { return ParseJSONPointer<Tier>(*this, bytes); }
ValueType TierKey::GetValueType() const { return ValueType::Of<Tier>(); }

// NetworkSetKey

std::string NetworkSetKey::GetNamespace() const { return BeforeFirstSlash(name); }
std::string NetworkSetKey::String() const { return JoinText("NetworkSet(name=", name, ")"); }
Result<std::string> NetworkSetKey::DefaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  // A namespaced name stays one segment: "ns1/set-a" ends the path as "ns1%2fset-a".
  return JoinText("/nerova/v1/netset/", Escaped{name});
}
Result<std::string> NetworkSetKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> NetworkSetKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<NetworkSet>(*this, bytes);
}
ValueType NetworkSetKey::GetValueType() const { return ValueType::Of<NetworkSet>(); }

// HostMetadataKey

std::string HostMetadataKey::String() const { return JoinText("Node(name=", hostname, ")"); }
Result<std::string> HostMetadataKey::DefaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/host/", hostname, "/metadata");
}
Result<std::string> HostMetadataKey::DefaultDeletePath() const {
  if (hostname.empty()) {
    return MissingIdentifier("name");
  }
  // This is the parent of the metadata entry, and also the prefix of the same node's WireGuard and
  // endpoint paths.
  return JoinText("/nerova/v1/host/", hostname);
}
Result<Value> HostMetadataKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<HostMetadata>(*this, bytes);
}
ValueType HostMetadataKey::GetValueType() const { return ValueType::Of<HostMetadata>(); }

// WireguardKey

std::string WireguardKey::String() const { return JoinText("Node(nodename=", nodeName, ")"); }
Result<std::string> WireguardKey::DefaultPath() const {
  if (nodeName.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/host/", nodeName, "/wireguard");
}
// Unlike HostMetadataKey, the delete path stays on the record itself and does not climb to the
// node.
Result<std::string> WireguardKey::DefaultDeletePath() const { return DefaultPath(); }
Result<Value> WireguardKey::ParseValue(std::string_view bytes) const {
  return ParseJSONPointer<Wireguard>(*this, bytes);
}
ValueType WireguardKey::GetValueType() const { return ValueType::Of<Wireguard>(); }

// List options

std::string HostEndpointStatusListOptions::DefaultPathRoot() const {
  // An endpointID without a hostname is ignored, since the path cannot skip the host level.
  if (hostname.empty()) {
    return "/nerova/tovak/v1/host";
  }
  if (endpointID.empty()) {
    return JoinText("/nerova/tovak/v1/host/", hostname, "/endpoint");
  }
  // With both fields set the root equals HostEndpointStatusKey's DefaultPath, so it names a single
  // entry.
  return JoinText("/nerova/tovak/v1/host/", hostname, "/endpoint/", Escaped{endpointID});
}

std::string WorkloadEndpointStatusListOptions::DefaultPathRoot() const {
  // The region is the outermost level, so without it the other fields have no effect, even when
  // set.
  if (regionString.empty()) {
    return "/nerova/tovak/v2/";
  }
  std::string root = JoinText("/nerova/tovak/v2/", regionString, "/host");
  if (hostname.empty()) {
    return root;
  }
  // From here the root grows in place, and each early return hands back the levels added so far. A
  // workloadID set without an orchestratorID is therefore not used.
  AppendText(root, "/", hostname, "/workload");
  if (orchestratorID.empty()) {
    return root;
  }
  AppendText(root, "/", Escaped{orchestratorID});
  if (workloadID.empty()) {
    return root;
  }
  // The fixed "/endpoint" level is added together with the workload, so "ns1/pod-a" without an
  // endpointID ends in "/ns1%2fpod-a/endpoint".
  AppendText(root, "/", Escaped{workloadID}, "/endpoint");
  if (endpointID.empty()) {
    return root;
  }
  // With all five fields set the result matches WorkloadEndpointStatusKey's DefaultPath, provided
  // the region holds no slash.
  AppendText(root, "/", Escaped{endpointID});
  return root;
}

}  // namespace nerova::backend::model
