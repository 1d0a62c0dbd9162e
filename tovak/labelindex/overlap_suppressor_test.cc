/*
 * Replays scripted adds and removals and checks the answer to each one. RunSteps drives a single
 * suppressor through a list of steps, so what a step expects depends on the steps before it. The
 * MemberDeduplicator tests cover hiding, reappearing and the separation of IP versions and set
 * names; the NoopMemberDeduplicator test shows the same kind of calls with nothing hidden.
 */
#include "tovak/labelindex/overlap_suppressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

// One call and its answer: the reported network ("" for none) and the flipped ones.
struct Step {
  bool add;
  std::string set;
  std::string cidr;
  std::string reported;
  std::vector<std::string> flipped;
};

std::vector<std::string> Texts(std::span<const ip::CIDR> cidrs) {
  std::vector<std::string> out;
  for (const ip::CIDR& c : cidrs) out.push_back(c.String());
  return out;
}

void RunSteps(OverlapSuppressor& s, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const ip::CIDR cidr = ip::MustParseCIDROrIP(step.cidr);
    auto [reported, flipped] = step.add ? s.Add(step.set, cidr) : s.Remove(step.set, cidr);
    EXPECT_EQ(reported ? reported->String() : "", step.reported) << "step " << i << " " << step.cidr;
    // The flipped networks are compared in no particular order.
    EXPECT_THAT(Texts(flipped), ::testing::UnorderedElementsAreArray(step.flipped)) << "step " << i << " " << step.cidr;
  }
}

TEST(MemberDeduplicator, HidesCoveredMembersAndRestoresThem) {
  MemberDeduplicator s;
  RunSteps(s, {
             {true, "a", "10.0.0.0/16", "10.0.0.0/16", {}},
             {true, "a", "10.0.1.5", "", {}},
             {true, "a", "10.0.2.0/24", "", {}},
             // Hidden members stay hidden while a cover remains.
             {false, "a", "10.0.1.5", "", {}},
             {true, "a", "10.0.1.5", "", {}},
             {false, "a", "10.0.0.0/16", "10.0.0.0/16", {"10.0.1.5/32", "10.0.2.0/24"}},
             {true, "a", "10.0.0.0/16", "10.0.0.0/16", {"10.0.1.5/32", "10.0.2.0/24"}},
         });
}

TEST(MemberDeduplicator, OnlyTheClosestDescendantsReappear) {
  MemberDeduplicator s;
  RunSteps(s, {
             {true, "a", "10.0.0.0/8", "10.0.0.0/8", {}},
             {true, "a", "10.1.0.0/16", "", {}},
             {true, "a", "10.1.2.3", "", {}},
             {false, "a", "10.0.0.0/8", "10.0.0.0/8", {"10.1.0.0/16"}},
             {false, "a", "10.1.0.0/16", "10.1.0.0/16", {"10.1.2.3/32"}},
         });
}

// fd00::1 lies in 8000::/1, so ::/1 leaves it visible and 8000::/1 hides it.
TEST(MemberDeduplicator, VersionsAndSetsNeverHideEachOther) {
  MemberDeduplicator s;
  RunSteps(s, {
             {true, "a", "0.0.0.0/1", "0.0.0.0/1", {}},
             {true, "a", "128.0.0.0/1", "128.0.0.0/1", {}},
             {true, "a", "10.0.0.1", "", {}},
             {true, "a", "200.0.0.0/8", "", {}},
             {true, "a", "fd00::1", "fd00::1/128", {}},
             {true, "b", "10.0.0.1", "10.0.0.1/32", {}},
             {true, "a", "::/1", "::/1", {}},
             {true, "a", "8000::/1", "8000::/1", {"fd00::1/128"}},
             {true, "a", "fd00::2", "", {}},
         });
  s.DeleteIPSet("a");
  RunSteps(s, {{true, "a", "10.0.0.1", "10.0.0.1/32", {}}});
}

TEST(NoopMemberDeduplicator, LetsEveryChangeThrough) {
  NoopMemberDeduplicator s;
  RunSteps(s, {
             {true, "a", "10.0.0.0/16", "10.0.0.0/16", {}},
             {true, "a", "10.0.1.5", "10.0.1.5/32", {}},
             {false, "a", "10.0.0.0/16", "10.0.0.0/16", {}},
         });
}

}  // namespace
}  // namespace nerova::tovak::labelindex
