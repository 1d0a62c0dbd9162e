/*
 * Generates the benchmark workload from plain counters and hands it to the sequencer as callbacks,
 * without flushing; the caller decides when to Flush. IP sets come before the policies whose rules
 * name them, and policies before the endpoints. Set IDs and members are computed from their
 * numbers alone, so a caller can later remove or add exact members without keeping a list.
 */
#include "bench/event_sequencer_workload.h"

#include "lib/backend/model/policy_key.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"
#include "tovak/calc/rule_scanner.h"
#include "tovak/calc/sequencer/event_sequencer.h"
#include "tovak/ip/addr.h"
#include "tovak/proto/messages.h"

#include <cstdint>

namespace nerova::bench::sequencer {

using namespace tovak::calc;  // NOLINT: the sequencer's types
namespace model = backend::model;
namespace ip = tovak::ip;
namespace pb = tovak::pb;

tovak::labelindex::ipsetmember::IPSetMember MemberOf(int set, int member) {
  // 10.a.b.c from the set and member numbers: distinct for up to 65,536 sets of 256 members
  // per /24, two /24s per set.
  const uint32_t n = (static_cast<uint32_t>(set) << 9) | static_cast<uint32_t>(member);
  // The nine low bits hold the member, so member 500, one past the initial ones, stays in its
  // set's own range. Set 3, member 300 gives 3 * 512 + 300 = 1836, or 10.0.7.44.
  const uint32_t addr = (10u << 24) | (n & 0xffffffu);
  const std::string text = std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xff) + "." +
                           std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff);
  return tovak::labelindex::ipsetmember::MakeCIDROrIPOnly(ip::MustParseCIDROrIP(text));
}

std::string SetID(int set) { return "s:bench-" + std::to_string(set); }

// Feeds the whole workload.
void Feed(EventSequencer& seq, int scale) {
  const int sets = 2000 * scale;
  for (int s = 0; s < sets; ++s) {
    seq.OnIPSetAdded(SetID(s), pb::IPSetUpdate::NET);
    for (int m = 0; m < kMembersPerSet; ++m) {
      seq.OnIPSetMemberAdded(SetID(s), MemberOf(s, m));
    }
  }
  for (int p = 0; p < 5000 * scale; ++p) {
    ParsedRules rules{.namespaceName = "ns", .tier = "tier-" + std::to_string(p % 3)};
    rules.inboundRules.push_back(ParsedRule{.action = "allow", .srcIPSetIDs = {SetID(p % sets)}});
    // The outbound rule names the next set, wrapping at the end: at scale 1, policy 1999 uses set
    // 1999 inbound and set 0 outbound.
    rules.outboundRules.push_back(ParsedRule{.action = "allow", .dstIPSetIDs = {SetID((p + 1) % sets)}});
    seq.OnPolicyActive(model::PolicyKey{.name = "pol-" + std::to_string(p), .namespaceName = "ns", .kind = "NetworkPolicy"},
                       rules);
  }
  FeedEndpoints(seq, scale);
  for (int h = 0; h < 1000 * scale; ++h) {
    seq.OnHostMetadataUpdate("node-" + std::to_string(h),
                             HostInfo{.ip4Addr = "10.1." + std::to_string(h / 250) + "." + std::to_string(h % 250) + "/16",
                                      .labels = {{"kubernetes.io/hostname", "node-" + std::to_string(h)}},
                                      .asnumber = "64512"});
  }
}

}  // namespace nerova::bench::sequencer
