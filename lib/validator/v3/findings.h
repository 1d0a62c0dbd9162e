#pragma once
// lib/validator/v3/findings.h: what the struct rules of both validators share.
//
//   Report           one finding: the value shown, the field name, the reason
//   NamedPorts       one port list of a rule and the field name it is reported under
//   CheckRulePorts   the port lists of a rule against its protocol
//
//   const NamedPorts lists[] = {{&rule.srcPorts, "SrcPorts"}, {&rule.dstPorts, "DstPorts"}};
//   CheckRulePorts(s, rule.protocol, lists);

#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "lib/std/boxed/optional.h"
#include "lib/validator/v3/validator.h"
#include "platform/validator/validator.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::validator::v3 {

/// Reports one finding of a struct rule: its tag text is the reason behind kReasonPrefix.
template <class T>
void Report(platform::validator::StructLevel& s, const T& value, std::string_view field, std::string_view reason) {
  std::string tag;
  tag.reserve(kReasonPrefix.size() + reason.size());
  tag += kReasonPrefix;
  tag += reason;
  s.ReportError(value, field, tag);
}

/// One port list of a rule (absent or present, in either optional form) and its field name.
struct NamedPorts {
  using Ports = std::vector<api::numorstring::Port>;

  NamedPorts(const std::optional<Ports>* list, std::string_view name)
      : ports(list->has_value() ? &**list : nullptr), field(name) {}
  NamedPorts(const stdx::boxed::Optional<Ports>* list, std::string_view name)
      : ports(list->has_value() ? &**list : nullptr), field(name) {}

  /// Null when the list is absent.
  const Ports* ports;
  std::string_view field;
};

/// Without a protocol, each list holding a port without a name (a number or a range) is
/// reported once, "rules with numeric port or port range must set protocol to TCP or UDP or
/// SCTP"; with a protocol that carries no ports, each list that is not empty, "rules that
/// specify ports must set protocol to TCP or UDP or SCTP". The value shown is the list.
void CheckRulePorts(platform::validator::StructLevel& s, const std::optional<api::numorstring::Protocol>& protocol,
                    std::span<const NamedPorts> lists);

}  // namespace nerova::validator::v3
