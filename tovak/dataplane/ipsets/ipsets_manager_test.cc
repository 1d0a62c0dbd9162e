/*
 * Checks the IP sets manager against a fake dataplane that writes its calls as text lines into a
 * vector owned by the test. Two fakes share one vector, which makes the order across dataplanes
 * visible and not just the order within one. The look-up test steers the fakes through their
 * optional type and members: unset gives a failure that carries the fake's name, set gives that
 * value.
 */
#include "tovak/dataplane/ipsets/ipsets_manager.h"

#include "lib/std/errors/panic.h"
#include "tovak/proto/messages.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace nerova::tovak::dataplane::ipsets {
namespace {

using tovak::ipsets::IPSetMetadata;
using tovak::ipsets::IPSetType;

// Adds a space only once out has text, so {"a", "b"} gives "a b" and an empty list gives "".
std::string Joined(std::span<const std::string> members) {
  std::string out;
  for (const auto& m : members) {
    out += (out.empty() ? "" : " ") + m;
  }
  return out;
}

// Records every call as one line; GetTypeOf and GetDesiredMembers answer what the test set.
class RecordingDataplane : public IPSetsDataplane {
 public:
  RecordingDataplane(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}

  void AddMembers(std::string_view id, std::span<const std::string> m) override {
    Note("add " + std::string(id) + " [" + Joined(m) + "]");
  }
  void AddOrReplaceIPSet(const IPSetMetadata& md, std::span<const std::string> m) override {
    // Kept whole because the text line shows only the ID and type; the size and range checks read
    // it from here.
    metadata.push_back(md);
    Note("replace " + md.setID + " " + md.type.String() + " [" + Joined(m) + "]");
  }
  bool ApplyDeletions() override { return false; }
  void ApplyUpdates(UpdateListener&) override {}
  Result<MemberSet> GetDesiredMembers(std::string_view) override {
    if (members) return *members;
    return Error::New(name_ + " has no members");
  }
  tovak::ipsets::IPFamily GetIPFamily() override { return tovak::ipsets::IPFamily("inet"); }
  Result<IPSetType> GetTypeOf(std::string_view) override {
    if (type) return *type;
    return Error::New(name_ + " has no type");
  }
  void QueueResync() override {}
  void RemoveIPSet(std::string_view id) override { Note("remove " + std::string(id)); }
  void RemoveMembers(std::string_view id, std::span<const std::string> m) override {
    Note("del " + std::string(id) + " [" + Joined(m) + "]");
  }
  void SetFilter(const absl::flat_hash_set<std::string>&) override {}

  std::optional<IPSetType> type;
  std::optional<MemberSet> members;
  std::vector<IPSetMetadata> metadata;

 private:
  void Note(std::string line) { calls_.push_back(name_ + ": " + line); }
  std::string name_;
  // Refers to the test's vector, which must be declared before the fake so that it outlives it.
  std::vector<std::string>& calls_;
};

// Each IP-set message reaches every dataplane in the order added, with the mapped set type and
// the manager's maximum size; a delta adds before it removes; other messages are ignored.
TEST(IPSetsManager, ForwardsMessagesToEveryDataplaneInOrder) {
  std::vector<std::string> calls;
  RecordingDataplane first("a", calls);
  RecordingDataplane second("b", calls);
  const int64_t maxSize = std::numeric_limits<int64_t>::max();
  // One dataplane comes in through the factory and the other through AddDataplane, so both ways of
  // adding are covered.
  auto mgr = NewIPSetsManager("ipv4", &first, maxSize);
  mgr->AddDataplane(second);

  pb::IPSetUpdate net;
  net.set_id("s:net");
  net.set_type(pb::IPSetUpdate::NET);
  net.add_members("10.0.0.0/8");
  pb::IPSetUpdate ipPort;
  ipPort.set_id("s:port");
  ipPort.set_type(pb::IPSetUpdate::IP_AND_PORT);
  ipPort.add_members("10.0.0.1,tcp:80");
  pb::IPSetUpdate ip;
  // No type is set, so the message keeps the enum's default, which is expected to map to hash:ip;
  // without members the list is empty.
  ip.set_id("s:ip");
  pb::IPSetDeltaUpdate delta;
  delta.set_id("s:net");
  delta.add_added_members("11.0.0.0/8");
  delta.add_removed_members("10.0.0.0/8");
  pb::IPSetRemove remove;
  remove.set_id("s:ip");
  // Matches none of the manager's casts, so it must add no line to calls.
  pb::ActivePolicyRemove unrelated;

  for (const google::protobuf::Message* m : std::initializer_list<const google::protobuf::Message*>{
           &net, &ipPort, &ip, &delta, &remove, &unrelated}) {
    mgr->OnUpdate(*m);
  }
  // Five handled messages give twelve lines: one per dataplane each, except the delta, which gives
  // two per dataplane. Both of a's delta lines come before b's, since the manager finishes one
  // dataplane before the next.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "a: replace s:net hash:net [10.0.0.0/8]", "b: replace s:net hash:net [10.0.0.0/8]",
                       "a: replace s:port hash:ip,port [10.0.0.1,tcp:80]",
                       "b: replace s:port hash:ip,port [10.0.0.1,tcp:80]", "a: replace s:ip hash:ip []",
                       "b: replace s:ip hash:ip []", "a: add s:net [11.0.0.0/8]", "a: del s:net [10.0.0.0/8]",
                       "b: add s:net [11.0.0.0/8]", "b: del s:net [10.0.0.0/8]", "a: remove s:ip",
                       "b: remove s:ip"}));
  for (const IPSetMetadata& md : first.metadata) {
    // The largest int64_t, passed through unchanged from the constructor.
    EXPECT_EQ(md.maxSize, 9223372036854775807) << md.setID;
    // The manager does not set the range, so both ends keep their defaults.
    EXPECT_EQ(md.rangeMin, 0);
    EXPECT_EQ(md.rangeMax, 0);
  }
  EXPECT_TRUE(mgr->CompleteDeferredWork());
}

TEST(IPSetsManager, UnknownSetTypeIsAPanic) {
  std::vector<std::string> calls;
  RecordingDataplane dp("a", calls);
  IPSetsManager mgr("ipv4", &dp, 0);
  pb::IPSetUpdate update;
  update.set_id("s:x");
  // A number outside the mapped types, so MapSetType reaches its default branch.
  update.set_type(static_cast<pb::IPSetUpdate::IPSetType>(7));
  EXPECT_THROW(mgr.OnUpdate(update), Panic);
  EXPECT_TRUE(calls.empty());
}

// The look-ups take the first dataplane that answers, else the last one's failure; without a
// dataplane an empty answer.
TEST(IPSetsManager, LookupsAskDataplanesInOrder) {
  std::vector<std::string> calls;
  RecordingDataplane first("a", calls);
  RecordingDataplane second("b", calls);
  // The null dataplane leaves the manager's list empty, so the loops run zero times.
  IPSetsManager none("none", nullptr, 0);
  auto emptyType = none.GetIPSetType("s");
  ASSERT_TRUE(emptyType);
  EXPECT_EQ(emptyType->String(), "");
  EXPECT_TRUE(none.GetIPSetMembers("s")->empty());

  IPSetsManager mgr("ipv4", &first, 0);
  mgr.AddDataplane(second);
  auto failed = mgr.GetIPSetType("s");
  ASSERT_FALSE(failed);
  // Both dataplanes fail; b is asked last, so its error replaces a's.
  EXPECT_EQ(failed.error().Message(), "b has no type");
  // a still fails, so the look-up goes on to b.
  second.type = IPSetType("hash:net");
  EXPECT_EQ(mgr.GetIPSetType("s")->String(), "hash:net");
  // Now both would answer, and a wins because it was added first.
  first.type = IPSetType("hash:ip");
  EXPECT_EQ(mgr.GetIPSetType("s")->String(), "hash:ip");
  // Type and members are looked up separately: a has a type by now but no members, so this answer
  // comes from b.
  second.members = MemberSet{"10.0.0.1"};
  EXPECT_EQ(*mgr.GetIPSetMembers("s"), (MemberSet{"10.0.0.1"}));
}

}  // namespace
}  // namespace nerova::tovak::dataplane::ipsets
