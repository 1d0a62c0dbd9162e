/*
 * Pins the stored form of the internal IPAM kinds and of LiveMigration, then the small rules
 * around them: the deletion mark's text, the default affinity type, a handle's object name and the
 * independence of deep copies. One function builds the full block for both the golden test and the
 * copy test, so a change to it also changes the golden bytes. The golden comparison comes before
 * the one with Go, which needs a Go installation.
 */
#include "lib/apis/internalapi/ipam.h"

#include "lib/apis/internalapi/live_migration.h"
#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::apis::internalapi {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;

// Serves the kinds of the custom-resource group only. LiveMigration belongs to another group
// version, so its sample fills in the type metadata itself.
meta::TypeMeta CRDType(std::string_view kind) {
  return {.kind = std::string(kind), .apiVersion = std::string(api::constants::kCRDGroupVersion)};
}

// The parts of this block agree with each other. A /30 has four addresses, hence four allocations:
// ordinals 0 and 2 point to attribute 0, while 1 and 3 are null and appear in unallocated. The
// sequence numbers per allocation are keyed by the allocated ordinals written as text, "0" and
// "2".
IPAMBlock FullBlock() {
  // The sequence number 1700000000123456789 is above 2^53, so a codec that passed it through a
  // double would change its last digits and the golden bytes would differ.
  return {.typeMeta = CRDType(kKindIPAMBlock),
          .metadata = {.name = "10-0-0-0-30", .resourceVersion = "7"},
          .spec = {.cidr = "10.0.0.0/30",
                   .affinity = "virtual:vm-1",
                   .affinityClaimTime = meta::Time::FromUnix(1700000100),
                   .allocations = std::vector<std::optional<int64_t>>{0, std::nullopt, 0, std::nullopt},
                   .unallocated = std::vector<int64_t>{1, 3},
                   .attributes =
                       std::vector<AllocationAttribute>{
                           {.handleID = "h", .activeOwnerAttrs = std::map<std::string, std::string>{{"node", "n1"}}}},
                   .sequenceNumber = 1700000000123456789ULL,
                   .sequenceNumberForAllocation = std::map<std::string, uint64_t>{{"0", 3}, {"2", 4}},
                   .deleted = true}};
}

// Every internal IPAM kind and the live-migration kind, with all fields and with none: the
// checked-in bytes, the bytes Go writes for the same shapes, and a read back to the value.
TEST(InternalIPAMJson, GoldenAndGoAgree) {
  // The two forms of the ID differ on purpose: the object is named "net.abc", while handleID keeps
  // "Net.ABC".
  IPAMHandle handle{.typeMeta = CRDType(kKindIPAMHandle),
                    .metadata = {.name = IPAMHandleObjectName("Net.ABC")},
                    .spec = {.handleID = "Net.ABC", .block = std::map<std::string, int64_t>{{"10.0.0.0/30", 2}}}};
  // Both limits lie outside the 32-bit range, 2^40 being 1099511627776 and the cooldown
  // 5000000000, so a narrowing anywhere in the codec would show in the bytes.
  IPAMConfig config{.typeMeta = CRDType(kKindIPAMConfig),
                    .metadata = {.name = std::string(kIPAMConfigName)},
                    .spec = {.strictAffinity = true,
                             .autoAllocateBlocks = true,
                             .maxBlocksPerHost = int64_t{1} << 40,
                             .kubeVirtVMAddressPersistence = "Enabled",
                             .ipCooldownSeconds = 5000000000}};
  // The sample is only encoded and compared. Nothing here checks that the name, the labels and the
  // network belong together.
  BlockAffinity affinity{.typeMeta = CRDType(kKindBlockAffinity),
                         .metadata = {.name = "n1-10-0-0-0-30", .labels = {{"x", "y"}}},
                         .spec = {.state = "pendingDeletion",
                                  .node = "n1",
                                  .type = "virtual",
                                  .cidr = "fd00::/122",
                                  .deleted = DeletedMarkText(true)}};
  // The target's endpoint sets endpointID alone, which covers the omission of empty fields inside
  // a nested record: hostname, orchestratorID and workloadID are not written there.
  LiveMigration migration{
      .typeMeta = {.kind = std::string(kKindLiveMigration), .apiVersion = std::string(api::constants::kGroupVersion)},
      .metadata = {.name = "mig", .namespaceName = "vms", .uid = "u-1"},
      .spec = {.source = LiveMigrationSource{.workload = WorkloadIdentifier{.hostname = "n1",
                                                                            .orchestratorID = "k8s",
                                                                            .workloadID = "vms/virt-launcher-a"},
                                             .workloadEndpoint =
                                                 WorkloadEndpointIdentifier{.hostname = "n1",
                                                                            .orchestratorID = "k8s",
                                                                            .workloadID = "vms/virt-launcher-a",
                                                                            .endpointID = "eth0"}},
               .target = LiveMigrationTarget{.selector = "kubevirt.io/migrationJobUID == 'u-1'",
                                             .workloadEndpoint = WorkloadEndpointIdentifier{.endpointID = "eth0"}}}};
  // Each kind appears once filled and once default-constructed. The empty ones show which keys are
  // written even without a value, such as "state" but not "type" in a block affinity's spec.
  const std::vector<tests::GoJsonCase> samples = {
      tests::EncodedCase("IPAMBlock full", "CRDIPAMBlock", FullBlock()),
      tests::EncodedCase("IPAMBlock empty", "CRDIPAMBlock", IPAMBlock{}),
      tests::EncodedCase("IPAMHandle full", "CRDIPAMHandle", handle),
      tests::EncodedCase("IPAMHandle empty", "CRDIPAMHandle", IPAMHandle{}),
      tests::EncodedCase("IPAMConfig full", "IPAMConfig", config),
      tests::EncodedCase("IPAMConfig empty", "IPAMConfig", IPAMConfig{}),
      tests::EncodedCase("BlockAffinity full", "CRDBlockAffinity", affinity),
      tests::EncodedCase("BlockAffinity empty", "CRDBlockAffinity", BlockAffinity{}),
      tests::EncodedCase("LiveMigration full", "LiveMigration", migration),
      tests::EncodedCase("LiveMigration empty", "LiveMigration", LiveMigration{}),
  };
  std::string golden;
  for (const tests::GoJsonCase& s : samples) {
    // Each sample becomes one line, its name, a tab and its JSON, so adding, renaming or
    // reordering samples changes the golden file too.
    golden += s.name + "\t" + s.json + "\n";
  }
  EXPECT_GOLDEN("lib/apis/internalapi/testdata/ipam.golden", golden);

  NEROVA_REQUIRE_GO();
  tests::ExpectGoWritesSameJson({"api/testdata/ipam/ipam_reference.go", "platform/k8s/meta/testdata/meta_types.go"},
                                samples);
}

// A block without affinity writes no "affinity" key; one with a free ordinal between two
// allocated ones writes null there and reads it back as free.
TEST(InternalIPAMJson, BlockWithoutAffinityAndWithAGap) {
  // Only the spec is encoded below, so the type metadata and the name can stay empty.
  IPAMBlock block{
      .spec = {.cidr = "10.0.0.0/30", .allocations = std::vector<std::optional<int64_t>>{0, std::nullopt, 0}}};
  const std::string text = json::Encode(block.spec).value();
  EXPECT_EQ(text.find("\"affinity\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("allocations":[0,null,0])"), std::string::npos) << text;
  // Reading the same text back shows that a missing key becomes an absent affinity and not an
  // empty string.
  Result<IPAMBlockSpec> back = json::Decode<IPAMBlockSpec>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->affinity.has_value());
  // The null has to come back as no value, because 0 is a valid index into the attributes and
  // would mark the address as allocated. The first dereference opens the optional list, the index
  // then picks the entry.
  EXPECT_FALSE((*back->allocations)[1].has_value());
}

// The deletion mark's text: empty is false, Go's boolean texts are read as such, anything else
// fails with the text of the parser's error.
TEST(BlockAffinityDeletedMark, ParsesBoolTexts) {
  struct Case {
    std::string_view text;
    bool deleted;
  };
  // The empty text is answered by ParseDeletedMark before the parser is asked; the other twelve
  // are the spellings the parser accepts.
  constexpr Case kRead[] = {{"", false},  {"true", true}, {"True", true},   {"TRUE", true},   {"t", true},
                            {"T", true},  {"1", true},    {"false", false}, {"False", false}, {"FALSE", false},
                            {"f", false}, {"F", false},   {"0", false}};
  for (const Case& c : kRead) {
    // The trace adds the text to a failure message, since the checks in the loop are the same for
    // every case.
    SCOPED_TRACE(c.text);
    Result<bool> deleted = ParseDeletedMark(c.text);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, c.deleted);
  }
  // Each text fails for its own reason: a word that is no boolean, a mix of cases beyond "true",
  // "True" and "TRUE", and a leading space, which is not trimmed.
  for (std::string_view bad : {"yes", "tRUE", " true"}) {
    Result<bool> deleted = ParseDeletedMark(bad);
    ASSERT_FALSE(deleted) << bad;
    // The whole message is compared: the prefix added by ParseDeletedMark, then the parser's text
    // in the wording of Go's strconv, with the refused input in quotes.
    EXPECT_EQ(deleted.error().Message(), "Failed to parse deleted value as bool: strconv.ParseBool: parsing \"" +
                                             std::string(bad) + "\": invalid syntax");
  }
  EXPECT_EQ(DeletedMarkText(false), "false");
}

// An affinity stored without type is written without "type" and read as a host affinity; a
// handle's object name is its ID in lower case while the resource spec keeps the case.
TEST(InternalIPAMNames, AffinityTypeAndHandleName) {
  // The type is left unset here, so the same record serves first for the default and then, once
  // changed, for a stored type.
  BlockAffinitySpec spec{.state = "confirmed", .node = "n1", .cidr = "10.0.0.0/26", .deleted = "false"};
  // The deletion mark is a JSON string, "false" in quotes, not a JSON boolean.
  EXPECT_EQ(json::Encode(spec).value(), R"({"state":"confirmed","node":"n1","cidr":"10.0.0.0/26","deleted":"false"})");
  // The default is applied only when the type is asked for. The record itself keeps its empty
  // type, so writing it again still adds no "type" key.
  EXPECT_EQ(AffinityTypeOf(spec), "host");
  spec.type = "virtual";
  // With a type stored, the returned view points into the spec, so it must not be used after the
  // spec is changed or destroyed.
  EXPECT_EQ(AffinityTypeOf(spec), "virtual");
  EXPECT_EQ(IPAMHandleObjectName("Net.ABC"), "net.abc");
}

// A deep copy of a block shares nothing: changing an allocation, an owner attribute or a
// sequence number of the copy leaves the source as it was; null copies to null.
TEST(InternalIPAMCopy, DeepCopySharesNothing) {
  const IPAMBlock source = FullBlock();
  // Comparing the whole JSON text before and after covers every written field at once, not just
  // the three that are changed.
  const std::string before = json::Encode(source).value();
  // The changes below reach into a vector, a map inside a vector element and a map of the spec.
  // Each differs from the source value: free ordinal 1 becomes allocated, "n1" becomes "n2" and 3
  // becomes 99.
  std::unique_ptr<IPAMBlock> copy = api::DeepCopy(&source);
  (*copy->spec.allocations)[1] = 0;
  (*(*copy->spec.attributes)[0].activeOwnerAttrs)["node"] = "n2";
  (*copy->spec.sequenceNumberForAllocation)["0"] = 99;
  EXPECT_EQ(json::Encode(source).value(), before);

  // This copy comes back as a general object pointer, so its kind is read through the object
  // interface, not from a field of the record.
  platform::k8s::runtime::ObjectPtr object = api::DeepCopyObject(&source);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->GetObjectKind().GetGroupVersionKind().kind, "IPAMBlock");
  // The template argument has to be spelled out, as a bare nullptr gives the compiler no record
  // type to deduce.
  EXPECT_EQ(api::DeepCopyObject<IPAMBlock>(nullptr), nullptr);
}

}  // namespace
}  // namespace nerova::apis::internalapi
