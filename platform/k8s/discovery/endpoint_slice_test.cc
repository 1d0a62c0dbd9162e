/*
 * Checks the JSON form of the endpoint-slice records in two ways: against what Go writes for the
 * same structures, and against fixed texts for the empty records. One fully filled slice feeds
 * both tests, and is also decoded again to show that encoding loses nothing.
 */
#include "platform/k8s/discovery/endpoint_slice.h"

#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::discovery {
namespace {

namespace json = stdx::json;

// Both lists end in an empty element, so one encoding covers filled and default records side by
// side. Setting terminating to false differs from leaving it absent: the optional holds a value,
// and equality after decoding tells the two apart.
EndpointSlice FullSlice() {
  return {
      .typeMeta = {.kind = std::string(kEndpointSliceKind), .apiVersion = std::string(kGroupVersion)},
      .metadata = {.name = "web-abc12",
                   .namespaceName = "prod",
                   .resourceVersion = "31",
                   .labels = {{std::string(kLabelServiceName), "web"}}},
      .addressType = std::string(kAddressTypeIPv4),
      .endpoints =
          std::vector<Endpoint>{
              {.addresses = std::vector<std::string>{"10.0.0.5"},
               .conditions = {.ready = true, .serving = true, .terminating = false},
               .hostname = "web-0",
               .targetRef = core::ObjectReference{.kind = "Pod", .namespaceName = "prod", .name = "web-0", .uid = "u"},
               .deprecatedTopology = {{"topology.kubernetes.io/zone", "a"}},
               .nodeName = "node-1",
               .zone = "a",
               .hints = EndpointHints{.forZones = {{.name = "a"}}}},
              {}},
      .ports = std::vector<EndpointPort>{{.name = "http", .protocol = "TCP", .port = 80, .appProtocol = "http"}, {}}};
}

using tests::EncodeJsonOrFail;

// Slices and lists, full and empty, encode as Go encodes the same structures.
TEST(EndpointSlice, MatchesGoEncoding) {
  NEROVA_REQUIRE_GO();
  // Each case pairs the record's type name with the JSON written here.
  const std::vector<tests::GoJsonCase> cases = {
      {"EndpointSlice", EncodeJsonOrFail(EndpointSlice{})},
      {"EndpointSlice", EncodeJsonOrFail(FullSlice())},
      {"EndpointSliceList", EncodeJsonOrFail(EndpointSliceList{})},
      {"EndpointSliceList", EncodeJsonOrFail(EndpointSliceList{.items = std::vector<EndpointSlice>{FullSlice()}})},
  };
  tests::ExpectGoWritesSameJson(
      {"platform/k8s/discovery/testdata/discovery_reference.go", "platform/k8s/meta/testdata/meta_types.go"}, cases);
}

// The empty forms, and a full slice read back equal.
TEST(EndpointSlice, EmptyFormAndReadBack) {
  EXPECT_EQ(EncodeJsonOrFail(EndpointSlice{}),
            R"({"metadata":{"creationTimestamp":null},"addressType":"","endpoints":null,"ports":null})");
  // The conditions field carries kOmitEmpty yet appears as {}: that option does not drop an empty
  // nested record here.
  EXPECT_EQ(EncodeJsonOrFail(Endpoint{}), R"({"addresses":null,"conditions":{}})");
  auto back = json::Decode<EndpointSlice>(EncodeJsonOrFail(FullSlice()));
  // ASSERT rather than EXPECT, because the next check dereferences the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, FullSlice());
}

}  // namespace
}  // namespace nerova::platform::k8s::discovery
