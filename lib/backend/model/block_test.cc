#include "lib/backend/model/block.h"

#include "lib/backend/model/ipam.h"
#include "lib/std/json/json.h"
#include "platform/log/faulty_writer.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::model {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;

using Attrs = std::map<std::string, std::string>;

AllocationBlock Block(std::string cidr, std::optional<std::string> affinity = std::nullopt) {
  return AllocationBlock(api::IPAMBlockSpec{.cidr = std::move(cidr), .affinity = std::move(affinity)});
}

// The host and type of an affinity text: "host:" and "virtual:" prefixes, anything else none.
TEST(AllocationBlockAffinity, HostAndType) {
  struct Case {
    std::optional<std::string> affinity;
    std::string host;
    std::string type;
  };
  const Case cases[] = {{"host:node-1", "node-1", "host"},
                        {"virtual:vm-1", "vm-1", "virtual"},
                        {"node-1", "", ""},
                        {"Host:node-1", "", ""},
                        {std::nullopt, "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.affinity.value_or("<none>"));
    const AllocationBlock block = Block("10.0.0.0/26", c.affinity);
    EXPECT_EQ(block.Host(), c.host);
    EXPECT_EQ(block.AffinityType(), c.type);
  }
}

// Addresses map to ordinals inside the block and of its family only; ordinals map back.
TEST(AllocationBlockOrdinals, AddressesAndOrdinals) {
  const AllocationBlock v4 = Block("10.0.0.0/26");
  EXPECT_EQ(v4.NumAddresses(), 64);
  EXPECT_EQ(Block("fd00::/122").NumAddresses(), 64);
  EXPECT_EQ(Block("fd00::/64").NumAddresses(), 0);
  EXPECT_EQ(Block("not a network").NumAddresses(), 1);
  EXPECT_EQ(v4.OrdinalToIP(5), net::MustParseIP("10.0.0.5"));
  EXPECT_EQ(v4.OrdinalToIP(64), net::MustParseIP("10.0.0.64")) << "the ordinal is not checked against the size";

  struct Case {
    std::string_view block;
    std::string_view address;
    int64_t ordinal;  // -1: not in the block
  };
  constexpr Case kCases[] = {
      {"10.0.0.0/26", "10.0.0.0", 0},   {"10.0.0.0/26", "10.0.0.63", 63},     {"10.0.0.0/26", "::ffff:10.0.0.7", 7},
      {"10.0.0.0/26", "10.0.0.64", -1}, {"10.0.0.0/26", "9.255.255.255", -1}, {"10.0.0.0/26", "::a00:5", -1},
      {"::/122", "0.0.0.5", -1},        {"fd00::40/122", "fd00::7f", 63},     {"fd00::40/122", "fd00::3f", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.block) + " " + std::string(c.address));
    const net::IP address = net::MustParseIP(c.address);
    Result<int64_t> ordinal = Block(std::string(c.block)).IPToOrdinal(address);
    if (c.ordinal < 0) {
      ASSERT_FALSE(ordinal);
      EXPECT_EQ(ordinal.error().Message(), "IP " + address.String() + " not in block " + std::string(c.block));
    } else {
      ASSERT_TRUE(ordinal) << ordinal.error();
      EXPECT_EQ(*ordinal, c.ordinal);
    }
  }
}

AllocationBlock TwoOwners(std::optional<std::string> affinity) {
  AllocationBlock block = Block("10.0.0.0/30", std::move(affinity));
  block.allocations = std::vector<std::optional<int64_t>>{1, std::nullopt, 0, 1};
  block.attributes = std::vector<AllocationAttribute>{{.activeOwnerAttrs = Attrs{{"node", "a"}}},
                                                      {.activeOwnerAttrs = Attrs{{"node", "b"}}}};
  return block;
}

// Only allocations owned by another node than the block's host are reported; without a host,
// every allocation is; an allocation naming a missing attribute is left out with a warning.
TEST(AllocationBlockNonAffine, ReportsOtherOwners) {
  EXPECT_EQ(TwoOwners("host:a").NonAffineAllocations(),
            (std::vector<Allocation>{{net::MustParseIP("10.0.0.0"), "b"}, {net::MustParseIP("10.0.0.3"), "b"}}));
  EXPECT_EQ(TwoOwners(std::nullopt).NonAffineAllocations(),
            (std::vector<Allocation>{{net::MustParseIP("10.0.0.0"), "b"},
                                     {net::MustParseIP("10.0.0.2"), "a"},
                                     {net::MustParseIP("10.0.0.3"), "b"}}));

  AllocationBlock broken = TwoOwners("host:a");
  (*broken.allocations)[0] = 2;
  (*broken.allocations)[3] = -1;
  platform::log::LogCapture capture;
  EXPECT_TRUE(broken.NonAffineAllocations().empty());
  const std::string lines = capture.Lines();
  EXPECT_NE(lines.find("Missing attributes for IP with ordinal 0"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Missing attributes for IP with ordinal 3"), std::string::npos) << lines;
}

// Sequence numbers are recorded under the ordinal's decimal text, read as 0 when missing and
// removed without complaint when absent.
TEST(AllocationBlockSequenceNumbers, SetGetClear) {
  AllocationBlock block = Block("10.0.0.0/26");
  EXPECT_EQ(block.GetSequenceNumberForOrdinal(7), 0u);
  block.ClearSequenceNumberForOrdinal(7);
  EXPECT_FALSE(block.sequenceNumberForAllocation.has_value());
  block.sequenceNumber = (uint64_t{1} << 60) + 3;
  block.SetSequenceNumberForOrdinal(7);
  EXPECT_EQ(*block.sequenceNumberForAllocation, (std::map<std::string, uint64_t>{{"7", (uint64_t{1} << 60) + 3}}));
  EXPECT_EQ(block.GetSequenceNumberForOrdinal(7), (uint64_t{1} << 60) + 3);
  EXPECT_EQ(block.GetSequenceNumberForOrdinal(8), 0u);
  block.ClearSequenceNumberForOrdinal(7);
  EXPECT_EQ(block.GetSequenceNumberForOrdinal(7), 0u);
  EXPECT_FALSE(block.IsDeleted());
  block.MarkDeleted();
  EXPECT_TRUE(block.IsDeleted());
}

AllocationBlock FullBlock() {
  AllocationBlock block(api::IPAMBlockSpec{
      .cidr = "10.0.0.0/30",
      .affinity = "host:node-1",
      .affinityClaimTime = meta::Time::FromUnix(1700000100),
      .allocations = std::vector<std::optional<int64_t>>{std::nullopt, 0, std::nullopt, 1},
      .unallocated = std::vector<int64_t>{2, 0},
      .attributes = std::vector<AllocationAttribute>{{.handleID = "h1",
                                                      .activeOwnerAttrs = Attrs{{"node", "node-1"}, {"pod", "p"}},
                                                      .alternateOwnerAttrs = Attrs{{"pod", "q"}},
                                                      .releasedAt = meta::Time::FromUnix(1700000200)},
                                                     {}},
      .sequenceNumber = std::numeric_limits<uint64_t>::max(),
      .sequenceNumberForAllocation = std::map<std::string, uint64_t>{{"1", (uint64_t{1} << 53) + 1}, {"3", 2}},
      .deleted = true,
      .deprecatedStrictAffinity = true,
      .hostAffinity = "node-1"});
  return block;
}

// A stored value's case; it reads back without what its stored form leaves out.
template <class T>
tests::GoJsonCase Encoded(std::string name, std::string goType, const T& value) {
  T expected = value;
  if constexpr (std::is_same_v<T, AllocationBlock>) {
    expected.deprecatedStrictAffinity = false;  // not part of the stored form
  } else if constexpr (std::is_same_v<T, IPAMHandle>) {
    expected.handleID.clear();  // the key carries it
  }
  return tests::EncodedCase(std::move(name), std::move(goType), value, expected);
}

// The stored values with every field and with none: the checked-in bytes, the bytes Go writes
// for the same shapes, and a read back to the value (sequence numbers above 2^53 included).
TEST(StoredIPAMJson, GoldenAndGoAgree) {
  const std::vector<tests::GoJsonCase> samples = {
      Encoded("AllocationBlock full", "AllocationBlock", FullBlock()),
      Encoded("AllocationBlock empty", "AllocationBlock", AllocationBlock()),
      Encoded("BlockAffinity full", "StoredBlockAffinity", BlockAffinity{.state = "confirmed", .deleted = true}),
      Encoded("BlockAffinity empty", "StoredBlockAffinity", BlockAffinity{}),
      Encoded("IPAMHandle full", "StoredIPAMHandle",
              IPAMHandle(api::IPAMHandleSpec{.handleID = "not-written",
                                             .block = std::map<std::string, int64_t>{{"10.0.0.0/26", 3}},
                                             .deleted = true})),
      Encoded("IPAMHandle empty", "StoredIPAMHandle", IPAMHandle()),
      Encoded("IPAMConfig full", "StoredIPAMConfig",
              IPAMConfig(apis::internalapi::IPAMConfigSpec{.strictAffinity = true,
                                                           .autoAllocateBlocks = true,
                                                           .maxBlocksPerHost = 4,
                                                           .kubeVirtVMAddressPersistence = "Disabled",
                                                           .ipCooldownSeconds = 60})),
      Encoded("IPAMConfig empty", "StoredIPAMConfig", IPAMConfig()),
      Encoded("IPAMHost", "IPAMHost", IPAMHost{}),
  };
  std::string golden;
  for (const tests::GoJsonCase& s : samples) {
    golden += s.name + "\t" + s.json + "\n";
  }
  EXPECT_GOLDEN("lib/backend/model/testdata/ipam_values.golden", golden);

  NEROVA_REQUIRE_GO();
  tests::ExpectGoWritesSameJson({"api/testdata/ipam/ipam_reference.go", "platform/k8s/meta/testdata/meta_types.go"},
                                samples);
}

// One record, two forms: the stored block writes the same members as the served spec under its
// own keys, "affinity" as null when absent and the claim time as "affinity_claim_time"; a
// "strictAffinity" of the resource spec a block is made from is dropped and written back false.
TEST(StoredIPAMJson, StoredAndServedFormsOfOneRecord) {
  const AllocationBlock block = FullBlock();
  const std::string stored = json::Encode(block).value();
  const std::string served = json::Encode(block.Spec()).value();
  EXPECT_NE(served.find(R"("strictAffinity":false)"), std::string::npos) << served;
  EXPECT_NE(stored.find(R"("affinity_claim_time":"2023-11-14T22:15:00Z")"), std::string::npos) << stored;
  EXPECT_NE(served.find(R"("affinityClaimTime":"2023-11-14T22:15:00Z")"), std::string::npos) << served;
  EXPECT_EQ(served.find("hostAffinity"), std::string::npos) << served;
  EXPECT_EQ(stored.find("strictAffinity"), std::string::npos) << stored;
  EXPECT_EQ(json::Encode(Block("10.0.0.0/26")).value().substr(0, 40), R"({"cidr":"10.0.0.0/26","affinity":null,"a)");
}

// Reading a stored block keeps free ordinals in place, writes its network back in canonical
// form, and refuses networks that do not parse and allocations naming missing attributes.
TEST(StoredIPAMJson, ReadingChecksTheBlock) {
  const std::string text =
      R"({"cidr":"FD00:0::/122","affinity":null,"allocations":[null,0,null],"unallocated":[0,2],)"
      R"("attributes":[{}],"sequenceNumber":0,"sequenceNumberForAllocation":null,"deleted":false})";
  Result<AllocationBlock> block = json::Decode<AllocationBlock>(text);
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(block->cidr, "fd00::/122");
  EXPECT_EQ(*block->allocations, (std::vector<std::optional<int64_t>>{std::nullopt, 0, std::nullopt}));
  EXPECT_NE(json::Encode(*block).value().find(R"("allocations":[null,0,null])"), std::string::npos);

  struct Bad {
    std::string_view name;
    std::string_view json;
    std::string_view message;
  };
  constexpr Bad kBad[] = {
      {"index past the end", R"({"cidr":"10.0.0.0/30","allocations":[null,1],"attributes":[{}]})",
       "allocation at ordinal 1 refers to attribute 1, but the block has 1 attributes"},
      {"negative index", R"({"cidr":"10.0.0.0/30","allocations":[-1],"attributes":[{}]})",
       "allocation at ordinal 0 refers to attribute -1"},
      {"no attributes", R"({"cidr":"10.0.0.0/30","allocations":[0],"attributes":null})",
       "but the block has 0 attributes"},
      {"bad network", R"({"cidr":"10.0.0.300/30"})", "invalid CIDR address: 10.0.0.300/30"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.name);
    Result<AllocationBlock> bad = json::Decode<AllocationBlock>(b.json);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find(b.message), std::string::npos) << bad.error().Message();
  }
}

// A clone shares nothing with its source; null clones to null.
TEST(AllocationBlockClone, SharesNothing) {
  const AllocationBlock source = FullBlock();
  std::unique_ptr<AllocationBlock> clone = Clone(&source);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(*clone, source);
  (*(*clone->attributes)[0].activeOwnerAttrs)["node"] = "other";
  (*clone->allocations)[0] = 1;
  clone->SetSequenceNumberForOrdinal(0);
  EXPECT_EQ(source, FullBlock());
  EXPECT_EQ(Clone(static_cast<const AllocationBlock*>(nullptr)), nullptr);
  AllocationAttribute attribute = Clone((*source.attributes)[0]);
  attribute.handleID.reset();
  EXPECT_EQ((*source.attributes)[0].handleID, "h1");
}

}  // namespace
}  // namespace nerova::backend::model
