/*
 * Pins the JSON text, the deep copy and the period check of the node status records. One builder
 * supplies a filled status to the golden, Go-comparison and copy tests, so an edit to it also
 * changes what the full golden file must hold. Default-made records cover the other end: which
 * parts are still written when nothing was set.
 */
#include "api/node_status.h"

#include "lib/std/json/json.h"
#include "platform/k8s/meta/time.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;

using tests::EncodeJsonOrFail;

// Builds a new value from constants on each call, so two calls compare equal. The copy test relies
// on this when it holds its source against a second call.
NerovaNodeStatus FullNodeStatus() {
  // Copied whole into birdV4, while birdV6 gets a state alone, so one status shows both a filled
  // and a mostly unset daemon.
  const BGPDaemonStatus daemon{.state = std::string(kBGPDaemonStateReady),
                               .version = "v2.0.12",
                               .routerID = "10.0.0.1",
                               .lastBootTime = "2024-03-01 12:30:05",
                               .lastReconfigurationTime = "2024-03-01 12:31:00"};
  // The Unix time 1709296205 is 2024-03-01 12:30:05 UTC, the same moment as the daemon's
  // lastBootTime text. The period is a present 0, which must survive the round trip as distinct
  // from an absent one.
  return NerovaNodeStatus{
      .typeMeta = {.kind = "NerovaNodeStatus", .apiVersion = "nerova.dev/v3"},
      .metadata = {.name = "node-1-status"},
      .spec = {.node = "node-1",
               .classes = std::vector<NodeStatusClassType>{"Agent", "BGP", "Routes"},
               .updatePeriodSeconds = 0},
      .status = {.lastUpdated = meta::Time::FromUnix(1709296205),
                 .agent = {.birdV4 = daemon, .birdV6 = {.state = std::string(kBGPDaemonStateNotReady)}},
                 .bgp = {.numberEstablishedV4 = 2,
                         .numberNotEstablishedV4 = 1,
                         .numberEstablishedV6 = 0,
                         .numberNotEstablishedV6 = 3,
                         .peersV4 = std::vector<NerovaNodePeer>{{.peerIP = "10.0.0.2",
                                                                 .type = std::string(kBGPPeerTypeNodeMesh),
                                                                 .state = std::string(kBGPSessionStateEstablished),
                                                                 .since = "12:30:06"}},
                         .peersV6 = std::vector<NerovaNodePeer>{{.peerIP = "fd00::2", .state = "Active"}}},
                 .routes = {.routesV4 = std::vector<NerovaNodeRoute>{{.type = std::string(kRouteTypeFIB),
                                                                      .destination = "10.244.2.0/26",
                                                                      .gateway = "10.0.0.2",
                                                                      .interfaceName = "eth0",
                                                                      .learnedFrom = {.sourceType = "NodeMesh",
                                                                                      .peerIP = "10.0.0.2"}}},
                            .routesV6 = std::vector<NerovaNodeRoute>{{.type = "RIB", .destination = "fd00:244::/122"}}}},
  };
}

// A node status with every field set and one never written match the checked-in forms and read back equal.
TEST(NerovaNodeStatus, GoldenJsonRoundTrip) {
  struct Case {
    const char* golden;
    NerovaNodeStatus status;
  };
  const Case cases[] = {{"api/testdata/endpoints/node_status_full.golden", FullNodeStatus()},
                        {"api/testdata/endpoints/node_status_empty.golden", NerovaNodeStatus{}}};
  for (const Case& c : cases) {
    tests::ExpectGoldenJsonRoundTrip(c.golden, c.status);
  }
}

// A status never written still writes every part; an empty route writes only learnedFrom;
// a present refresh period of 0 is written.
TEST(NerovaNodeStatus, AlwaysWrittenParts) {
  // An unset time is written as null and the four counts as 0, while unset peer and route lists
  // leave no key at all.
  EXPECT_EQ(EncodeJsonOrFail(NerovaNodeStatusStatus{}),
            R"({"lastUpdated":null,"agent":{"birdV4":{},"birdV6":{}},)"
            R"("bgp":{"numberEstablishedV4":0,"numberNotEstablishedV4":0,"numberEstablishedV6":0,)"
            R"("numberNotEstablishedV6":0},"routes":{}})");
  // learnedFrom is a nested record, so it appears as {} even when all its own fields are left out.
  EXPECT_EQ(EncodeJsonOrFail(NerovaNodeRoute{}), R"({"learnedFrom":{}})");
  EXPECT_EQ(EncodeJsonOrFail(NerovaNodeStatusSpec{}), "{}");
  // Presence decides here, not the value: the absent period above gives {}, a period holding 0
  // gives a key.
  EXPECT_EQ(EncodeJsonOrFail(NerovaNodeStatusSpec{.updatePeriodSeconds = 0}), R"({"updatePeriodSeconds":0})");
  // A present but empty list is left out just like an absent one, so the JSON text cannot tell the
  // two apart.
  EXPECT_EQ(EncodeJsonOrFail(NerovaNodeBGPRouteStatus{.routesV4 = std::vector<NerovaNodeRoute>{}}), "{}");
}

// Go's encoding/json, reading our JSON into mirror records and writing it back, gives our bytes.
TEST(NerovaNodeStatus, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // Each case pairs a record name with text our encoder has already produced. The list record is
  // tried with its items unset and with one full item.
  const std::vector<tests::GoJsonCase> cases = {
      {"NerovaNodeStatus", EncodeJsonOrFail(NerovaNodeStatus{})},
      {"NerovaNodeStatus", EncodeJsonOrFail(FullNodeStatus())},
      {"NerovaNodeRoute", EncodeJsonOrFail(NerovaNodeRoute{})},
      {"NerovaNodeStatusList", EncodeJsonOrFail(NerovaNodeStatusList{})},
      {"NerovaNodeStatusList", EncodeJsonOrFail(NerovaNodeStatusList{.items = std::vector<NerovaNodeStatus>{FullNodeStatus()}})},
  };
  tests::ExpectGoWritesSameJson(
      {"api/testdata/endpoints/endpoints_reference.go", "platform/k8s/meta/testdata/meta_types.go",
       "api/numorstring/testdata/numorstring_types.go"}, cases);
}

// Deep copies share nothing: the refresh period, classes, peers and routes of the copy are its own.
TEST(NerovaNodeStatus, DeepCopySharesNothing) {
  const NerovaNodeStatus source = FullNodeStatus();
  std::unique_ptr<NerovaNodeStatus> copy = DeepCopy(&source);
  // Stops the test before the null pointer could be dereferenced below.
  ASSERT_NE(copy, nullptr);
  // Equality has to be shown before the edits; otherwise an incomplete copy could still pass the
  // last check, which looks only at the source.
  EXPECT_EQ(*copy, source);
  *copy->spec.updatePeriodSeconds = 30;
  // The edits reach different depths: an optional's value, a list's length, a list element, and a
  // record inside an element. Each optional must be present in FullNodeStatus, since dereferencing
  // an empty one is undefined.
  copy->spec.classes->pop_back();
  copy->status.bgp.peersV4->at(0).state = "Idle";
  copy->status.routes.routesV4->at(0).learnedFrom.peerIP = "10.0.0.9";
  // Compared with a fresh build because the copy has now changed: the source must still have
  // period 0, three classes and peerIP 10.0.0.2.
  EXPECT_EQ(source, FullNodeStatus());
}

// The refresh period is at most a day.
TEST(NerovaNodeStatus, SpecChecks) {
  struct Case {
    std::optional<uint32_t> period;
    bool passes;
  };
  // 86400 is 24 * 60 * 60, the last period that passes, and 86401 is the first that fails. An
  // absent period passes too.
  const Case cases[] = {{std::nullopt, true}, {0, true}, {86400, true}, {86401, false}};
  // Guards the index 0 used below, and fails when a check is added, so that the new one gets cases
  // here.
  ASSERT_EQ(std::size(kNerovaNodeStatusSpecChecks), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period ? std::to_string(*c.period) : std::string("absent"));
    EXPECT_EQ(kNerovaNodeStatusSpecChecks[0].holds(NerovaNodeStatusSpec{.updatePeriodSeconds = c.period}), c.passes);
  }
}

}  // namespace
}  // namespace nerova::api
