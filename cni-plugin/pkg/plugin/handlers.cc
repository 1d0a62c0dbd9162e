// ADD and DEL: the checks both make first, the hand-off of Kubernetes pods, and the generic
// workload's endpoint, addresses, dataplane and profile.
#include "api/cluster_information.h"
#include "api/constants/constants.h"
#include "api/profile.h"
#include "cni-plugin/internal/pkg/utils/ipam.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/internal/pkg/utils/workload.h"
#include "cni-plugin/pkg/plugin/plugin.h"
#include "lib/backend/k8s/resources/workload_endpoint.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "lib/std/url/url.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::cni_plugin::plugin {
namespace {

namespace cni = platform::cni;
namespace log = platform::log;
using apis::internalapi::WorkloadEndpoint;
using namespace std::chrono_literals;
using stdx::gofmt::Errorf;

// CheckReadinessGates polls the gates one after another and gives each the full timeout, so slow
// gates add up: three that become ready just before their limit hold ADD for nearly 90 s.
constexpr auto kReadinessInterval = 5s;
constexpr auto kReadinessTimeout = 30s;
// The host interface is "nevo" and at most this many characters of the container ID.
constexpr size_t kHostIfIDChars = 11;

template <class T>
std::string Shown(const T& record) {
  // This text goes into log lines, so a record that cannot be encoded becomes a placeholder
  // instead of failing the request.
  return stdx::json::Encode(record).value_or("<unprintable>");
}

// The list {"a", "b"} gives "[a b]" and an empty one gives "[]". Vectors of other types go to the
// template above.
std::string Shown(const std::vector<std::string>& texts) { return "[" + absl::StrJoin(texts, " ") + "]"; }

// Passing a WEPIdentifiers would select the template, an exact match, over this overload, which
// needs a conversion to the base. That is why the callers cast to the base type first.
std::string Shown(const names::WorkloadEndpointIdentifiers& ids) {
  return stdx::gofmt::Sprintf("{Node:%s Orchestrator:%s Endpoint:%s Workload:%s Pod:%s ContainerID:%s}", ids.node,
                              ids.orchestrator, ids.endpoint, ids.workload, ids.pod, ids.containerID);
}

// The steps both handlers take first: the configuration, the node name file, the client and
// the cluster's readiness.
struct Prepared {
  types::NetConf conf;
  utils::WEPIdentifiers ids;
  std::shared_ptr<clientv3::Interface> client;
  // Connect replaces this with a context that carries the client, so datastore calls have to come
  // after it.
  Context ctx = Context::Background();
};

Result<types::NetConf> LoadConf(const cni::CmdArgs& args) {
  Result<types::NetConf> conf = types::ParseNetConf(args.stdinData);
  if (!conf) {
    // The %w verb keeps the parse error in the chain beneath the added text.
    return Errorf("failed to load netconf: %w", conf.error());
  }
  return conf;
}

// The client (wrapped as CreateClient's error is by ADD), the context carrying it, and the
// refusal of a datastore marked not ready (an absent flag counts as ready).
Result<void> Connect(Prepared& p, const HandlerHost& host, bool wrapClientError) {
  // The client comes from the host's factory, so a test can supply another datastore without
  // changing the handlers.
  Result<clientv3::InterfacePtr> client = host.newClient(p.conf, *host.pod.env);
  if (!client) {
    if (wrapClientError) {
      return Errorf("error creating nerova client: %w", client.error());
    }
    return client.error();
  }
  // Ownership becomes shared here because the client is used from p, from the sandbox lookups in
  // the context and by the Kubernetes ADD.
  p.client = std::shared_ptr<clientv3::Interface>(std::move(*client));
  p.ctx = utils::WithSandboxLookups(Context::Background(), {.nerovaClient = p.client});
  Result<api::ClusterInformation> info =
      p.client->ClusterInformation()->Get(p.ctx, api::kClusterInformationName, options::GetOptions{});
  // A ClusterInformation that cannot be read is an error even when it is merely missing. The
  // leniency below covers an absent flag inside a record that was found.
  if (!info) {
    return Errorf("error getting ClusterInformation: %w", info.error());
  }
  if (info->spec.datastoreReady.has_value() && !*info->spec.datastoreReady) {
    log::Info("Upgrade may be in progress, ready flag is not set");
    return Error::New("Nerova is currently not ready to process requests");
  }
  return Ok();
}

Result<void> CheckReadinessGates(const types::NetConf& conf, const HandlerHost& host) {
  // Gates are checked in list order and the first failure ends the check. An absent list checks
  // nothing.
  for (const std::string& gate : conf.readinessGates.value_or(std::vector<std::string>{})) {
    // An absolute URL, or an absolute path, as a request names its target.
    Result<stdx::url::URL> parsed = stdx::url::Parse(gate);
    // A relative text such as "ready" parses without error but has no scheme and no leading slash,
    // so it is turned into a parse failure here. "/ready" passes this test.
    if (parsed && parsed->scheme.empty() && !gate.starts_with("/")) {
      parsed = Errorf("parse %q: invalid URI for request", gate);
    }
    if (!parsed) {
      return Errorf("invalid URL set for ReadinessGates:%s Error:%w", gate, parsed.error());
    }
    // The polling runs on the host's clock, so a test can play through the timeout without waiting
    // for it.
    NEROVA_CHECK(PollEndpointReadiness(gate, kReadinessInterval, kReadinessTimeout, *host.wait.clock));
  }
  return Ok();
}

// The stored endpoint of this workload, found among those under its name prefix.
Result<std::optional<WorkloadEndpoint>> FindEndpoint(const Context& ctx, clientv3::Interface& client,
                                                     utils::WEPIdentifiers& ids) {
  // The search must cover the workload's endpoints whatever their interface, so the endpoint part
  // is dropped before the prefix is built. It stays empty when nothing matches, and CmdAdd then
  // has to fill it in.
  ids.endpoint.clear();
  Result<std::string> prefix = ids.CalculateWorkloadEndpointName(true);
  if (!prefix) {
    return Errorf("error constructing WorkloadEndpoint prefix: %s", prefix.error());
  }
  // The list mode travels in a context derived for this one call; other calls made with ctx do not
  // see it.
  const Context listCtx = stdx::context::WithValue(ctx, backend::k8s::resources::kWorkloadEndpointListModeKey,
                                                   backend::k8s::resources::WorkloadEndpointListMode::kUseGet);
  // A prefix can also fit the names of other workloads, so the listed items are candidates that
  // NameMatches still has to confirm.
  NEROVA_TRY(apis::internalapi::WorkloadEndpointList listed,
             client.WorkloadEndpoints()->List(
                 listCtx, {.namespaceName = ids.namespaceName, .name = *prefix, .prefix = true}));
  const std::vector<WorkloadEndpoint> items = listed.items.value_or(std::vector<WorkloadEndpoint>{});
  log::Entry logger = log::WithField("ContainerID", ids.containerID);
  if (ids.orchestrator == names::kOrchestratorKubernetes) {
    logger = log::WithFields(
        {{"WorkloadEndpoint", *prefix}, {"ContainerID", ids.containerID}, {"Pod", ids.pod}, {"Namespace", ids.namespaceName}});
  }
  logger.Debugf("Retrieved list of endpoints: %v", Shown(listed));
  if (items.empty()) {
    return std::optional<WorkloadEndpoint>();
  }
  logger.Debugf("List of WorkloadEndpoints %v", Shown(items));
  for (const WorkloadEndpoint& item : items) {
    Result<bool> matches = ids.NameMatches(item.metadata.name);
    if (!matches) {
      return Errorf("invalid WorkloadEndpoint identifiers: %v", Shown(static_cast<const names::WorkloadEndpointIdentifiers&>(ids)));
    }
    if (*matches) {
      logger.Debugf("Found a match for WorkloadEndpoint: %v", Shown(item));
      // The identifiers take over the stored name and endpoint, so later steps address the object
      // that exists and not a name derived from this request. The first match in list order wins.
      ids.wepName = item.metadata.name;
      ids.endpoint = item.spec.endpoint;
      logger.Infof("Nerova CNI found existing endpoint: %v", Shown(item));
      return std::optional<WorkloadEndpoint>(item);
    }
  }
  // Candidates without a match count the same as an empty list, and ids.wepName is left untouched.
  return std::optional<WorkloadEndpoint>();
}

// The endpoint labels of the configuration's Mesos labels, sanitised; the namespace label's
// pair becomes the identifiers' namespace instead.
stdx::sortedmap::StringMap MesosLabels(const types::NetConf& conf, utils::WEPIdentifiers& ids) {
  stdx::sortedmap::StringMap labels;
  const std::string namespaceKey = std::string(api::constants::kAnnotationDomain) + "/namespace";
  // Besides returning labels this may change ids.namespaceName, so ADD has to call it before
  // copying the namespace into the endpoint, and DEL before deleting the endpoint. With several
  // namespace labels the last one wins.
  for (const types::Label& label : conf.args.mesos.networkInfo.labels.labels.value_or(std::vector<types::Label>{})) {
    const std::string key = utils::SanitizeMesosLabel(label.key);
    const std::string value = utils::SanitizeMesosLabel(label.value);
    // The raw key is compared, so a key that would equal the namespace key only after sanitising
    // does not select a namespace. The namespace itself is the sanitised value.
    if (label.key == namespaceKey) {
      ids.namespaceName = value;
    } else {
      // Two keys that sanitise to the same text share one entry, and the later label's value
      // stays.
      labels[key] = value;
    }
  }
  return labels;
}

// The generic workload's add up to its endpoint's write: the result, and whether IPAM
// answered (so that a failure from there on releases).
struct GenericAdd {
  cni::ResultCurrent result;
  // AddNew sets this as soon as the IPAM plugin has succeeded, and CmdAdd reads it even when
  // AddNew then fails. That is why the struct is an output parameter and not the return value. It
  // stays false for an existing endpoint.
  bool assignedHere = false;
};

Result<void> AddExisting(WorkloadEndpoint& endpoint, const types::NetConf& conf, const log::Entry& logger,
                         GenericAdd& out) {
  std::vector<std::string> profiles = endpoint.spec.profiles.value_or(std::vector<std::string>{});
  // The profile is added once, so repeated ADDs do not grow the list. An endpoint with ["net1"]
  // becomes ["net1", "net2"] on an ADD for net2, and a second ADD for net2 leaves it so.
  if (std::find(profiles.begin(), profiles.end(), conf.name) != profiles.end()) {
    logger.Infof("Nerova CNI endpoint already has profile: %s\n", conf.name);
  } else {
    logger.Infof("Nerova CNI appending profile: %s\n", conf.name);
    profiles.push_back(conf.name);
    endpoint.spec.profiles = profiles;
  }
  // The addresses come from the stored endpoint; neither IPAM nor the dataplane is called on this
  // path. The changed profile list is still only in memory, and CmdAdd writes it.
  NEROVA_TRY(out.result, utils::CreateResultFromEndpoint(endpoint));
  logger.WithField("result", Shown(out.result)).Debug("Created result from endpoint");
  return Ok();
}

// Assigns the addresses, fills in the endpoint and networks the container, in that order. The
// endpoint is not written here, since its interface name and MAC are known only once the dataplane
// is done; CmdAdd writes it afterwards.
Result<void> AddNew(const Context& ctx, cni::CmdArgs& args, const types::NetConf& conf, utils::WEPIdentifiers& ids,
                    clientv3::Interface& client, const HandlerHost& host, const log::Entry& logger,
                    WorkloadEndpoint& endpoint, GenericAdd& out) {
  platform::os::Env& env = *host.pod.env;
  logger.WithFields({{"paths", env.Lookup("CNI_PATH").value_or("")}, {"type", conf.ipam.type}})
      .Debug("Looking for IPAM plugin in paths");
  // The plugin receives the configuration exactly as it arrived, without the defaults CmdAdd has
  // applied to conf, and the whole environment, from which it learns the command and the
  // container.
  NEROVA_TRY(cni::AnyResult answered, cni::invoke::DelegateAdd(ctx, conf.ipam.type, args.stdinData,
                                                                 utils::DelegationExec(), env.Environ()));
  logger.WithField("IPAM result", cni::EncodeResult(answered).value_or("<unencodable>"))
      .Info("Got result from IPAM plugin");
  // Set before the answer is converted or checked, because the addresses are held from here on and
  // any later failure has to release them. When DelegateAdd itself fails, the flag stays false and
  // CmdAdd releases nothing.
  out.assignedHere = true;
  NEROVA_TRY(out.result, cni::ToCurrentResult(answered));
  if (out.result.ips.empty()) {
    return Error::New("IPAM plugin returned no IP addresses in result");
  }

  // This has to run before the namespace is copied below, since a Mesos label may replace it.
  stdx::sortedmap::StringMap labels = MesosLabels(conf, ids);

  endpoint.typeMeta.kind = std::string(apis::internalapi::kKindWorkloadEndpoint);
  endpoint.typeMeta.apiVersion = std::string(api::constants::kGroupVersion);
  endpoint.metadata.name = ids.wepName;
  endpoint.metadata.namespaceName = ids.namespaceName;
  endpoint.metadata.labels = std::move(labels);
  endpoint.spec.endpoint = ids.endpoint;
  endpoint.spec.node = ids.node;
  endpoint.spec.orchestrator = ids.orchestrator;
  endpoint.spec.containerID = ids.containerID;
  // A new endpoint starts with the network's name as its one profile, the same name under which
  // EnsureProfile later creates the profile.
  endpoint.spec.profiles = std::vector<std::string>{conf.name};
  logger.WithField("endpoint", Shown(endpoint)).Debug("Populated endpoint (without nets)");
  // The addresses must be in the endpoint before DoNetworking, which receives the endpoint along
  // with the result.
  NEROVA_CHECK(utils::PopulateEndpointNets(endpoint, out.result));
  logger.WithField("endpoint", Shown(endpoint)).Info("Populated endpoint (with nets)");
  logger.Infof("Nerova CNI using IPs: %s", Shown(endpoint.spec.ipNetworks.value_or(std::vector<std::string>{})));

  NEROVA_TRY(dataplane::DataplanePtr dp, host.pod.dataplane(conf, logger));
  // Four characters and at most 11 more make 15, the longest interface name Linux accepts.
  // Container "0123456789abcdef" gives "nevo0123456789a", and a short ID such as "c1" is used
  // whole, giving "nevoc1".
  const std::string desiredHostIfName = "nevo" + args.containerID.substr(0, kHostIfIDChars);
  NEROVA_TRY(dataplane::Networked networked, dp->DoNetworking(ctx, client, args, out.result, desiredHostIfName,
                                                              utils::DefaultRoutes(), endpoint, {}, false));
  logger.WithFields({{"HostVethName", networked.hostIfName}, {"ContainerVethMac", networked.containerMac}})
      .Info("Networked namespace");
  // The names reported by the dataplane are stored, not the desired one, because the dataplane
  // decides what the interface is finally called.
  endpoint.spec.interfaceName = networked.hostIfName;
  endpoint.spec.mac = networked.containerMac;
  return Ok();
}

// The network's profile, created when it is missing; never changed when it is there.
Result<void> EnsureProfile(const Context& ctx, clientv3::Interface& client, const types::NetConf& conf,
                           const utils::WEPIdentifiers& ids, const log::Entry& logger) {
  logger.Debug("Handling profiles");
  Result<api::Profile> existing = client.Profiles()->Get(ctx, conf.name, options::GetOptions{});
  if (existing) {
    return Ok();
  }
  // Only a profile known to be missing is created. Another error, such as an unreachable
  // datastore, is returned, since it says nothing about whether the profile exists.
  if (!errors::IsResourceDoesNotExist(existing.error())) {
    return existing.error();
  }
  logger.Infof("Nerova CNI creating profile: %s", conf.name);
  api::Rule ingress{.action = std::string(api::kActionAllow)};
  // Outside Kubernetes, ingress is limited to endpoints that carry the network's label. For "net1"
  // the selector is has(net1), so members of the network can reach one another while others are
  // not matched. For Kubernetes the rule has no selector and allows all sources.
  if (ids.orchestrator != names::kOrchestratorKubernetes) {
    ingress.source.selector = stdx::gofmt::Sprintf("has(%s)", conf.name);
  }
  api::Profile profile;
  profile.metadata.name = conf.name;
  profile.spec.ingress = std::vector<api::Rule>{ingress};
  profile.spec.egress = std::vector<api::Rule>{api::Rule{.action = std::string(api::kActionAllow)}};
  // The key must be the one the ingress selector tests, or members would not match their own rule.
  // The value may be empty because has() checks only that the label is present.
  profile.spec.labelsToApply = stdx::sortedmap::StringMap{{conf.name, ""}};
  logger.WithField("profile", Shown(profile)).Info("Creating profile");
  clientv3::ObjectResult<api::Profile> created = client.Profiles()->Create(ctx, profile, {});
  if (created.error && errors::IsResourceAlreadyExists(*created.error)) {
    // Another ADD of the network created it since the read: it is there, and stays as it is.
    logger.Infof("Profile %s was created meanwhile", conf.name);
    return Ok();
  }
  if (created.error) {
    return *created.error;
  }
  return Ok();
}

}  // namespace

// The steps run from those that hold nothing to those that must be undone: configuration, node
// name, client and gates first, then addresses and networking, the endpoint's write, the profile
// and the printed result. A new step that can fail after the addresses are assigned has to return
// through released.
Result<void> CmdAdd(const cni::CmdArgs& original, std::ostream& out, const HandlerHost& host) {
  cni::CmdArgs args = original;
  Prepared p;
  NEROVA_TRY(p.conf, LoadConf(args));
  types::NetConf& conf = p.conf;
  // The default matters at the end too, where the result is printed in this version's format.
  if (conf.cniVersion.empty()) {
    conf.cniVersion = "0.2.0";
  }
  utils::ConfigureLogging(conf);
  // Has to come before DetermineNodename below, so that a node name file that appears late is
  // still taken into account.
  NEROVA_CHECK(WaitForNodenameFile(conf, host.wait));

  Result<int64_t> fileMTU = utils::MTUFromFile(utils::Paths().mtuFile, conf);
  if (!fileMTU) {
    return Errorf("failed to read MTU file: %s", fileMTU.error());
  }
  // A configured MTU wins over the file. With 1400 in the file, a configuration of 0 becomes 1400
  // and one of 9000 stays 9000; if both are 0, it stays 0.
  if (conf.mtu == 0 && *fileMTU != 0) {
    log::WithFields({{"mtu", *fileMTU}, {"MTUFilePath", utils::Paths().mtuFile}}).Debug("Using MTU from MTUFilePath");
    conf.mtu = *fileMTU;
  }
  // Zero and negative counts become 1, while 4 stays 4.
  conf.numQueues = std::max<int64_t>(conf.numQueues, 1);
  // An empty type is accepted and passed on as it is. An unknown one is refused here, before a
  // client is created or an address assigned.
  if (!conf.deviceType.empty() && conf.deviceType != "veth" && conf.deviceType != "netkit") {
    return Errorf("unknown device_type %q in CNI config (supported: %q, %q)", conf.deviceType, "veth", "netkit");
  }

  NEROVA_TRY(p.ids, utils::GetIdentifiers(args, utils::DetermineNodename(conf)));
  utils::WEPIdentifiers& ids = p.ids;
  log::WithField("EndpointIDs", Shown(static_cast<const names::WorkloadEndpointIdentifiers&>(ids)))
      .Debug("Extracted identifiers");
  NEROVA_CHECK(Connect(p, host, true));
  // The gates pass before the endpoint lookup and before IPAM, so a gate that fails or times out
  // leaves nothing to undo.
  NEROVA_CHECK(CheckReadinessGates(conf, host));

  NEROVA_TRY(std::optional<WorkloadEndpoint> existing, FindEndpoint(p.ctx, *p.client, ids));
  // For a new workload the endpoint part, which FindEndpoint cleared, becomes the interface name,
  // and the full name follows from it. For an existing one FindEndpoint has already set both.
  if (!existing) {
    ids.endpoint = args.ifName;
    Result<std::string> name = ids.CalculateWorkloadEndpointName(false);
    if (!name) {
      return Errorf("error constructing WorkloadEndpoint name: %s", name.error());
    }
    ids.wepName = *name;
  }

  const log::Entry logger = log::WithField("ContainerID", ids.containerID);
  cni::ResultCurrent result;
  // The failure err, after the workload's addresses were given back.
  auto released = [&](Error err) -> Error {
    // The caller gets the original failure back, whatever becomes of the release.
    utils::ReleaseIPAllocation(p.ctx, logger, args, conf, *host.pod.env);
    return err;
  };

  if (ids.orchestrator == names::kOrchestratorKubernetes) {
    // The existing endpoint is passed as a pointer, null for a new pod. The result comes back with
    // its interfaces settled, so the steps of the generic branch are not repeated for it.
    NEROVA_TRY(result, k8s::CmdAddK8s(p.ctx, args, conf, ids, p.client, existing ? &*existing : nullptr, host.pod));
  } else {
    // Refused before IPAM is asked, so no release is needed.
    if (conf.featureControl.ipAddrsNoIpam) {
      return Error::New("requested feature is not supported for this runtime: ip_addrs_no_ipam");
    }
    WorkloadEndpoint endpoint;
    GenericAdd added;
    if (existing) {
      endpoint = *existing;
      NEROVA_CHECK(AddExisting(endpoint, conf, logger, added));
    } else if (Result<void> made = AddNew(p.ctx, args, conf, ids, *p.client, host, logger, endpoint, added); !made) {
      // Addresses are given back only if this call obtained them; a failed IPAM ADD returns its
      // error alone.
      return added.assignedHere ? released(made.error()) : made.error();
    }
    result = std::move(added.result);

    // An endpoint that existed before keeps its addresses when its rewrite fails.
    Result<WorkloadEndpoint> written = utils::CreateOrUpdate(p.ctx, *p.client, endpoint);
    if (!written) {
      return added.assignedHere ? released(written.error()) : written.error();
    }
    logger.WithField("endpoint", Shown(*written)).Info("Wrote endpoint to datastore");
    // The host side goes in first and the container side second. In a list that starts empty they
    // get indexes 0 and 1, and the addresses below refer to 1, the container's interface.
    result.interfaces.push_back(cni::Interface{.name = endpoint.spec.interfaceName});
    result.interfaces.push_back(
        cni::Interface{.name = args.ifName, .mac = endpoint.spec.mac, .mtu = conf.mtu, .sandbox = args.netns});
    for (cni::IPConfig& ip : result.ips) {
      ip.interfaceIndex = 1;
    }
  }

  // A failed profile step releases the addresses of every workload.
  if (conf.policy.policyType.empty()) {
    if (Result<void> profiled = EnsureProfile(p.ctx, *p.client, conf, ids, logger); !profiled) {
      return released(profiled.error());
    }
  }
  for (cni::IPConfig& ip : result.ips) {
    // Gateways are removed only from what is printed. For a new generic workload the dataplane has
    // already received the result with them in it.
    ip.gateway.clear();
  }
  return cni::PrintResult(result, conf.cniVersion, out);
}

// Undoes ADD in the order addresses, endpoint, dataplane. It does not consult the readiness gates
// and prints nothing, so it needs none of the version, MTU or queue defaults.
Result<void> CmdDel(const cni::CmdArgs& original, const HandlerHost& host) {
  cni::CmdArgs args = original;
  Prepared p;
  NEROVA_TRY(p.conf, LoadConf(args));
  const types::NetConf& conf = p.conf;
  utils::ConfigureLogging(conf);
  NEROVA_CHECK(WaitForNodenameFile(conf, host.wait));
  NEROVA_TRY(p.ids, utils::GetIdentifiers(args, utils::DetermineNodename(conf)));
  utils::WEPIdentifiers& ids = p.ids;
  const log::Entry logger = log::WithField("ContainerID", ids.containerID);
  NEROVA_CHECK(Connect(p, host, false));

  // Unlike ADD, this computes the full name directly instead of searching by prefix; whether the
  // endpoint exists shows when it is deleted.
  Result<std::string> name = ids.CalculateWorkloadEndpointName(false);
  if (!name) {
    return Errorf("error constructing WorkloadEndpoint name: %s", name.error());
  }
  ids.wepName = *name;
  logger
      .WithFields({{"Orchestrator", ids.orchestrator}, {"Node", ids.node}, {"WorkloadEndpoint", ids.wepName},
                   {"ContainerID", ids.containerID}})
      .Debug("Extracted identifiers");

  if (ids.orchestrator == names::kOrchestratorKubernetes) {
    return k8s::CmdDelK8s(p.ctx, *p.client, ids, args, conf, logger, host.pod);
  }

  // The endpoint lives where ADD put it: in the namespace its Mesos labels name, if any.
  (void)MesosLabels(conf, ids);
  // The outcome is held back and returned last. A failed release then does not keep the endpoint
  // and the interface from being removed, yet DEL still reports it.
  Result<void> released = utils::DeleteIPAM(p.ctx, args, conf, logger, *host.pod.env);
  clientv3::ObjectResult<WorkloadEndpoint> deleted =
      p.client->WorkloadEndpoints()->Delete(p.ctx, ids.namespaceName, ids.wepName, options::DeleteOptions{});
  if (deleted.error) {
    // A missing endpoint is no failure, so DEL can be repeated, or can follow an ADD that never
    // wrote its endpoint. Another error ends DEL here, before the dataplane step.
    if (!errors::IsResourceDoesNotExist(*deleted.error)) {
      return *deleted.error;
    }
    logger.WithField("WorkloadEndpoint", ids.wepName).Info("Endpoint object does not exist, no need to clean up.");
  }
  NEROVA_TRY(dataplane::DataplanePtr dp, host.pod.dataplane(conf, logger));
  // Runs even when no endpoint was found, which also covers an ADD that networked the container
  // and then failed to write its endpoint.
  NEROVA_CHECK(dp->CleanUpNamespace(args));
  return released;
}

}  // namespace nerova::cni_plugin::plugin
