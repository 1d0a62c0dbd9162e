// The pod's addresses: the normal IPAM step with reuse, addresses requested by annotation, and
// a result straight from an annotation.
#include "api/constants/constants.h"
#include "cni-plugin/internal/pkg/utils/ipam.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/k8s/host_internal.h"
#include "cni-plugin/pkg/k8s/k8s.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/codec.h"
#include "platform/cni/args/args.h"
#include "platform/cni/error.h"
#include "platform/cni/invoke/invoke.h"

#include <absl/cleanup/cleanup.h>
#include <absl/strings/match.h>
#include <absl/strings/str_join.h>

#include <string>
#include <utility>

namespace nerova::cni_plugin::k8s {
namespace {

namespace cni = platform::cni;
using stdx::gofmt::Errorf;

// The part of the CNI arguments CallIPAMWithIP looks at. CniArgsFields maps each argument name to
// its member for LoadArgs, so a new member needs an entry there too.
struct IPAMArgs {
  bool ignoreUnknown = false;
  std::optional<cni::args::IP> ip{};
  static constexpr auto CniArgsFields() {
    return stdx::fields::Fields("IPAMArgs", cni::args::Field("IgnoreUnknown", &IPAMArgs::ignoreUnknown),
                                cni::args::Field("IP", &IPAMArgs::ip));
  }
};

std::string Family(const net::IP& ip) { return ip.Version() == 4 ? "4" : "6"; }

/// The info line both address annotations start with.
void LogParsing(const platform::log::Entry& logger, std::string_view key, std::string_view annotation) {
  logger.Infof("Parsing annotation \"%s\":%s", key, annotation);
}

}  // namespace

// Returns the addresses an earlier endpoint recorded, or nothing when reuse does not apply: no
// endpoint, another IPAM plugin, or a pod whose name starts with "virt-launcher-". AssignPodIPs
// takes an empty list as "assign new ones".
std::vector<net::IP> PriorSandboxIPs(const apis::internalapi::WorkloadEndpoint* endpoint,
                                     const platform::log::Entry& logger, const types::NetConf& conf,
                                     const utils::WEPIdentifiers& ids) {
  if (endpoint == nullptr || conf.ipam.type != kNerovaIPAM || absl::StartsWith(ids.pod, "virt-launcher-")) {
    return {};
  }
  std::vector<net::IP> ips;
  for (const std::string& network : endpoint->spec.ipNetworks.value_or(std::vector<std::string>{})) {
    Result<net::ParsedCIDR> parsed = net::ParseCIDR(network);
    if (!parsed) {
      logger.WithFields({{"error", parsed.error()}, {"ipNetwork", network}})
          .Warning("Endpoint records an address we cannot parse, not reusing any of them");
      // Drops the addresses parsed so far as well. Reuse is all or nothing, so the pod does not
      // come back with only some of its recorded addresses.
      return {};
    }
    ips.push_back(parsed->ip);
  }
  return ips;
}

// Tries the earlier endpoint's addresses first and falls back to a normal assignment. The reused
// flag tells CmdAddK8s whether a later failure may release the addresses.
Result<Assigned> AssignPodIPs(const Context& ctx, cni::CmdArgs& args,
                              const apis::internalapi::WorkloadEndpoint* endpoint, const platform::log::Entry& logger,
                              const types::NetConf& conf, const utils::WEPIdentifiers& ids, platform::os::Env& env) {
  const std::vector<net::IP> prior = PriorSandboxIPs(endpoint, logger, conf, ids);
  if (!prior.empty()) {
    std::vector<std::string> shown;
    for (const net::IP& ip : prior)
      shown.push_back(ip.String());
    logger.WithField("ips", "[" + absl::StrJoin(shown, " ") + "]").Info("Reassigning existing IP to new sandbox");
    Result<cni::ResultCurrent> reused = AssignRequestedIPs(ctx, prior, args, logger, conf, env);
    if (reused) {
      return Assigned{.result = std::move(*reused), .reused = true};
    }
    // With two addresses the first may have been assigned before the second failed, so the release
    // comes before either the error return or the new assignment.
    utils::ReleaseIPAllocation(ctx, logger, args, conf, env);
    // An address claimed error ends the add, and any other failure goes on to new addresses. The
    // cause can still be found because AssignRequestedIPs wraps it with %w.
    if (const cni::CniError* cniError = cni::FindCniError(reused.error());
        cniError != nullptr && cniError->Code() == kErrAddressClaimed) {
      return reused.error();
    }
    logger.WithField("error", reused.error()).Warning("Could not reuse the endpoint's addresses, assigning new ones");
  }
  NEROVA_TRY(cni::ResultCurrent fresh, utils::AddIPAM(ctx, args, conf, logger, env));
  return Assigned{.result = std::move(fresh), .reused = false};
}

Result<cni::ResultCurrent> IPAddrsResult(const Context& ctx, std::string_view annotation, cni::CmdArgs& args,
                                         const platform::log::Entry& logger, const types::NetConf& conf,
                                         platform::os::Env& env) {
  const std::string key = std::string(api::constants::kCNIAnnotationPrefix) + "ipAddrs";
  LogParsing(logger, key, annotation);
  NEROVA_TRY(std::vector<net::IP> ips, ValidateAndExtractIPs(annotation, key, logger));
  return AssignRequestedIPs(ctx, ips, args, logger, conf, env);
}

// Calls the plugin once per address and merges the answers into one result. The first failure
// stops the loop, and addresses assigned before it are not released here; AssignPodIPs does that
// for the reuse path.
Result<cni::ResultCurrent> AssignRequestedIPs(const Context& ctx, const std::vector<net::IP>& ips, cni::CmdArgs& args,
                                              const platform::log::Entry& logger, const types::NetConf& conf,
                                              platform::os::Env& env) {
  cni::ResultCurrent result{.cniVersion = std::string(cni::kCurrentVersion)};
  for (const net::IP& ip : ips) {
    Result<cni::ResultCurrent> one = CallIPAMWithIP(ctx, ip, args, logger, conf, env);
    if (!one) {
      return Errorf("error getting IP from IPAM: %w", one.error());
    }
    // front() is valid because CallIPAMWithIP returns an error instead of a result without
    // addresses. Only the first address of each answer is taken, as each call asks for one.
    result.ips.push_back(one->ips.front());
    result.routes.insert(result.routes.end(), one->routes.begin(), one->routes.end());
    Result<net::ParsedCIDR> first = net::ParseCIDR(one->ips.front().address);
    // Affects only the log text; an address that does not parse is shown as IPv6.
    const bool v4 = first && first->ip.Version() == 4;
    logger.Debugf("Adding IPv%s: %s to result", v4 ? "4" : "6", ip.String());
  }
  return result;
}

// Passes the wanted address through the CNI_ARGS variable, which is changed for the length of the
// call and then put back. The variable belongs to the shared env, so calls using the same env must
// not overlap.
Result<cni::ResultCurrent> CallIPAMWithIP(const Context& ctx, const net::IP& ip, cni::CmdArgs& args,
                                          const platform::log::Entry& logger, const types::NetConf& conf,
                                          platform::os::Env& env) {
  // An unset variable is treated like an empty one, and restoring then sets it to the empty
  // string.
  const std::string original = env.Lookup("CNI_ARGS").value_or("");
  logger.Debugf("Original CNI_ARGS=%s", original);

  IPAMArgs ipamArgs;
  NEROVA_CHECK(cni::args::LoadArgs(args.args, ipamArgs));
  if (ipamArgs.ip) {
    logger.Error("'IP' variable already set in CNI_ARGS environment variable.");
  }

  const std::string changed = original + ";IP=" + ip.String();
  if (Result<void> set = env.Set("CNI_ARGS", changed); !set) {
    return Errorf("error setting CNI_ARGS environment variable: %v", set.error());
  }
  logger.Debugf("New CNI_ARGS=%s", changed);
  // CNI_ARGS is the request's again on every way out.
  bool restored = false;
  auto restore = [&]() -> Result<void> {
    // Set before the attempt, so the guard does not try again when the explicit restore below
    // fails.
    restored = true;
    return env.Set("CNI_ARGS", original);
  };
  absl::Cleanup guard = [&] {
    if (!restored) {
      if (Result<void> back = restore(); !back) {
        logger.Errorf("Error setting CNI_ARGS environment variable: %v", back.error());
      }
    }
  };

  logger.Debugf("Calling IPAM plugin %s", conf.ipam.type);
  // Environ() has to be read after the Set above, since that is how the plugin receives the
  // address.
  Result<cni::AnyResult> raw =
      cni::invoke::DelegateAdd(ctx, conf.ipam.type, args.stdinData, utils::DelegationExec(), env.Environ());
  if (!raw) {
    return raw.error();  // the guard restores CNI_ARGS
  }
  logger.Debugf("IPAM plugin returned: %+v", cni::EncodeResult(*raw).value_or("<unencodable>"));
  // Restored explicitly on success so that a failure can be reported. The plugin has assigned the
  // address by then, so it is released before the error is returned.
  if (Result<void> back = restore(); !back) {
    utils::ReleaseIPAllocation(ctx, logger, args, conf, env);
    logger.Errorf("Error setting CNI_ARGS environment variable: %v", back.error());
    return back.error();
  }

  NEROVA_TRY(cni::ResultCurrent result, cni::ToCurrentResult(*raw));
  if (result.ips.empty()) {
    return Error::New("IPAM plugin returned missing IP config");
  }
  return result;
}

// Builds the result from the annotation alone, without calling a plugin, so nothing is reserved.
// Routes stay empty.
Result<cni::ResultCurrent> OverrideIPAMResult(std::string_view annotation, const platform::log::Entry& logger) {
  const std::string key = std::string(api::constants::kCNIAnnotationPrefix) + "ipAddrsNoIpam";
  LogParsing(logger, key, annotation);
  NEROVA_TRY(std::vector<net::IP> ips, ValidateAndExtractIPs(annotation, key, logger));
  cni::ResultCurrent result{.cniVersion = std::string(cni::kCurrentVersion)};
  for (const net::IP& ip : ips) {
    const int bits = ip.Version() == 4 ? 32 : 128;
    result.ips.push_back({.address = ip.String() + "/" + std::to_string(bits)});
    logger.Debugf("Adding IPv%s: %s to result", Family(ip), ip.String());
  }
  return result;
}

// Accepts one or two addresses, at most one per family, and keeps their order. key appears only in
// the error texts.
Result<std::vector<net::IP>> ValidateAndExtractIPs(std::string_view annotation, std::string_view key,
                                                   const platform::log::Entry& logger) {
  Result<std::vector<std::string>> texts = ParseIPAddrs(annotation, logger);
  if (!texts) {
    return Errorf("failed to parse IPs %s for annotation \"%s\": %s", annotation, key, texts.error());
  }
  // Catches the list [], which is valid JSON. Without this check it would give a result with no
  // addresses.
  if (texts->empty()) {
    return Errorf("annotation \"%s\" specified but empty", key);
  }
  std::vector<net::IP> ips;
  bool haveV4 = false;
  bool haveV6 = false;
  for (const std::string& text : *texts) {
    std::optional<net::IP> ip = net::ParseIP(text);
    if (!ip) {
      logger.WithField("IP", text).Error("Invalid IP format");
      return Errorf("invalid IP format: %s", text);
    }
    bool& seen = ip->Version() == 4 ? haveV4 : haveV6;
    if (seen) {
      return Errorf("cannot have more than one IPv%s address for \"%s\" annotation", Family(*ip), key);
    }
    seen = true;
    ips.push_back(*ip);
  }
  return ips;
}

// Checks only that the text is a JSON list of strings; whether each one is an address is left to
// the caller. Also used for the floating IPs.
Result<std::vector<std::string>> ParseIPAddrs(std::string_view annotation, const platform::log::Entry& logger) {
  Result<std::vector<std::string>> ips = stdx::json::Decode<std::vector<std::string>>(annotation);
  if (!ips) {
    return Errorf("failed to parse '%s' as JSON: %s", annotation, ips.error());
  }
  logger.Debugf("IPs parsed: %v", "[" + absl::StrJoin(*ips, " ") + "]");
  return ips;
}

// Splits CIDRs by family, keeping the original text. A single CIDR leaves the other family at its
// default, and when a family occurs more than once the last one wins.
Result<CIDRsByFamily> GetIPsByFamily(const std::vector<std::string>& cidrs) {
  CIDRsByFamily out;
  int v4 = 0;
  int v6 = 0;
  for (const std::string& cidr : cidrs) {
    NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDR(cidr));
    if (parsed.ip.Version() == 4) {
      out.v4 = cidr;
      ++v4;
    } else {
      out.v6 = cidr;
      ++v6;
    }
  }
  // Two or more CIDRs must cover both families: two IPv4 ranges give v4 = 2 and v6 = 0 and fail.
  // Fewer than two are accepted as they are.
  if (cidrs.size() >= 2 && (v4 == 0 || v6 == 0)) {
    return Error::New("ClusterCIDR contains two ranges of the same type");
  }
  return out;
}

}  // namespace nerova::cni_plugin::k8s
