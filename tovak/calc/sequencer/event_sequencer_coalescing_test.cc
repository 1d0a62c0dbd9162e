// What the policies, the profiles and the IP sets leave for the next flush; the other kinds'
// cases are in event_sequencer_coalescing_hosts_test.cc.

#include "tovak/calc/sequencer/event_sequencer.h"

#include "lib/backend/model/keys.h"
#include "tovak/calc/pipeline/event_testing.h"
#include "tovak/calc/sequencer/event_sequencer_coalescing_testing.h"
#include "tovak/calc/sequencer/event_sequencer_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace sequencertesting;  // NOLINT: the fixtures of this test
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using eventtesting::Canonical;

// The parameter comes from the case tables, which are split over two files by kind. Ops are plain
// function pointers, so the lambdas in the tables cannot capture and act solely on the sequencer
// they are given.
TEST_P(EventSequencerCoalescing, NextFlushHoldsTheNetChanges) {
  const CoalescingCase& c = GetParam();
  // Null means that there is no earlier state. The flush is skipped as well, so the operations
  // meet a sequencer that has not flushed yet.
  if (c.sentBefore) {
    c.sentBefore(seq_);
    // The flush turns pending changes into sent ones. Without it, a removal in ops would cancel an
    // unsent update and produce no message.
    Flush();
  }
  c.ops(seq_);
  // Both sides go through Canonical, so the strings in the table are compared in the same form as
  // the flushed events.
  EXPECT_THAT(Canonical(Flush()), ElementsAreArray(Canonical(c.next)));
  // An entry that was sent but not cleared from the pending state would pass the check above and
  // show up here as a repeat.
  EXPECT_THAT(Flush(), IsEmpty()) << "a second flush sends nothing";
}

// The text of Policy("p1") with kRules once converted. The id repeats the namespace that also
// stands in the policy body.
const char kPolicyUpdate[] =
    "ActivePolicyUpdate id { name: \"p1\" namespace: \"prod\" kind: \"NetworkPolicy\" } policy { namespace: \"prod\" "
    "tier: \"default\" }";

// These cases share one pattern: changes to an item the receiver has not seen cancel out, while
// changes to a sent item shrink to a single message that brings the receiver up to date.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventSequencerCoalescing,
    ::testing::Values(
        CoalescingCase{"NothingPending", nullptr, [](EventSequencer&) {}, {}},
        CoalescingCase{"PolicyActivatedAndDeactivatedUnsent", nullptr,
                       [](EventSequencer& s) {
                         // The policy is activated and withdrawn before any flush, so neither
                         // message may go out.
                         s.OnPolicyActive(Policy("p1"), kRules);
                         s.OnPolicyInactive(Policy("p1"));
                       },
                       {}},
        CoalescingCase{"SentPolicyDeactivatedAndReactivated",
                       [](EventSequencer& s) { s.OnPolicyActive(Policy("p1"), kRules); },
                       [](EventSequencer& s) {
                         s.OnPolicyInactive(Policy("p1"));
                         // The rules equal the ones already sent, yet an update is expected.
                         // Reactivation cancels the remove but does not compare the new rules with
                         // the earlier ones.
                         s.OnPolicyActive(Policy("p1"), kRules);
                       },
                       {kPolicyUpdate}},
        CoalescingCase{"SentPolicyDeactivated", [](EventSequencer& s) { s.OnPolicyActive(Policy("p1"), kRules); },
                       [](EventSequencer& s) { s.OnPolicyInactive(Policy("p1")); },
                       {"ActivePolicyRemove id { name: \"p1\" namespace: \"prod\" kind: \"NetworkPolicy\" }"}},
        CoalescingCase{"ProfileUpdatedTwiceSendsTheLast", nullptr,
                       [](EventSequencer& s) {
                         s.OnProfileActive(Profile("kns.prod"), kRules);
                         // The later call replaces the pending rules, so the message has an empty
                         // profile body and nothing from kRules.
                         s.OnProfileActive(Profile("kns.prod"), kEmptyRules);
                       },
                       {"ActiveProfileUpdate id { name: \"kns.prod\" } profile { }"}},
        CoalescingCase{"SentIPSetRemovedAndReAdded",
                       [](EventSequencer& s) {
                         // The setup flush sends the set with its first member in one IPSetUpdate,
                         // which makes s:a a known set.
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                       },
                       [](EventSequencer& s) {
                         // This member change belongs to the old life of the set and has to vanish
                         // with the removal on the next line.
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.2"));
                         s.OnIPSetRemoved("s:a");
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.3"));
                       },
                       {"IPSetUpdate id: \"s:a\" members: \"10.0.0.3/32\" type: NET"}},
        CoalescingCase{"IPSetAddedAndRemovedUnsent", nullptr,
                       [](EventSequencer& s) {
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         // Removing the unsent set drops its pending member too, so no set update
                         // and no delta remains.
                         s.OnIPSetRemoved("s:a");
                       },
                       {}},
        CoalescingCase{"IPSetWithoutMembersSentEmpty", nullptr,
                       [](EventSequencer& s) { s.OnIPSetAdded("s:a", pb::IPSetUpdate::IP_AND_PORT); },
                       {"IPSetUpdate id: \"s:a\" type: IP_AND_PORT"}},
        CoalescingCase{"MembersOfAPendingSetGoIntoItsUpdate", nullptr,
                       [](EventSequencer& s) {
                         // The set is new, so member changes before the flush are folded into its
                         // IPSetUpdate and no IPSetDeltaUpdate follows.
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.2"));
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetMemberAdded("s:a", Member("10.1.0.0/16"));
                         s.OnIPSetMemberRemoved("s:a", Member("10.1.0.0/16"));
                       },
                       {"IPSetUpdate id: \"s:a\" members: \"10.0.0.1/32\" members: \"10.0.0.2/32\" type: NET"}},
        CoalescingCase{"MemberAddedAndRemovedOnSentSet",
                       [](EventSequencer& s) { s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET); },
                       [](EventSequencer& s) {
                         // The set itself was sent empty. An add and a remove of the same member
                         // cancel out, and the flush must not emit a delta with no members.
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetMemberRemoved("s:a", Member("10.0.0.1"));
                       },
                       {}},
        CoalescingCase{"OneDeltaPerSet",
                       [](EventSequencer& s) {
                         // Both sets are flushed with one member each, so the operations that
                         // follow are changes to known sets.
                         s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetAdded("s:b", pb::IPSetUpdate::NET);
                         s.OnIPSetMemberAdded("s:b", Member("10.0.0.9"));
                       },
                       [](EventSequencer& s) {
                         s.OnIPSetMemberRemoved("s:a", Member("10.0.0.1"));
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.2"));
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.3"));
                         // For s:b this is the one change that survives, and it gets a delta of
                         // its own.
                         s.OnIPSetMemberAdded("s:b", Member("10.0.0.8"));
                         // Removed and back before the flush: no change at all.
                         s.OnIPSetMemberRemoved("s:b", Member("10.0.0.9"));
                         s.OnIPSetMemberAdded("s:b", Member("10.0.0.9"));
                       },
                       {"IPSetDeltaUpdate id: \"s:a\" added_members: \"10.0.0.2/32\" added_members: "
                        "\"10.0.0.3/32\" removed_members: \"10.0.0.1/32\"",
                        "IPSetDeltaUpdate id: \"s:b\" added_members: \"10.0.0.8/32\""}},
        CoalescingCase{"SentIPSetRemovedDropsItsMemberChanges",
                       [](EventSequencer& s) { s.OnIPSetAdded("s:a", pb::IPSetUpdate::NET); },
                       [](EventSequencer& s) {
                         // This addition is pending when the set goes away. A delta for s:a beside
                         // its IPSetRemove would speak of a set that is being withdrawn, so the
                         // remove has to be alone.
                         s.OnIPSetMemberAdded("s:a", Member("10.0.0.1"));
                         s.OnIPSetRemoved("s:a");
                       },
                       {"IPSetRemove id: \"s:a\""}}),
    CaseName);

}  // namespace
}  // namespace nerova::tovak::calc
