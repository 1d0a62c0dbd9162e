#pragma once
// tovak/config/config.h: the agent's configuration record, its sources and its resolution.
//
//   Config              every setting of the agent: 220 parameters, the encapsulation flags,
//                       the nftables switch, the raw texts of each source, the last error
//   Source              where raw texts come from, by increasing priority: defaults, the three
//                       datastore levels, the configuration file, the environment, internal
//                       overrides
//   New                 a record at its defaults (the host name included); the first call
//                       builds the process-wide parameter table
//   ParamForField       the parameter a field's tag describes
//   ConfigInterface     what the calculation graph uses of a record
//   SafeParamsEqual     equality of two parameter values, as the changed set compares them
//
//   Config config = New();
//   NEROVA_TRY(bool changed, config.UpdateFrom(LoadConfigFromEnvironment(environ),
//                                               Source::kEnvironmentVariable));
//   config.LogSeverityScreen;   // "INFO", or what the environment gave
//
// A tag reads "keyword(arguments);default;flags": the keyword picks the parameter type
// (keywords.h), the arguments configure it (integer ranges "int(0:65535)", seconds bounds
// "seconds(1:60)", the file words "must-exist" and "executable", the choices of "oneof", the
// flags of "regexp"), the default is parsed by the parameter itself, and the flags are
// "non-zero" ("none" is refused), "die-on-fail" (a bad value fails the whole resolution),
// "local" (datastore values are ignored) and "skip-default-validation" (the default text is the
// value as it stands).
//
// Resolution starts from the defaults and takes each parameter from the highest-priority
// source that gives it; names match in any letter case, and within one source they are taken
// in byte order of their spelling. A raw "none" stands for the zero value; an empty raw text
// counts as not given. A record has no lock: each task works on its own record or copy.
// Copies share the compiled patterns, which nothing changes.

#include "lib/apiconfig/config.h"
#include "lib/std/errors/errors.h"
#include "platform/os/env.h"
#include "platform/os/hostname.h"
#include "tovak/config/config_fields.h"
#include "tovak/config/param.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovak {
class ConfigUpdate;
}  // namespace tovak

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::tovak::config {

using StringMap = std::map<std::string, std::string>;
using DurationMap = std::map<std::string, Duration>;
/// Raw texts by parameter name, as one source gives them (or the winning ones).
using RawMap = std::map<std::string, std::string>;
/// The canonical names of the parameters a resolution changed.
using ChangedFields = std::set<std::string>;

/// Where a raw text comes from; a higher value wins.
enum class Source : uint8_t {
  kDefault = 0,
  kDatastoreGlobal = 1,
  kDatastorePerNodeSelector = 2,
  kDatastorePerHost = 3,
  kConfigFile = 4,
  kEnvironmentVariable = 5,
  kInternalOverride = 6,
};

/// "<default>", "datastore (global)", "datastore (per-node-selector)", "datastore (per-host)",
/// "config file", "environment variable", "internal override"; "<unknown(n)>" for others.
std::string ToString(Source source);
/// Whether the source is of this node rather than the datastore: defaults, the file, the
/// environment and internal overrides (other numbers are not).
bool IsLocal(Source source);
void FormatGo(stdx::gofmt::Printer& p, Source source);

/// The encapsulations the IP pools use; the agent's start-up sets them.
struct EncapsulationFlags {
  bool IPIPEnabled = false;
  bool VXLANEnabled = false;
  bool VXLANEnabledV6 = false;
  bool NoEncapNeeded = false;

  friend bool operator==(const EncapsulationFlags&, const EncapsulationFlags&) = default;
};

/// The Kubernetes distribution a cluster runs.
enum class Provider : uint8_t {
  kNone = 0,
  kEKS = 1,
  kGKE = 2,
  kAKS = 3,
  kOpenShift = 4,
  kDockerEnterprise = 5,
};

/// "" for none, "EKS", "GKE", "AKS", "OpenShift", "DockerEnterprise"; "<unknown-provider(n)>"
/// for other numbers.
std::string ToString(Provider provider);
void FormatGo(stdx::gofmt::Printer& p, Provider provider);
/// The provider whose text equals text in any letter case ("" names none), with "ecs" naming
/// EKS too; "unknown provider <text>" otherwise.
Result<Provider> ProviderFromString(std::string_view text);

/// Loads the datastore client configuration from the environment.
using LoadClientConfigFunction = std::function<Result<apiconfig::NerovaAPIConfig>()>;

/// Where a record finds the host's name when it applies the defaults: the name the system
/// reports, else the HOSTNAME variable of env. Both must outlive the record and its copies.
struct HostNameSources {
  const platform::os::HostNameSource* hostName = &platform::os::SystemHostName();
  const platform::os::Env* env = &platform::os::ProcessEnv();
};

/// What the calculation graph uses of its record.
class ConfigInterface {
 public:
  virtual ~ConfigInterface() = default;
  virtual RawMap RawValues() const = 0;
  virtual ::tovak::ConfigUpdate ToConfigUpdate() const = 0;
  virtual Result<bool> UpdateFrom(const RawMap& raw, Source source) = 0;
};

/// The agent's configuration. Made by New; a default-constructed record is the zero record
/// (every field at its type's zero value), which only the parameter table uses.
class Config final : public ConfigInterface, public ConfigFields {
 public:
#define NEROVA_TOVAK_CONFIG_MEMBER(name, type, tag) type name{};
#define NEROVA_TOVAK_CONFIG_SKIP(name)
  NEROVA_TOVAK_CONFIG_FIELDS(NEROVA_TOVAK_CONFIG_MEMBER, NEROVA_TOVAK_CONFIG_SKIP)
#undef NEROVA_TOVAK_CONFIG_MEMBER
#undef NEROVA_TOVAK_CONFIG_SKIP

  /// Set by the agent's start-up from the IP pools.
  EncapsulationFlags Encapsulation;
  /// Selects the nftables settings in the accessors below; false on this platform.
  bool NFTablesEnabled = false;
  /// The error of the last failed resolution or validation; never cleared.
  std::optional<Error> Err;

  Config() = default;

  // Sources and resolution.

  // ConfigInterface
  /// A copy of the winning raw texts: each parameter's under its canonical name, each unknown
  /// name's under its own spelling.
  RawMap RawValues() const override;
  /// A message holding every stored source map (keyed by source number, with the source's
  /// text) and the winning raw texts.
  ::tovak::ConfigUpdate ToConfigUpdate() const override;
  /// Replaces source's raw texts (empty ones dropped, logged) and resolves again: whether any
  /// parameter changed, or the error that stopped the resolution. Values whose names
  /// IsSensitiveParam flags are logged as "<redacted>".
  Result<bool> UpdateFrom(const RawMap& raw, Source source) override;

  /// Sets one internal override (name as written) and resolves again, as UpdateFrom.
  Result<bool> OverrideParam(std::string_view name, std::string_view value);
  /// Replaces every stored source map by the message's (the low 8 bits of a key name the
  /// source; empty texts are kept) and resolves again: the changed parameters, or the error.
  Result<ChangedFields> UpdateFromConfigUpdate(const ::tovak::ConfigUpdate& message);
  /// An independent record with the same state.
  Config Copy() const { return *this; }

  /// Checks a resolved record for settings that cannot work together; the last failing check
  /// gives the error, which is also stored in Err.
  Result<void> Validate();
  /// The datastore client configuration from the environment, with the datastore type, the
  /// etcd endpoints and files given in this node's file or environment laid over it, and node
  /// polling turned off when nothing needs it. A failing loader is a Panic (panic-level log).
  apiconfig::NerovaAPIConfig DatastoreConfig() const;
  /// Replaces how DatastoreConfig loads the datastore client configuration.
  void SetLoadClientConfigFromEnvironmentFunction(LoadClientConfigFunction load);

  // Derived settings.

  /// The nftables setting when NFTablesEnabled, else the iptables one.
  const std::string& FilterAllowAction() const;
  const std::string& MangleAllowAction() const;
  const std::string& FilterDenyAction() const;
  uint32_t MarkMask() const;
  Duration TableRefreshInterval() const;
  /// FlowLogsLocalReporter is "Enabled".
  bool FlowLogsLocalReporterEnabled() const;
  /// Flow logs go to a server or to the local reporter.
  bool FlowLogsEnabled() const;
  /// ProgramClusterRoutes is "Enabled" or "EnabledIPIPOnly".
  bool ProgramIPIPClusterRoutes() const;
  /// ProgramClusterRoutes is "Enabled" or "EnabledNoEncapOnly".
  bool ProgramNoEncapClusterRoutes() const;
  /// Variant is "Nerova".
  bool IsLeader() const;
  /// InterfacePrefix split at every comma, items kept as they are.
  std::vector<std::string> InterfacePrefixes() const;
  /// Whether anything suggests an OpenStack deployment: the cluster type, a metadata address
  /// or port other than the defaults, or the interface prefix "tap" (each logged at debug).
  bool OpenstackActive() const;
  /// The provider named by the first item of ClusterType (split at commas, not trimmed) that
  /// names one; none when no item does.
  Provider KubernetesProvider() const;
  /// The Maglev lookup table size: the first prime not below 5 x the endpoints per service.
  int64_t BPFLUTSizeMaglev() const;
  /// BPFLUTSizeMaglev x BPFMaglevMaxServices.
  int64_t BPFMapSizeMaglev() const;
  /// RouteTableRanges when set (warning when the older RouteTableRange is set as well), else
  /// RouteTableRange when set (with a deprecation warning), else the one range 1-250.
  std::vector<idalloc::IndexRange> RouteTableIndices() const;
  const std::string& GetBPFAttachType() const { return BPFAttachType; }
  /// IstioAmbientMode is "Enabled".
  bool IsIstioAmbientModeEnabled() const;

  // ConfigFields
  bool SetField(std::string_view name, const ParamValue& value) override;

 private:
  friend Config New(const HostNameSources& host);

  // Every parameter at its default, then the host name.
  void ApplyDefaults();
  // Resolves every parameter again from the stored source maps.
  Result<ChangedFields> Resolve();
  // Whether name (any letter case) is among the names the file or the environment gave.
  bool LocallyGiven(std::string_view name) const;

  RawMap internalOverrides_;
  std::map<Source, RawMap> sourceToRawConfig_;
  RawMap rawValues_;
  LoadClientConfigFunction loadClientConfigFromEnvironment_;
  HostNameSources host_;
};

/// A record with every parameter at its default and no source maps. The first call builds
/// the parameter table; a tag that does not parse, an unknown keyword, a bad keyword argument
/// or a default its own parameter refuses is a Panic there. host gives the host name.
Config New(const HostNameSources& host = {});

/// The parameter of a field's tag, configured from the keyword's arguments, with its metadata
/// still empty; and the tag's default text and flags text ("" when absent). A tag that does
/// not match the grammar, an unknown keyword or a number in the arguments that does not read
/// is a Panic (panic-level log naming the field).
struct FieldParam {
  ParamPtr param;
  std::string defaultText;
  std::string flags;
};
FieldParam ParamForField(std::string_view fieldName, std::string_view tag);

/// Whether two parameter values are equal: both absent, or of the same type and equal, with
/// patterns compared by source text and addresses as addresses (an IPv4 address equals its
/// IPv4-mapped form).
bool SafeParamsEqual(const ParamValue& a, const ParamValue& b);

/// The smallest prime not below i; i above 65521 is a Panic ("Integer has no next prime
/// uint16").
uint16_t NextPrimeUint16(int64_t i);

}  // namespace nerova::tovak::config
