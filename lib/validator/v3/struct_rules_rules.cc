// lib/validator/v3/struct_rules_rules.cc: the struct rules of policy rules, entity rules, HTTP
// matches, protocols, ports and the endpoint ports.

#include "api/host_endpoint.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/rule.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/net/ip.h"
#include "lib/selector/tokenizer.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/validator/v3/patterns_internal.h"
#include "lib/validator/v3/rules_internal.h"
#include "lib/validator/v3/struct_rules_internal.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace nerova::validator::v3::internal {
namespace {

namespace log = platform::log;
namespace numorstring = api::numorstring;
using platform::validator::StructLevel;
using platform::validator::Validator;

using Nets = std::optional<std::vector<std::string>>;

// Which IP families the net lists seen so far (or one list) hold.
struct Families {
  // Both flags start false, so a list that is empty or has no entry that parses belongs to neither
  // family and cannot cause a mismatch.
  bool v4 = false;
  bool v6 = false;
};

// Checks one net list of a rule in two passes of thought: entries are judged one at a time, and
// afterwards the families found are compared with the rule's IP version and with the lists checked
// before. `seen` carries those families from call to call, so the caller must pass the same object
// for the lists of one rule and a fresh one for the next rule.
void CheckNets(StructLevel& s, const api::Rule& rule, const Nets& nets, std::string_view field, bool negated,
               Families& seen) {
  if (!nets) {
    return;
  }
  Families list;
  for (const std::string& entry : *nets) {
    Result<net::ParsedCIDR> parsed = net::ParseCIDR(entry);
    // An entry that cannot be parsed is reported and then left out of the family checks, while the
    // remaining entries are still examined.
    if (!parsed) {
      Report(s, entry, field, "invalid CIDR");
      continue;
    }
    const bool v4 = parsed->ip.Version() == 4;
    (v4 ? list.v4 : list.v6) = true;
    // A prefix of length 0 covers the entire family, so excluding it leaves no address to match.
    // Lists that are not negated may hold it.
    if (negated && ((v4 && entry == "0.0.0.0/0") || (!v4 && parsed->net.mask.PrefixSize().first == 0))) {
      Report(s, entry, field, "catch-all CIDR in negation creates logical contradiction (matches no traffic)");
    }
  }
  if (rule.ipVersion && ((list.v4 && *rule.ipVersion != 4) || (list.v6 && *rule.ipVersion != 6))) {
    Report(s, *nets, field, "rule IP version doesn't match CIDR version");
  }
  // The blame falls on the list that brings in the second family: IPv4 in Source.Nets and IPv6 in
  // Destination.Nets gives a finding on Destination.Nets. Once both families have been seen, a
  // later list with any parsed entry is reported too.
  if ((list.v4 && seen.v6) || (list.v6 && seen.v4) || (list.v4 && list.v6)) {
    Report(s, *nets, field, "rule contains both IPv4 and IPv6 CIDRs");
  }
  seen.v4 = seen.v4 || list.v4;
  seen.v6 = seen.v6 || list.v6;
}

void CheckRule(StructLevel& s, const api::Rule& rule) {
  // The entries point into `rule` and are read before this function returns. Their order is the
  // order of the port findings.
  const NamedPorts portLists[] = {{&rule.source.ports, "Source.Ports"},
                                  {&rule.source.notPorts, "Source.NotPorts"},
                                  {&rule.destination.ports, "Destination.Ports"},
                                  {&rule.destination.notPorts, "Destination.NotPorts"}};
  CheckRulePorts(s, rule.protocol, portLists);
  // One value shared by the four calls below, which is how a mix across source and destination is
  // noticed. Reordering the calls would change which list is reported.
  Families seen;
  CheckNets(s, rule, rule.source.nets, "Source.Nets", false, seen);
  CheckNets(s, rule, rule.source.notNets, "Source.NotNets", true, seen);
  CheckNets(s, rule, rule.destination.nets, "Destination.Nets", false, seen);
  CheckNets(s, rule, rule.destination.notNets, "Destination.NotNets", true, seen);
}

void CheckEntityRule(StructLevel& s, const api::EntityRule& rule) {
  const std::string& selector = rule.namespaceSelector;
  // Selectors that do not contain the text global( and the plain form global() need no tokenising.
  // The rest go through the tokeniser, including ' global() ' with blanks around it.
  if (selector.find("global(") == std::string::npos || selector == "global()") {
    return;
  }
  std::vector<selector::Token> tokens;
  // The call stands alone if tokenising succeeds and gives exactly two tokens, the global one and
  // the end marker. Text that cannot be tokenised is therefore refused as well, and `global() && a
  // == 'b'` fails because it gives more tokens.
  const bool alone = selector::AppendTokens(tokens, selector) && tokens.size() == 2 &&
                     tokens[0].kind == selector::Kind::TokGlobal && tokens[1].kind == selector::Kind::TokEOF;
  if (!alone) {
    Report(s, selector, "NamespaceSelector field", GetPatterns().globalSelectorReason);
  }
}

// Why a path is refused; nothing for a good one.
std::optional<std::string> BadPath(const api::HTTPPath& path) {
  if (!path.exact.empty() && !path.prefix.empty()) {
    return "Invalid path match. Both 'exact' and 'prefix' are set";
  }
  // At most one of the two is set by now. If neither is, this picks the empty prefix and the next
  // check catches it.
  const std::string& text = path.exact.empty() ? path.prefix : path.exact;
  if (text.empty()) {
    return "Invalid path match. Either 'exact' or 'prefix' must be set";
  }
  // front() needs a non-empty string, which the return above guarantees. The character set also
  // contains a blank, so '/a b' is refused.
  if (text.front() != '/' || text.find_first_of("? #") != std::string::npos) {
    return fmt::format("Invalid path {}. (must start with `/` and not contain `?` or `#`", text);
  }
  return std::nullopt;
}

void CheckHTTP(StructLevel& s, const api::HTTPMatch& match) {
  // The level is tested first so that the text of the match is not built when debug output is off.
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Validate HTTP Rule: %v", stdx::gofmt::Excerpt(s.Current().Text()));
  }
  if (match.methods) {
    const std::vector<std::string>& methods = *match.methods;
    bool repeated = false;
    // Compares each method with those before it and stops at the first repeat. For GET PUT GET
    // that is i = 2, j = 0. The comparison is exact, so case matters.
    for (size_t i = 0; i < methods.size() && !repeated; ++i) {
      for (size_t j = 0; j < i && !repeated; ++j) {
        repeated = methods[i] == methods[j];
      }
    }
    if (repeated) {
      Report(s, methods, "Methods", stdx::gofmt::Sprintf("Invalid methods (duplicates): %v", methods));
    }
  }
  if (match.paths) {
    for (const api::HTTPPath& path : *match.paths) {
      if (std::optional<std::string> reason = BadPath(path)) {
        Report(s, *match.paths, "Paths", *reason);
        // The value reported is the complete list, so one finding is enough; later bad paths stay
        // unreported until this one is corrected.
        break;
      }
    }
  }
}

void CheckProtocol(StructLevel& s, const numorstring::Protocol& protocol) {
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Validate protocol: %v %s %d", static_cast<int>(protocol.type),
                stdx::gofmt::ExcerptOf{protocol.strVal}, static_cast<int>(protocol.numVal));
  }
  // Text can hold a number too: '6' passes and '0' reaches the zero check below. A failure here
  // means the text has to be a protocol name.
  Result<uint8_t> number = protocol.NumValue();
  if (!number) {
    if (!RE2::PartialMatch(protocol.strVal, GetPatterns().protocolName)) {
      Report(s, protocol.strVal, "Protocol", "protocol name invalid");
    }
    return;
  }
  // The type already limits the number to 255, which leaves 0 as the one value to refuse.
  if (*number == 0) {
    Report(s, 0, "Protocol", "protocol number invalid");
  }
}

void CheckPort(StructLevel& s, const numorstring::Port& port) {
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Validate port: %v", port);
  }
  // Does not return, so one port can get two findings: 5:0 is reversed and also has a zero end.
  if (port.maxPort < port.minPort) {
    Report(s, port.maxPort, "Port", "port range invalid");
  }
  // A port is either a name with both numbers 0 or a pair of non-zero numbers without a name. The
  // two branches refuse mixtures of these forms.
  if (port.portName.empty()) {
    if (port.minPort == 0 || port.maxPort == 0) {
      Report(s, 0, "Port", "port range invalid, port number must be between 1 and 65535");
    }
  } else if (port.minPort != 0 || port.maxPort != 0) {
    Report(s, port.portName, "Port", "named port invalid, if name is specified, min and max should be 0");
  }
}

}  // namespace

// Ties each check to the type it applies to. Protocols and ports have their own rules besides
// those of the types that contain them, so an endpoint port's protocol is judged both for carrying
// ports and for being valid.
void RegisterRuleRules(Validator& v) {
  v.RegisterStructRule<api::Rule>(CheckRule);
  v.RegisterStructRule<api::EntityRule>(CheckEntityRule);
  v.RegisterStructRule<api::HTTPMatch>(CheckHTTP);
  v.RegisterStructRule<numorstring::Protocol>(CheckProtocol);
  v.RegisterStructRule<numorstring::Port>(CheckPort);
  v.RegisterStructRule<api::ProtoPort>([](StructLevel& s, const api::ProtoPort& port) {
    if (port.protocol != "TCP" && port.protocol != "UDP" && port.protocol != "SCTP") {
      Report(s, port.protocol, "ProtoPort.Protocol", "protocol must be 'TCP' or 'UDP' or 'SCTP'.");
    }
  });
  v.RegisterStructRule<api::EndpointPort>([](StructLevel& s, const api::EndpointPort& port) {
    if (!port.protocol.SupportsPorts()) {
      Report(s, port.protocol, "EndpointPort.Protocol", "EndpointPort protocol does not support ports.");
    }
  });
  v.RegisterStructRule<apis::internalapi::WorkloadEndpointPort>(
      [](StructLevel& s, const apis::internalapi::WorkloadEndpointPort& port) {
        if (!port.protocol.SupportsPorts()) {
          Report(s, port.protocol, "WorkloadEndpointPort.Protocol",
                 "WorkloadEndpointPort protocol does not support ports.");
        }
        // A port needs a name or a host port; either is enough, and the protocol finding above
        // does not prevent this one.
        if (port.name.empty() && port.hostPort == 0) {
          Report(s, port.name, "WorkloadEndpointPort.Name",
                 "WorkloadEndpointPort name must not be empty if no HostPort is specified");
        }
      });
}

}  // namespace nerova::validator::v3::internal

namespace nerova::validator::v3 {

// Reports at most one finding per list, in the order given. Without a protocol, named ports are
// accepted and numeric ones are not; with a protocol that carries no ports, both kinds are
// refused.
void CheckRulePorts(platform::validator::StructLevel& s, const std::optional<api::numorstring::Protocol>& protocol,
                    std::span<const NamedPorts> lists) {
  if (!protocol) {
    for (const NamedPorts& list : lists) {
      // A null pointer marks a list that is absent and is skipped. One numeric port is enough to
      // report the list, so [http 90] is refused because of 90.
      if (list.ports != nullptr &&
          std::ranges::any_of(*list.ports, [](const api::numorstring::Port& p) { return p.portName.empty(); })) {
        Report(s, *list.ports, list.field, "rules with numeric port or port range must set protocol to TCP or UDP or SCTP");
      }
    }
    // The code below reads the protocol, so this branch has to end here.
    return;
  }
  if (protocol->SupportsPorts()) {
    return;
  }
  for (const NamedPorts& list : lists) {
    if (list.ports != nullptr && !list.ports->empty()) {
      Report(s, *list.ports, list.field, "rules that specify ports must set protocol to TCP or UDP or SCTP");
    }
  }
}

}  // namespace nerova::validator::v3
