/*
 * Pins the JSON frame around the API kinds by exact text, by a golden file and by comparison with
 * Go's encoder, and checks deep copies and model names. The encoding tests build a record, compare
 * its text and, in several cases, decode it again, so that a field lost in either direction shows.
 * FullyDescribedPolicy supplies the filled record that the golden, Go and copy tests use. The
 * per-kind empty checks go through CheckFrames, whose instances are compiled in separate files.
 * The tests share no mutable state, so their order does not matter.
 */
#include "api/frame.h"

#include "api/frame_testing.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/profile.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/std/json/json.h"
#include "platform/k8s/runtime/object.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;
namespace runtime = platform::k8s::runtime;

using testing::CheckFrames;
using tests::EncodeJsonOrFail;

// Every kind writes metadata and spec always; status follows the kind's rule; lists write items null.
TEST(Frame, EmptyFramesOfEveryKind) {
  // The leading comma is needed because CheckFrames pastes this straight after the spec. For Tier
  // the full text becomes {"metadata":{"creationTimestamp":null},"spec":{},"status":{}}.
  constexpr std::string_view kAlways = R"(,"status":{})";
  CheckFrames<NetworkPolicy, NetworkPolicyList>("NetworkPolicy", "");
  CheckFrames<GlobalNetworkPolicy, GlobalNetworkPolicyList>("GlobalNetworkPolicy", "");
  CheckFrames<StagedNetworkPolicy, StagedNetworkPolicyList>("StagedNetworkPolicy", "");
  CheckFrames<StagedGlobalNetworkPolicy, StagedGlobalNetworkPolicyList>("StagedGlobalNetworkPolicy", "");
  CheckFrames<StagedKubernetesNetworkPolicy, StagedKubernetesNetworkPolicyList>("StagedKubernetesNetworkPolicy", "",
                                                                               R"({"podSelector":{}})");
  CheckFrames<Tier, TierList>("Tier", kAlways);
  CheckFrames<Profile, ProfileList>("Profile", "");
  CheckFrames<NetworkSet, NetworkSetList>("NetworkSet", "");
  CheckFrames<GlobalNetworkSet, GlobalNetworkSetList>("GlobalNetworkSet", "");
  // The cidr key is written even when empty. The status is expected to be missing here, unlike
  // Tier's, because an IPPool holds it as an optional that starts out absent.
  CheckFrames<IPPool, IPPoolList>("IPPool", "", R"({"cidr":""})");
  CheckFrames<IPReservation, IPReservationList>("IPReservation", "");
  // The adjacent literals join into one string. The comparison is on text, so key order counts as
  // much as the values: unset lists appear as null, while numbers and flags appear as 0 and false.
  CheckFrames<IPAMBlock, IPAMBlockList>(
      "IPAMBlock", "",
      R"({"cidr":"","allocations":null,"unallocated":null,"attributes":null,"sequenceNumber":0,)"
      R"("sequenceNumberForAllocation":null,"deleted":false,"strictAffinity":false})");
  CheckFrames<IPAMHandle, IPAMHandleList>("IPAMHandle", "", R"({"handleID":"","block":null,"deleted":false})");
  CheckFrames<IPAMConfiguration, IPAMConfigurationList>("IPAMConfiguration", "",
                                                       R"({"strictAffinity":false,"autoAllocateBlocks":false})");
  CheckFrames<BlockAffinity, BlockAffinityList>("BlockAffinity", "",
                                               R"({"state":"","node":"","cidr":"","deleted":false})");
  CheckFrames<HostEndpoint, HostEndpointList>("HostEndpoint", "");
  CheckFrames<ClusterInformation, ClusterInformationList>("ClusterInformation", "");
  // Here the long text is the status, not the spec, which falls back to "{}". A default status
  // still writes a null time, zero counts and its nested empty objects.
  CheckFrames<NerovaNodeStatus, NerovaNodeStatusList>(
      "NerovaNodeStatus",
      R"(,"status":{"lastUpdated":null,"agent":{"birdV4":{},"birdV6":{}},"bgp":{"numberEstablishedV4":0,)"
      R"("numberNotEstablishedV4":0,"numberEstablishedV6":0,"numberNotEstablishedV6":0},"routes":{}})");
  CheckFrames<BGPConfiguration, BGPConfigurationList>("BGPConfiguration", "");
  CheckFrames<BGPPeer, BGPPeerList>("BGPPeer", "");
  CheckFrames<BGPFilter, BGPFilterList>("BGPFilter", "");
  CheckFrames<TovakConfiguration, TovakConfigurationList>("TovakConfiguration", "");
  CheckFrames<KubeControllersConfiguration, KubeControllersConfigurationList>("KubeControllersConfiguration", kAlways,
                                                                             R"({"controllers":{}})");
}

// The type metadata comes first; an IPPool status is written once present, even when empty.
TEST(Frame, TypeMetaAndOptionalStatus) {
  // The kind and apiVersion keys appear at the top level of the object, not under a typeMeta key.
  // When they are unset, as in the empty frames, neither key is written.
  IPPool pool{.typeMeta = {.kind = "IPPool", .apiVersion = "nerova.dev/v3"}, .metadata = {.name = "p"}};
  EXPECT_EQ(EncodeJsonOrFail(pool),
            R"({"kind":"IPPool","apiVersion":"nerova.dev/v3","metadata":{"name":"p","creationTimestamp":null},)"
            R"("spec":{"cidr":""}})");
  // Assigning a default value makes the optional present, and presence alone decides whether the
  // key is written.
  pool.status = IPPoolStatus{};
  EXPECT_EQ(EncodeJsonOrFail(pool),
            R"({"kind":"IPPool","apiVersion":"nerova.dev/v3","metadata":{"name":"p","creationTimestamp":null},)"
            R"("spec":{"cidr":""},"status":{}})");
  auto back = json::Decode<IPPool>(EncodeJsonOrFail(pool));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->status.has_value()) << "a present status reads back present";
}

// A list tells absent items (null) from an empty list ([]), and keeps the list metadata.
TEST(Frame, ListItems) {
  // The items are an optional vector. A present empty vector writes [], whereas the default
  // TierList{} in the empty-frame check writes null.
  TierList list{.typeMeta = {.kind = "TierList", .apiVersion = "nerova.dev/v3"},
                .metadata = {.resourceVersion = "42"},
                .items = std::vector<Tier>{}};
  EXPECT_EQ(EncodeJsonOrFail(list), R"({"kind":"TierList","apiVersion":"nerova.dev/v3",)"
                               R"("metadata":{"resourceVersion":"42"},"items":[]})");
  // Only the name is set, yet the expected item still has its null creationTimestamp, spec and
  // status. It has no kind or apiVersion, since items do not inherit the list's.
  list.items->push_back(Tier{.metadata = {.name = "default"}});
  const std::string text = EncodeJsonOrFail(list);
  EXPECT_EQ(text, R"({"kind":"TierList","apiVersion":"nerova.dev/v3","metadata":{"resourceVersion":"42"},)"
                  R"("items":[{"metadata":{"name":"default","creationTimestamp":null},"spec":{},"status":{}}]})");
  auto back = json::Decode<TierList>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);

  // An explicit null and a missing key both decode to absent items, so a list read from {} is
  // written back with "items":null.
  for (std::string_view input : {R"({"items":null})", R"({})"}) {
    auto absent = json::Decode<TierList>(input);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->items.has_value()) << input;
  }
  auto empty = json::Decode<TierList>(R"({"items":[]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->items.has_value() && empty->items->empty());
}

// Builds a policy whose metadata is filled in while its spec stays at the default. The annotation
// holds <, > and &, which Go's encoding/json escapes by default, so the escaping is exercised too.
// The two timestamps are 3600 seconds apart, so swapping them would change the text. The golden
// file depends on these values: changing one here means updating that file as well.
NetworkPolicy FullyDescribedPolicy() {
  return NetworkPolicy{
      .typeMeta = {.kind = "NetworkPolicy", .apiVersion = "nerova.dev/v3"},
      .metadata = {.name = "allow-web",
                   .generateName = "allow-",
                   .namespaceName = "prod",
                   .selfLink = "/apis/nerova.dev/v3/namespaces/prod/networkpolicies/allow-web",
                   .uid = "8f1c6d2e-0b7a-4c3e-9a51-2d4f6e8b0c13",
                   .resourceVersion = "1234",
                   .generation = 3,
                   .creationTimestamp = meta::Time::FromUnix(1709296205),
                   .deletionTimestamp = meta::Time::FromUnix(1709299805),
                   .deletionGracePeriodSeconds = 30,
                   .labels = {{"app", "web"}, {"tier", "front"}},
                   .annotations = {{"note", "<b>&</b>"}},
                   .ownerReferences = {{.apiVersion = "v1",
                                        .kind = "Namespace",
                                        .name = "prod",
                                        .uid = "11111111-2222-3333-4444-555555555555",
                                        .controller = true,
                                        .blockOwnerDeletion = false}},
                   .finalizers = {"nerova.dev/cleanup"},
                   .managedFields = {json::RawJson{R"({"manager":"kubectl","operation":"Update"})"}}},
  };
}

// Every metadata field in the frame, against the checked-in form; it reads back unchanged.
TEST(Frame, GoldenObjectWithEveryMetadataField) {
  const NetworkPolicy policy = FullyDescribedPolicy();
  const std::string text = EncodeJsonOrFail(policy);
  // The newline is added only for the golden comparison; the decode below reads the encoder's text
  // without it.
  EXPECT_GOLDEN("api/testdata/network_policy_full_metadata.golden", text + "\n");
  auto back = json::Decode<NetworkPolicy>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, policy);
}

// Go's encoding/json, reading our frames into mirror records and writing them back, gives our bytes.
TEST(Frame, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  Tier tier{.metadata = FullyDescribedPolicy().metadata};
  TierList absentItems{.metadata = {.resourceVersion = "7", .continueToken = "c", .remainingItemCount = 0}};
  TierList items{.items = std::vector<Tier>{Tier{}, tier}};
  IPPool pool{.metadata = {.name = "p"}, .status = IPPoolStatus{}};
  // Each case pairs a record name with text our encoder has already produced. The TierList cases
  // cover the three states of items: absent, present but empty, and filled with one default and
  // one fully described tier.
  const std::vector<tests::GoJsonCase> cases = {
      {"NetworkPolicy", EncodeJsonOrFail(NetworkPolicy{})},
      {"NetworkPolicy", EncodeJsonOrFail(FullyDescribedPolicy())},
      {"Tier", EncodeJsonOrFail(tier)},
      {"IPPool", EncodeJsonOrFail(IPPool{})},
      {"IPPool", EncodeJsonOrFail(pool)},
      {"KubeControllersConfiguration", EncodeJsonOrFail(KubeControllersConfiguration{})},
      {"TierList", EncodeJsonOrFail(absentItems)},
      {"TierList", EncodeJsonOrFail(TierList{.items = std::vector<Tier>{}})},
      {"TierList", EncodeJsonOrFail(items)},
  };
  tests::ExpectGoWritesSameJson(
      {"api/testdata/frame_reference.go", "platform/k8s/meta/testdata/meta_types.go"}, cases);
}

// Deep copies share nothing with their source; none copies to none.
TEST(Frame, DeepCopy) {
  // The cast gives the null pointer a record type, which a bare nullptr would not carry.
  EXPECT_EQ(DeepCopy(static_cast<const NetworkPolicy*>(nullptr)), nullptr);
  EXPECT_EQ(DeepCopyObject(static_cast<const NetworkPolicyList*>(nullptr)), nullptr);

  const NetworkPolicy source = FullyDescribedPolicy();
  std::unique_ptr<NetworkPolicy> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, source);
  // These edits reach into the label map and the owner reference list. If the copy shared either
  // with its source, the two checks that follow would see "db" and false.
  copy->metadata.labels["app"] = "db";
  copy->metadata.ownerReferences[0].controller = false;
  EXPECT_EQ(source.metadata.labels.at("app"), "web");
  EXPECT_EQ(source.metadata.ownerReferences[0].controller, true);

  // The target starts with values that conflict with the source. An implementation that appended
  // to lists would leave "x" among the finalizers and fail the comparison.
  NetworkPolicy target{.metadata = {.name = "old", .finalizers = {"x"}}};
  DeepCopyInto(source, target);
  EXPECT_EQ(target, source) << "DeepCopyInto overwrites every field";

  NetworkPolicyList list{.items = std::vector<NetworkPolicy>{source}};
  // The copy comes back as a generic object, and RecordOf recovers the typed record from it. The
  // result is a plain pointer, so obj stays in scope for as long as held is used.
  runtime::ObjectPtr obj = DeepCopyObject(&list);
  ASSERT_NE(obj, nullptr);
  NetworkPolicyList* held = runtime::RecordOf<NetworkPolicyList>(*obj);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, list);
  // One edit changes an existing element and the other grows the vector, so sharing at either
  // level would show. The source must still have one item, named "allow-web".
  held->items->front().metadata.name = "changed";
  held->items->emplace_back();
  EXPECT_EQ(list.items->size(), 1u);
  EXPECT_EQ(list.items->front().metadata.name, "allow-web");

  // The copy must keep absent and empty apart, because they encode differently, as null and [].
  const NetworkPolicyList absent{};
  EXPECT_FALSE(DeepCopy(&absent)->items.has_value()) << "absent items stay absent";
  const NetworkPolicyList empty{.items = std::vector<NetworkPolicy>{}};
  EXPECT_TRUE(DeepCopy(&empty)->items.has_value()) << "present empty items stay present";
}

// Model names are the v3 prefix, a dot and the record's type name, for specs and statuses too.
TEST(Frame, OpenAPIModelNames) {
  EXPECT_EQ(OpenAPIModelName<NetworkPolicySpec>(), "dev.nerova.api.v3.NetworkPolicySpec");
  EXPECT_EQ(OpenAPIModelName<TierStatus>(), "dev.nerova.api.v3.TierStatus");
  // The kind's name already ends in Status and its status record adds a second one; the model name
  // keeps both.
  EXPECT_EQ(OpenAPIModelName<NerovaNodeStatusStatus>(), "dev.nerova.api.v3.NerovaNodeStatusStatus");
  // This is checked while compiling, so a name that is wrong or not computable at compile time
  // breaks the build instead of failing the test.
  static_assert(OpenAPIModelName<IPPoolStatus>() == "dev.nerova.api.v3.IPPoolStatus", "a constant expression");
}

}  // namespace
}  // namespace nerova::api
