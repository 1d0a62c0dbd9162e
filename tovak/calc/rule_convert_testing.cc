/*
 * Builds the parsed rules that the conversion tests share and reads the IDs back out of converted
 * messages.
 */
#include "tovak/calc/rule_convert_testing.h"

namespace nerova::tovak::calc::ruleconverttesting {

namespace model = backend::model;
using api::numorstring::Port;
using api::numorstring::Protocol;

// Returns an optional so that the result can stand beside std::nullopt in a rule's list of
// networks.
std::optional<net::IPNet> Net(std::string_view text) { return net::MustParseCIDR(text); }

std::vector<std::string> IDs(const std::vector<pb::Rule>& rules) {
  std::vector<std::string> ids;
  for (const pb::Rule& r : rules) {
    ids.push_back(r.rule_id());
  }
  return ids;
}

// Each call builds a new list, so a test may edit its copy. The tests lean on some details: the
// second action is not "allow", the first rule has no metadata and the second no HTTP match, and
// the annotations are listed out of key order.
std::vector<ParsedRule> ThreeRules() {
  return {
      ParsedRule{.action = "allow",
                 .protocol = Protocol::FromName("TCP"),
                 .srcNets = {Net("10.0.0.0/8"), std::nullopt, Net("fd00::/16")},
                 .dstPorts = {Port::Single(80), Port{.minPort = 8080, .maxPort = 8090, .portName = {}}},
                 .srcIPSetIDs = {"s:abc"}},
      ParsedRule{.action = "deny", .ipVersion = 6, .dstNamedPortIPSetIDs = {"n:x"}, .icmpType = 128, .icmpCode = 0},
      ParsedRule{.action = "allow",
                 .notProtocol = Protocol::FromNumber(17),
                 .notDstNets = {Net("192.168.0.0/16")},
                 .originalSrcServiceAccountNames = {"sa1", "sa2"},
                 .metadata = model::RuleMetadata{.annotations = stdx::sortedmap::StringMap{
                                                     {"z", "1"}, {"a", "2"}, {"m", "3"}, {"k", "4"}}}},
  };
}

}  // namespace nerova::tovak::calc::ruleconverttesting
