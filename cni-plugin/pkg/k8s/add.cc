// The pod sandbox's add.
#include "api/constants/constants.h"
#include "cni-plugin/internal/pkg/rawconf/rawconf.h"
#include "cni-plugin/internal/pkg/utils/deleted_wep.h"
#include "cni-plugin/internal/pkg/utils/hostlocal.h"
#include "cni-plugin/internal/pkg/utils/ipam.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/dataplane/windows/datastore.h"
#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"
#include "cni-plugin/pkg/k8s/host_internal.h"
#include "cni-plugin/pkg/k8s/k8s.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/pod.h"
#include "lib/backend/k8s/conversion/pod_annotations.h"
#include "lib/backend/k8s/conversion/workload_endpoint.h"
#include "lib/backend/k8s/resources/workload_endpoint.h"
#include "lib/net/mac.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"

#include <absl/strings/str_join.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace nerova::cni_plugin::k8s {
namespace {

namespace cni = platform::cni;
namespace core = platform::k8s::core;
namespace json = stdx::json;
using apis::internalapi::WorkloadEndpoint;
using stdx::gofmt::Errorf;

constexpr std::string_view kHostLocalIPAM = "host-local";
constexpr int kTunnelAttempts = 3;

// An absent annotation and one set to the empty string both come back as "", so callers test only
// for empty. The name is passed without the prefix, as in "ipAddrs".
std::string Annotation(const std::map<std::string, std::string>& annotations, std::string_view name) {
  auto found = annotations.find(std::string(api::constants::kCNIAnnotationPrefix) + std::string(name));
  return found == annotations.end() ? std::string() : found->second;
}

// Renders nets for log fields in the form "[a b]"; an empty list gives "[]".
std::string Shown(const std::vector<net::IPNet>& nets) {
  std::vector<std::string> texts;
  for (const net::IPNet& n : nets)
    texts.push_back(n.String());
  return "[" + absl::StrJoin(texts, " ") + "]";
}

// For log fields only. An endpoint that cannot be encoded becomes a fixed text, so logging cannot
// make the add fail.
std::string Shown(const WorkloadEndpoint& endpoint) { return json::Encode(endpoint).value_or("<unprintable>"); }

/// The host-local "ipam" section's routes, in order.
Result<std::vector<net::IPNet>> HostLocalRoutes(const rawconf::Object& conf, const platform::log::Entry& logger) {
  // Stays empty when there is no "ipam" section, no "routes" member, or a null one. CmdAddK8s
  // reads an empty list as "use the default routes", so these cases are not errors.
  std::vector<net::IPNet> routes;
  auto ipamMember = conf.find("ipam");
  if (ipamMember == conf.end()) {
    return routes;
  }
  NEROVA_TRY(rawconf::Object ipam, rawconf::ParseObject(ipamMember->second.text));
  auto routesMember = ipam.find("routes");
  if (routesMember == ipam.end() || rawconf::KindOf(routesMember->second) == json::Kind::kNull) {
    return routes;
  }
  // A value of another kind, such as a string or an object, is rejected here rather than treated
  // as an absent list.
  if (rawconf::KindOf(routesMember->second) != json::Kind::kArray) {
    return Errorf("failed to parse host-local IPAM routes section; expecting list, not: %v", ipamMember->second.text);
  }
  NEROVA_TRY(std::vector<json::RawJson> entries, json::Decode<std::vector<json::RawJson>>(routesMember->second.text));
  for (const json::RawJson& entry : entries) {
    if (rawconf::KindOf(entry) != json::Kind::kObject) {
      return Errorf("invalid IPAM routes section; expecting each route to be an object, not: %v", entry.text);
    }
    NEROVA_TRY(rawconf::Object route, rawconf::ParseObject(entry.text));
    auto dst = route.find("dst");
    // A route without "dst" is skipped and the rest still count, while a "dst" that is not a
    // string or does not parse fails the whole call. A list of one good route and one without
    // "dst" therefore yields one entry.
    if (dst == route.end()) {
      logger.Debug("Ignoring host-ipam route with no dst");
      continue;
    }
    std::optional<std::string> text = rawconf::StringOf(dst->second);
    if (!text) {
      return Errorf("invalid IPAM routes section; expecting 'dst' to be a string, not: %v", dst->second.text);
    }
    Result<net::ParsedCIDR> parsed = net::ParseCIDR(*text);
    if (!parsed) {
      logger.WithFields({{"error", parsed.error()}, {"routeDest", *text}})
          .Error("Failed to parse destination of host-local IPAM route in CNI configuration.");
      return parsed.error();
    }
    // Only the destination network is kept; other members of the route object, such as a gateway,
    // are not looked at.
    routes.push_back(parsed->net);
  }
  return routes;
}

/// The pool and family annotations written into the "ipam" section of args' configuration.
Result<void> ApplyPoolAnnotations(cni::CmdArgs& args, const std::string& v4pools, const std::string& v6pools,
                                  const std::string& families, const platform::log::Entry& logger) {
  // Works on a parsed copy of the configuration. The new text replaces args.stdinData only at the
  // end, so an error at any earlier step leaves the request's configuration as it was.
  NEROVA_TRY(rawconf::Object conf, rawconf::ParseObject(args.stdinData));
  // Parsed at the first edit and then shared by all of them, so pools and families end up in the
  // same section. It stays unset until some annotation needs it.
  std::optional<rawconf::Object> ipam;
  auto ipamSection = [&]() -> Result<rawconf::Object*> {
    if (!ipam) {
      auto member = conf.find("ipam");
      // The section must already exist as an object; the annotations can add members to it but do
      // not create it.
      if (member == conf.end() || rawconf::KindOf(member->second) != json::Kind::kObject) {
        return Error::New("data on stdin was of unexpected type");
      }
      NEROVA_TRY(ipam, rawconf::ParseObject(member->second.text));
    }
    // Points into the captured optional, so edits made through it are the ones written back into
    // conf further down.
    return &*ipam;
  };
  auto setPools = [&](const std::string& text, std::string_view what, std::string_view field, std::string_view key,
                      std::string_view setting) -> Result<void> {
    // An empty text means the annotation was not given, and the section's own pools for that
    // family stay in force.
    if (text.empty())
      return Ok();
    // The annotation has to be a JSON list of strings, for example ["pool-a","pool-b"]. It is
    // decoded before the section is touched and encoded again, so malformed text does not reach
    // the IPAM plugin.
    Result<std::vector<std::string>> pools = json::Decode<std::vector<std::string>>(text);
    if (!pools) {
      logger.WithField(field, text).Errorf("Error parsing %s IPPools", what);
      return pools.error();
    }
    NEROVA_TRY(rawconf::Object * section, ipamSection());
    NEROVA_TRY(std::string encoded, json::Encode(*pools));
    (*section)[std::string(key)] = json::RawJson{encoded};
    logger.WithField(key, encoded).Debug(setting);
    return Ok();
  };
  NEROVA_CHECK(setPools(v4pools, "IPv4", "IPv4Pool", "ipv4_pools", "Setting IPv4 Pools"));
  NEROVA_CHECK(setPools(v6pools, "IPv6", "IPv6Pool", "ipv6_pools", "Setting IPv6 Pools"));
  if (!families.empty()) {
    Result<std::vector<std::string>> list = json::Decode<std::vector<std::string>>(families);
    if (!list) {
      logger.WithField("IPFamilies", families).Error("Error parsing IPFamilies");
      return list.error();
    }
    // Both families start as off and the list turns them on, so ["IPv4"] gives assign_ipv4 "true"
    // and assign_ipv6 "false". Naming a family twice changes nothing. The values are written as
    // strings, not as JSON booleans.
    std::string assignV4 = "false";
    std::string assignV6 = "false";
    for (const std::string& family : *list) {
      if (family == "IPv4") {
        assignV4 = "true";
      } else if (family == "IPv6") {
        assignV6 = "true";
      } else {
        // One unknown name rejects the whole list, and the match is case-sensitive: "ipv4" fails
        // here.
        logger.WithField("IPFamilies", families).Error("Error parsing ipFamilies");
        return Errorf("error parsing ipFamilies: %s", families);
      }
    }
    NEROVA_TRY(rawconf::Object * section, ipamSection());
    rawconf::SetString(*section, "assign_ipv4", assignV4);
    rawconf::SetString(*section, "assign_ipv6", assignV6);
    logger.WithField("assign_ipv4", assignV4).Debug("Setting assignV4");
    logger.WithField("assign_ipv6", assignV6).Debug("Setting assignV6");
  }
  // conf still holds the section's old text until this point, because the edits went into the
  // parsed copy. Without this write they would be lost in the encoding below.
  if (ipam) {
    NEROVA_CHECK(rawconf::SetObject(conf, "ipam", *ipam));
  }
  Result<std::string> encoded = rawconf::EncodeObject(conf);
  if (!encoded) {
    logger.WithField("error", encoded.error()).Error("Error marshaling CNI stdin data");
    return encoded.error();
  }
  // The IPAM calls made later in the add take their configuration from args.stdinData, which is
  // how the annotations reach the plugin.
  args.stdinData = std::move(*encoded);
  logger.Debug("Updated stdin data");
  return Ok();
}

/// The IPAM step as the address annotations decide it.
Result<Assigned> AssignAddresses(const Context& ctx, cni::CmdArgs& args, const types::NetConf& conf,
                                 const utils::WEPIdentifiers& ids, const WorkloadEndpoint* endpoint,
                                 const std::map<std::string, std::string>& annotations,
                                 const platform::log::Entry& logger, platform::os::Env& env) {
  // Four cases follow from these two values. With only ipAddrsNoIpam the plugin is not called,
  // with both the add fails, with only ipAddrs the plugin is asked for those addresses, and with
  // neither AssignPodIPs decides.
  const std::string ipAddrs = Annotation(annotations, "ipAddrs");
  const std::string noIpam = Annotation(annotations, "ipAddrsNoIpam");
  // Logs the message and hands the same error back, so a refusal can be logged and returned in one
  // statement.
  auto logged = [&](Error err) {
    logger.Error(err.Message());
    return err;
  };
  if (!noIpam.empty() && ipAddrs.empty()) {
    // The configured IPAM type is checked before the feature switch, so under another plugin the
    // incompatibility is reported even if the feature is off too.
    if (conf.ipam.type != kNerovaIPAM) {
      return logged(Errorf("ipAddrsNoIpam is not compatible with configured IPAM: %s", conf.ipam.type));
    }
    if (!conf.featureControl.ipAddrsNoIpam) {
      return logged(Error::New("requested feature is not enabled: ip_addrs_no_ipam"));
    }
    NEROVA_TRY(cni::ResultCurrent overridden, OverrideIPAMResult(noIpam, logger));
    logger.Debugf("Bypassing IPAM to set the result to: %+v", json::Encode(overridden).value_or(""));
    // Passes the built result through the same conversion CallIPAMWithIP applies to a plugin's
    // answer, so the later steps get the same form from both.
    NEROVA_TRY(cni::ResultCurrent result, cni::ToCurrentResult(cni::AnyResult(std::move(overridden))));
    if (result.ips.empty()) {
      return Error::New("failed to build result");
    }
    return Assigned{.result = std::move(result)};
  }
  // Reached with a non-empty ipAddrsNoIpam only if ipAddrs is set as well, since the branch above
  // returns in the other case.
  if (!noIpam.empty()) {
    return logged(Error::New("can't have both annotations: 'ipAddrs' and 'ipAddrsNoIpam' in use at the same time"));
  }
  if (!ipAddrs.empty()) {
    if (conf.ipam.type != kNerovaIPAM) {
      return logged(Errorf("ipAddrs is not compatible with configured IPAM: %s", conf.ipam.type));
    }
    NEROVA_TRY(cni::ResultCurrent result, IPAddrsResult(ctx, ipAddrs, args, logger, conf, env));
    logger.Debugf("IPAM result set to: %+v", json::Encode(result).value_or(""));
    return Assigned{.result = std::move(result)};
  }
  // The only path that considers the addresses of an earlier endpoint; addresses requested by
  // annotation take precedence over reuse.
  return AssignPodIPs(ctx, args, endpoint, logger, conf, ids, env);
}

/// The result's last IPv4 and last IPv6 address, each of which must be a single address.
struct HostAddresses {
  std::optional<std::string> v4;
  std::optional<std::string> v6;
};
// Used only for floating IPs, which need one pod address per family as the target. A family
// missing from the result stays unset, and FloatingIPs decides whether that matters.
Result<HostAddresses> SingleAddresses(const cni::ResultCurrent& result) {
  HostAddresses out;
  for (const cni::IPConfig& ip : result.ips) {
    NEROVA_TRY(net::ParsedCIDR parsed, net::ParseCIDR(ip.address));
    auto [ones, bits] = parsed.net.mask.PrefixSize();
    if (parsed.ip.Version() == 4) {
      if (bits != 32 || ones != 32) {
        return Errorf("PodIP %v is not a valid IPv4: Mask size is %d, not 32", ip.address, ones);
      }
      out.v4 = parsed.ip.String();
    } else {
      if (bits != 128 || ones != 128) {
        return Errorf("PodIP %v is not a valid IPv6: Mask size is %d, not 128", ip.address, ones);
      }
      out.v6 = parsed.ip.String();
    }
  }
  return out;
}

/// The floating IPs as NAT entries onto the pod's address of their family.
Result<std::vector<apis::internalapi::IPNAT>> FloatingIPs(const std::vector<std::string>& floating,
                                                          const HostAddresses& pod) {
  std::vector<apis::internalapi::IPNAT> nats;
  for (const std::string& external : floating) {
    // A colon occurs in the text of IPv6 addresses and not in IPv4 ones, so it is enough to choose
    // the family. The external text itself is not parsed here.
    const bool v6 = external.find(':') != std::string::npos;
    const std::optional<std::string>& internal = v6 ? pod.v6 : pod.v4;
    if (!internal) {
      return Errorf("floating IP %s has no IPv%s address of the pod to map onto", external, v6 ? "6" : "4");
    }
    nats.push_back({.internalIP = *internal, .externalIP = external});
  }
  return nats;
}

/// The node's VXLAN tunnel address for the pod's network, three attempts a second apart; a
/// failure of all three is logged only.
void EnsureTunnelAddress(const Context& ctx, clientv3::Interface& client, std::string_view node,
                         const net::IPNet& podAddress, const types::NetConf& conf, const platform::log::Entry& logger,
                         const PodHost& host) {
  const net::IPNet subnet{podAddress.ip.Mask(podAddress.mask), podAddress.mask};
  std::optional<Error> last;
  for (int attempt = 0; attempt < kTunnelAttempts; ++attempt) {
    // The lambda turns an early return from NEROVA_TRY into the result of one attempt. Opening the
    // host is part of the attempt, so a failure there is retried as well.
    Result<void> ensured = [&]() -> Result<void> {
      NEROVA_TRY(dataplane::windows::WindowsHostPtr windows, dataplane::windows::OpenWindowsHost(*host.env));
      return dataplane::windows::EnsureVXLANTunnelAddr(ctx, windows->Networking(), client, node, subnet, conf.name,
                                                       logger);
    }();
    if (ensured) {
      return;
    }
    // Set on each failed pass. The loop can only run out after such a pass, which is why the
    // dereference after it is valid as long as kTunnelAttempts is above zero.
    last = ensured.error();
    logger.WithField("error", *last)
        .Warning("Failed to set node's VXLAN tunnel IP, node may not receive traffic.  May retry...");
    (void)host.clock->Sleep(ctx, std::chrono::seconds(1));
  }
  logger.WithField("error", *last)
      .Error("Failed to set node's VXLAN tunnel IP after retries, node may not receive traffic.");
}

}  // namespace

// Runs the add in a fixed order: answer a repeated docker-style request, settle the routes, read
// namespace and pod, get addresses, build the endpoint, set up networking, write the endpoint, and
// complete the CNI result. args is changed on the way, since its stdinData may be rewritten before
// IPAM is called. endpoint may be null, meaning no earlier endpoint for this workload; otherwise
// it is the base of the new one and a source of addresses to reuse.
Result<cni::ResultCurrent> CmdAddK8s(const Context& requestCtx, cni::CmdArgs& args, const types::NetConf& conf,
                                     const utils::WEPIdentifiers& ids, std::shared_ptr<clientv3::Interface> client,
                                     const WorkloadEndpoint* endpoint, const PodHost& host) {
  utils::ConfigureLogging(conf);
  const platform::log::Entry logger = platform::log::WithFields({{"WorkloadEndpoint", ids.wepName},
                                                                 {"ContainerID", ids.containerID},
                                                                 {"Pod", ids.pod},
                                                                 {"Namespace", ids.namespaceName}});
  platform::os::Env& env = *host.env;
  // Created before the docker-style check because the callback given to that check attaches
  // containers through it.
  NEROVA_TRY(dataplane::DataplanePtr dp, host.dataplane(conf, logger));
  logger.Info("Extracted identifiers for CmdAddK8s");

  // A docker-style request is first checked against the deleted-pod record.
  if (IsDockerStyle(args.netns)) {
    // recordHost holds only the raw pointer from this handle, so the handle has to outlive the
    // check. Both live until the end of this block.
    NEROVA_TRY(RegistryHandle registry, OpenRegistry(host));
    const utils::DeletedWepHost recordHost{
        .registry = registry.get(),
        .clock = host.clock,
        .networkApplicationContainer = [&](const cni::CmdArgs& a) -> Result<void> {
          // Attaching a further container is an operation of the Windows dataplane alone, so with
          // any other implementation the cast gives null and the callback reports an error.
          auto* windows = dynamic_cast<dataplane::windows::WindowsDataplane*>(dp.get());
          if (windows == nullptr) {
            return Error::New("the dataplane cannot attach an application container to its sandbox");
          }
          return windows->NetworkApplicationContainer(a);
        }};
    NEROVA_TRY(std::optional<cni::ResultCurrent> answer,
               utils::CheckForSpuriousDockerAdd(recordHost, args, conf, ids, endpoint, logger));
    // An answer ends the add here, before addresses are assigned or the endpoint is written. No
    // answer means the request goes on as a normal add.
    if (answer) {
      return std::move(*answer);
    }
  }

  NEROVA_TRY(std::shared_ptr<platform::k8s::client::Clientset> k8sClient, NewK8sClient(conf, env));
  logger.Debug("Created Kubernetes client");

  std::vector<net::IPNet> routes;
  if (conf.ipam.type == kHostLocalIPAM) {
    NEROVA_TRY(rawconf::Object stdinConf, rawconf::ParseObject(args.stdinData));
    // Holds the node's CIDRs after the first successful lookup, so repeated calls of the source
    // within this add do not ask the API again. A failed lookup is not kept. With no call at all,
    // the node is not read.
    std::optional<utils::PodCIDRs> kept;
    const utils::PodCIDRSource source = [&]() -> Result<utils::PodCIDRs> {
      if (!kept) {
        NEROVA_TRY(std::vector<std::string> cidrs, GetPodCidrs(*k8sClient, ids.node, conf));
        NEROVA_TRY(CIDRsByFamily byFamily, GetIPsByFamily(cidrs));
        kept = utils::PodCIDRs{.v4 = byFamily.v4, .v6 = byFamily.v6};
      }
      return *kept;
    };
    // The replacement has to come before both the encoding and the route parsing, so that the
    // plugin and HostLocalRoutes see the same, already updated section.
    NEROVA_CHECK(utils::ReplaceHostLocalIPAMPodCIDRs(logger, stdinConf, source));
    NEROVA_TRY(args.stdinData, rawconf::EncodeObject(stdinConf));
    logger.Debug("Updated stdin data");
    NEROVA_TRY(routes, HostLocalRoutes(stdinConf, logger));
  }
  // Only a host-local configuration can have filled the list by now; with other IPAM types it is
  // empty and the defaults apply.
  if (!routes.empty()) {
    if (conf.includeDefaultRoutes) {
      logger.Debug("Including Nerova default routes in addition to routes from CNI config");
      routes.insert(routes.begin(), utils::DefaultRoutes().begin(), utils::DefaultRoutes().end());
    }
    logger.WithField("routes", Shown(routes)).Info("Using custom routes from CNI configuration.");
  } else {
    logger.Debug("No routes specified in CNI configuration, using defaults.");
    routes = utils::DefaultRoutes();
  }

  PodInfo podInfo;
  std::shared_ptr<const core::Pod> pod;
  std::shared_ptr<const core::Namespace> ns;
  // With another policy type neither object is fetched: pod and ns stay null and podInfo stays
  // empty. The address, pool and floating IP annotations then have no effect, because they are all
  // read from podInfo or inside this block.
  if (conf.policy.policyType == "k8s") {
    NEROVA_TRY(core::Namespace namespaceObject, GetK8sNamespace(requestCtx, *k8sClient, ids.namespaceName));
    ns = std::make_shared<const core::Namespace>(std::move(namespaceObject));
    const std::map<std::string, std::string> nsAnnotations = ns->metadata.annotations.ToStdMap();
    logger.WithField("NS Annotations", json::Encode(nsAnnotations).value_or(""))
        .Debug("Fetched K8s namespace annotations");
    NEROVA_TRY(core::Pod podObject, GetK8sPod(requestCtx, *k8sClient, ids.pod, ids.namespaceName));
    pod = std::make_shared<const core::Pod>(std::move(podObject));
    NEROVA_TRY(podInfo, K8sPodInfo(*pod));
    logger.WithField("labels", json::Encode(podInfo.labels).value_or("")).Debug("Fetched K8s labels");
    logger.WithField("annotations", json::Encode(podInfo.annotations).value_or("")).Debug("Fetched K8s annotations");
    logger.WithField("ports", json::Encode(podInfo.ports).value_or("")).Debug("Fetched K8s ports");
    logger.WithField("profiles", absl::StrJoin(podInfo.profiles, " ")).Debug("Generated profiles");

    if (conf.ipam.type == kNerovaIPAM) {
      // The choice is made for each annotation separately. If the pod sets only ipv4pools and the
      // namespace sets both pool lists, the IPv4 pools come from the pod and the IPv6 pools from
      // the namespace.
      auto podOverNamespace = [&](std::string_view name) {
        std::string value = Annotation(podInfo.annotations, name);
        return value.empty() ? Annotation(nsAnnotations, name) : value;
      };
      const std::string v4pools = podOverNamespace("ipv4pools");
      const std::string v6pools = podOverNamespace("ipv6pools");
      const std::string families = podOverNamespace("ipFamilies");
      // Without any of the three, the configuration is passed on as received and not encoded
      // again.
      if (!v4pools.empty() || !v6pools.empty() || !families.empty()) {
        NEROVA_CHECK(ApplyPoolAnnotations(args, v4pools, v6pools, families, logger));
      }
    }
  }

  // Carries the client and the objects already fetched to the later steps. It is built only now
  // because pod and ns must have their final values; both are null for policy types other than
  // "k8s".
  const Context ctx = utils::WithSandboxLookups(
      requestCtx, {.nerovaClient = client, .k8sClient = k8sClient, .pod = pod, .namespaceObject = ns});

  // Must follow the rewrites of args.stdinData above, since the IPAM plugin is given that text.
  NEROVA_TRY(Assigned assigned, AssignAddresses(ctx, args, conf, ids, endpoint, podInfo.annotations, logger, env));
  // An alias, not a copy: the interfaces added at the end go into assigned.result, while
  // assigned.reused stays available to releaseStep.
  cni::ResultCurrent& result = assigned.result;

  WorkloadEndpoint wep;
  // Starting from the earlier endpoint keeps the fields that are not overwritten below, such as
  // its existing NAT entries. A new one needs its kind and API version filled in first.
  if (endpoint != nullptr) {
    wep = *endpoint;
  } else {
    logger.Debug("Initializing new WorkloadEndpoint resource");
    wep.typeMeta.kind = std::string(apis::internalapi::kKindWorkloadEndpoint);
    wep.typeMeta.apiVersion = std::string(api::constants::kGroupVersion);
  }
  wep.metadata.name = ids.wepName;
  wep.metadata.namespaceName = ids.namespaceName;
  wep.metadata.labels = podInfo.labels;
  wep.metadata.generateName = podInfo.generateName;
  wep.spec.endpoint = ids.endpoint;
  wep.spec.node = ids.node;
  wep.spec.orchestrator = ids.orchestrator;
  wep.spec.pod = ids.pod;
  wep.spec.ports = podInfo.ports;
  wep.spec.serviceAccountName = podInfo.serviceAccount;
  if (conf.policy.policyType == "k8s") {
    wep.spec.profiles = podInfo.profiles;
  } else {
    // Without Kubernetes policy the endpoint gets a single profile named after the network.
    wep.spec.profiles = std::vector<std::string>{conf.name};
  }
  // Drops the addresses copied from an earlier endpoint, so that the list reflects this add's
  // result. It also gives the optional a value, which the log line and releaseStep dereference.
  wep.spec.ipNetworks = std::vector<std::string>{};
  if (Result<void> populated = utils::PopulateEndpointNets(wep, result); !populated) {
    utils::ReleaseIPAllocation(ctx, logger, args, conf, env);
    return populated.error();
  }
  logger.WithField("endpoint", Shown(wep)).Info("Populated endpoint");
  logger.Infof("Nerova CNI using IPs: %s", "[" + absl::StrJoin(*wep.spec.ipNetworks, " ") + "]");

  // From here on a failure releases what this add assigned, but never a previous sandbox's.
  auto releaseStep = [&] {
    const std::string endpointIPs = "[" + absl::StrJoin(*wep.spec.ipNetworks, " ") + "]";
    // Reused addresses were already recorded on the endpoint before this add. Releasing them
    // because of a failure here would take them from that endpoint.
    if (assigned.reused) {
      logger.WithField("endpointIPs", endpointIPs).Info("Leaving reused IPAM allocation(s) in place after failure");
      return;
    }
    logger.WithField("endpointIPs", endpointIPs).Info("Releasing IPAM allocation(s) after failure");
    utils::ReleaseIPAllocation(ctx, logger, args, conf, env);
  };

  // Applies only to Nerova's own IPAM. With host-local an empty route list in the result is no
  // such signal, and the host routes are still programmed.
  const bool skipHostRoutes = conf.ipam.type == kNerovaIPAM && result.routes.empty();
  if (skipHostRoutes) {
    logger.Info("IPAM returned empty routes - skipping host-side route programming");
  }
  // Derived from namespace and pod name and not from the container ID, so a new sandbox of the
  // same pod asks for the same name.
  const std::string desiredIfName =
      backend::k8s::conversion::DefaultWorkloadEndpointConverter().VethNameForWorkload(ids.namespaceName, ids.pod);
  Result<dataplane::Networked> networked =
      dp->DoNetworking(ctx, *client, args, result, desiredIfName, routes, wep, podInfo.annotations, skipHostRoutes);
  if (!networked) {
    logger.WithField("error", networked.error()).Error("Error setting up networking");
    releaseStep();
    return networked.error();
  }
  // Parsing checks the text and gives the endpoint the form MAC::String produces, while the CNI
  // result below carries the dataplane's own text.
  Result<net::MAC> mac = net::ParseMAC(networked->containerMac);
  if (!mac) {
    logger.WithFields({{"error", mac.error()}, {"mac", networked->containerMac}}).Error("Error parsing container MAC");
    releaseStep();
    return mac.error();
  }
  wep.spec.mac = mac->String();
  wep.spec.interfaceName = networked->hostIfName;
  wep.spec.containerID = ids.containerID;
  logger.WithField("endpoint", Shown(wep)).Info("Added Mac, interface name, and active container ID to endpoint");

  // Needs at least one address in the result. A failure to set the tunnel address is logged inside
  // the call and does not fail the pod's add.
  if (conf.mode == "vxlan") {
    NEROVA_TRY(net::ParsedCIDR first, net::ParseCIDR(result.ips.front().address));
    EnsureTunnelAddress(ctx, *client, ids.node, first.net, conf, logger, host);
  }

  // pod is null when the policy type is not "k8s", and an empty annotation map stands in for it.
  Result<std::vector<std::string>> prefixes = backend::k8s::conversion::HandleSourceIPSpoofingAnnotation(
      pod ? pod->metadata.annotations : backend::k8s::conversion::AnnotationMap{});
  if (!prefixes) {
    return prefixes.error();
  }
  wep.spec.allowSpoofedSourcePrefixes = std::move(*prefixes);

  if (const std::string floating = Annotation(podInfo.annotations, "floatingIPs"); !floating.empty()) {
    // The switch is checked only when the annotation is present, so pods without it are
    // unaffected. A refusal stops the add before the endpoint is written.
    if (!conf.featureControl.floatingIPs) {
      releaseStep();
      return Error::New("requested feature is not enabled: floating_ips");
    }
    Result<std::vector<std::string>> texts = ParseIPAddrs(floating, logger);
    if (!texts) {
      releaseStep();
      return texts.error();
    }
    NEROVA_TRY(HostAddresses podAddresses, SingleAddresses(result));  // addresses kept on failure
    Result<std::vector<apis::internalapi::IPNAT>> nats = FloatingIPs(*texts, podAddresses);
    if (!nats) {
      releaseStep();
      return nats.error();
    }
    std::vector<apis::internalapi::IPNAT> all = wep.spec.ipNATs.value_or(std::vector<apis::internalapi::IPNAT>{});
    all.insert(all.end(), nats->begin(), nats->end());
    wep.spec.ipNATs = std::move(all);
    logger.WithField("endpoint", Shown(wep)).Info("Added floatingIPs to endpoint");
  }

  // The mode is attached to a derived context, so it applies to this write and ctx itself stays
  // unchanged.
  const Context cniWrite =
      stdx::context::WithValue(ctx, backend::k8s::resources::kPatchModeKey, backend::k8s::resources::PatchMode::kCNI);
  if (Result<WorkloadEndpoint> written = utils::CreateOrUpdate(cniWrite, *client, wep); !written) {
    logger.WithField("error", written.error()).Error("Error creating/updating endpoint in datastore.");
    releaseStep();
    return written.error();
  }
  logger.Info("Wrote updated endpoint to datastore");

  // The order matters: the host side goes in first and the container side second, so index 1, set
  // on each address below, means the container's interface. This relies on the list being empty
  // before.
  result.interfaces.push_back({.name = networked->hostIfName});
  result.interfaces.push_back(
      {.name = args.ifName, .mac = networked->containerMac, .mtu = conf.mtu, .sandbox = args.netns});
  for (cni::IPConfig& ip : result.ips) {
    ip.interfaceIndex = 1;
  }

  if (conf.policySetupTimeoutSeconds > 0) {
    logger.Warning("Config policy_setup_timeout_seconds is not supported on Windows. Ignoring...");
  } else if (conf.policySetupTimeoutSeconds < 0) {
    return Errorf("invalid pod startup delay of %d", conf.policySetupTimeoutSeconds);
  }
  // result is a reference into assigned, so without the move the whole result would be copied.
  return std::move(result);
}

}  // namespace nerova::cni_plugin::k8s
