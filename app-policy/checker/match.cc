/*
 * Decides whether one flow meets every criterion of one policy rule, and supplies the lazily
 * filled cache those criteria read from. match chains the checks from protocol, ports and nets
 * through IP sets and identities to HTTP, and the first check that fails ends the chain. The
 * helpers read addresses, ports and HTTP fields from the flow, and take set lookups, key texts,
 * protocol and identities from the RequestCache, so later rules of the same evaluation reuse those
 * values. An empty criterion counts as met, which leaves a rule without criteria matching every
 * flow whose protocol number is valid. The cache fills its fields without locking, so one cache
 * must stay on one thread.
 */
#include "app-policy/checker/checker_internal.h"
#include "lib/logrusr/rate_limited_logger.h"
#include "lib/selector/selector.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/inet/inet.h"
#include "lib/std/regexp/regexp.h"
#include "platform/log/log.h"

#include <re2/re2.h>

#include <cstring>
#include <functional>
#include <vector>

namespace nerova::app_policy::checker {

namespace log = platform::log;

namespace {

logrusr::RateLimitedLogger newEvalPathLogger() {
  return logrusr::NewRateLimitedLogger({.interval = std::chrono::seconds(30), .burst = 10});
}

/// One limit per message kind of the evaluation path.
enum class Limit { kIPSetNotFound, kPrincipal, kProtocol, kCIDR, kSelector, kPathRule, kCount };

// Index the loggers by the enum's value: kCount must stay last, because it sets how many are
// created. The static is initialised once even when several threads arrive together, and the
// vector is never freed, so the references handed out stay valid until the process ends.
const logrusr::RateLimitedLogger& Limited(Limit kind) {
  static const auto* loggers = [] {
    auto* all = new std::vector<logrusr::RateLimitedLogger>();
    for (int i = 0; i < static_cast<int>(Limit::kCount); ++i) {
      all->push_back(newEvalPathLogger());
    }
    return all;
  }();
  return (*loggers)[static_cast<size_t>(kind)];
}

/// "" for a number outside the table.
std::string_view ProtocolName(int protocol) {
  // These names go into the "ip,proto:port" texts looked up in IP sets, so changing a spelling
  // changes which members are found. The table is separate from the one in ProtocolNumber, which
  // reads the names written in rules.
  switch (protocol) {
    case 1:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 132:
      return "sctp";
    default:
      return "";
  }
}

/// The number of a lower-case name, or nothing.
std::optional<int> ProtocolNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kTable[] = {{"icmp", 1}, {"icmpv6", 58},   {"tcp", 6},
                                                                {"udp", 17}, {"udplite", 136}, {"sctp", 132}};
  for (const auto& [n, number] : kTable) {
    if (n == name) {
      return number;
    }
  }
  return std::nullopt;
}

bool validL4Protocol(int protocol) { return protocol >= 1 && protocol <= 255; }

// A protocol outside 1 to 255 fails here even when the rule names no protocol, so such a flow
// matches no rule. Otherwise the positive and the negated criterion must both hold.
bool matchL4Protocol(const pb::Rule& rule, int protocol) {
  if (!validL4Protocol(protocol)) {
    return false;
  }
  if (log::DebugOn()) {
    log::WithFields({{"isProtocol", rule.protocol().ShortDebugString()},
                     {"isNotProtocol", rule.not_protocol().ShortDebugString()},
                     {"requestProtocol", protocol}})
        .Debug("Matching L4 protocol");
  }
  if (rule.has_protocol()) {
    const pb::Protocol& p = rule.protocol();
    if (p.has_name()) {
      // Lower-casing comes first because the table is lower case: "TCP" becomes "tcp", then 6. A
      // name the table lacks cannot equal the flow's protocol, so the rule does not match.
      auto number = ProtocolNumber(stdx::ascii::ToLower(p.name()));
      if (!number || *number != protocol) {
        return false;
      }
    } else if (p.number() != protocol) {
      return false;
    }
  }
  if (rule.has_not_protocol()) {
    const pb::Protocol& p = rule.not_protocol();
    if (p.has_name()) {
      auto number = ProtocolNumber(stdx::ascii::ToLower(p.name()));
      // Here an unknown name excludes nothing, the reverse of the positive case above: the rule is
      // refused only when the name resolves to the flow's own number.
      if (number && *number == protocol) {
        return false;
      }
    } else if (p.number() == protocol) {
      return false;
    }
  }
  return true;
}

/// Whether a listed set held by the store contains text; sets the store lacks are passed over.
bool anySetContains(const google::protobuf::RepeatedPtrField<std::string>& ids, const std::string& text,
                    RequestCache& req) {
  for (const std::string& id : ids) {
    const policystore::IPSet* set = req.GetIPSet(id);
    if (set == nullptr) {
      Limited(Limit::kIPSetNotFound).Warningf("IPSet not found: %s", id);
      continue;
    }
    if (set->Contains(text)) {
      return true;
    }
  }
  return false;
}

// Both ends are inclusive: 80 to 90 covers 80 and 90 but not 91. An empty list covers nothing, so
// matchPorts has to treat "no criterion" separately.
bool rangeCovers(const google::protobuf::RepeatedPtrField<pb::PortRange>& ranges, int port) {
  for (const auto& r : ranges) {
    if (r.first() <= port && r.last() >= port) {
      return true;
    }
  }
  return false;
}

void debugPorts(const google::protobuf::RepeatedPtrField<pb::PortRange>& ranges,
                const google::protobuf::RepeatedPtrField<std::string>& sets, int port, std::string_view dir) {
  if (log::DebugOn()) {
    std::string rs;
    for (const auto& r : ranges)
      rs += r.ShortDebugString() + " ";
    std::string ss;
    for (const auto& s : sets)
      ss += s + " ";
    log::WithFields({{"ranges", rs}, {"namedPortSets", ss}, {"port", port}, {"dir", std::string(dir)}})
        .Debug("matching port");
  }
}

// Whether port is among the ranges or the named-port sets (a list of neither matches every
// port); for the "not" lists, the answer is negated, an empty pair still matching. The set
// text is built only when a set must be asked.
template <class TextFn>
bool matchPorts(std::string_view dir, const google::protobuf::RepeatedPtrField<pb::PortRange>& ranges,
                const google::protobuf::RepeatedPtrField<std::string>& sets, int port, TextFn text, RequestCache& req,
                bool negated) {
  debugPorts(ranges, sets, port, dir);
  // Without this return a rule with no positive port list would match no port, since listed would
  // be false. Ranges and sets are judged as one criterion: if either is present, the port must be
  // found in one of them.
  if (ranges.empty() && sets.empty()) {
    return true;
  }
  // The ranges are tried first because they need no text; a range hit skips both building the key
  // and the set lookups.
  const bool listed = rangeCovers(ranges, port) || (!sets.empty() && anySetContains(sets, text(), req));
  // For a negated list of 80 to 90, port 85 gives listed true, and true != true refuses it; port
  // 443 gives false != true and passes.
  return listed != negated;
}

// The positive and the negated lists must both agree. With ports 1000 to 2000 and not-port 1500, a
// flow from 1600 passes while one from 1500 is refused by the second call.
bool matchSrcPort(const pb::Rule& r, RequestCache& req) {
  int port = req.Flow().GetSourcePort();
  auto text = [&req]() -> const std::string& { return req.GetSrcIPProtoPortStr(); };
  return matchPorts("src", r.src_ports(), r.src_named_port_ip_set_ids(), port, text, req, false) &&
         matchPorts("src", r.not_src_ports(), r.not_src_named_port_ip_set_ids(), port, text, req, true);
}

bool matchDstPort(const pb::Rule& r, RequestCache& req) {
  int port = req.Flow().GetDestPort();
  auto text = [&req]() -> const std::string& { return req.GetDstIPProtoPortStr(); };
  return matchPorts("dst", r.dst_ports(), r.dst_named_port_ip_set_ids(), port, text, req, false) &&
         matchPorts("dst", r.not_dst_ports(), r.not_dst_named_port_ip_set_ids(), port, text, req, true);
}

// Three results rather than a bool, because an unreadable CIDR must fail both the positive and the
// negated check. Folded into "outside", it would let matchNotNet pass.
enum class NetResult { kContains, kOutside, kUnparsable };

/// Containment by the standard CIDR rule: IPv4 networks hold IPv4 addresses in either form,
/// IPv6 networks only IPv6 addresses.
NetResult netContains(const std::string& cidr, std::span<const uint8_t> address) {
  auto prefix =
      stdx::inet::ParsePrefix(cidr, stdx::inet::LeadingZeros::kAllowed, stdx::inet::GroupDigits::kFitSixteenBits);
  if (!prefix) {
    Limited(Limit::kCIDR).Warningf("unable to parse CIDR %s", cidr);
    return NetResult::kUnparsable;
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::span<const uint8_t> ip = address;
  // An IPv4 address carried in 16 bytes is cut to its last 4, so both forms compare alike. The
  // network is cut below only when it was written as IPv4; after that, differing sizes mean
  // differing families, and the size check also keeps the bit loop from indexing past the shorter
  // span.
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) {
    ip = ip.subspan(12);
  }
  std::span<const uint8_t> net(prefix->address.bytes);
  if (prefix->address.writtenAsIPv4) {
    net = net.subspan(12);
  }
  if (ip.size() != net.size()) {
    return NetResult::kOutside;
  }
  for (int i = 0; i < prefix->length; ++i) {
    int bit = 7 - i % 8;
    if (((ip[i / 8] >> bit) & 1) != ((net[i / 8] >> bit) & 1)) {
      return NetResult::kOutside;
    }
  }
  return NetResult::kContains;
}

void debugNets(const google::protobuf::RepeatedPtrField<std::string>& nets, std::span<const uint8_t> ip,
               std::string_view dir) {
  if (log::DebugOn()) {
    std::string ns;
    for (const auto& n : nets)
      ns += n + " ";
    log::WithFields({{"nets", ns}, {"ip", stdx::inet::AddressText(ip)}, {"dir", std::string(dir)}})
        .Debug("matching net");
  }
}

bool matchNet(std::string_view dir, const google::protobuf::RepeatedPtrField<std::string>& nets,
              std::span<const uint8_t> ip) {
  debugNets(nets, ip, dir);
  if (nets.empty()) {
    return true;
  }
  for (const std::string& n : nets) {
    switch (netContains(n, ip)) {
      case NetResult::kUnparsable:
        return false;
      case NetResult::kContains:
        return true;
      case NetResult::kOutside:
        break;
    }
  }
  return false;
}

// An empty list excludes nothing. An unreadable entry refuses the match just as a containing one
// does, so one bad CIDR in the negated list keeps the rule from matching unless an earlier check
// has already failed.
bool matchNotNet(std::string_view dir, const google::protobuf::RepeatedPtrField<std::string>& nets,
                 std::span<const uint8_t> ip) {
  debugNets(nets, ip, dir);
  for (const std::string& n : nets) {
    if (netContains(n, ip) != NetResult::kOutside) {
      return false;
    }
  }
  return true;
}

bool matchSrcNet(const pb::Rule& r, RequestCache& req) {
  std::span<const uint8_t> ip = req.Flow().GetSourceIP();
  return matchNet("src", r.src_net(), ip) && matchNotNet("src", r.not_src_net(), ip);
}

bool matchDstNet(const pb::Rule& r, RequestCache& req) {
  std::span<const uint8_t> ip = req.Flow().GetDestIP();
  return matchNet("dst", r.dst_net(), ip) && matchNotNet("dst", r.not_dst_net(), ip);
}

// The sets are combined with AND: one set that is present and lacks the text is enough to fail. A
// set the store lacks is logged and passed over, so the answer is true when none of the listed
// sets is present.
bool matchIPSetsAll(const google::protobuf::RepeatedPtrField<std::string>& ids, const std::string& text,
                    RequestCache& req) {
  for (const std::string& id : ids) {
    const policystore::IPSet* set = req.GetIPSet(id);
    if (set == nullptr) {
      Limited(Limit::kIPSetNotFound).Warningf("IPSet not found: %s", id);
      continue;
    }
    if (!set->Contains(text)) {
      return false;
    }
  }
  return true;
}

// The sets are combined with OR before the negation, so being in a single listed set is enough to
// refuse the rule. A set the store lacks excludes nothing.
bool matchIPSetsNotAny(const google::protobuf::RepeatedPtrField<std::string>& ids, const std::string& text,
                       RequestCache& req) {
  return !anySetContains(ids, text, req);
}

/// Every listed set holds the address text, and none of the "not" sets does.
bool matchIPSets(std::string_view debugLine, std::string_view idsField, std::string_view notIdsField,
                 const google::protobuf::RepeatedPtrField<std::string>& ids,
                 const google::protobuf::RepeatedPtrField<std::string>& notIds,
                 const std::function<const std::string&()>& address, RequestCache& req) {
  if (log::DebugOn()) {
    log::WithFields({{std::string(idsField), ids.size()}, {std::string(notIdsField), notIds.size()}}).Debug(debugLine);
  }
  // Returning before address() is called spares rules without IP sets the cost of formatting the
  // address.
  if (ids.empty() && notIds.empty()) {
    return true;
  }
  const std::string& ip = address();
  return matchIPSetsAll(ids, ip, req) && matchIPSetsNotAny(notIds, ip, req);
}

bool matchSrcIPSets(const pb::Rule& r, RequestCache& req) {
  // The lambda's explicit reference return type matters: matchIPSets takes a std::function that
  // returns a reference, and a lambda returning by value would leave it referring to a destroyed
  // temporary. The reference points into the cache and lives as long as req.
  return matchIPSets(
      "matching source IP sets", "SrcIpSetIds", "NotSrcIpSetIds", r.src_ip_set_ids(), r.not_src_ip_set_ids(),
      [&req]() -> const std::string& { return req.GetSrcIPStr(); }, req);
}

bool matchDstIPSets(const pb::Rule& r, RequestCache& req) {
  return matchIPSets(
      "matching destination IP sets", "DstIpSetIds", "NotDstIpSetIds", r.dst_ip_set_ids(), r.not_dst_ip_set_ids(),
      [&req]() -> const std::string& { return req.GetDstIPStr(); }, req);
}

bool matchDstIPPortSetIds(const pb::Rule& r, RequestCache& req) {
  if (log::DebugOn()) {
    log::WithField("DstIpPortSetIds", r.dst_ip_port_set_ids_size()).Debug("matching destination IP port sets");
  }
  if (r.dst_ip_port_set_ids().empty()) {
    return true;
  }
  return matchIPSetsAll(r.dst_ip_port_set_ids(), req.GetDstIPProtoPortStr(), req);
}

// What a rule demands of the peer's namespace: its name must be among Names and its labels must
// satisfy Selector. An empty member makes no demand, so a default value accepts every namespace.
struct NamespaceMatch {
  std::vector<std::string> Names;
  std::string Selector;
};

// An explicit namespace selector wins and drops the policy's own namespace. Without one, a
// namespaced policy that selects peers by label or service account reaches only its own namespace:
// in namespace "prod", a rule with a source selector yields Names {"prod"}, so a peer from "dev"
// fails. Global policies and profiles, and rules with no such criteria, get no namespace demand.
NamespaceMatch computeNamespaceMatch(std::string_view policyNamespace, const std::string& nsSelector,
                                     const std::string& selector, const std::string& notSelector,
                                     const pb::ServiceAccountMatch* accounts) {
  if (!nsSelector.empty()) {
    return {{}, nsSelector};
  }
  bool accountCriteria = accounts != nullptr && (!accounts->names().empty() || !accounts->selector().empty());
  if (!policyNamespace.empty() && (!selector.empty() || !notSelector.empty() || accountCriteria)) {
    return {{std::string(policyNamespace)}, ""};
  }
  return {};
}

template <class Names>
bool matchName(const Names& names, const std::string& name) {
  if (log::DebugOn()) {
    log::WithField("name", name).Debug("Matching name");
  }
  if (names.empty()) {
    log::Debug("No names on rule.");
    return true;
  }
  for (const auto& n : names) {
    if (n == name) {
      return true;
    }
  }
  return false;
}

// An empty selector matches before any parsing. One that does not parse is logged and matches
// nothing, so the rule as a whole does not match. The selector is parsed anew on each call.
bool matchLabels(const std::string& selector, const types::Labels& labels) {
  if (log::DebugOn()) {
    log::WithField("selector", selector).Debug("Matching labels");
  }
  if (selector.empty()) {
    return true;
  }
  auto parsed = selector::Parse(selector);
  if (!parsed.ok()) {
    Limited(Limit::kSelector).Warningf("Could not parse label selector %v, %v", selector, parsed.error().Message());
    return false;
  }
  log::Debug("Parsed selector.");
  return (*parsed)->Evaluate(stdx::sortedmap::StringMap(labels));
}

// A null peer means the flow gave no principal or one that did not parse; an empty name comes from
// an empty principal. In both cases the service account criterion is passed over and counts as
// met. Otherwise the name list and the label selector must both accept the peer.
bool matchServiceAccounts(const pb::ServiceAccountMatch* accounts, const Peer* peer) {
  if (peer == nullptr) {
    log::Debug("nil peer. Return true");
    return true;
  }
  if (log::DebugOn()) {
    log::WithFields({{"name", peer->Name}, {"namespace", peer->Namespace}}).Debug("Matching service account.");
  }
  if (accounts == nullptr) {
    log::Debug("nil ServiceAccountMatch.  Return true.");
    return true;
  }
  if (peer->Name.empty()) {
    return true;
  }
  return matchName(accounts->names(), peer->Name) && matchLabels(accounts->selector(), peer->Labels);
}

// Follows matchServiceAccounts: a null or unnamed namespace counts as met. GetIdentity sets peer
// and namespace together, so both are null for the same flows.
bool matchNamespace(const NamespaceMatch& m, const Namespace* ns) {
  if (ns == nullptr) {
    log::Debug("nil namespace. Return true");
    return true;
  }
  if (log::DebugOn()) {
    log::WithField("namespace", ns->Name).Debug("Matching namespace.");
  }
  if (ns->Name.empty()) {
    return true;
  }
  return matchName(m.Names, ns->Name) && matchLabels(m.Selector, ns->Labels);
}

// The has_ test is needed because the protobuf accessor returns a default message, never null, for
// an unset field. The same accounts pointer feeds both steps, so a service account criterion can
// also tie the rule to the policy's namespace.
bool matchSrcIdentity(std::string_view policyNamespace, const pb::Rule& r, RequestCache& req) {
  const pb::ServiceAccountMatch* accounts =
      r.has_src_service_account_match() ? &r.src_service_account_match() : nullptr;
  NamespaceMatch nsMatch = computeNamespaceMatch(policyNamespace, r.original_src_namespace_selector(),
                                                 r.original_src_selector(), r.original_not_src_selector(), accounts);
  return matchServiceAccounts(accounts, req.GetSrcPeer()) && matchNamespace(nsMatch, req.GetSrcNamespace());
}

bool matchDstIdentity(std::string_view policyNamespace, const pb::Rule& r, RequestCache& req) {
  const pb::ServiceAccountMatch* accounts =
      r.has_dst_service_account_match() ? &r.dst_service_account_match() : nullptr;
  NamespaceMatch nsMatch = computeNamespaceMatch(policyNamespace, r.original_dst_namespace_selector(),
                                                 r.original_dst_selector(), r.original_not_dst_selector(), accounts);
  return matchServiceAccounts(accounts, req.GetDstPeer()) && matchNamespace(nsMatch, req.GetDstNamespace());
}

// A flow without a method, such as one that is not HTTP, passes even when the rule lists methods.
// The comparison is case-sensitive: "get" in a rule does not match "GET".
bool matchHTTPMethods(const google::protobuf::RepeatedPtrField<std::string>& methods, const std::string* method) {
  log::Debug("Matching HTTP Methods");
  if (method == nullptr) {
    log::Debug("Request has nil HTTP Method.");
    return true;
  }
  if (methods.empty()) {
    log::Debug("Rule has 0 HTTP Methods, matched.");
    return true;
  }
  for (const std::string& m : methods) {
    if (m == "*") {
      log::Debug("Rule matches all methods with wildcard *");
      return true;
    }
    if (m == *method) {
      log::Debug("HTTP Method matched.");
      return true;
    }
  }
  log::Debug("HTTP Method not matched.");
  return false;
}

/// A prefix of "/" holds every path; any other holds itself and what continues it after "/".
bool segmentPrefixMatch(const std::string& path, const std::string& prefix) {
  if (prefix == "/") {
    return true;
  }
  // The character after the prefix must be a slash: "/api" holds "/api" and "/api/v1", but not
  // "/apiary", where index 4 is "i". The size test keeps that index within the path. "/" needs its
  // own case above, because "/v1" has "v" at index 1.
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

bool matchHTTPPaths(const google::protobuf::RepeatedPtrField<pb::HTTPMatch::PathMatch>& paths,
                    const std::string* reqPath) {
  log::Debug("Matching HTTP Paths");
  // This test precedes the path checks so that a rule without paths neither normalises the request
  // path nor throws on it.
  if (paths.empty()) {
    log::Debug("Rule has 0 HTTP Paths, matched.");
    return true;
  }
  if (reqPath == nullptr) {
    log::Debug("nil HTTP Path. Default is /");
    return true;
  }
  // A path that does not begin with "/", for example "*" or "v1", abandons the whole evaluation
  // through the exception instead of merely failing this rule. It must stay ahead of
  // NormalizeHTTPPath, whose refusal is treated as an ordinary non-match.
  if (reqPath->empty() || (*reqPath)[0] != '/') {
    std::string message = "Invalid HTTP Path \"" + *reqPath + "\"";
    log::Error(message);
    throw InvalidDataFromDataPlane(message);
  }
  auto [path, ok] = NormalizeHTTPPath(*reqPath);
  if (!ok) {
    log::WithField("reqPath", *reqPath).Debug("HTTP Path could not be normalized; not matched.");
    return false;
  }
  // Rule paths go through the same normalisation as the request, so both sides compare in one
  // form: a request for "/api;a=1/../v1?x" becomes "/v1" and meets an exact "/v1". An entry that
  // cannot be normalised is skipped and the remaining ones still get their turn; one with neither
  // exact nor prefix matches nothing.
  for (const auto& entry : paths) {
    if (entry.has_exact()) {
      auto [exact, exactOk] = NormalizeHTTPPath(entry.exact());
      if (!exactOk) {
        Limited(Limit::kPathRule).Warningf("HTTP Path exact rule could not be normalized; skipping: %s", entry.exact());
        continue;
      }
      if (exact == path) {
        log::Debug("HTTP Path exact matched.");
        return true;
      }
    } else if (entry.has_prefix()) {
      auto [prefix, prefixOk] = NormalizeHTTPPath(entry.prefix());
      if (!prefixOk) {
        Limited(Limit::kPathRule)
            .Warningf("HTTP Path prefix rule could not be normalized; skipping: %s", entry.prefix());
        continue;
      }
      if (segmentPrefixMatch(path, prefix)) {
        log::Debugf("HTTP Path prefix %s matched.", entry.prefix());
        return true;
      }
    }
  }
  log::Debug("HTTP Path not matched.");
  return false;
}

bool matchRequest(const pb::Rule& r, RequestCache& req) {
  log::Debug("Matching HTTP.");
  if (!r.has_http_match()) {
    log::Debug("nil HTTPRule. Return true");
    return true;
  }
  return matchHTTPMethods(r.http_match().methods(), req.Flow().GetHttpMethod()) &&
         matchHTTPPaths(r.http_match().paths(), req.Flow().GetHttpPath());
}

// An address that is neither 4 nor 16 bytes long becomes the placeholder "<nil>", which is then
// cached and looked up in IP sets like any other text.
std::string IPText(std::span<const uint8_t> ip) {
  return ip.size() == 4 || ip.size() == 16 ? stdx::inet::AddressText(ip) : std::string("<nil>");
}

std::string ipProtoPortKey(const std::string& ip, int protocol, int port) {
  return ip + "," + std::string(ProtocolName(protocol)) + ":" + std::to_string(port);
}

}  // namespace

// An unsupported number is still cached and returned, and matchL4Protocol turns it away. Checking
// it inside the first-use branch logs the warning at most once per cache, not once per rule.
int RequestCache::GetProtocol() {
  if (!protocol_) {
    protocol_ = flow_.GetProtocol();
    if (!validL4Protocol(*protocol_)) {
      Limited(Limit::kProtocol).Warningf("Unsupported L4 protocol: %d", *protocol_);
    }
  }
  return *protocol_;
}

const std::string& RequestCache::GetSrcIPStr() {
  if (!srcIP_)
    srcIP_ = IPText(flow_.GetSourceIP());
  return *srcIP_;
}

const std::string& RequestCache::GetDstIPStr() {
  if (!dstIP_)
    dstIP_ = IPText(flow_.GetDestIP());
  return *dstIP_;
}

// Built from the cached address text and protocol, so asking for this key fills those two as well.
// The returned reference stays valid for the life of the cache, since a filled value is not
// replaced.
const std::string& RequestCache::GetSrcIPProtoPortStr() {
  if (!srcIPPort_)
    srcIPPort_ = ipProtoPortKey(GetSrcIPStr(), GetProtocol(), flow_.GetSourcePort());
  return *srcIPPort_;
}

const std::string& RequestCache::GetDstIPProtoPortStr() {
  if (!dstIPPort_)
    dstIPPort_ = ipProtoPortKey(GetDstIPStr(), GetProtocol(), flow_.GetDestPort());
  return *dstIPPort_;
}

// The pointer belongs to the store, so it may be used only while the store is kept unchanged,
// which the caller's read lock ensures.
const policystore::IPSet* RequestCache::GetIPSet(const std::string& id) const {
  auto it = store_.IPSetByID.find(id);
  return it == store_.IPSetByID.end() ? nullptr : it->second.get();
}

RequestCache::Identity& RequestCache::GetIdentity(Identity& side) {
  if (side.filled) {
    return side;
  }
  // Set before the early returns so that an absent or unparsable principal is remembered too.
  // Otherwise each rule would parse it again and log the same error.
  side.filled = true;
  const std::string* principal = side.source ? flow_.GetSourcePrincipal() : flow_.GetDestPrincipal();
  if (principal == nullptr) {
    return side;
  }
  // initPeer
  auto parsed = ParseSpiffeID(*principal);
  if (!parsed.ok()) {
    Limited(Limit::kPrincipal).Errorf("failed to parse principal: %v", parsed.error().Message());
    return side;
  }
  Peer peer = std::move(*parsed);
  if (const types::Labels* labels = side.source ? flow_.GetSourceLabels() : flow_.GetDestLabels()) {
    peer.Labels = *labels;
  }
  // Labels from the store are laid over those of the flow: if the flow says app=a and the store
  // says app=b, the peer ends with app=b, and flow labels under other keys remain.
  if (auto it = store_.ServiceAccountByID.find({peer.Namespace, peer.Name}); it != store_.ServiceAccountByID.end()) {
    for (const auto& [k, v] : it->second->labels()) {
      peer.Labels[k] = v;
    }
  }
  // initNamespace
  Namespace ns{peer.Namespace, {}};
  // The namespace takes its labels from the store alone. One the store lacks keeps its name with
  // no labels, so it can still match by name.
  if (auto it = store_.NamespaceByID.find({peer.Namespace}); it != store_.NamespaceByID.end()) {
    ns.Labels = {it->second->labels().begin(), it->second->labels().end()};
  }
  // The peer is moved last, because the namespace name and both store lookups above read from it.
  side.peer = std::move(peer);
  side.ns = std::move(ns);
  return side;
}

bool match(std::string_view policyNamespace, const pb::Rule& rule, RequestCache& req) {
  if (log::DebugOn()) {
    const types::Flow& f = req.Flow();
    log::WithFields({{"rule", rule.ShortDebugString()},
                     {"Protocol", f.GetProtocol()},
                     {"SourceIP", IPText(f.GetSourceIP())},
                     {"DestIP", IPText(f.GetDestIP())},
                     {"SourcePort", f.GetSourcePort()},
                     {"DestPort", f.GetDestPort()},
                     {"HttpMethod", f.GetHttpMethod() ? *f.GetHttpMethod() : std::string()},
                     {"HttpPath", f.GetHttpPath() ? *f.GetHttpPath() : std::string()}})
        .Debug("Checking rule on request");
  }
  // The order matters. The protocol check stands first and stops flows with an invalid number
  // before any set key is built from it. The HTTP check stands last, so an invalid request path
  // throws only for a rule whose other criteria have all been met; a rule that fails earlier never
  // looks at the path.
  return matchL4Protocol(rule, req.GetProtocol()) && matchSrcPort(rule, req) && matchDstPort(rule, req) &&
         matchSrcNet(rule, req) && matchDstNet(rule, req) && matchSrcIPSets(rule, req) && matchDstIPSets(rule, req) &&
         matchDstIPPortSetIds(rule, req) && matchSrcIdentity(policyNamespace, rule, req) &&
         matchDstIdentity(policyNamespace, rule, req) && matchRequest(rule, req);
}

}  // namespace nerova::app_policy::checker
