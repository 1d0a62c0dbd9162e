/*
 * Tests the IPAM kinds, together with pools and reservations, for their JSON bytes, their
 * definition checks and their defaults. Samples encodes each kind filled and empty; the same
 * encoded list is first joined into one golden text and then given to the Go comparison. The block
 * tests look closer at what is easily lost in JSON: null entries, absent lists and large integers.
 * The check tests start from a block that passes and break chosen fields, expecting messages in
 * the order of the check table.
 */
#include "api/ipam.h"

#include "api/crd_check_testing.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;

constexpr std::string_view kReference = "api/testdata/ipam/ipam_reference.go";

// Metadata with every member the reference program knows.
meta::ObjectMeta FullMeta(std::string name) {
  // The labels are given out of key order and the annotation contains <, & and >, since Go's
  // encoding/json sorts map keys and escapes those three characters by default.
  return {.name = std::move(name),
          .uid = "5f0c5c55-1d3a-4a61-9a0b-0f6c0b0b2a11",
          .resourceVersion = "1234",
          .creationTimestamp = meta::Time::FromUnix(1700000000),
          .labels = {{"b", "2"}, {"a", "1"}},
          .annotations = {{"note", "<x & y>"}}};
}

// A consistent block of four addresses: ordinals 0 and 2 point at attributes 0 and 1, and ordinals
// 1 and 3 are free. The free list is 3, 1 so that sorting it by mistake would show. The second
// attribute record is empty on purpose. hostAffinity stays unset because the served JSON has no
// key for it.
IPAMBlockSpec FullBlock() {
  return {.cidr = "10.0.0.0/30",
          .affinity = "host:node-1",
          .affinityClaimTime = meta::Time::FromUnix(1700000100),
          .allocations = std::vector<std::optional<int64_t>>{0, std::nullopt, 1, std::nullopt},
          .unallocated = std::vector<int64_t>{3, 1},
          .attributes =
              std::vector<AllocationAttribute>{
                  {.handleID = "k8s-pod-network.abc",
                   .activeOwnerAttrs =
                       std::map<std::string, std::string>{{"pod", "p"}, {"namespace", "n"}, {"node", "node-1"}},
                   .alternateOwnerAttrs = std::map<std::string, std::string>{{"pod", "q"}},
                   .releasedAt = meta::Time::FromUnix(1700000200)},
                  {}},
          .sequenceNumber = 1700000000123456789ULL,
          .sequenceNumberForAllocation = std::map<std::string, uint64_t>{{"0", 1700000000123456789ULL}, {"2", 7}},
          .deleted = true,
          .deprecatedStrictAffinity = true};
}

// The labels and the order of the returned cases become lines of the golden text, so renaming,
// adding or moving a case changes the expected file.
std::vector<tests::GoJsonCase> Samples() {
  IPPool pool{.typeMeta = {.kind = "IPPool", .apiVersion = "nerova.dev/v3"},
              .metadata = FullMeta("pool-1"),
              .spec = {.cidr = "fd00::/48",
                       .vxlanMode = "CrossSubnet",
                       .ipipMode = "Never",
                       .natOutgoing = true,
                       .disabled = true,
                       .disableBGPExport = true,
                       .blockSize = 122,
                       .nodeSelector = "all()",
                       .namespaceSelector = "team == 'a'",
                       .allowedUses = std::vector<std::string>{"Workload"},
                       .assignmentMode = "Manual"},
              .status = IPPoolStatus{
                  .conditions = std::vector<meta::Condition>{{.type = "Allocatable",
                                                              .status = "True",
                                                              .observedGeneration = 2,
                                                              .lastTransitionTime = meta::Time::FromUnix(1700000300),
                                                              .reason = "OK",
                                                              .message = "IPPool is available for IP allocation."}}}};
  // Puts an empty pool next to a full one, so the list also covers an item with nothing set.
  IPPoolList pools{.typeMeta = {.kind = "IPPoolList", .apiVersion = "nerova.dev/v3"},
                   .metadata = {.resourceVersion = "9"},
                   .items = std::vector<IPPool>{pool, IPPool{}}};
  // From here on only the block sets its kind and API version, so the samples cover objects both
  // with and without them.
  IPReservation reservation{.metadata = FullMeta("r"),
                            .spec = {.reservedCIDRs = std::vector<std::string>{"10.0.0.1/32", "fd00::/120"}}};
  IPAMBlock block{.typeMeta = {.kind = "IPAMBlock", .apiVersion = "nerova.dev/v3"},
                  .metadata = FullMeta("10-0-0-0-30"),
                  .spec = FullBlock()};
  // The count of -1 is there for the encoding alone: it shows that the signed type carries a
  // negative number through.
  IPAMHandle handle{.metadata = FullMeta("h"),
                    .spec = {.handleID = "Net.ABC",
                             .block = std::map<std::string, int64_t>{{"10.0.0.0/30", 2}, {"fd00::/122", -1}},
                             .deleted = true}};
  // Every field is non-zero, so the keys that are left out when empty all appear. The two numbers
  // are the largest the definition's checks allow.
  IPAMConfiguration config{.metadata = FullMeta("default"),
                           .spec = {.strictAffinity = true,
                                    .maxBlocksPerHost = 1000000,
                                    .autoAllocateBlocks = true,
                                    .kubeVirtVMAddressPersistence = "Disabled",
                                    .ipCooldownSeconds = 1200}};
  BlockAffinity affinity{
      .metadata = FullMeta("node-1-10-0-0-0-30"),
      .spec = {.state = "confirmed", .node = "node-1", .type = "virtual", .cidr = "10.0.0.0/30", .deleted = true}};
  return {
      tests::EncodedCase("IPPool full", "IPPool", pool),
      tests::EncodedCase("IPPool empty", "IPPool", IPPool{}),
      tests::EncodedCase("IPPoolList", "IPPoolList", pools),
      tests::EncodedCase("IPPoolList empty", "IPPoolList", IPPoolList{}),
      tests::EncodedCase("IPReservation full", "IPReservation", reservation),
      tests::EncodedCase("IPReservation empty", "IPReservation", IPReservation{}),
      tests::EncodedCase("IPAMBlock full", "IPAMBlock", block),
      tests::EncodedCase("IPAMBlock empty", "IPAMBlock", IPAMBlock{}),
      tests::EncodedCase("IPAMHandle full", "IPAMHandle", handle),
      tests::EncodedCase("IPAMHandle empty", "IPAMHandle", IPAMHandle{}),
      tests::EncodedCase("IPAMConfiguration full", "IPAMConfiguration", config),
      tests::EncodedCase("IPAMConfiguration empty", "IPAMConfiguration", IPAMConfiguration{}),
      tests::EncodedCase("BlockAffinity full", "BlockAffinity", affinity),
      tests::EncodedCase("BlockAffinity empty", "BlockAffinity", BlockAffinity{}),
  };
}

// Every kind with all its fields set and with none: our bytes are the checked-in ones and those
// Go's encoding/json writes for the same record shapes, and each reads back to its value.
TEST(IPAMKindsJson, GoldenAndGoAgree) {
  const std::vector<tests::GoJsonCase> samples = Samples();
  // One line per sample, its label and JSON split by a tab, so a difference points at the kind
  // that changed.
  std::string golden;
  for (const tests::GoJsonCase& s : samples) {
    golden += s.name + "\t" + s.json + "\n";
  }
  // Comes before the Go requirement because comparing with the golden file needs no Go.
  EXPECT_GOLDEN("api/testdata/ipam/kinds.golden", golden);

  NEROVA_REQUIRE_GO();
  tests::ExpectGoWritesSameJson({kReference, "platform/k8s/meta/testdata/meta_types.go"}, samples);
}

// Free ordinals between allocated ones read and write back as null in place, and a deep copy
// holds fresh values: changing the copy leaves the source as it was.
TEST(IPAMBlockSpecJson, NullAllocationsKeepTheirPlaces) {
  // The keys stand in the order in which JsonFields lists them, as the encoded text must equal
  // this one byte for byte. Three allocations for a /30 network also show that decoding does not
  // compare the list's length with the network's size.
  const std::string text =
      R"j({"cidr":"10.0.0.0/30","allocations":[null,0,null],"unallocated":[0,2],"attributes":[{}],)j"
      R"j("sequenceNumber":0,"sequenceNumberForAllocation":null,"deleted":false,"strictAffinity":false})j";
  Result<IPAMBlockSpec> block = json::Decode<IPAMBlockSpec>(text);
  ASSERT_TRUE(block) << block.error();
  ASSERT_TRUE(block->allocations);
  // Index 0 must stay a value distinct from null: it means the address uses the first attribute
  // record, while null means the address is free.
  EXPECT_EQ(*block->allocations, (std::vector<std::optional<int64_t>>{std::nullopt, 0, std::nullopt}));
  EXPECT_EQ(json::Encode(*block).value(), text);

  // The edits reach a used slot, a free slot and a string nested inside an attribute record. The
  // index 5 refers to no attribute; it only has to differ from the original.
  std::unique_ptr<IPAMBlockSpec> copy = DeepCopy(&*block);
  (*copy->allocations)[1] = 5;
  (*copy->allocations)[0] = 1;
  (*copy->attributes)[0].handleID = "h";
  // Encoding the source again would reveal any storage it shared with the copy, at whatever depth.
  EXPECT_EQ(json::Encode(*block).value(), text);
  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(DeepCopy<IPAMBlockSpec>(nullptr), nullptr);
}

// Absent lists and maps of a block are written as null; an empty attribute as {}; a handle
// always writes its three members.
TEST(IPAMBlockSpecJson, AbsentListsAreNull) {
  // affinity and affinityClaimTime are missing altogether, as they are left out when empty, while
  // the other unset lists and maps keep their keys.
  EXPECT_EQ(json::Encode(IPAMBlockSpec{}).value(),
            R"j({"cidr":"","allocations":null,"unallocated":null,"attributes":null,"sequenceNumber":0,)j"
            R"j("sequenceNumberForAllocation":null,"deleted":false,"strictAffinity":false})j");
  EXPECT_EQ(json::Encode(AllocationAttribute{}).value(), "{}");
  EXPECT_EQ(json::Encode(IPAMHandleSpec{}).value(), R"j({"handleID":"","block":null,"deleted":false})j");
}

// Sequence numbers are nanosecond times above 2^53: they go through encode and decode exactly.
TEST(IPAMBlockSpecJson, SequenceNumbersAbove2To53AreExact) {
  // The largest unsigned value, 18446744073709551615, also lies beyond the signed 64-bit range, so
  // passing through int64_t would be noticed too.
  constexpr uint64_t kBig = std::numeric_limits<uint64_t>::max();
  // 2^53 + 1 = 9007199254740993 is the smallest positive integer a double cannot hold; going
  // through one would give 9007199254740992.
  constexpr uint64_t kJustAbove = (uint64_t{1} << 53) + 1;
  IPAMBlockSpec block{.sequenceNumber = kBig,
                      .sequenceNumberForAllocation = std::map<std::string, uint64_t>{{"0", kJustAbove}}};
  const std::string text = json::Encode(block).value();
  // Looks at the text itself, so the number must be written as plain digits and not in exponent
  // form.
  EXPECT_NE(text.find(R"j("sequenceNumber":18446744073709551615)j"), std::string::npos) << text;
  EXPECT_NE(text.find(R"j({"0":9007199254740993})j"), std::string::npos) << text;
  Result<IPAMBlockSpec> back = json::Decode<IPAMBlockSpec>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->sequenceNumber, kBig);
  EXPECT_EQ(back->sequenceNumberForAllocation->at("0"), kJustAbove);
}

using crdchecktesting::FailedMessages;

// The checks of the block, handle, configuration and affinity definitions accept what address
// management writes and reject what breaks their bounds, patterns and required lists.
TEST(IPAMChecks, AcceptAndReject) {
  using Messages = std::vector<std::string>;
  EXPECT_EQ(FailedMessages<IPAMBlockSpec>(kIPAMBlockChecks, FullBlock()), Messages{});
  // Breaks two fields, the affinity by a space in its name. The message about allocations comes
  // first because its check stands earlier in the table, although the affinity was changed first
  // here.
  IPAMBlockSpec block = FullBlock();
  block.affinity = "host:node 1";
  block.allocations.reset();
  EXPECT_EQ(FailedMessages<IPAMBlockSpec>(kIPAMBlockChecks, block),
            (Messages{"spec.allocations in body is required",
                      "spec.affinity in body should match '^(host|virtual):[a-zA-Z0-9\\.\\-_]+$'"}));
  // Starts again from a full block; otherwise the allocations removed above would add their own
  // message.
  block = FullBlock();
  // A valid affinity that uses each punctuation mark the pattern allows, so the only failure left
  // is the network without a prefix length.
  block.affinity = "virtual:vm-1.a_b";
  block.cidr = "10.0.0.0";
  EXPECT_EQ(FailedMessages<IPAMBlockSpec>(kIPAMBlockChecks, block), Messages{"spec.cidr in body must be of type cidr"});

  EXPECT_EQ(FailedMessages<IPAMHandleSpec>(kIPAMHandleChecks, IPAMHandleSpec{}),
            Messages{"spec.block in body is required"});
  // Required means present, not filled: an empty map passes where an absent one fails.
  EXPECT_EQ(
      FailedMessages<IPAMHandleSpec>(kIPAMHandleChecks, IPAMHandleSpec{.block = std::map<std::string, int64_t>{}}),
      Messages{});

  // Both upper bounds are inclusive, and an absent persistence setting passes.
  EXPECT_EQ(
      FailedMessages<IPAMConfigurationSpec>(
          kIPAMConfigurationChecks, IPAMConfigurationSpec{.maxBlocksPerHost = 1000000, .ipCooldownSeconds = 1200}),
      Messages{});
  // Each value just misses its rule: one above the upper bound, one below the lower bound, and a
  // right word in the wrong case. A field with two bounds fails only the one it crosses, so three
  // wrong fields give three messages.
  EXPECT_EQ(FailedMessages<IPAMConfigurationSpec>(
                kIPAMConfigurationChecks,
                IPAMConfigurationSpec{
                    .maxBlocksPerHost = 1000001, .kubeVirtVMAddressPersistence = "enabled", .ipCooldownSeconds = -1}),
            (Messages{"spec.maxBlocksPerHost in body should be less than or equal to 1000000",
                      "spec.ipCooldownSeconds in body should be greater than or equal to 0",
                      "spec.kubeVirtVMAddressPersistence in body should be one of [Enabled Disabled]"}));

  // An empty state is allowed, and the empty node and type go unreported because no check looks at
  // them.
  EXPECT_EQ(FailedMessages<BlockAffinitySpec>(kBlockAffinityChecks, BlockAffinitySpec{.cidr = "fd00::/122"}),
            Messages{});
  EXPECT_EQ(FailedMessages<BlockAffinitySpec>(kBlockAffinityChecks,
                                              BlockAffinitySpec{.state = "claimed", .cidr = "fd00::/122"}),
            Messages{"spec.state in body should be one of [ confirmed pending pendingDeletion]"});
}

// Decoding into the definition's defaults keeps them where the object has no value.
TEST(IPAMConfigurationDefaults, DecodeIntoDefaults) {
  // A default-constructed spec has autoAllocateBlocks false, so finding it true after decoding
  // proves that the value came from the defaults.
  IPAMConfigurationSpec missing = IPAMConfigurationDefinitionDefaults();
  ASSERT_TRUE(json::DecodeInto(R"j({"strictAffinity":true})j", missing));
  EXPECT_TRUE(missing.autoAllocateBlocks);
  EXPECT_TRUE(missing.strictAffinity);
  // Uses a fresh set of defaults. An explicit false has to replace the default true and not be
  // taken for a missing value.
  IPAMConfigurationSpec set = IPAMConfigurationDefinitionDefaults();
  ASSERT_TRUE(json::DecodeInto(R"j({"autoAllocateBlocks":false})j", set));
  EXPECT_FALSE(set.autoAllocateBlocks);
}

}  // namespace
}  // namespace nerova::api
