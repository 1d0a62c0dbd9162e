#include "lib/backend/model/endpoint_keys.h"

#include "lib/backend/model/decode.h"
#include "lib/backend/model/path_text.h"
#include "lib/backend/model/values.h"
#include "lib/errors/errors.h"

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
  if (slash == std::string::npos) {
    return std::string();
  }
  return text.substr(0, slash);
}

// The checks every status report key makes after its own fields.
Result<void> CheckRegion(const std::string& regionString) {
  if (regionString.empty()) {
    return MissingIdentifier("regionString");
  }
  if (regionString.find('/') != std::string::npos) {
    return ErrorSlashInRegionString(regionString);
  }
  return {};
}

}  // namespace

Error ErrorSlashInRegionString(std::string_view region) {
  return Error::New(JoinText("RegionString ", region, " is invalid because it includes a slash"));
}

// HostEndpointKey

std::string HostEndpointKey::String() const {
  return JoinText("HostEndpoint(node=", hostname, ", name=", endpointID, ")");
}
Result<std::string> HostEndpointKey::defaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("node");
  }
  if (endpointID.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/host/", hostname, "/endpoint/", Escaped{endpointID});
}
Result<std::string> HostEndpointKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> HostEndpointKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<HostEndpoint>(*this, bytes);
}
ValueType HostEndpointKey::valueType() const { return ValueType::Of<HostEndpoint>(); }

// WorkloadEndpointKey

std::string WorkloadEndpointKey::GetNamespace() const { return BeforeFirstSlash(workloadID); }
std::string WorkloadEndpointKey::String() const {
  return JoinText("WorkloadEndpoint(node=", hostname, ", orchestrator=", orchestratorID, ", workload=", workloadID,
              ", name=", endpointID, ")");
}
Result<std::string> WorkloadEndpointKey::defaultPath() const {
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
  return JoinText("/nerova/v1/host/", hostname, "/workload/", Escaped{orchestratorID}, "/", Escaped{workloadID},
              "/endpoint/", Escaped{endpointID});
}
Result<std::string> WorkloadEndpointKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> WorkloadEndpointKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<WorkloadEndpoint>(*this, bytes);
}
ValueType WorkloadEndpointKey::valueType() const { return ValueType::Of<WorkloadEndpoint>(); }

// HostEndpointStatusKey

std::string HostEndpointStatusKey::String() const {
  return JoinText("HostEndpointStatus(hostname=", hostname, ", name=", endpointID, ")");
}
Result<std::string> HostEndpointStatusKey::defaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("node");
  }
  if (endpointID.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/tovak/v1/host/", hostname, "/endpoint/", Escaped{endpointID});
}
Result<std::string> HostEndpointStatusKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> HostEndpointStatusKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<HostEndpointStatus>(*this, bytes);
}
ValueType HostEndpointStatusKey::valueType() const { return ValueType::Of<HostEndpointStatus>(); }

// WorkloadEndpointStatusKey

std::string WorkloadEndpointStatusKey::String() const {
  return JoinText("WorkloadEndpointStatus(hostname=", hostname, ", orchestrator=", orchestratorID, ", workload=",
              workloadID, ", name=", endpointID, ")");
}
Result<std::string> WorkloadEndpointStatusKey::defaultPath() const {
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
  if (auto region = CheckRegion(regionString); !region) {
    return std::move(region).error();
  }
  return JoinText("/nerova/tovak/v2/", regionString, "/host/", hostname, "/workload/", Escaped{orchestratorID}, "/",
              Escaped{workloadID}, "/endpoint/", Escaped{endpointID});
}
Result<std::string> WorkloadEndpointStatusKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> WorkloadEndpointStatusKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<WorkloadEndpointStatus>(*this, bytes);
}
ValueType WorkloadEndpointStatusKey::valueType() const { return ValueType::Of<WorkloadEndpointStatus>(); }

// ActiveStatusReportKey

std::string ActiveStatusReportKey::String() const { return JoinText("StatusReport(hostname=", hostname, ")"); }
Result<std::string> ActiveStatusReportKey::defaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("hostname");
  }
  if (auto region = CheckRegion(regionString); !region) {
    return std::move(region).error();
  }
  return JoinText("/nerova/tovak/v2/", regionString, "/host/", hostname, "/status");
}
Result<std::string> ActiveStatusReportKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> ActiveStatusReportKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<StatusReport>(*this, bytes);
}
ValueType ActiveStatusReportKey::valueType() const { return ValueType::Of<StatusReport>(); }

// LastStatusReportKey

std::string LastStatusReportKey::String() const { return JoinText("StatusReport(hostname=", hostname, ")"); }
Result<std::string> LastStatusReportKey::defaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("hostname");
  }
  if (auto region = CheckRegion(regionString); !region) {
    return std::move(region).error();
  }
  return JoinText("/nerova/tovak/v2/", regionString, "/host/", hostname, "/last_reported_status");
}
Result<std::string> LastStatusReportKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> LastStatusReportKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<StatusReport>(*this, bytes);
}
ValueType LastStatusReportKey::valueType() const { return ValueType::Of<StatusReport>(); }

// ProfileKey

std::string ProfileKey::String() const { return JoinText("Profile(name=", name, ")"); }
Result<std::string> ProfileKey::defaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/profile/", Escaped{name});
}
Result<std::string> ProfileKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> ProfileKey::parseValue(std::string_view bytes) const { return parseJSONPointer<Profile>(*this, bytes); }
ValueType ProfileKey::valueType() const { return ValueType::Of<Profile>(); }

// ProfileRulesKey

std::string ProfileRulesKey::String() const { return JoinText("ProfileRules(name=", profileKey.name, ")"); }
Result<std::string> ProfileRulesKey::defaultPath() const {
  if (profileKey.name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/profile/", Escaped{profileKey.name}, "/rules");
}
Result<std::string> ProfileRulesKey::defaultDeletePath() const { return profileKey.defaultPath(); }
Result<Value> ProfileRulesKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<ProfileRules>(*this, bytes);
}
ValueType ProfileRulesKey::valueType() const { return ValueType::Of<ProfileRules>(); }

// ProfileLabelsKey

std::string ProfileLabelsKey::String() const { return JoinText("ProfileLabels(name=", profileKey.name, ")"); }
Result<std::string> ProfileLabelsKey::defaultPath() const {
  if (profileKey.name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/profile/", Escaped{profileKey.name}, "/labels");
}
Result<std::string> ProfileLabelsKey::defaultDeletePath() const { return profileKey.defaultPath(); }
Result<Value> ProfileLabelsKey::parseValue(std::string_view bytes) const {
  return parseJSONValue<ProfileLabels>(*this, bytes);
}
ValueType ProfileLabelsKey::valueType() const { return ValueType::Of<ProfileLabels>(); }

// TierKey

std::string TierKey::String() const { return JoinText("Tier(name=", name, ")"); }
Result<std::string> TierKey::defaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/tier/", name, "/metadata");
}
Result<std::string> TierKey::defaultDeletePath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/policy/tier/", name);
}
Result<Value> TierKey::parseValue(std::string_view bytes) const { return parseJSONPointer<Tier>(*this, bytes); }
ValueType TierKey::valueType() const { return ValueType::Of<Tier>(); }

// NetworkSetKey

std::string NetworkSetKey::GetNamespace() const { return BeforeFirstSlash(name); }
std::string NetworkSetKey::String() const { return JoinText("NetworkSet(name=", name, ")"); }
Result<std::string> NetworkSetKey::defaultPath() const {
  if (name.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/netset/", Escaped{name});
}
Result<std::string> NetworkSetKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> NetworkSetKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<NetworkSet>(*this, bytes);
}
ValueType NetworkSetKey::valueType() const { return ValueType::Of<NetworkSet>(); }

// HostMetadataKey

std::string HostMetadataKey::String() const { return JoinText("Node(name=", hostname, ")"); }
Result<std::string> HostMetadataKey::defaultPath() const {
  if (hostname.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/host/", hostname, "/metadata");
}
Result<std::string> HostMetadataKey::defaultDeletePath() const {
  if (hostname.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/host/", hostname);
}
Result<Value> HostMetadataKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<HostMetadata>(*this, bytes);
}
ValueType HostMetadataKey::valueType() const { return ValueType::Of<HostMetadata>(); }

// WireguardKey

std::string WireguardKey::String() const { return JoinText("Node(nodename=", nodeName, ")"); }
Result<std::string> WireguardKey::defaultPath() const {
  if (nodeName.empty()) {
    return MissingIdentifier("name");
  }
  return JoinText("/nerova/v1/host/", nodeName, "/wireguard");
}
Result<std::string> WireguardKey::defaultDeletePath() const { return defaultPath(); }
Result<Value> WireguardKey::parseValue(std::string_view bytes) const {
  return parseJSONPointer<Wireguard>(*this, bytes);
}
ValueType WireguardKey::valueType() const { return ValueType::Of<Wireguard>(); }

// List options

std::string HostEndpointStatusListOptions::defaultPathRoot() const {
  if (hostname.empty()) {
    return "/nerova/tovak/v1/host";
  }
  if (endpointID.empty()) {
    return JoinText("/nerova/tovak/v1/host/", hostname, "/endpoint");
  }
  return JoinText("/nerova/tovak/v1/host/", hostname, "/endpoint/", Escaped{endpointID});
}

std::string WorkloadEndpointStatusListOptions::defaultPathRoot() const {
  if (regionString.empty()) {
    return "/nerova/tovak/v2/";
  }
  std::string root = JoinText("/nerova/tovak/v2/", regionString, "/host");
  if (hostname.empty()) {
    return root;
  }
  AppendText(root, "/", hostname, "/workload");
  if (orchestratorID.empty()) {
    return root;
  }
  AppendText(root, "/", Escaped{orchestratorID});
  if (workloadID.empty()) {
    return root;
  }
  AppendText(root, "/", Escaped{workloadID}, "/endpoint");
  if (endpointID.empty()) {
    return root;
  }
  AppendText(root, "/", Escaped{endpointID});
  return root;
}

}  // namespace nerova::backend::model
