/*
 * Converts a service and an endpoint slice, changes each source afterwards, and checks that key,
 * revision and value still show the state at conversion.
 */
#include "lib/backend/k8s/conversion/service.h"

#include "lib/backend/model/resource.h"

#include <gtest/gtest.h>

namespace nerova::backend::k8s::conversion {
namespace {

namespace core = platform::k8s::core;
namespace discovery = platform::k8s::discovery;

// Both pairs carry key, revision and a value that later changes to the source do not reach.
TEST(Service, PairsHoldCopies) {
  core::Service service;
  service.metadata.name = "web";
  service.metadata.namespaceName = "prod";
  service.metadata.resourceVersion = "41";
  service.spec.clusterIP = "10.96.0.10";
  model::KVPair pair = ServiceToKVP(service);
  // The change has to come after the conversion: a value that still referred to the source would
  // now read 10.96.0.99.
  service.spec.clusterIP = "10.96.0.99";
  EXPECT_EQ(pair.key.String(), "KubernetesService(prod/web)");
  EXPECT_EQ(pair.revision, "41");
  const auto* held = pair.value.Get<core::Service>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->spec.clusterIP, "10.96.0.10");
  EXPECT_EQ(held->metadata.name, "web");

  discovery::EndpointSlice slice;
  slice.metadata.name = "web-abc";
  slice.metadata.namespaceName = "prod";
  slice.metadata.resourceVersion = "42";
  slice.addressType = "IPv4";
  // The pair is reused, and held points into the value replaced here, so the service's checks must
  // all come before this assignment.
  pair = EndpointSliceToKVP(slice);
  slice.addressType = "IPv6";
  EXPECT_EQ(pair.key.String(), "KubernetesEndpointSlice(prod/web-abc)");
  EXPECT_EQ(pair.revision, "42");
  const auto* heldSlice = pair.value.Get<discovery::EndpointSlice>();
  ASSERT_NE(heldSlice, nullptr);
  EXPECT_EQ(heldSlice->addressType, "IPv4");
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
