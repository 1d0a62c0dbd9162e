// The objects the tests of the definitions' rule expressions share, with the findings each
// kind's rules give on them.

#include "lib/validator/v3/crd_rules_testing.h"

#include <fmt/format.h>

namespace nerova::validator::v3::testing {
namespace {

namespace field = platform::k8s::field;

constexpr auto kInvalid = field::ErrorType::kInvalid;
constexpr auto kForbidden = field::ErrorType::kForbidden;
constexpr auto kRequired = field::ErrorType::kRequired;

// Takes the members of spec without their outer braces, which the format string adds: doubled
// braces are literal and the inner {} receives the argument. The raw strings use the delimiter j
// because selectors such as all() put a closing parenthesis right before a quote, which would end
// a plain raw string early.
std::string Pool(std::string_view spec) { return fmt::format(R"j({{"metadata":{{"name":"p"}},"spec":{{{}}}}})j", spec); }

// The modes needn't be equal to conflict: ipipMode Always with vxlanMode CrossSubnet gives this
// finding. The text repeats the rule's message, so a new wording in the definitions has to be
// carried over here, as for the constants that follow.
constexpr std::string_view kBothModes = "ipipMode and vxlanMode cannot both be enabled";
// A broken rule doesn't hide the others. The pool "with everything wrong" expects this finding
// together with kLBAlone, kLBExport, kLBNodes and kTunnelNS from a single object.
constexpr std::string_view kLBEncap = "LoadBalancer IP pool cannot have IPIP or VXLAN enabled";
constexpr std::string_view kLBAlone = "LoadBalancer cannot be combined with Workload or Tunnel allowed uses";
constexpr std::string_view kIPIPv6 = "IPIP is not supported on IPv6 pools";
constexpr std::string_view kLBExport = "LoadBalancer IP pools cannot disable BGP export";
// A LoadBalancer pool that leaves nodeSelector out is expected to pass, so the rules have to see
// the object after its defaults are filled in. With "a == 'b'" the finding appears.
constexpr std::string_view kLBNodes = "IP Pool with AllowedUse LoadBalancer must have nodeSelector set to all()";
// In the pool with everything wrong this comes from Tunnel standing next to LoadBalancer in
// allowedUses while namespaceSelector is set.
constexpr std::string_view kTunnelNS = "IP Pool with AllowedUse Tunnel cannot have namespaceSelector";
constexpr std::string_view kPoolNodeGlobal = "global() selector is not valid for IPPool nodeSelector";
// The check goes beyond the bare call: the case uses global(x), with an argument, and expects the
// finding all the same.
constexpr std::string_view kPoolNSGlobal = "global() selector is not valid for IPPool namespaceSelector";
constexpr std::string_view kMasked = "IPPool CIDR must be strictly masked";
constexpr std::string_view kLinkLocal4 = "IPPool CIDR overlaps with IPv4 link local range 169.254.0.0/16";
// The pool ::/0 gets this because it contains fe80::/10, although its own address is nowhere near
// that range; fe80::/64 gets it from the inside.
constexpr std::string_view kLinkLocal6 = "IPPool CIDR overlaps with IPv6 link local range fe80::/10";
// Both ranges leave at most 12 address bits to a block, 32 - 20 and 128 - 116, or 4096 addresses.
// The cases test the lower edges: 19 and 115 are refused and 116 passes.
constexpr std::string_view kBlockRange =
    "blockSize must be between 20 and 32 for IPv4 pools, and between 116 and 128 for IPv6 pools";
// Too small means that the pool's prefix is longer than the block size. A /27 passes with
// blockSize 28 but not with the default, and the same goes for an IPv6 /123 without a block size.
// A disabled pool is exempt: the /27 with disabled set to true gives no finding.
constexpr std::string_view kTooSmall =
    "IP pool size is too small for use with Nerova IPAM. It must be equal to or greater than the block size.";
// This rule and kBlockChange compare two states of a pool, so they can show only in cases that
// carry a second object. The changed pool goes between /16 with block size 24 and /8 with block
// size 26 and breaks both.
constexpr std::string_view kCIDRChange = "CIDR cannot be changed; follow IP pool migration guide to avoid corruption.";
constexpr std::string_view kBlockChange =
    "Block size cannot be changed; follow IP pool migration guide to avoid corruption.";

}  // namespace

// Each entry holds a name, the kind, the object and the findings expected from its rules; an empty
// list means the object must pass. The last two entries add a second object, which makes them
// updates.
std::vector<RuleCase> PoolCases() {
  // Most pool rules sit on spec as a whole, since they weigh several fields against each other.
  // The two rules against changes report at spec.cidr and spec.blockSize instead.
  const std::string s = "spec";
  return {
      {"a plain pool", "IPPool", Pool(R"j("cidr":"10.0.0.0/8")j"), {}},
      {"169.254.1.0/24 lies in link local", "IPPool", Pool(R"j("cidr":"169.254.1.0/24")j"),
       {{s, std::string(kLinkLocal4), kInvalid}}},
      {"169.254.0.0/8 holds link local", "IPPool", Pool(R"j("cidr":"169.0.0.0/8")j"),
       {{s, std::string(kLinkLocal4), kInvalid}}},
      {"fe80::/64 lies in link local", "IPPool", Pool(R"j("cidr":"fe80::/64","blockSize":122)j"),
       {{s, std::string(kLinkLocal6), kInvalid}}},
      {"::/0 holds fe80::", "IPPool", Pool(R"j("cidr":"::/0")j"), {{s, std::string(kLinkLocal6), kInvalid}}},
      {"host bits set", "IPPool", Pool(R"j("cidr":"10.0.0.1/8")j"), {{s, std::string(kMasked), kInvalid}}},
      {"/27 without a block size", "IPPool", Pool(R"j("cidr":"10.0.0.0/27")j"), {{s, std::string(kTooSmall), kInvalid}}},
      {"/27 disabled", "IPPool", Pool(R"j("cidr":"10.0.0.0/27","disabled":true)j"), {}},
      {"/27 with block size 28", "IPPool", Pool(R"j("cidr":"10.0.0.0/27","blockSize":28)j"), {}},
      {"/123 IPv6 without a block size", "IPPool", Pool(R"j("cidr":"fd00::/123")j"),
       {{s, std::string(kTooSmall), kInvalid}}},
      {"IPv4 block size 19", "IPPool", Pool(R"j("cidr":"10.0.0.0/8","blockSize":19)j"),
       {{s, std::string(kBlockRange), kInvalid}}},
      {"IPv6 block size 115", "IPPool", Pool(R"j("cidr":"fd00::/48","blockSize":115)j"),
       {{s, std::string(kBlockRange), kInvalid}}},
      {"IPv6 block size 116", "IPPool", Pool(R"j("cidr":"fd00::/48","blockSize":116)j"), {}},
      {"both encapsulations", "IPPool", Pool(R"j("cidr":"10.0.0.0/8","ipipMode":"Always","vxlanMode":"CrossSubnet")j"),
       {{s, std::string(kBothModes), kForbidden}}},
      {"IPIP on IPv6", "IPPool", Pool(R"j("cidr":"fd00::/48","ipipMode":"Always")j"),
       {{s, std::string(kIPIPv6), kForbidden}}},
      {"LoadBalancer with everything wrong", "IPPool",
       Pool(R"j("cidr":"10.0.0.0/8","vxlanMode":"Always","allowedUses":["LoadBalancer","Tunnel"],)j"
            R"j("disableBGPExport":true,"nodeSelector":"a == 'b'","namespaceSelector":"x == 'y'")j"),
       {{s, std::string(kLBEncap), kForbidden},
        {s, std::string(kLBAlone), kForbidden},
        {s, std::string(kLBExport), kForbidden},
        {s, std::string(kLBNodes), kInvalid},
        {s, std::string(kTunnelNS), kForbidden}}},
      {"LoadBalancer alone, defaulted selector", "IPPool",
       Pool(R"j("cidr":"10.0.0.0/8","allowedUses":["LoadBalancer"])j"), {}},
      {"global() selectors", "IPPool",
       Pool(R"j("cidr":"10.0.0.0/8","nodeSelector":"global()","namespaceSelector":"global(x)")j"),
       {{s, std::string(kPoolNodeGlobal), kInvalid}, {s, std::string(kPoolNSGlobal), kInvalid}}},
      {"a changed CIDR through an update", "IPPool", Pool(R"j("cidr":"10.0.0.0/8","blockSize":26)j"),
       {{"spec.blockSize", std::string(kBlockChange), kInvalid}, {"spec.cidr", std::string(kCIDRChange), kInvalid}},
       Pool(R"j("cidr":"10.0.0.0/16","blockSize":24)j")},
      {"an unchanged update", "IPPool", Pool(R"j("cidr":"10.0.0.0/8")j"), {}, Pool(R"j("cidr":"10.0.0.0/8")j")},
  };
}

namespace {

// The protocol may be given as a number as well: http over protocol 6, which is TCP, passes, while
// UDP is refused.
constexpr std::string_view kRuleHTTPTCP = "rules with HTTP match must have protocol TCP or unset";
// A Deny rule over UDP with an http match breaks this rule and kRuleHTTPTCP, so two findings are
// expected at the same path, one kForbidden and one kInvalid.
constexpr std::string_view kRuleHTTPAllow = "HTTP match is only valid on Allow rules";
// Reported at the rule itself, while the other conflicts with services are reported one level
// down, at its destination.
constexpr std::string_view kRulePortsServices = "ports and notPorts cannot be specified with services";
// Protocol 1 counts as ICMP, so an icmp match of type 8 passes with it; the same kind of match
// with UDP doesn't.
constexpr std::string_view kRuleICMPProto = "ICMP fields require protocol to be ICMP or ICMPv6";
// Negated protocols are held to this too: notProtocol ICMP with ipVersion 6 gives the finding.
constexpr std::string_view kRuleICMP4 = "protocol ICMP requires ipVersion 4";
// The number 58 is ICMPv6, so protocol 58 with ipVersion 4 is refused just as the name would be.
constexpr std::string_view kRuleICMP6 = "protocol ICMPv6 requires ipVersion 6";
// Names are matched with their case, so "icmp" is refused. Of the numbers at the edges, 0 is
// refused, even under notProtocol, and 255 passes.
constexpr std::string_view kRuleProtocol =
    "protocol must be a name (TCP, UDP, ICMP, ICMPv6, SCTP, UDPLite) or a number in 1-255";
// The type has to be in the same match as the code: icmp with only code 3 is refused at the path
// of icmp, while notICMP with type 1 and code 2 in the same rule passes.
constexpr std::string_view kICMPCode = "ICMP code specified without an ICMP type";
// Expected once for each offending selector, so a policy with global() in both selector and
// serviceAccountSelector lists it twice at spec. In the same case the source's namespaceSelector
// also holds global() and adds nothing, being the one place where it's allowed.
constexpr std::string_view kGlobal = "global() can only be used in an EntityRule namespaceSelector";
constexpr std::string_view kSvcNS = "cannot specify NamespaceSelector and Services on the same rule";
constexpr std::string_view kSvcSA = "cannot specify ServiceAccounts and Services on the same rule";
// The only finding of type kRequired in these tables. The case gives services a namespace but no
// name, so this appears along with the conflicts.
constexpr std::string_view kSvcName = "services must specify a service name";
constexpr std::string_view kSvcSel = "cannot specify Selector/NotSelector and Services on the same rule";
constexpr std::string_view kSvcNets = "cannot specify Nets/NotNets and Services on the same rule";
constexpr std::string_view kPreDNATTrack = "preDNAT and doNotTrack cannot both be true";
constexpr std::string_view kPreDNATEgress = "preDNAT policy cannot have any egress rules";
constexpr std::string_view kPreDNATType = "preDNAT policy cannot have 'Egress' type";
// Setting preDNAT alone is enough to get this. The case with everything wrong sets applyOnForward
// to true, which is why the message is missing from its list.
constexpr std::string_view kApplyOnForward = "applyOnForward must be true if either preDNAT or doNotTrack is true";

// The namespace is written for the Global kinds as well, so that one text can serve all the kinds
// in PolicyCases.
std::string Policy(std::string_view spec) {
  return fmt::format(R"j({{"metadata":{{"name":"p","namespace":"ns"}},"spec":{{{}}}}})j", spec);
}

}  // namespace

// Runs the same 13 cases for each kind and then adds those that depend on the scope: three for a
// global kind and one for a namespaced kind. That makes 2 * 16 + 2 * 14 = 60 cases.
std::vector<RuleCase> PolicyCases() {
  std::vector<RuleCase> all;
  // The kinds are views of string literals, which live as long as the program, so they stay valid
  // in the cases after this loop and this function have ended.
  for (const std::string_view kind : {"GlobalNetworkPolicy", "NetworkPolicy", "StagedGlobalNetworkPolicy",
                                      "StagedNetworkPolicy"}) {
    // True for StagedGlobalNetworkPolicy as well, because the word is looked for anywhere in the
    // name and not just at its start.
    const bool global = kind.find("Global") != std::string_view::npos;
    const std::string r = "spec.ingress[0]";
    // The cases that use this path put a plain Allow rule first, so the rule under test is the
    // second one. A finding with a wrong index would then show, which index 0 alone couldn't
    // prove.
    const std::string e = "spec.egress[1]";
    std::vector<RuleCase> cases = {
        {"a plain rule", kind, Policy(R"j("ingress":[{"action":"Allow","protocol":"TCP"}])j"), {}},
        {"protocol 58 with ipVersion 4", kind, Policy(R"j("ingress":[{"action":"Allow","protocol":58,"ipVersion":4}])j"),
         {{r, std::string(kRuleICMP6), kInvalid}}},
        {"notProtocol ICMP with ipVersion 6", kind,
         Policy(R"j("ingress":[{"action":"Deny","notProtocol":"ICMP","ipVersion":6}])j"),
         {{r, std::string(kRuleICMP4), kInvalid}}},
        {"protocol icmp in lower case", kind, Policy(R"j("ingress":[{"action":"Allow","protocol":"icmp"}])j"),
         {{r, std::string(kRuleProtocol), kInvalid}}},
        {"notProtocol 0", kind, Policy(R"j("ingress":[{"action":"Allow","notProtocol":0}])j"),
         {{r, std::string(kRuleProtocol), kInvalid}}},
        {"protocol 255", kind, Policy(R"j("ingress":[{"action":"Allow","protocol":255}])j"), {}},
        {"icmp with UDP and a code alone", kind,
         Policy(R"j("ingress":[{"action":"Allow","protocol":"UDP","icmp":{"code":3},"notICMP":{"type":1,"code":2}}])j"),
         {{r, std::string(kRuleICMPProto), kInvalid}, {r + ".icmp", std::string(kICMPCode), kInvalid}}},
        {"icmp with protocol 1", kind, Policy(R"j("ingress":[{"action":"Allow","protocol":1,"icmp":{"type":8}}])j"), {}},
        {"http on a Deny rule over UDP", kind,
         Policy(R"j("egress":[{"action":"Allow"},{"action":"Deny","protocol":"UDP","http":{"methods":["GET"]}}])j"),
         {{e, std::string(kRuleHTTPTCP), kInvalid}, {e, std::string(kRuleHTTPAllow), kForbidden}}},
        {"http over protocol 6", kind,
         Policy(R"j("egress":[{"action":"Allow"},{"action":"Allow","protocol":6,"http":{"paths":[{"exact":"/"}]}}])j"),
         {}},
        {"services with everything else", kind,
         Policy(R"j("egress":[{"action":"Allow"},{"action":"Allow","destination":{"services":{"namespace":"n"},)j"
                R"j("ports":[80],"selector":"a == 'b'","nets":["10.0.0.0/8"],"namespaceSelector":"all()",)j"
                R"j("serviceAccounts":{"names":["sa"]}}}])j"),
         {{e, std::string(kRulePortsServices), kForbidden},
          {e + ".destination", std::string(kSvcNS), kForbidden},
          {e + ".destination", std::string(kSvcSA), kForbidden},
          {e + ".destination", std::string(kSvcName), kRequired},
          {e + ".destination", std::string(kSvcSel), kForbidden},
          {e + ".destination", std::string(kSvcNets), kForbidden}}},
        {"services alone", kind,
         Policy(R"j("egress":[{"action":"Allow"},{"action":"Allow","destination":{"services":{"name":"s"}}}])j"), {}},
        {"global() in a source selector and in the policy's own", kind,
         Policy(R"j("selector":"global()","serviceAccountSelector":"global()",)j"
                R"j("ingress":[{"action":"Allow","source":{"selector":"global()","namespaceSelector":"global()"}}])j"),
         {{"spec", std::string(kGlobal), kInvalid},
          {"spec", std::string(kGlobal), kInvalid},
          {r + ".source", std::string(kGlobal), kInvalid}}},
    };
    if (global) {
      cases.push_back({"preDNAT without applyOnForward", kind, Policy(R"j("preDNAT":true)j"),
                       {{"spec", std::string(kApplyOnForward), kInvalid}}});
      cases.push_back({"doNotTrack with applyOnForward", kind, Policy(R"j("doNotTrack":true,"applyOnForward":true)j"),
                       {}});
      // The type Egress and the egress rule break separate rules, so each has a finding of its
      // own. The policy's own namespaceSelector adds kGlobal, since global() is allowed in that
      // field only within an entity rule.
      cases.push_back({"preDNAT with everything wrong", kind,
                       Policy(R"j("preDNAT":true,"doNotTrack":true,"applyOnForward":true,"types":["Egress"],)j"
                              R"j("namespaceSelector":"global()","egress":[{"action":"Allow"}])j"),
                       {{"spec", std::string(kGlobal), kInvalid},
                        {"spec", std::string(kPreDNATTrack), kForbidden},
                        {"spec", std::string(kPreDNATEgress), kForbidden},
                        {"spec", std::string(kPreDNATType), kForbidden}}});
    } else {
      // The same spec gives kApplyOnForward for a global kind; here the empty list shows that
      // namespaced kinds don't have the rule.
      cases.push_back({"preDNAT is not a rule of namespaced kinds", kind, Policy(R"j("preDNAT":true)j"), {}});
    }
    all.insert(all.end(), cases.begin(), cases.end());
  }
  return all;
}

namespace {

// Brackets are needed for IPv6 with a port because a further colon and digits would otherwise read
// as one more group of the address.
constexpr std::string_view kPeerIP =
    "peerIP must be an IP address, optionally with a port as <IPv4>:<port> or [<IPv6>]:<port>";

std::string Peer(std::string_view spec) { return fmt::format(R"j({{"metadata":{{"name":"p"}},"spec":{{{}}}}})j", spec); }

}  // namespace

std::vector<RuleCase> PeerCases() {
  const std::string s = "spec";
  // The fixed cases cover fields that exclude or require each other, all reported at spec. An
  // asNumber of 0 counts as not set, so it doesn't satisfy localWorkloadSelector. One object may
  // break several rules: peerIP and peerSelector beside localWorkloadSelector and asNumber give
  // four findings.
  std::vector<RuleCase> cases = {
      {"a node with a peer", "BGPPeer", Peer(R"j("node":"n","peerIP":"10.0.0.1","asNumber":64512)j"), {}},
      {"localWorkloadSelector and asNumber 0", "BGPPeer", Peer(R"j("localWorkloadSelector":"a == 'b'","asNumber":0)j"),
       {{s, "asNumber is required when localWorkloadSelector is set", kInvalid}}},
      {"localWorkloadSelector with peers", "BGPPeer",
       Peer(R"j("localWorkloadSelector":"a == 'b'","asNumber":1,"peerIP":"10.0.0.1","peerSelector":"all()")j"),
       {{s, "peerIP and peerSelector cannot both be set", kForbidden},
        {s, "asNumber must be empty when peerSelector is set", kForbidden},
        {s, "peerIP must be empty when localWorkloadSelector is set", kForbidden},
        {s, "peerSelector must be empty when localWorkloadSelector is set", kForbidden}}},
      {"node with nodeSelector, reachableBy alone, both next hops", "BGPPeer",
       Peer(R"j("node":"n","nodeSelector":"all()","reachableBy":"10.0.0.254","keepOriginalNextHop":true,"nextHopMode":"Self")j"),
       {{s, "node and nodeSelector cannot both be set", kForbidden},
        {s, "reachableBy must be empty when peerIP is empty", kForbidden},
        {s,
         "keepOriginalNextHop and nextHopMode cannot both be set; keepOriginalNextHop is deprecated, use nextHopMode "
         "instead",
         kForbidden}}},
  };
  const struct {
    std::string_view peerIP;
    bool valid;
  } kPeerIPs[] = {
      {"", true},           {"10.0.0.1", true},         {"fd00::1", true},          {"10.0.0.1:179", true},
      {"[fd00::1]:179", true}, {"[fd00::1]:65535", true}, {"10.0.0.1:65535", true}, {"10.0.0.1:0", false},
      {"10.0.0.1:65536", false}, {"10.0.0.1:", false},   {"[fd00::1]:0", false},    {"[fd00::1]", false},
      {"[10.0.0.1]:179", false}, {"fd00::1:179x", false}, {"10.0.0:179", false},     {"host:179", false},
      {"10.0.0.1:0179", true}, {"10.0.0.1:000179", false}, {"[fd00::1]:17a", false}, {"10.0.0.1 ", false},
  };
  for (const auto& p : kPeerIPs) {
    std::vector<Finding> want;
    if (!p.valid) {
      // The path names the field, unlike the findings above, because this rule looks at peerIP
      // alone.
      want.push_back({"spec.peerIP", std::string(kPeerIP), kInvalid});
    }
    // The address doubles as the name of the case, so the empty address gives a case with an empty
    // name. It's put into the JSON without escaping, so entries of the table mustn't contain
    // quotes or backslashes.
    cases.push_back({p.peerIP, "BGPPeer", Peer(fmt::format(R"j("peerIP":"{}")j", p.peerIP)), want});
  }
  return cases;
}

// The objects are written out whole because some rules depend on metadata.name. Rules that weigh
// the name against spec sit on the root of the object, hence their empty path. The kube-admin
// tier, for example, sets no defaultAction and gets Deny by default, which breaks the demand for
// Pass, and its order 1001 breaks the demand for 1000.
std::vector<RuleCase> OtherCases() {
  // Findings about one list entry carry its index instead of this path. With routeTableRanges 1-2,
  // 0-5 and 9-3, the first passes, [1] fails because its min is below 1, and [2] because 9 is
  // greater than 3.
  const std::string s = "spec";
  // The dot is part of the pattern: "node.x" is refused, while "nodes" may have a node selector.
  const std::string_view kNodeSelector =
      "nodeSelector must not be set on the 'default' or per-node ('node.*') TovakConfiguration";
  return {
      {"BGP configuration: mesh off with its settings", "BGPConfiguration",
       R"j({"metadata":{"name":"default"},"spec":{"nodeToNodeMeshEnabled":false,"nodeMeshPassword":{"secretKeyRef":{"name":"s","key":"k"}},"nodeMeshMaxRestartTime":"2m","communities":[{"name":"a","value":"1:2"}]}})j",
       {{s, "nodeMeshPassword cannot be set when nodeToNodeMeshEnabled is false", kForbidden},
        {s, "nodeMeshMaxRestartTime cannot be set when nodeToNodeMeshEnabled is false", kForbidden},
        {s, "communities are defined but not used in prefixAdvertisements", kInvalid}}},
      {"BGP configuration: mesh on", "BGPConfiguration",
       R"j({"metadata":{"name":"default"},"spec":{"nodeToNodeMeshEnabled":true,"nodeMeshMaxRestartTime":"2m","communities":[{"name":"a","value":"1:2"}],"prefixAdvertisements":[{"cidr":"10.0.0.0/8","communities":["a"]}]}})j",
       {}},
      {"BGP filter rules", "BGPFilter",
       R"j({"metadata":{"name":"f"},"spec":{"exportV4":[{"action":"Accept","cidr":"10.0.0.0/8","matchOperator":"In"},{"action":"Reject","cidr":"10.0.0.0/8"}],"importV6":[{"action":"Reject","prefixLength":{"min":64},"operations":[{"setPriority":{"value":1}}]}]}})j",
       {{"spec.exportV4[1]", "cidr and matchOperator must both be set or both be empty", kInvalid},
        {"spec.importV6[0]", "cidr is required when prefixLength is set", kInvalid},
        {"spec.importV6[0]", "operations may only be used with action Accept", kInvalid}}},
      {"agent configuration \"default\" with a node selector", "TovakConfiguration",
       R"j({"metadata":{"name":"default"},"spec":{"nodeSelector":"all()"}})j", {{"", std::string(kNodeSelector), kForbidden}}},
      {"agent configuration \"node.x\" with a node selector", "TovakConfiguration",
       R"j({"metadata":{"name":"node.x"},"spec":{"nodeSelector":"all()"}})j", {{"", std::string(kNodeSelector), kForbidden}}},
      {"agent configuration \"nodes\" with a node selector", "TovakConfiguration",
       R"j({"metadata":{"name":"nodes"},"spec":{"nodeSelector":"all()"}})j", {}},
      {"agent configuration ranges and addresses", "TovakConfiguration",
       R"j({"metadata":{"name":"c"},"spec":{"routeTableRange":{"min":0,"max":251},"routeTableRanges":[{"min":1,"max":2},{"min":0,"max":5},{"min":9,"max":3}],)j"
       R"j("natOutgoingAddress":"fd00::1","deviceRouteSourceAddress":"10.0.0.300","deviceRouteSourceAddressIPv6":"10.0.0.1"}})j",
       {{s, "routeTableRange and routeTableRanges cannot both be set", kForbidden},
        {s, "natOutgoingAddress must be a valid IPv4 address", kInvalid},
        {s, "deviceRouteSourceAddress must be a valid IPv4 address", kInvalid},
        {s, "deviceRouteSourceAddressIPv6 must be a valid IPv6 address", kInvalid},
        {"spec.routeTableRange", "must be a range of route table indices within 1..250", kInvalid},
        {"spec.routeTableRanges[1]", "min must be >= 1", kInvalid},
        {"spec.routeTableRanges[2]", "min must not be greater than max", kInvalid}}},
      {"agent configuration within range", "TovakConfiguration",
       R"j({"metadata":{"name":"c"},"spec":{"routeTableRange":{"min":1,"max":250},"natOutgoingAddress":"10.0.0.1","deviceRouteSourceAddressIPv6":"fd00::1"}})j",
       {}},
      {"host endpoint without interface, addresses or node", "HostEndpoint",
       R"j({"metadata":{"name":"h"},"spec":{"ports":[{"name":"a","port":1,"protocol":"TCP"},{"name":"b","port":2,"protocol":58},{"name":"c","port":3,"protocol":"tcp"}]}})j",
       {{s, "at least one of interfaceName or expectedIPs must be specified", kInvalid},
        {s, "node must be specified", kInvalid},
        {"spec.ports[1]", "protocol must be one of TCP, UDP, SCTP, or their numbers 6, 17, 132", kInvalid},
        {"spec.ports[2]", "protocol must be one of TCP, UDP, SCTP, or their numbers 6, 17, 132", kInvalid}}},
      {"host endpoint with expected addresses", "HostEndpoint",
       R"j({"metadata":{"name":"h"},"spec":{"node":"n","expectedIPs":["10.0.0.1"],"ports":[{"name":"a","port":1,"protocol":132}]}})j",
       {}},
      {"network set entries", "NetworkSet",
       R"j({"metadata":{"name":"s","namespace":"n"},"spec":{"nets":["10.0.0.0/8","10.0.0.1","fd00::/64","10.0.0.1/33","nope"]}})j",
       {{"spec.nets[3]", "nets entries must be IP addresses or CIDRs", kInvalid},
        {"spec.nets[4]", "nets entries must be IP addresses or CIDRs", kInvalid}}},
      {"global network set entries", "GlobalNetworkSet",
       R"j({"metadata":{"name":"s"},"spec":{"nets":["10.1.2.3/8","fe80::1"]}})j", {}},
      {"tier default without order", "Tier", R"j({"metadata":{"name":"default"},"spec":{"defaultAction":"Deny"}})j",
       {{"", "default tier order must be 1000000", kInvalid}}},
      {"tier default without action, defaulted to Deny", "Tier",
       R"j({"metadata":{"name":"default"},"spec":{"order":1000000}})j", {}},
      {"tier default that passes", "Tier",
       R"j({"metadata":{"name":"default"},"spec":{"order":1000000,"defaultAction":"Pass"}})j",
       {{"", "The 'default' tier must have default action 'Deny'", kInvalid}}},
      {"tier kube-admin", "Tier", R"j({"metadata":{"name":"kube-admin"},"spec":{"order":1001}})j",
       {{"", "The 'kube-admin' tier must have default action 'Pass'", kInvalid},
        {"", "kube-admin tier order must be 1000", kInvalid}}},
      {"tier kube-baseline", "Tier",
       R"j({"metadata":{"name":"kube-baseline"},"spec":{"order":10000000,"defaultAction":"Pass"}})j", {}},
      {"another tier", "Tier", R"j({"metadata":{"name":"mine"},"spec":{"order":5}})j", {}},
  };
}

// Names repeat across the kinds in PolicyCases, so a case is identified by its kind and name
// together.
std::vector<RuleCase> AllRuleCases() {
  std::vector<RuleCase> all;
  // A new table function has to be added to this list, or its cases won't reach the callers of
  // AllRuleCases.
  for (std::vector<RuleCase> (*cases)() : {PoolCases, PolicyCases, PeerCases, OtherCases}) {
    // Held in a variable so that begin() and end() belong to the same vector; calling the function
    // once for each would mix iterators of two.
    std::vector<RuleCase> more = cases();
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

}  // namespace nerova::validator::v3::testing
