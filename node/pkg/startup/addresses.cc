/*
 * Works out the IPv4 and IPv6 addresses and the interface list that the host's node resource
 * should carry, and checks changed ones against the other nodes. ConfigureIPsAndSubnets edits the
 * node in memory from the environment, the stored values and the host's interfaces;
 * ConfigureAndCheckIPAddressSubnetsErr adds the conflict check and clears autodetected addresses
 * of a stored node on failure. Saving a successful result is left to the caller, as the monitor
 * does with CreateOrUpdate. One Node passes by reference through these steps, so the revision
 * GetNode read travels along to the save. Failures are ordinary errors or come from Terminate, and
 * IsTerminated tells them apart.
 */
#include "node/pkg/startup/addresses.h"

#include "api/constants/constants.h"
#include "lib/clientv3/client.h"
#include "lib/errors/errors.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/duration.h"
#include "lib/winutils/winutils.h"
#include "node/pkg/nerovaclient/nerovaclient.h"
#include "node/pkg/state/state.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/node.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace nerova::node::startup {
namespace {

namespace log = platform::log;
namespace k8s = platform::k8s;
using apis::internalapi::NodeBGPSpec;
using apis::internalapi::NodeInterface;

constexpr std::chrono::seconds kDefaultPollInterval{60};

// Set for the interface list: non-empty and not "none".
bool SetForInterfaces(const std::string& value) { return !value.empty() && value != "none"; }

// One family of ConfigureIPsAndSubnets: the address text it leaves, or the failure.
struct Family {
  int version;
  std::string variable;        // "IP" or "IP6"
  std::string methodVariable;  // "IP_AUTODETECTION_METHOD" ...
  bool autodetectWhenUnset;    // IPv4 detects while nothing is stored; IPv6 keeps what is stored
  bool lookUpLocalCIDR;        // IPv4 gives an explicit bare address its interface's prefix
};

// Tries the cases in a fixed order: autodetection, unset, "none", then an explicit address. The
// stored text is the fallback of the first three, so it has to be the value from before this run.
Result<std::string> ConfigureFamily(const Family& family, const std::string& stored,
                                    const k8s::core::Node* k8sNode, const Host& host) {
  const std::string value = host.env->Get(family.variable);
  const autodetect::InterfaceLister lister = host.Lister();
  const std::string ipvN = fmt::format("IPv{}", family.version);
  if (value == "autodetect" || (value.empty() && stored.empty() && family.autodetectWhenUnset)) {
    const auto cidr = autodetect::AutoDetectCIDR(host.env->Get(family.methodVariable), family.version, k8sNode, lister,
                                                 host.enumeration);
    if (cidr) {
      return cidr->String();
    }
    // With nothing to fall back on, this is an ordinary error and not a Terminate, so the caller
    // can still clear the stored node and decide whether the process ends.
    if (stored.empty()) {
      log::Warningf("Couldn't autodetect an %s address. If auto-detecting, choose a different autodetection method. "
                    "Otherwise provide an explicit address.",
                    ipvN);
      return Error::New(fmt::format("failed to autodetect an {} address", ipvN));
    }
    log::Warningf("Autodetection of %s address failed, keeping existing value: %s", ipvN, stored);
    // A kept address no longer on the host only brings a warning; the check fails just when the
    // text does not parse or the interfaces cannot be listed.
    NEROVA_CHECK(ValidateIP(stored, lister));
    return stored;
  }
  if (value.empty()) {
    if (!stored.empty()) {
      NEROVA_CHECK(ValidateIP(stored, lister));
    }
    return stored;
  }
  // With nothing stored the family stays empty, which is no error here.
  // ConfigureAndCheckIPAddressSubnetsErr rejects the node later if both families end up empty.
  if (value == "none") {
    if (!stored.empty()) {
      log::Infof("Autodetection for %s disabled, keeping existing value: %s", ipvN, stored);
      NEROVA_CHECK(ValidateIP(stored, lister));
    }
    return stored;
  }
  std::string given = value;
  if (family.lookUpLocalCIDR) {
    autodetect::LocalCIDR local = autodetect::GetLocalCIDR(value, family.version, lister);
    // A failed lookup is only logged, because ParseIPEnvironment below has the final say: for
    // "bogus" the warning comes first, then the process ends there.
    if (local.error) {
      log::Warningf("Attempt to get the local CIDR: %s failed, %s", value, *local.error);
    }
    given = std::move(local.text);
  }
  NEROVA_TRY(std::string parsed, ParseIPEnvironment(family.variable, given, family.version));
  NEROVA_CHECK(ValidateIP(parsed, lister));
  return parsed;
}

// An address text parsed for comparison: nothing for "", the parse error otherwise.
Result<std::optional<net::IP>> AddressOf(const std::string& text, int version, const std::string& node) {
  if (text.empty()) {
    return std::optional<net::IP>();
  }
  auto parsed = net::ParseCIDROrIP(text);
  if (!parsed) {
    log::WithError(parsed.error()).Errorf("Error parsing IPv%d CIDR '%s' for node '%s'", version, text, node);
    return parsed.error();
  }
  return std::optional<net::IP>(parsed->ip);
}

// Names, addresses and order alike. A stored interface without addresses reads back with no
// address list at all (an empty one is not written), which is the same as an empty one: else
// every start-up on a host with an address-less interface would see a change and write the node.
bool SameInterfaces(const std::optional<std::vector<NodeInterface>>& a,
                    const std::optional<std::vector<NodeInterface>>& b) {
  // A missing list counts as an empty one, so a node stored without interfaces does not look
  // changed when none are listed now.
  const std::vector<NodeInterface> left = a.value_or(std::vector<NodeInterface>{});
  const std::vector<NodeInterface> right = b.value_or(std::vector<NodeInterface>{});
  if (left.size() != right.size()) {
    return false;
  }
  // The comparison goes by position and relies on ConfigureIPsAndSubnets having sorted the list by
  // name before storing it.
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i].name != right[i].name ||
        left[i].addresses.value_or(std::vector<std::string>{}) != right[i].addresses.value_or(std::vector<std::string>{})) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Node> CreateOrUpdate(const Context& ctx, clientv3::Interface& client, Node& node) {
  // The datastore assigns the revision, so an empty one marks a node that GetNode has just built.
  // Update sends the revision the node was read with, and a write by someone else in between makes
  // it fail.
  auto saved = node.metadata.resourceVersion.empty() ? client.Nodes()->Create(ctx, node, {})
                                                     : client.Nodes()->Update(ctx, node, {});
  if (!saved) {
    return *saved.error;
  }
  // The returned node is the saved one; the argument keeps its old revision, so a further update
  // should start from the result.
  return std::move(*saved.object);
}

Result<Node> GetNode(const Context& ctx, clientv3::Interface& client, std::string_view name) {
  auto got = client.Nodes()->Get(ctx, name, {});
  if (got) {
    return std::move(got).value();
  }
  // Only a missing node leads to a new one. Any other error must not, or an unreachable datastore
  // would look like a first start.
  if (errors::As<errors::ErrorResourceDoesNotExist>(got.error())) {
    log::WithField("Name", std::string(name)).Info("Building new node resource");
    Node node;
    node.typeMeta.kind = std::string(apis::internalapi::kKindNode);
    node.typeMeta.apiVersion = std::string(api::constants::kGroupVersion);
    node.metadata.name = std::string(name);
    return node;
  }
  // Has to come before Terminate: a read cut short by cancellation would otherwise end the process
  // during a normal stop.
  if (ctx.Done()) {
    // The caller is stopping (the monitor's context ended): nothing to end the process for.
    return *ctx.Err();
  }
  log::WithFields({{"error", got.error()}, {"Name", std::string(name)}}).Info("Unable to query node configuration");
  log::Warning("Unable to access datastore to query node configuration");
  return Terminate();
}

Result<std::string> ParseIPEnvironment(std::string_view name, std::string_view value, int version) {
  auto parsed = net::ParseCIDROrIP(value);
  if (!parsed || parsed->ip.Version() != version) {
    log::Warningf("Environment does not contain a valid IPv%d address: %s=%s", version, name, value);
    return Terminate();
  }
  log::Infof("Using IPv%d address from environment: %s=%s", version, name, value);
  return net::IPNet(parsed->ip, parsed->net.mask).String();
}

Result<void> ValidateIP(std::string_view text, const autodetect::InterfaceLister& lister) {
  if (text.empty()) {
    return Ok();
  }
  auto parsed = net::ParseCIDROrIP(text);
  if (!parsed) {
    log::WithError(parsed.error()).Errorf("Failed to parse autodetected CIDR '%s'", text);
    return Terminate();
  }
  const int version = parsed->ip.Version();
  // No exclusions are passed, unlike for the interface list of the node, so an address on a
  // normally excluded interface still counts as assigned. Only the family of the address is
  // listed.
  auto interfaces = lister({}, {}, {version});
  if (!interfaces) {
    log::WithError(interfaces.error()).Error("Unable to query host interfaces");
    return Terminate();
  }
  if (interfaces->empty()) {
    log::Info("No interfaces found for validating IP configuration");
  }
  for (const autodetect::Interface& iface : *interfaces) {
    for (const net::IPNet& cidr : iface.cidrs) {
      // Compares addresses alone; a prefix that differs from the interface's does not matter.
      if (cidr.ip.Equal(parsed->ip)) {
        log::Debugf("IPv%d address %s discovered on interface %s", version, parsed->ip.String(), iface.name);
        return Ok();
      }
    }
  }
  // Not finding the address is no failure, so an explicit address that the host does not hold is
  // still accepted.
  log::Warningf("Unable to confirm IPv%d address %s is assigned to this host", version, parsed->ip.String());
  return Ok();
}

Result<bool> ConfigureIPsAndSubnets(Node& node, const k8s::core::Node* k8sNode, const Host& host) {
  // From here on the BGP spec is present, and on success callers dereference it without a check.
  if (!node.spec.bgp) {
    log::Info("Initialize BGP data");
    node.spec.bgp = NodeBGPSpec{};
  }
  // Copies are taken first because the fields are overwritten below, and both the fallback in
  // ConfigureFamily and the change checks at the end need the earlier values.
  const std::string oldV4 = node.spec.bgp->ipv4Address;
  const std::string oldV6 = node.spec.bgp->ipv6Address;
  const auto oldInterfaces = node.spec.interfaces;

  NEROVA_TRY(node.spec.bgp->ipv4Address,
             ConfigureFamily({.version = 4,
                              .variable = "IP",
                              .methodVariable = "IP_AUTODETECTION_METHOD",
                              .autodetectWhenUnset = true,
                              .lookUpLocalCIDR = true},
                             oldV4, k8sNode, host));
  NEROVA_TRY(node.spec.bgp->ipv6Address,
             ConfigureFamily({.version = 6,
                              .variable = "IP6",
                              .methodVariable = "IP6_AUTODETECTION_METHOD",
                              .autodetectWhenUnset = false,
                              .lookUpLocalCIDR = false},
                             oldV6, k8sNode, host));

  // The variables decide this, not the addresses found: with IP unset an IPv4 address may be
  // detected above, yet no IPv4 interfaces are listed. With neither variable set the list becomes
  // empty and replaces a stored one.
  const bool v4Set = SetForInterfaces(host.env->Get("IP"));
  const bool v6Set = SetForInterfaces(host.env->Get("IP6"));
  std::vector<int> versions;
  if (v4Set) {
    versions.push_back(4);
  }
  if (v6Set) {
    versions.push_back(6);
  }
  std::vector<NodeInterface> interfaces;
  if (!versions.empty()) {
    NEROVA_TRY(auto listed, host.Lister()({}, autodetect::DefaultInterfaceExclusions(), versions));
    // The order of enumeration may differ between runs; without sorting, SameInterfaces would
    // report a change and cause a needless write.
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const autodetect::Interface& iface : listed) {
      std::vector<std::string> addresses;
      for (const net::IPNet& cidr : iface.cidrs) {
        NEROVA_TRY(auto parsed, net::ParseCIDR(cidr.String()));
        addresses.push_back(parsed.ip.String());
      }
      interfaces.push_back({.name = iface.name, .addresses = std::move(addresses)});
    }
  }
  node.spec.interfaces = std::move(interfaces);

  if (node.spec.bgp->ipv4Address != oldV4) {
    log::Info("Node IPv4 changed, will check for conflicts");
    return true;
  }
  if (node.spec.bgp->ipv6Address != oldV6) {
    log::Info("Node IPv6 changed, will check for conflicts");
    return true;
  }
  // An interface change alone also returns true, so it leads to the conflict check and a save just
  // as a new address does.
  if (!SameInterfaces(node.spec.interfaces, oldInterfaces)) {
    log::Info("Node interfaces changed");
    return true;
  }
  return false;
}

void ClearNodeIPs(const Context& ctx, clientv3::Interface& client, Node& node, bool clearV4, bool clearV6) {
  if (!node.spec.bgp) {
    node.spec.bgp = NodeBGPSpec{};
  }
  if (clearV4) {
    log::WithField("IP", node.spec.bgp->ipv4Address).Info("Clearing out-of-date IPv4 address from this node");
    node.spec.bgp->ipv4Address.clear();
  }
  if (clearV6) {
    log::WithField("IP", node.spec.bgp->ipv6Address).Info("Clearing out-of-date IPv6 address from this node");
    node.spec.bgp->ipv6Address.clear();
  }
  // Runs after the clearing, so a spec whose last content was the address disappears altogether.
  // One that still holds something else, such as an AS number, stays.
  if (*node.spec.bgp == NodeBGPSpec{}) {
    node.spec.bgp.reset();
  }
  // With neither flag set nothing is written, so callers can pass their conditions straight in.
  // The update sends the whole node, including an interface list already changed in memory.
  if (clearV4 || clearV6) {
    if (auto updated = client.Nodes()->Update(ctx, node, {}); !updated) {
      log::WithError(*updated.error).Warning("Failed to clear node addresses");
    }
  }
}

Conflicts CheckConflictingNodes(const Context& ctx, clientv3::Interface& client, const Node& node) {
  Conflicts out;
  auto listed = client.Nodes()->List(ctx, {});
  if (!listed) {
    log::WithError(listed.error()).Error("Unable to query node configuration");
    // Both flags stay false here, so the caller reports the failure without clearing an address
    // that was never found to conflict.
    out.error = listed.error();
    return out;
  }
  const std::string& name = node.metadata.name;
  // A node without a BGP spec is treated as having no addresses, and then no pair below can match.
  const NodeBGPSpec own = node.spec.bgp.value_or(NodeBGPSpec{});
  auto ownV4 = AddressOf(own.ipv4Address, 4, name);
  if (!ownV4) {
    out.error = ownV4.error();
    return out;
  }
  auto ownV6 = AddressOf(own.ipv6Address, 6, name);
  if (!ownV6) {
    out.error = ownV6.error();
    return out;
  }
  const std::vector<Node> nodes = listed->items.value_or(std::vector<Node>{});
  for (const Node& other : nodes) {
    if (!other.spec.bgp) {
      continue;
    }
    const std::string& otherName = other.metadata.name;
    auto otherV4 = AddressOf(other.spec.bgp->ipv4Address, 4, otherName);
    if (!otherV4) {
      out.error = otherV4.error();
      return out;
    }
    auto otherV6 = AddressOf(other.spec.bgp->ipv6Address, 6, otherName);
    if (!otherV6) {
      out.error = otherV6.error();
      return out;
    }
    // The flag is a reference into the result, so one loop body serves both families and still
    // records which of them conflicts.
    struct Pair {
      int version;
      const std::optional<net::IP>& ours;
      const std::optional<net::IP>& theirs;
      bool& flag;
    };
    for (const Pair& pair : {Pair{4, *ownV4, *otherV4, out.v4}, Pair{6, *ownV6, *otherV6, out.v6}}) {
      // A family missing on either side cannot conflict; two nodes that both lack IPv6 do not
      // match each other.
      if (!pair.ours || !pair.theirs) {
        continue;
      }
      // The list also contains this node's own stored entry. Without this branch an unchanged
      // address, say when only the interfaces changed, would count as a conflict with itself.
      if (otherName == name) {
        if (!pair.ours->Equal(*pair.theirs)) {
          log::WithFields({{"node", name}, {"original", pair.theirs->String()}, {"updated", pair.ours->String()}})
              .Warningf("IPv%d address has changed. This could happen if there are multiple nodes with the same name.",
                        pair.version);
        }
      } else if (pair.ours->Equal(*pair.theirs)) {
        log::Warningf("Nerova node '%s' is already using the IPv%d address %s.", otherName, pair.version,
                      pair.theirs->String());
        // The scan goes on after a match, so both flags can be set, by different nodes too. The
        // error then names the conflict found last, which is why the caller clears by the flags
        // and not by the message.
        pair.flag = true;
        out.error = Error::New(fmt::format("IPv{} address conflict", pair.version));
      }
    }
  }
  return out;
}

Result<bool> ConfigureAndCheckIPAddressSubnetsErr(const Context& ctx, clientv3::Interface& client, Node& node,
                                                  const k8s::core::Node* k8sNode, const Host& host) {
  const platform::os::Env& env = *host.env;
  // Returns before the node is touched; the result "unchanged" also keeps the monitor from saving
  // it.
  if (env.Get("NEROVA_NETWORKING_BACKEND") == "none") {
    return false;
  }
  const bool stored = !node.metadata.resourceVersion.empty();
  auto changed = ConfigureIPsAndSubnets(node, k8sNode, host);
  if (!changed) {
    // Passed on unwrapped so that callers can still recognise it, and without clearing anything in
    // the datastore.
    if (IsTerminated(changed.error())) {
      return changed.error();
    }
    // A node that was never stored has nothing to clear. Only a variable set to "autodetect" gives
    // its address up; explicit, unset and "none" families keep theirs.
    if (stored) {
      ClearNodeIPs(ctx, client, node, env.Get("IP") == "autodetect", env.Get("IP6") == "autodetect");
    }
    return Error::WithCause(fmt::format("failed to configure IP addresses and subnets: {}", changed.error().Message()),
                            changed.error());
  }
  // The dereference relies on ConfigureIPsAndSubnets having filled in the BGP spec whenever it
  // succeeds.
  if (node.spec.bgp->ipv4Address.empty() && node.spec.bgp->ipv6Address.empty()) {
    return Error::New("no IPv4 or IPv6 addresses configured or detected, required for Nerova networking");
  }
  // Listing all nodes is skipped when nothing changed, which keeps an uneventful poll cheap. Only
  // the exact text "true" turns the check off; "TRUE" does not.
  if (*changed && env.Get("DISABLE_NODE_IP_CHECK") != "true") {
    Conflicts conflicts = CheckConflictingNodes(ctx, client, node);
    if (conflicts.error) {
      if (stored) {
        ClearNodeIPs(ctx, client, node, env.Get("IP") == "autodetect" && conflicts.v4,
                     env.Get("IP6") == "autodetect" && conflicts.v6);
      }
      return Error::WithCause(fmt::format("conflicting node detected: {}", conflicts.error->Message()), *conflicts.error);
    }
  }
  return *changed;
}

Result<bool> ConfigureAndCheckIPAddressSubnets(const Context& ctx, clientv3::Interface& client, Node& node,
                                               const k8s::core::Node* k8sNode, const Host& host) {
  auto changed = ConfigureAndCheckIPAddressSubnetsErr(ctx, client, node, k8sNode, host);
  if (!changed) {
    // Terminate has already run in this case and returned under a test's exit hook; calling it
    // again would record a second exit.
    if (IsTerminated(changed.error())) {
      return changed.error();
    }
    log::WithError(changed.error()).Error("Failed to configure IP addresses");
    return Terminate();
  }
  return *changed;
}

std::chrono::nanoseconds GetMonitorPollInterval(const platform::os::Env& env) {
  const auto text = env.Lookup("AUTODETECT_POLL_INTERVAL");
  if (!text) {
    return kDefaultPollInterval;
  }
  // "1m30s" gives 90 seconds, while "soon" does not parse and falls back to 60 seconds.
  auto parsed = stdx::gofmt::ParseDuration(*text);
  if (!parsed) {
    log::WithError(parsed.error()).Errorf("error parsing node IP auto-detect polling interval %s", *text);
    return kDefaultPollInterval;
  }
  // "0s" and "-5s" parse without error, so they need a check of their own before the value reaches
  // the ticker.
  if (parsed->count() <= 0) {
    log::Errorf("node IP auto-detect polling interval %s is not positive, using 1m0s", *text);
    return kDefaultPollInterval;
  }
  return *parsed;
}

Result<void> MonitorIPAddressSubnets(const Context& ctx, clientv3::Interface& client, const Host& given) {
  // Resolved before anything else, since the environment pointer is dereferenced on the next line.
  const Host host = given.Resolved();
  const platform::os::Env& env = *host.env;
  const std::string nodeName = state::DetermineNodeName(env);
  const std::chrono::nanoseconds interval = GetMonitorPollInterval(env);
  std::string k8sNodeName = env.Get("NEROVA_K8S_NODE_REF");
  if (k8sNodeName.empty()) {
    k8sNodeName = nodeName;
  }
  winutils::Host winHost;
  winHost.env = host.env;
  std::shared_ptr<k8s::client::Clientset> clients;
  // Without a usable configuration the monitor still runs: the client stays null and detection
  // gets no Kubernetes node. A configuration that loads but yields no client is an error.
  if (auto config = winutils::BuildConfigFromFlags("", env.Get("KUBECONFIG"), winHost)) {
    auto made = host.newClientset(*config, std::chrono::milliseconds(0));
    if (!made) {
      return Error::WithCause(fmt::format("failed to create clientset: {}", made.error().Message()), made.error());
    }
    clients = std::move(made).value();
  }
  NEROVA_TRY(auto ticker, host.clock->NewTicker(interval));
  while (true) {
    bool ended = false;
    // Waits for a tick before doing any work, so the first check comes one full interval after the
    // start. The flag is needed because the callback cannot return from the enclosing function.
    stdx::chans::Select().Recv(ticker->C(), [](auto) {}).Done(ctx, [&] { ended = true; }).Wait();
    if (ended) {
      ticker->Stop();
      return Ok();
    }
    log::Debugf("Checking node IP address every %v", interval);
    std::optional<k8s::core::Node> k8sNode;
    if (clients) {
      auto read = clients->Nodes().Get(ctx, k8sNodeName);
      // Checked before the error is judged, so a read interrupted by the end of the context counts
      // as a normal stop.
      if (!read && ctx.Done()) {
        return Ok();
      }
      if (!read) {
        // Only this poll is given up and the next tick tries again; any other read error ends the
        // monitor.
        if (k8s::client::IsNotFound(read.error())) {
          log::WithField("node", k8sNodeName).Warning("Node not in the datastore, retrying");
          continue;
        }
        return Error::WithCause(fmt::format("failed to read Node from datastore: {}", read.error().Message()),
                                read.error());
      }
      k8sNode = std::move(read).value();
    }
    // Read anew on each poll, which picks up both changes by other writers and the current
    // revision for the save.
    auto node = GetNode(ctx, client, nodeName);
    // A failed read is turned into the same result type, so one block below handles both failures
    // and tests the context for both.
    auto changed = node ? ConfigureAndCheckIPAddressSubnetsErr(ctx, client, *node, k8sNode ? &*k8sNode : nullptr, host)
                        : Result<bool>(node.error());
    if (!changed) {
      // A step cut short because the context ended is the monitor's normal end.
      if (ctx.Done()) {
        return Ok();
      }
      return changed.error();
    }
    if (!*changed) {
      continue;
    }
    // Each attempt sends the same node and revision, which helps with a passing failure but not
    // with a revision conflict. After three failures the monitor goes on; the next poll finds the
    // old address still stored, sees the change again and saves from a fresh read.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto saved = CreateOrUpdate(ctx, client, *node);
      if (saved) {
        log::Info("Updated node IP addresses");
        break;
      }
      log::WithError(saved.error()).Error("Unable to set node resource configuration, retrying...");
    }
  }
}

Result<void> MonitorIPAddressSubnetsWithContext(const Context& ctx, const Host& given) {
  const Host host = given.Resolved();
  // The client is owned here and lent by reference; the monitor blocks until it ends, so the
  // client outlives every use.
  nerovaclient::Client client = nerovaclient::CreateClient(*host.env);
  return MonitorIPAddressSubnets(ctx, *client.client, host);
}

}  // namespace nerova::node::startup
