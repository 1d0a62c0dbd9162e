/*
 * Turns YAML text into datastore writes, and compares a table of expected verdicts with what the
 * simulated host's ACL rules decide. For the table, the parsed pods are matched to host endpoints,
 * the parsed rows are then judged against those endpoints, and the printer shows both verdicts.
 * The steps must run in that order, because a row has no host verdict until it has been judged.
 * The functions share no state: data passes between them as plain values, and failures come back
 * as Result errors that mostly name the offending text, document or pod.
 */
#include "cmd/nerova-demo/demo.h"

#include "api/ipam.h"
#include "api/network_policy.h"
#include "lib/apis/internalapi/node.h"
#include "lib/ipam/ipam_client.h"
#include "lib/std/json/json.h"
#include "platform/crd/value.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace nerova::cmd::nerova_demo {
namespace {

// The parts of text between separator, empty ones included unless skipEmpty.
std::vector<std::string_view> Split(std::string_view text, char separator, bool skipEmpty = false) {
  // The parts are views into text, so they are valid only while the caller's buffer lives. N
  // separators give N+1 parts: "a\n" split at the newline gives "a" and an empty part, because
  // start may equal text.size(), where substr still returns an empty view.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!skipEmpty || !part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The documents of a YAML stream, split at its "---" lines; empty ones left out.
std::vector<std::string> Documents(std::string_view text) {
  // The list starts with one document so that lines before the first "---", or a text with no
  // "---" at all, have somewhere to go.
  std::vector<std::string> docs(1);
  for (std::string_view line : Split(text, '\n')) {
    if (line == "---" || line.starts_with("--- ")) {
      docs.emplace_back();
      continue;
    }
    docs.back().append(line).push_back('\n');
  }
  // A document holding only blanks and comments would fail for want of a kind, so it is dropped
  // here. Dropping also shifts the numbering: for "# note\n---\nkind: X" the second piece becomes
  // document 1 in Apply's errors.
  std::erase_if(docs, [](const std::string& doc) {
    for (std::string_view line : Split(doc, '\n')) {
      const size_t first = line.find_first_not_of(" \t\r");
      if (first != std::string_view::npos && line[first] != '#') return false;
    }
    return true;
  });
  return docs;
}

// Creates object, or, when one of that name exists, gives the stored one object's labels,
// annotations and spec.
template <class T, class Client, class... Where>
Result<std::string> CreateOrUpdate(const Context& ctx, Client client, T& object, Where... where) {
  // Copied before Create is handed the object by reference, so an update uses the values as the
  // document gave them.
  T wanted = object;
  auto created = client->Create(ctx, object, {});
  if (created.ok()) return std::string("created");
  // Every failure of Create leads here, not just a name already taken. When the lookup finds
  // nothing to update, Create's own error is returned, since it tells why the write failed. The
  // where arguments come before the name: the namespace for a NetworkPolicy, nothing for a
  // GlobalNetworkPolicy.
  auto stored = client->Get(ctx, where..., object.metadata.name, {});
  if (!stored) return *created.error;
  // Changing the object just read, rather than sending the wanted one, keeps the rest of its
  // stored metadata in the update.
  stored->metadata.labels = wanted.metadata.labels;
  stored->metadata.annotations = wanted.metadata.annotations;
  stored->spec = wanted.spec;
  auto updated = client->Update(ctx, *stored, {});
  if (!updated.ok()) return *updated.error;
  return std::string("updated");
}

// T must be given explicitly, as it appears only in the return type. Decoding starts from a
// default-constructed T, so a decoding error returns no half-filled object.
template <class T>
Result<T> DecodeKind(const std::string& json) {
  T object;
  NEROVA_CHECK(stdx::json::DecodeInto(json, object));
  return object;
}

// The kind is looked up in the generic YAML value first, because it selects the type to decode
// into. The value is then passed on as JSON, the form DecodeKind reads.
Result<std::string> ApplyOne(const Context& ctx, clientv3::Interface& client, const std::string& doc) {
  NEROVA_TRY(platform::crd::Value value, platform::crd::ParseYaml(doc));
  const platform::crd::Value* kind = value.Find("kind");
  if (kind == nullptr || !kind->IsString()) return Error::New("the document has no kind");
  const std::string json = platform::crd::ToJson(value);
  if (kind->AsString() == "NetworkPolicy") {
    NEROVA_TRY(api::NetworkPolicy policy, DecodeKind<api::NetworkPolicy>(json));
    // The default is filled in before the write, so that the create, the lookup and the printed
    // line all use the same namespace.
    if (policy.metadata.namespaceName.empty()) policy.metadata.namespaceName = "default";
    const std::string ns = policy.metadata.namespaceName;
    NEROVA_TRY(std::string done, CreateOrUpdate(ctx, client.NetworkPolicies(), policy, std::string_view(ns)));
    return fmt::format("NetworkPolicy {}/{} {}", ns, policy.metadata.name, done);
  }
  if (kind->AsString() == "GlobalNetworkPolicy") {
    NEROVA_TRY(api::GlobalNetworkPolicy policy, DecodeKind<api::GlobalNetworkPolicy>(json));
    NEROVA_TRY(std::string done, CreateOrUpdate(ctx, client.GlobalNetworkPolicies(), policy));
    return fmt::format("GlobalNetworkPolicy {} {}", policy.metadata.name, done);
  }
  if (kind->AsString() == "IPAMConfiguration") {
    NEROVA_TRY(api::IPAMConfiguration config, DecodeKind<api::IPAMConfiguration>(json));
    // The engine refuses a Windows host any operation while strict affinity is off, so the
    // administrator's request names a host that is not one.
    const Context admin = stdx::context::WithValue(ctx, ipam::kWindowsHostKey, std::string("linux"));
    // Only these three spec fields reach the engine; the document's metadata, its name included,
    // plays no part.
    NEROVA_CHECK(client.IPAM()->SetIPAMConfig(admin, {.strictAffinity = config.spec.strictAffinity,
                                                      .autoAllocateBlocks = config.spec.autoAllocateBlocks,
                                                      .maxBlocksPerHost = config.spec.maxBlocksPerHost}));
    return fmt::format("IPAM configuration set: strict affinity {}, automatic blocks {}",
                       config.spec.strictAffinity ? "on" : "off", config.spec.autoAllocateBlocks ? "on" : "off");
  }
  return Error::New(fmt::format("kind {} is not one the demo applies (NetworkPolicy, GlobalNetworkPolicy, "
                                "IPAMConfiguration)",
                                kind->AsString()));
}

std::string_view Verdict(bool allowed) { return allowed ? "allow" : "deny"; }

}  // namespace

Result<void> Apply(const Context& ctx, clientv3::Interface& client, const std::string& path, std::ostream& out) {
  std::ifstream in(path);
  if (!in) return Error::New(fmt::format("cannot read {}", path));
  std::stringstream text;
  text << in.rdbuf();
  const std::vector<std::string> docs = Documents(text.str());
  // Documents are written in order and the first failure ends the loop. Earlier ones stay written
  // and their lines are already on out, so nothing is rolled back. Running the file again updates
  // policies that exist by then.
  for (size_t i = 0; i < docs.size(); ++i) {
    auto done = ApplyOne(ctx, client, docs[i]);
    if (!done) return Error::Wrap(done.error(), fmt::format("{}, document {}", path, i + 1));
    out << *done << "\n";
  }
  return Ok();
}

Result<void> PrintNode(const Context& ctx, clientv3::Interface& client, platform::hns::SimulatedHns& sim,
                       std::string_view nodeName, std::string_view networkName, std::ostream& out) {
  NEROVA_TRY(const apis::internalapi::Node node, client.Nodes()->Get(ctx, nodeName, {}));
  NEROVA_TRY(const platform::hns::HnsNetwork network, sim.GetHns().GetNetworkByName(networkName));
  std::string subnets;
  // The network's subnets are optional; an absent list is treated as an empty one and printed as
  // "none".
  for (const platform::hns::HnsSubnet& subnet : network.subnets.value_or(std::vector<platform::hns::HnsSubnet>{})) {
    subnets += (subnets.empty() ? "" : ", ") + subnet.addressPrefix;
  }
  out << fmt::format("node {}: address {}, block {}, HNS network {} ({}), VXLAN tunnel address {}\n", nodeName,
                     node.spec.bgp ? node.spec.bgp->ipv4Address : "none", subnets.empty() ? "none" : subnets,
                     network.name, network.type,
                     node.spec.ipv4VXLANTunnelAddr.empty() ? "none" : node.spec.ipv4VXLANTunnelAddr);
  return Ok();
}

Result<std::vector<Pod>> ReadPods(const std::vector<std::string>& texts) {
  std::vector<Pod> pods;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text : texts) {
    const size_t eq = text.find('=');
    const size_t slash = text.find('/');
    if (eq == std::string::npos || slash == std::string::npos || slash == 0 || slash + 1 >= eq) {
      return Error::New(fmt::format("pod {:?} is not namespace/name=address", text));
    }
    auto address = acl::Ipv4Address::Parse(std::string_view(text).substr(eq + 1));
    if (!address) return Error::Wrap(address.error(), fmt::format("pod {:?}", text));
    std::string name = text.substr(0, eq);
    // Only names must be unique, since Reachability looks endpoints up by name; two names may
    // share an address.
    if (!seen.insert(name).second) return Error::New(fmt::format("pod {} is given twice", name));
    pods.push_back({.name = std::move(name), .address = *address});
  }
  return pods;
}

Result<std::vector<Row>> ReadExpected(std::string_view text) {
  std::vector<Row> rows;
  size_t number = 0;
  for (std::string_view line : Split(text, '\n')) {
    // Counted before blank and comment lines are skipped, so an error gives the line's position in
    // the whole text.
    ++number;
    std::vector<std::string_view> words = Split(line, ' ', /*skipEmpty=*/true);
    if (words.empty() || words[0].starts_with('#')) continue;
    unsigned port = 0;
    // words[2] exists only when there are enough words, so any other count gets a ready-made
    // failure instead of a parse.
    const auto [end, parsed] = words.size() == 4 ? std::from_chars(words[2].data(), words[2].data() + words[2].size(), port)
                                                 : std::from_chars_result{nullptr, std::errc::invalid_argument};
    // The word count is tested first, which guards the later uses of words[2] and words[3]. The
    // comparison with end refuses "80x", where parsing stops at the x with 80 already read. 65536
    // parses into the unsigned value and is caught by the range test, so the later cast to
    // uint16_t loses nothing.
    if (words.size() != 4 || parsed != std::errc{} || end != words[2].data() + words[2].size() || port == 0 ||
        port > 65535 || (words[3] != "allow" && words[3] != "deny")) {
      return Error::New(fmt::format("line {}: {:?} is not \"FROM TO PORT allow|deny\"", number, line));
    }
    rows.push_back({.from = std::string(words[0]),
                    .to = std::string(words[1]),
                    .port = static_cast<uint16_t>(port),
                    .expected = words[3] == "allow"});
  }
  return rows;
}

Result<std::vector<HostEndpoint>> HostEndpoints(platform::hns::SimulatedHns& sim, const std::vector<Pod>& pods) {
  NEROVA_TRY(const platform::hns::SimState state, sim.Snapshot());
  std::vector<HostEndpoint> out;
  for (const Pod& pod : pods) {
    const std::string address = pod.address.String();
    // Endpoints are matched by the address's text form, and the first match in the snapshot wins.
    auto found = std::find_if(state.endpoints.begin(), state.endpoints.end(),
                              [&](const platform::hns::SimEndpoint& e) { return e.endpoint.ipAddress == address; });
    if (found == state.endpoints.end()) {
      return Error::New(fmt::format("no endpoint of the simulated host holds {} ({})", address, pod.name));
    }
    NEROVA_TRY(std::vector<std::string> rules, sim.AclsOf(found->endpoint.id));
    auto acls = acl::AclSet::FromDocuments(rules);
    if (!acls) return Error::Wrap(acls.error(), fmt::format("the ACL rules of {}", pod.name));
    out.push_back({.pod = pod,
                   .id = found->endpoint.id,
                   .name = found->endpoint.name,
                   .rules = std::move(rules),
                   .acls = std::move(*acls)});
  }
  return out;
}

Result<std::vector<Row>> Reachability(const std::vector<HostEndpoint>& endpoints, std::vector<Row> rows) {
  // The map holds pointers into endpoints, which is not changed while the rows are judged.
  std::map<std::string, const HostEndpoint*, std::less<>> byName;
  for (const HostEndpoint& endpoint : endpoints) byName[endpoint.pod.name] = &endpoint;
  // One fixed source port stands for the client side, so a rule that matches on source ports is
  // judged for 40000 only.
  constexpr uint16_t kSourcePort = 40000;
  for (Row& row : rows) {
    auto from = byName.find(row.from);
    auto to = byName.find(row.to);
    if (from == byName.end() || to == byName.end()) {
      return Error::New(fmt::format("the table names {}, which is not among the pods",
                                    from == byName.end() ? row.from : row.to));
    }
    const HostEndpoint& source = *from->second;
    const HostEndpoint& destination = *to->second;
    // The same packet is described from each end, so local and remote swap. For a row with port
    // 80, the source sees local 40000 and remote 80 going out, and the destination sees local 80
    // and remote 40000 coming in.
    const acl::Verdict leaves = source.acls.Evaluate({.direction = acl::Direction::kOut,
                                                      .protocol = acl::kProtocolTcp,
                                                      .localAddress = source.pod.address,
                                                      .remoteAddress = destination.pod.address,
                                                      .localPort = kSourcePort,
                                                      .remotePort = row.port});
    const acl::Verdict enters = destination.acls.Evaluate({.direction = acl::Direction::kIn,
                                                           .protocol = acl::kProtocolTcp,
                                                           .localAddress = destination.pod.address,
                                                           .remoteAddress = source.pod.address,
                                                           .localPort = row.port,
                                                           .remotePort = kSourcePort});
    row.host = leaves.Allowed() && enters.Allowed();
  }
  return rows;
}

void PrintRules(const std::vector<HostEndpoint>& endpoints, std::ostream& out) {
  for (const HostEndpoint& endpoint : endpoints) {
    out << fmt::format("{} {} endpoint {} ({}), {} ACL rules\n", endpoint.pod.name, endpoint.pod.address.String(),
                       endpoint.name, endpoint.id, endpoint.rules.size());
    for (const std::string& rule : endpoint.rules) out << "  " << rule << "\n";
  }
}

bool PrintTable(const std::vector<Row>& rows, std::ostream& out) {
  // The starting widths are the lengths of the headings "FROM" and "TO", so short names cannot
  // push the columns out of line.
  size_t fromWidth = 4;
  size_t toWidth = 2;
  for (const Row& row : rows) {
    fromWidth = std::max(fromWidth, row.from.size());
    toWidth = std::max(toWidth, row.to.size());
  }
  out << fmt::format("{:<{}}  {:<{}}  {:>5}  {:<8}  {}\n", "FROM", fromWidth, "TO", toWidth, "PORT", "EXPECTED",
                     "HOST");
  bool same = true;
  for (const Row& row : rows) {
    // An absent host verdict compares unequal to both true and false, so a row not yet judged
    // counts as differing and prints "?".
    const bool differs = row.host != row.expected;
    same = same && !differs;
    out << fmt::format("{:<{}}  {:<{}}  {:>5}  {:<8}  {}{}\n", row.from, fromWidth, row.to, toWidth, row.port,
                       Verdict(row.expected), row.host ? Verdict(*row.host) : "?", differs ? "   <- differs" : "");
  }
  return same;
}

}  // namespace nerova::cmd::nerova_demo
