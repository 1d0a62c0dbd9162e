// What ADD of a generic workload waits for before it assigns anything: the node name file and
// the readiness gates, on the fixture's clock.
#include "cni-plugin/pkg/plugin/generic_testing.h"

#include "cni-plugin/pkg/plugin/readiness_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace nerova::cni_plugin::plugin::testing {
namespace {

using namespace std::chrono_literals;

// ADD waits for the node name file: created 10 s after the start, ADD goes on with the name
// it holds.
TEST_F(CniGeneric, AddWaitsForTheNodeNameFile) {
  std::filesystem::remove(dir_ / "nodename");
  auto added = std::async(std::launch::async, [&] { return Add(); });
  clock_.WaitForTimers(1);
  clock_.Advance(10s);
  EXPECT_EQ(added.wait_for(0s), std::future_status::timeout);
  dir_.Write("nodename", "node1");
  ASSERT_OK(added.get());
  EXPECT_EQ(Stored(WepName())->spec.node, "node1");
  ASSERT_OK(Del());
}

// Readiness gates: a ready one lets ADD go on after its first check; one answering 503 fails
// it after 30 s; a text that is no absolute URL or path fails it at once. Nothing is assigned
// before the gates pass.
TEST_F(CniGeneric, ReadinessGatesComeBeforeAnyAssignment) {
  Gates gates;
  Request ready;
  ready.conf = R"("readiness_gates":[")" + gates.Url("/ok") + R"("],)";
  auto added = std::async(std::launch::async, [&] { return Add(ready); });
  clock_.WaitForTimers(2);
  clock_.Advance(5s);
  ASSERT_OK(added.get());
  EXPECT_EQ(gates.Count("/ok"), 1);
  ASSERT_OK(Del(ready));

  Request unavailable;
  unavailable.conf = R"("readiness_gates":[")" + gates.Url("/ok") + R"(",")" + gates.Url("/unavailable") + R"("],)";
  auto refused = std::async(std::launch::async, [&] { return Add(unavailable); });
  clock_.WaitForTimers(2);
  clock_.Advance(5s);  // the first gate is ready
  for (int check = 1; check <= 6; ++check) {
    clock_.WaitForTimers(2);
    clock_.Advance(5s);
  }
  Result<cni::ResultCurrent> failed = refused.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "context deadline exceeded");
  EXPECT_EQ(gates.Count("/unavailable"), 5);

  Request invalid;
  invalid.conf = R"("readiness_gates":["not a url"],)";
  Result<cni::ResultCurrent> bad = Add(invalid);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(invalid URL set for ReadinessGates:not a url Error:parse "not a url": invalid URI for request)");
  EXPECT_EQ(ipam_->Commands(), (std::vector<std::string>{"ADD", "DEL"}));
  EXPECT_TRUE(AllEndpoints().empty());
}

}  // namespace
}  // namespace nerova::cni_plugin::plugin::testing
