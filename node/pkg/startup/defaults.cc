/*
 * Makes sure the cluster-wide resources a starting node relies on are stored, creating what is
 * absent and keeping values that are already set. EnsureDefaultConfig runs the configuration steps
 * in order, while ConfigureIPPools settles the address pool from the environment, the kubeadm
 * config map and built-in defaults, then hands the result to CreateIPPool. The functions share no
 * state except the datastore behind the client. Several nodes may start at once, so a create that
 * finds the resource already there counts as success. Unusable pool settings are logged and end in
 * Terminate(), whereas the Ensure functions hand datastore errors back to their caller.
 */
#include "node/pkg/startup/defaults.h"

#include "api/bgp_configuration.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/tovak_configuration.h"
#include "lib/clientv3/client.h"
#include "lib/errors/errors.h"
#include "lib/selector/selector.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/regexp/regexp.h"
#include "pkg/buildinfo/buildinfo.h"
#include "platform/k8s/core/config_map.h"
#include "platform/log/log.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <array>
#include <vector>

namespace nerova::node::startup {
namespace {

namespace log = platform::log;

// The last resort for IPv4: ConfigureIPPools takes it when neither NEROVA_IPV4POOL_CIDR nor the
// kubeadm config map supplies a range.
constexpr std::string_view kDefaultIPv4Pool = "192.168.0.0/16";

// The pool's stored mode for an IP-in-IP or VXLAN text (already lower case).
std::optional<std::string> PoolMode(std::string_view text) {
  // An unset mode counts as switched off, so a pool gets encapsulation only when it is asked for.
  if (text.empty() || text == "off" || text == "never") {
    return std::string(api::kEncapNever);
  }
  if (text == "always") {
    return std::string(api::kEncapAlways);
  }
  if (text == "crosssubnet" || text == "cross-subnet") {
    return std::string(api::kEncapCrossSubnet);
  }
  // An empty result means the word is unknown. The caller reports it, because it knows which
  // variable the text came from.
  return std::nullopt;
}

// Reads the text as a base 10 integer and checks no range; BlockSize passes the number on to
// ValidateBlockSize for that.
Result<int> ParseBlockSizeEnvironment(const std::string& text) {
  auto parsed = stdx::gofmt::ParseInt(text, 10, 64);
  if (!parsed) {
    log::WithError(parsed.error()).Error("Unable to convert blocksize to int");
    return Terminate();
  }
  return static_cast<int>(*parsed);
}

// The size is a prefix length, so a larger number means a smaller block. IPv4 allows 20 to 32,
// which is 4096 addresses down to one, and IPv6 allows 116 to 128, the same span. The defaults 26
// and 122 both give 64 addresses per block.
Result<void> ValidateBlockSize(int version, int size) {
  if (version == 4 && (size < 20 || size > 32)) {
    log::Errorf("Invalid blocksize %d for version %d", size, version);
    return Terminate();
  }
  if (version == 6 && (size < 116 || size > 128)) {
    log::Errorf("Invalid blocksize %d for version %d", size, version);
    return Terminate();
  }
  if (version != 4 && version != 6) {
    log::Errorf("Invalid ip version specified (%d) when validating blocksize", version);
    return Terminate();
  }
  return Ok();
}

// An empty selector is accepted without parsing. Any other text only has to parse here; the pool
// later stores the original string, not the parsed form.
Result<void> ValidateNodeSelector(int version, const std::string& selector) {
  if (selector.empty()) {
    return Ok();
  }
  if (auto parsed = selector::Parse(selector); !parsed) {
    log::Errorf("Invalid node selector '%s' for version %d: %s", selector, version, parsed.error());
    return Terminate();
  }
  return Ok();
}

// The block size of a family: its variable when set, else the default; validated.
Result<int> BlockSize(const platform::os::Env& env, std::string_view variable, int version, int fallback) {
  // The fallback goes through the same validation as a configured size, so a default changed to
  // something out of range would stop the start-up too.
  int size = fallback;
  if (auto text = env.Lookup(variable)) {
    NEROVA_TRY(size, ParseBlockSizeEnvironment(*text));
  }
  NEROVA_CHECK(ValidateBlockSize(version, size));
  return size;
}

// "Ignoring conflict when setting value %s" and friends: the identifier of an identifier error.
std::string IdentifierOf(const Error& err) {
  // Errors without an identifier fall back to their whole message, so the log line still says
  // something useful.
  if (const auto* typed = errors::As<errors::IdentifierError>(err)) {
    return typed->Identifier().String();
  }
  return err.Message();
}

// Takes the optional error of a write result directly. No error gives false, so a caller may
// dereference the error inside the branch where this returned true. UpdateConflict follows the
// same rule.
bool AlreadyExists(const std::optional<Error>& err) {
  return err && errors::As<errors::ErrorResourceAlreadyExists>(*err) != nullptr;
}
bool UpdateConflict(const std::optional<Error>& err) {
  return err && errors::As<errors::ErrorResourceUpdateConflict>(*err) != nullptr;
}
bool DoesNotExist(const Error& err) { return errors::As<errors::ErrorResourceDoesNotExist>(err) != nullptr; }

// Reads the "default" configuration, creates it when it is absent, and otherwise fills in only the
// fields that are still unset. Values somebody has already chosen survive every restart.
Result<void> EnsureGlobalTovakConfig(const Context& ctx, clientv3::Interface& client) {
  auto configs = client.TovakConfigurations();
  auto got = configs->Get(ctx, "default", {});
  // Only a missing resource leads on to the create below. Any other read error ends the call,
  // since it does not tell whether a configuration is stored.
  if (!got && !DoesNotExist(got.error())) {
    log::WithFields({{"error", got.error()}, {"TovakConfig", "default"}}).Error("Error getting Tovak global config");
    return got.error();
  }
  if (!got) {
    api::TovakConfiguration config;
    config.metadata.name = "default";
    // This sets the interval to zero, which differs from leaving it unset: the field is optional,
    // so on the next start a stored zero counts as assigned.
    config.spec.reportingInterval = platform::k8s::meta::Duration{};
    config.spec.logSeverityScreen = "Info";
    auto created = configs->Create(ctx, config, {});
    // Another node may create the resource between the read above and this create. Its version is
    // kept, and this call succeeds.
    if (AlreadyExists(created.error)) {
      log::Infof("Ignoring conflict when setting value %s", IdentifierOf(*created.error));
    } else if (created.error) {
      log::WithFields({{"error", *created.error}, {"TovakConfig", "default"}}).Error("Error creating Tovak global config");
      return *created.error;
    }
    return Ok();
  }
  // The update below sends back the object as it was read, with just the gaps filled, so settings
  // this function does not know about are carried along.
  api::TovakConfiguration config = std::move(got).value();
  bool filled = false;
  if (config.spec.reportingInterval) {
    log::WithField("ReportingInterval", stdx::gofmt::FormatDuration(config.spec.reportingInterval->duration))
        .Debug("Global Tovak value already assigned");
  } else {
    config.spec.reportingInterval = platform::k8s::meta::Duration{};
    filled = true;
  }
  if (!config.spec.logSeverityScreen.empty()) {
    log::WithField("LogSeverityScreen", config.spec.logSeverityScreen).Debug("Global Tovak value already assigned");
  } else {
    config.spec.logSeverityScreen = "Info";
    filled = true;
  }
  // With both fields already set nothing is written, so an ordinary restart costs one read and
  // cannot run into an update conflict.
  if (filled) {
    auto updated = configs->Update(ctx, config, {});
    if (UpdateConflict(updated.error)) {
      log::Infof("Ignoring conflict when setting value %s", IdentifierOf(*updated.error));
    } else if (updated.error) {
      log::WithFields({{"error", *updated.error}, {"TovakConfig", "default"}}).Error("Error updating Tovak global config");
      return *updated.error;
    }
  }
  return Ok();
}

// Does for a single node what EnsureGlobalTovakConfig does for the cluster, with one field to
// fill. The resource name is "node." plus the node's name, so node-y uses "node.node-y".
Result<void> EnsureNodeTovakConfig(const Context& ctx, clientv3::Interface& client, const std::string& nodeName) {
  auto configs = client.TovakConfigurations();
  const std::string name = "node." + nodeName;
  auto got = configs->Get(ctx, name, {});
  if (!got && !DoesNotExist(got.error())) {
    log::WithFields({{"error", got.error()}, {"TovakConfig", name}}).Error("Error getting Tovak node config");
    return got.error();
  }
  if (!got) {
    api::TovakConfiguration config;
    config.metadata.name = name;
    config.spec.defaultEndpointToHostAction = "Return";
    auto created = configs->Create(ctx, config, {});
    if (AlreadyExists(created.error)) {
      log::Infof("Ignoring resource exists error when setting value %s", IdentifierOf(*created.error));
    } else if (created.error) {
      log::WithFields({{"error", *created.error}, {"TovakConfig", name}}).Error("Error creating Tovak node config");
      return *created.error;
    }
    return Ok();
  }
  api::TovakConfiguration config = std::move(got).value();
  // A stored action is kept whatever it says; "Return" is written only where the field is empty.
  if (!config.spec.defaultEndpointToHostAction.empty()) {
    log::WithField("DefaultEndpointToHostAction", config.spec.defaultEndpointToHostAction)
        .Debug("Host Tovak value already assigned");
    return Ok();
  }
  config.spec.defaultEndpointToHostAction = "Return";
  auto updated = configs->Update(ctx, config, {});
  if (UpdateConflict(updated.error)) {
    log::Infof("Ignoring conflict when setting value %s", IdentifierOf(*updated.error));
  } else if (updated.error) {
    log::WithFields({{"error", *updated.error}, {"TovakConfig", name}}).Error("Error updating Tovak node config");
    return *updated.error;
  }
  return Ok();
}

}  // namespace

// Only 0, f, n, no and false, in any letter case, give false. Every other value gives true,
// including words such as "off", and the fallback applies only when the lookup finds no value. The
// outcome is logged either way, so the log shows which settings were defaulted.
bool EvaluateENVBool(std::string_view name, bool fallback, const platform::os::Env& env) {
  const auto value = env.Lookup(name);
  if (!value) {
    log::Infof("%s is %t (defaulted) through environment variable", name, fallback);
    return fallback;
  }
  const std::string lower = stdx::ascii::ToLower(*value);
  const bool result = !(lower == "0" || lower == "f" || lower == "n" || lower == "no" || lower == "false");
  log::Infof("%s is %t through environment variable", name, result);
  return result;
}

// Builds a random unique local /48: the fixed byte 0xfd followed by 40 random bits, with the other
// ten bytes left at zero. Random bytes 12 34 56 78 9a, for example, give fd12:3456:789a::/48.
Result<std::string> GenerateIPv6ULAPrefix() {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = 0xfd;
  // RAND_bytes returns 1 on success. Any other result must not be used, since the prefix would
  // then lack its random part and could be the same in different clusters.
  if (RAND_bytes(bytes.data() + 1, 5) != 1) {
    return Error::New("failed to read random bytes for the IPv6 unique local prefix");
  }
  return net::IPNet(net::IP::FromArray(bytes), *net::IPMask::CIDRMask(48, 128)).String();
}

// Always returns an error, which ConfigureIPPools takes as the signal to use kDefaultIPv4Pool
// itself. The fallback argument is therefore ignored.
Result<std::string> GetDefaultIPv4Pool(std::string_view /*fallback*/) {
  constexpr std::string_view kUnsupported = "getting default pool based on host interface unsupported on this OS";
  log::Debug(kUnsupported);
  return Error::New(std::string(kUnsupported));
}

// Finds the first podSubnet entry in the map's values and splits it into at most one range per
// family. A map without such an entry is not an error: both fields come back empty and the
// caller's defaults apply. A null map is an error, so callers check for it first.
Result<KubeadmCIDRs> ExtractKubeadmCIDRs(const platform::k8s::core::ConfigMap* map) {
  if (map == nullptr) {
    return Error::New("invalid config map");
  }
  static const stdx::regexp::Regexp kPodSubnet = stdx::regexp::MustCompile("podSubnet: (.*)");
  std::string subnets;
  bool found = false;
  for (const auto& [key, value] : map->data) {
    // The dot does not match a newline, so the capture ends with the line and the rest of the YAML
    // stays out of it.
    if (re2::RE2::PartialMatch(value, *kPodSubnet, &subnets)) {
      found = true;
      break;
    }
  }
  KubeadmCIDRs out;
  if (!found) {
    return out;
  }
  size_t start = 0;
  while (out.v4.empty() || out.v6.empty()) {
    const size_t comma = subnets.find(',', start);
    const std::string part = subnets.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto parsed = net::ParseCIDR(part);
    // A part that does not parse ends the search, but ranges found before it are still returned.
    if (!parsed) {
      break;
    }
    if (parsed->ip.Version() == 4 && out.v4.empty()) {
      out.v4 = part;
    } else if (parsed->ip.Version() == 6 && out.v6.empty()) {
      out.v6 = part;
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

// Turns the settings into a pool and stores it. The mode texts must already be lower case, because
// PoolMode compares them exactly: "Always" would be rejected as unrecognized.
Result<void> CreateIPPool(const Context& ctx, clientv3::Interface& client, const PoolSettings& settings) {
  const auto ipip = PoolMode(settings.ipipMode);
  if (!ipip) {
    log::Errorf("Unrecognized IPIP mode specified in NEROVA_IPV4POOL_IPIP '%s'", settings.ipipMode);
    return Terminate();
  }
  const auto vxlan = PoolMode(settings.vxlanMode);
  if (!vxlan) {
    log::Errorf("Unrecognized VXLAN mode specified in NEROVA_IPV%dPOOL_VXLAN '%s'", 4, settings.vxlanMode);
    return Terminate();
  }
  NEROVA_TRY(auto parsed, net::ParseCIDR(settings.cidr));
  const int version = parsed.ip.Version();
  api::IPPool pool;
  pool.metadata.name = settings.name;
  // Stores the text of the parsed network, not settings.cidr as it was given.
  pool.spec.cidr = parsed.net.String();
  pool.spec.natOutgoing = settings.natOutgoing;
  pool.spec.ipipMode = *ipip;
  pool.spec.vxlanMode = *vxlan;
  pool.spec.blockSize = settings.blockSize;
  pool.spec.nodeSelector = settings.nodeSelector;
  pool.spec.disableBGPExport = settings.disableBGPExport;
  log::Infof("Ensure default IPv%d pool is created. IPIP mode: %s, VXLAN mode: %s, DisableBGPExport: %t", version, *ipip,
             *vxlan, settings.disableBGPExport);
  auto created = client.IPPools()->Create(ctx, pool, {});
  // Another node may have created the pool since ConfigureIPPools listed them. That pool is kept
  // even if its settings differ, and the "Created" message is left out because this node did not
  // create it.
  if (AlreadyExists(created.error)) {
    return Ok();
  }
  if (created.error) {
    log::WithError(*created.error).Errorf("Failed to create default IPv%d IP pool: %s", version, pool.spec.cidr);
    return Terminate();
  }
  log::Infof("Created default IPv%d pool (%s) with NAT outgoing %t. IPIP mode: %s, VXLAN mode: %s, DisableBGPExport: %t",
             version, pool.spec.cidr, settings.natOutgoing, *ipip, *vxlan, settings.disableBGPExport);
  return Ok();
}

// Settles each family's range in a fixed order: the variable first, then the kubeadm config map,
// then a default. Settings are checked before the datastore is asked for its pools, so a bad value
// stops the start-up even when a pool already exists.
Result<void> ConfigureIPPools(const Context& ctx, clientv3::Interface& client, const platform::k8s::core::ConfigMap* kubeadm,
                              const platform::os::Env& env) {
  std::string v4 = env.Get("NEROVA_IPV4POOL_CIDR");
  std::string v6 = env.Get("NEROVA_IPV6POOL_CIDR");
  // Only "true", in any letter case, disables the pools. Naming a range at the same time is a
  // contradiction and is refused; even "none" counts, since the test is just whether the variable
  // is empty.
  if (stdx::ascii::ToLower(env.Get("NO_DEFAULT_POOLS")) == "true") {
    if (!v4.empty() || !v6.empty()) {
      log::Error(
          "Invalid configuration with NO_DEFAULT_POOLS defined and NEROVA_IPV4POOL_CIDR or NEROVA_IPV6POOL_CIDR "
          "defined.");
      return Terminate();
    }
    log::Info("Skipping IP pool configuration");
    return Ok();
  }
  // Unlike the flag above, "none" is matched exactly, in lower case. Other spellings are treated
  // as a range and fail to parse.
  const bool skipV4 = v4 == "none";
  const bool skipV6 = v6 == "none";
  if (skipV4) {
    log::Info("Skipping IPv4 pool configuration");
  }
  if (skipV6) {
    log::Info("Skipping IPv6 pool configuration");
  }
  // The map is consulted only if some family that is not skipped still lacks a range, so explicit
  // settings take precedence over it.
  if (kubeadm != nullptr && ((!skipV4 && v4.empty()) || (!skipV6 && v6.empty()))) {
    auto found = ExtractKubeadmCIDRs(kubeadm);
    if (!found) {
      // A failed extraction is only a warning, because the defaults below can still supply the
      // ranges.
      log::WithError(found.error()).Warning("Failed to extract CIDRs from kubeadm config.");
    } else {
      if (!skipV4 && v4.empty()) {
        // This may still be empty when the map names no range of this family; the empty text then
        // leads to the default further down.
        v4 = found->v4;
        log::Infof("found v4=%s in the kubeadm config map", v4);
      }
      if (!skipV6 && v6.empty()) {
        v6 = found->v6;
        log::Infof("found v6=%s in the kubeadm config map", v6);
      }
    }
  }

  // Lowered here to meet PoolMode's precondition. Whether the words are known is decided in
  // CreateIPPool, so only when a pool is about to be created.
  std::string ipipMode = stdx::ascii::ToLower(env.Get("NEROVA_IPV4POOL_IPIP"));
  std::string vxlanMode = stdx::ascii::ToLower(env.Get("NEROVA_IPV4POOL_VXLAN"));
  int v4BlockSize = 0;
  const std::string v4Selector = env.Get("NEROVA_IPV4POOL_NODE_SELECTOR");
  if (!skipV4) {
    NEROVA_TRY(v4BlockSize, BlockSize(env, "NEROVA_IPV4POOL_BLOCK_SIZE", 4, 26));
    NEROVA_CHECK(ValidateNodeSelector(4, v4Selector));
    if (v4.empty()) {
      auto chosen = GetDefaultIPv4Pool(kDefaultIPv4Pool);
      v4 = chosen ? *chosen : std::string(kDefaultIPv4Pool);
      log::Infof("Selected default IP pool is '%s'", v4);
    }
    auto parsed = net::ParseCIDR(v4);
    if (!parsed || parsed->ip.Version() != 4) {
      log::Errorf("Invalid CIDR specified in NEROVA_IPV4POOL_CIDR '%s'", v4);
      return Terminate();
    }
  }
  if (!skipV6) {
    // This size is checked but not used afterwards; an invalid value still ends the call.
    NEROVA_TRY(int v6BlockSize, BlockSize(env, "NEROVA_IPV6POOL_BLOCK_SIZE", 6, 122));
    (void)v6BlockSize;
    NEROVA_CHECK(ValidateNodeSelector(6, env.Get("NEROVA_IPV6POOL_NODE_SELECTOR")));
    if (v6.empty()) {
      auto generated = GenerateIPv6ULAPrefix();
      if (!generated) {
        log::WithError(generated.error()).Error("Failed to generate an IPv6 default pool");
        return Terminate();
      }
      v6 = *generated;
    }
    auto parsed = net::ParseCIDR(v6);
    if (!parsed || parsed->ip.Version() != 6) {
      log::Errorf("Invalid CIDR specified in NEROVA_IPV6POOL_CIDR '%s'", v6);
      return Terminate();
    }
  }

  auto pools = client.IPPools()->List(ctx, {});
  if (!pools) {
    log::WithError(pools.error()).Error("Unable to fetch IP pool list");
    return Terminate();
  }
  bool haveV4 = false;
  bool haveV6 = false;
  // The list may come without items, which is treated like an empty one. Pools count by address
  // family alone, whatever their name, so an administrator's own IPv4 pool prevents the default
  // one.
  for (const api::IPPool& pool : pools->items.value_or(std::vector<api::IPPool>{})) {
    auto parsed = net::ParseCIDR(pool.spec.cidr);
    if (!parsed) {
      // A pool whose range cannot be parsed has no known family, so it does not keep the default
      // pool from being created.
      log::Warningf("Error parsing CIDR '%s'. Skipping the IPPool.", pool.spec.cidr);
      continue;
    }
    (parsed->ip.Version() == 4 ? haveV4 : haveV6) = true;
    if (haveV4 && haveV6) {
      break;
    }
  }
  if (!skipV4 && !haveV4) {
    log::Debug("Create default IPv4 IP pool");
    // These two flags are read only once a pool is needed, so their log lines do not appear on
    // starts that create nothing.
    const bool natOutgoing = EvaluateENVBool("NEROVA_IPV4POOL_NAT_OUTGOING", true, env);
    const bool disableBGPExport = EvaluateENVBool("NEROVA_IPV4POOL_DISABLE_BGP_EXPORT", false, env);
    NEROVA_CHECK(CreateIPPool(ctx, client,
                              {.cidr = v4,
                               .name = "default-ipv4-ippool",
                               .ipipMode = ipipMode,
                               .vxlanMode = vxlanMode,
                               .natOutgoing = natOutgoing,
                               .blockSize = v4BlockSize,
                               .nodeSelector = v4Selector,
                               .disableBGPExport = disableBGPExport}));
  }
  return Ok();
}

// Joins the known facts about the cluster with commas, starting with the text given in
// CLUSTER_TYPE. With "k8s" given, a kubeadm map present and the OS type "win", the result is
// "k8s,kubeadm,win". The type "lin" adds nothing, and with no parts at all the result is empty.
std::string ClusterType(const platform::os::Env& env, bool kubeadm, bool rancher, std::string_view osType) {
  std::vector<std::string> parts;
  if (std::string given = env.Get("CLUSTER_TYPE"); !given.empty()) {
    parts.push_back(std::move(given));
  }
  if (kubeadm) {
    parts.emplace_back("kubeadm");
  }
  if (rancher) {
    parts.emplace_back("rancher");
  }
  if (osType != "lin" && !osType.empty()) {
    parts.emplace_back(osType);
  }
  std::string joined;
  for (const std::string& part : parts) {
    joined += (joined.empty() ? "" : ",") + part;
  }
  return joined;
}

// Creates a configuration that has only its name set. One that exists is left alone, without
// looking at its fields.
Result<void> EnsureDefaultBGPConfigExists(const Context& ctx, clientv3::Interface& client) {
  auto configs = client.BGPConfigurations();
  auto got = configs->Get(ctx, "default", {});
  if (got) {
    log::Debug("Default BGPConfig exists.");
    return Ok();
  }
  if (!DoesNotExist(got.error())) {
    log::WithFields({{"error", got.error()}, {"BGPConfig", "default"}}).Error("Error getting global BGPConfig.");
    return got.error();
  }
  api::BGPConfiguration config;
  config.metadata.name = "default";
  auto created = configs->Create(ctx, config, {});
  if (AlreadyExists(created.error)) {
    log::Infof("Ignoring conflict when setting value %s", IdentifierOf(*created.error));
  } else if (created.error) {
    log::WithFields({{"error", *created.error}, {"BGPConfig", "default"}}).Error("Error creating default BGPConfiguration.");
    return *created.error;
  }
  return Ok();
}

// Unlike the Tovak configuration, a stored one is never topped up: the values below apply only to
// a newly created resource. Strict affinity that was switched on earlier therefore stays on.
Result<void> EnsureDefaultIPAMConfigExists(const Context& ctx, clientv3::Interface& client) {
  auto configs = client.IPAMConfiguration();
  auto got = configs->Get(ctx, api::kIPAMConfigurationName, {});
  if (got) {
    log::Debug("Default IPAMConfiguration exists.");
    return Ok();
  }
  if (!DoesNotExist(got.error())) {
    log::WithFields({{"error", got.error()}, {"IPAMConfiguration", "default"}})
        .Error("Error getting default IPAMConfiguration.");
    return got.error();
  }
  api::IPAMConfiguration config;
  config.metadata.name = std::string(api::kIPAMConfigurationName);
  config.spec.strictAffinity = false;
  config.spec.autoAllocateBlocks = true;
  config.spec.maxBlocksPerHost = 0;
  config.spec.kubeVirtVMAddressPersistence = std::string(api::kVMAddressPersistenceEnabled);
  auto created = configs->Create(ctx, config, {});
  if (AlreadyExists(created.error)) {
    log::Infof("Ignoring conflict when setting value %s", IdentifierOf(*created.error));
  } else if (created.error) {
    log::WithFields({{"error", *created.error}, {"IPAMConfiguration", "default"}})
        .Error("Error creating default IPAMConfiguration.");
    return *created.error;
  }
  return Ok();
}

// Stops at the first step that fails; the earlier ones stay written. Running it again is fine,
// since the later steps accept resources that already exist. The two config maps matter here only
// by being present or null, which decides the cluster type; their contents are not read.
Result<void> EnsureDefaultConfig(const Context& ctx, const apiconfig::NerovaAPIConfig& config,
                                 clientv3::Interface& client, const Node& node, std::string_view osType,
                                 const platform::k8s::core::ConfigMap* kubeadm,
                                 const platform::k8s::core::ConfigMap* rancher, const platform::os::Env& env) {
  const std::string clusterType = ClusterType(env, kubeadm != nullptr, rancher != nullptr, osType);
  // Runs before the default resources are written, and passes the build's version and the cluster
  // type to the client.
  NEROVA_CHECK(client.EnsureInitialized(ctx, pkg::buildinfo::Version(), clusterType));
  NEROVA_CHECK(EnsureGlobalTovakConfig(ctx, client));
  // With the Kubernetes datastore the per-node configuration is left out; the other defaults are
  // ensured for every datastore type.
  if (config.spec.datastoreType != "kubernetes") {
    NEROVA_CHECK(EnsureNodeTovakConfig(ctx, client, node.metadata.name));
  }
  NEROVA_CHECK(EnsureDefaultBGPConfigExists(ctx, client));
  return EnsureDefaultIPAMConfigExists(ctx, client);
}

}  // namespace nerova::node::startup
