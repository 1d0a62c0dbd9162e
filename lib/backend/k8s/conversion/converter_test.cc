/*
 * Checks how NewConverter routes calls, once with the default workload-endpoint converter and once
 * with an injected one. The default is compared with a DefaultWorkloadEndpointConverter called
 * directly, and the injected one gives answers that are easy to recognise.
 */
#include "lib/backend/k8s/conversion/converter.h"

#include "lib/backend/k8s/conversion/pod.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::backend::k8s::conversion {
namespace {

namespace core = platform::k8s::core;

// A workload-endpoint converter that answers by its own rule, to see the converter forward.
class NamingConverter final : public WorkloadEndpointConverter {
 public:
  Result<std::vector<model::KVPair>> PodToWorkloadEndpoints(const core::Pod& pod) const override {
    // Only the revision is filled in, which is enough to show who answered.
    return std::vector<model::KVPair>{model::KVPair{.revision = "from-" + pod.metadata.name}};
  }
  std::string VethNameForWorkload(std::string_view namespaceName, std::string_view podName) const override {
    return std::string(namespaceName) + "/" + std::string(podName);
  }
};

TEST(Converter, PodOperationsAnswerAsThePodConverter) {
  core::Pod pod;
  pod.metadata.name = "web";
  pod.metadata.namespaceName = "prod";
  pod.spec.nodeName = "node-1";
  pod.status.podIP = "10.0.0.5";
  pod.metadata.resourceVersion = "3";

  ConverterPtr standard = NewConverter();
  const DefaultWorkloadEndpointConverter direct;
  EXPECT_EQ(standard->VethNameForWorkload("prod", "web"), direct.VethNameForWorkload("prod", "web"));
  auto viaConverter = standard->PodToWorkloadEndpoints(pod);
  auto viaDirect = direct.PodToWorkloadEndpoints(pod);
  // Both results must hold a value, and the list exactly one pair, before front() is read below.
  ASSERT_TRUE(viaConverter);
  ASSERT_TRUE(viaDirect);
  ASSERT_EQ(viaConverter->size(), 1u);
  EXPECT_EQ(viaConverter->front().key.String(), viaDirect->front().key.String());
  EXPECT_EQ(viaConverter->front().revision, "3");
  // The second call is the free function, so member and function are compared on the same pod.
  EXPECT_EQ(standard->IsReadyNerovaPod(pod), IsReadyNerovaPod(pod));
  EXPECT_TRUE(standard->IsValidNerovaWorkloadEndpoint(pod));
  // Set only now, so the checks above see the pod without host networking.
  pod.spec.hostNetwork = true;
  EXPECT_TRUE(standard->IsHostNetworked(pod));

  ConverterPtr custom = NewConverter(std::make_shared<const NamingConverter>());
  EXPECT_EQ(custom->VethNameForWorkload("a", "b"), "a/b");
  auto pairs = custom->PodToWorkloadEndpoints(pod);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->front().revision, "from-web");
  // Joining revisions still goes to the free function, whichever converter was injected.
  EXPECT_EQ(custom->JoinProfileRevisions("1", "2"), "1/2");
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
