// lib/validator/v3/patterns.cc: the patterns of resource validation.

#include "lib/validator/v3/patterns_internal.h"

#include "lib/std/errors/panic.h"

#include <fmt/format.h>

namespace nerova::validator::v3::internal {
namespace {

// RE2 need not log a bad pattern, as the constructor below checks for one and puts the error text
// into its panic.
RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

std::string Label() { return std::string(kLabelPattern); }

// Has no ^ or $ of its own, so that it can stand inside a longer pattern, as it does in
// namespacedPolicyName.
std::string Dotted() { return Label() + "(\\." + Label() + ")*"; }

}  // namespace

// namespacedPolicyName takes one label or two joined by a dot, or else knp.default. or
// qelt.default. followed by a dotted name of any length. The prefix lengths are spelled out by
// range, so 32 and 128 pass, 33 and 129 fail for their family, and a leading zero as in 08 is
// refused. containerID and number have no anchors: whether they must cover the whole text is up to
// the matching call.
Patterns::Patterns()
    : label(Label(), PatternOptions()),
      dottedName("^" + Dotted() + "$", PatternOptions()),
      namespacedPolicyName("^(" + Label() + "(\\." + Label() + ")?|(knp|qelt)\\.default\\." + Dotted() + ")$",
                           PatternOptions()),
      globalPolicyName("^" + Label() + "(\\." + Label() + ")?$", PatternOptions()),
      containerID("[a-zA-Z0-9]([-a-zA-Z0-9]*[a-zA-Z0-9])?", PatternOptions()),
      metricsHost("^[a-zA-Z0-9:._+-]{1,64}$", PatternOptions()),
      interfaceName("^[a-zA-Z0-9_.-]{1,15}$", PatternOptions()),
      wildcardInterface("^[a-zA-Z0-9_.*-]{1,15}$", PatternOptions()),
      prefixLengthV4("^([0-9]|[12][0-9]|3[0-2])$", PatternOptions()),
      prefixLengthV6("^([0-9]|[1-9][0-9]|1[0-1][0-9]|12[0-8])$", PatternOptions()),
      interfaceFilter("^[a-zA-Z0-9:._+-]{1,15}$", PatternOptions()),
      protocolName("^(TCP|UDP|ICMP|ICMPv6|SCTP|UDPLite)$", PatternOptions()),
      addressType("^(NerovaNodeIP|InternalIP|ExternalIP)$", PatternOptions()),
      community("^(\\d+):(\\d+)$", PatternOptions()),
      largeCommunity("^(\\d+):(\\d+):(\\d+)$", PatternOptions()),
      number("(\\d+)", PatternOptions()),
      ipv4WithPort("^(\\d+).(\\d+).(\\d+).(\\d+):(\\d+)$", PatternOptions()),
      ipv6WithPort("^\\[[0-9a-fA-F:.]+\\]:(\\d+)$", PatternOptions()),
      keyValue("^\\s*(\\w+)=(.*)$", PatternOptions()),
      healthName(std::string(kHealthNamePattern), PatternOptions()),
      sourceAddress("^(UseNodeIP|None)$", PatternOptions()),
      globalSelectorReason(fmt::format("{} cannot be combined with other selectors", "global()")) {
  // RE2 does not throw on a bad pattern but keeps the failure in ok(), so a new pattern has to be
  // added to this list to be checked.
  for (const RE2* re : {&label, &dottedName, &namespacedPolicyName, &globalPolicyName, &containerID, &metricsHost,
                        &interfaceName, &wildcardInterface, &prefixLengthV4, &prefixLengthV6, &interfaceFilter,
                        &protocolName, &addressType, &community, &largeCommunity, &number, &ipv4WithPort,
                        &ipv6WithPort, &keyValue, &healthName, &sourceAddress}) {
    if (!re->ok()) {
      throw Panic(fmt::format("pattern {} does not compile: {}", re->pattern(), re->error()));
    }
  }
}

const Patterns& GetPatterns() {
  // Compiled once, on the first call, while concurrent first callers wait. If the constructor
  // throws, nothing is stored and the next call tries again.
  static const Patterns* patterns = new Patterns();  // never destroyed: validation may run during exit
  return *patterns;
}

}  // namespace nerova::validator::v3::internal
