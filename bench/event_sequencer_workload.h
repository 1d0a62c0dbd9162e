#pragma once
// bench/event_sequencer_workload.h: the node-scale workload the event sequencer benchmark feeds
// (see event_sequencer_bench.cc).
//
//   bench::sequencer::Feed(seq, 2);   // every IP set, policy, endpoint and host at scale 2

#include "tovak/labelindex/ipsetmember/ipsetmember.h"

#include <string>

namespace nerova::tovak::calc {
class EventSequencer;
}  // namespace nerova::tovak::calc

namespace nerova::bench::sequencer {

inline constexpr int kMembersPerSet = 500;

/// Member member of IP set set: an IPv4 address, distinct over sets and members.
tovak::labelindex::ipsetmember::IPSetMember MemberOf(int set, int member);
std::string SetID(int set);

/// Feeds the whole workload at scale (IP sets, then policies, endpoints and hosts' metadata).
void Feed(tovak::calc::EventSequencer& seq, int scale);
/// The workload's local endpoints, each with the policies of three tiers.
void FeedEndpoints(tovak::calc::EventSequencer& seq, int scale);

}  // namespace nerova::bench::sequencer
