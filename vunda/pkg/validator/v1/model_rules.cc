// vunda/pkg/validator/v1/model_rules.cc: the legacy validator's struct rules of protocols,
// ports, endpoint ports (legacy and model) and the model's rules.

#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "lib/apis/v1/endpoints.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/values.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/validator/v3/findings.h"
#include "platform/log/log.h"
#include "vunda/pkg/validator/v1/rules_internal.h"

namespace nerova::vunda::pkg::validator::v1::internal {
namespace {

namespace log = platform::log;
namespace numorstring = api::numorstring;
using nerova::validator::v3::CheckRulePorts;
using nerova::validator::v3::NamedPorts;
using nerova::validator::v3::Report;
using platform::validator::StructLevel;
using platform::validator::Validator;

// Tries the protocol as a number first and falls back to the name pattern if NumValue fails. The
// number is a uint8_t, so 255 is the upper limit by type and just 0 is left to refuse.
void CheckProtocol(StructLevel& s, const numorstring::Protocol& protocol) {
  // Testing the level first avoids building the log arguments when debug logging is off.
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Validate protocol: %v %s %d", static_cast<int>(protocol.type), stdx::gofmt::ExcerptOf{protocol.strVal},
                static_cast<int>(protocol.numVal));
  }
  if (Result<uint8_t> number = protocol.NumValue()) {
    if (*number == 0) {
      Report(s, protocol, "Protocol", "protocol number invalid");
    }
    return;
  }
  // PartialMatch accepts a match anywhere in the text, so judging the whole name depends on the
  // anchors in the pattern itself.
  if (!RE2::PartialMatch(protocol.strVal, GetPatterns().protocolName)) {
    Report(s, protocol, "Protocol", "protocol name invalid");
  }
}

// A port is either a name with both numbers 0, or a range with both numbers set. So "http" with 0
// and 0 passes, as does 80 to 90 without a name, while 0 to 80 is reported. A value can break two
// rules: 80 to 0 without a name gives two findings.
void CheckPort(StructLevel& s, const numorstring::Port& port) {
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::Debugf("Validate port: %v", port);
  }
  if (port.minPort > port.maxPort) {
    Report(s, port, "Port", "port range invalid");
  }
  if (!port.portName.empty()) {
    if (port.minPort != 0 || port.maxPort != 0) {
      Report(s, port, "Port", "named port invalid, if name is specified, min and max should be 0");
    }
  } else if (port.minPort == 0 || port.maxPort == 0) {
    Report(s, port, "Port", "port range invalid, port number must be between 0 and 65536");
  }
}

// The protocol of an endpoint port, as text (a number in decimal), is one of the three
// lower-case names of the protocols that carry ports.
void CheckEndpointPortProtocol(StructLevel& s, const numorstring::Protocol& protocol) {
  const std::string text = protocol.String();
  // The comparison is exact, so "TCP" is reported, and so is the number 6, whose text is "6".
  if (text != "tcp" && text != "udp" && text != "sctp") {
    Report(s, protocol, "EndpointPort.Protocol", "EndpointPort protocol must be 'tcp' or 'udp' or 'sctp'.");
  }
}

// Pairs each of the rule's four port lists with the field name to use in findings. The table holds
// pointers into rule, so it must not outlive this call.
void CheckModelRule(StructLevel& s, const backend::model::Rule& rule) {
  const NamedPorts ports[] = {{&rule.srcPorts, "SrcPorts"},
                              {&rule.notSrcPorts, "NotSrcPorts"},
                              {&rule.dstPorts, "DstPorts"},
                              {&rule.notDstPorts, "NotDstPorts"}};
  CheckRulePorts(s, rule.protocol, ports);
}

}  // namespace

// Binds each check to the C++ type it handles. The two EndpointPort types are distinct, so each
// has a small lambda that passes its protocol on to the shared check.
void RegisterModelRules(Validator& v) {
  v.RegisterStructRule<numorstring::Protocol>(CheckProtocol);
  v.RegisterStructRule<numorstring::Port>(CheckPort);
  v.RegisterStructRule<apis::v1::EndpointPort>(
      [](StructLevel& s, const apis::v1::EndpointPort& port) { CheckEndpointPortProtocol(s, port.protocol); });
  v.RegisterStructRule<backend::model::EndpointPort>(
      [](StructLevel& s, const backend::model::EndpointPort& port) { CheckEndpointPortProtocol(s, port.protocol); });
  v.RegisterStructRule<backend::model::Rule>(CheckModelRule);
}

}  // namespace nerova::vunda::pkg::validator::v1::internal
