// The IPAM plugin's in-process executor, the cooldown refusal of a take-over, the owner
// timestamps' comparison and DEL's two releases, over a real etcd and the IPAM engine.

#include "cni-plugin/pkg/ipamplugin/ipam_testing.h"

#include "cni-plugin/internal/pkg/utils/plugin_run_testing.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/ipam.h"
#include "cni-plugin/pkg/ipamplugin/ipamplugin.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/gotime.h"
#include "platform/cni/error.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace nerova::cni_plugin::ipamplugin::testing {
namespace {

using namespace std::chrono_literals;

// The in-process executor of delegations runs this ADD and DEL with the caller's context.
TEST_F(IpamOps, TheInProcessExecutorRunsAddAndDel) {
  InProcessExec exec;
  const std::vector<std::string> env = {"CNI_CONTAINERID=x1", "CNI_IFNAME=eth0", "CNI_ARGS=" + PodArgs("web-0")};
  std::vector<std::string> add = env;
  add.push_back("CNI_COMMAND=ADD");
  auto out = exec.ExecPlugin(ctx_, "/opt/cni/bin/nerova-ipam.exe", Conf(), add);
  ASSERT_TRUE(out) << out.error();
  const Json answer = Json::parse(*out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << *out;
  EXPECT_EQ(answer.value("cniVersion", ""), "1.0.0");
  const std::string address = answer["ips"][0].value("address", "");
  EXPECT_EQ(ByHandle("net1.x1"), std::vector<std::string>{address.substr(0, address.find('/'))});
  std::vector<std::string> del = env;
  del.push_back("CNI_COMMAND=DEL");
  auto deleted = exec.ExecPlugin(ctx_, "nerova-ipam", Conf(), del);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, "");
  EXPECT_TRUE(Handles().empty());
}

// An address released into its cooldown is not taken over: the cooldown is named.
TEST_F(IpamOps, AnAddressInItsCooldownIsNotTakenOver) {
  backend::model::IPAMConfig model;
  model.strictAffinity = true;
  model.autoAllocateBlocks = true;
  model.ipCooldownSeconds = 3600;
  auto stored = Backend()->Get(ctx_, backend::model::IPAMConfigKey{}, "");
  ASSERT_TRUE(stored) << stored.error();
  stored->value = backend::model::Value::Make(model);
  ASSERT_TRUE(Backend()->Update(ctx_, *stored));
  const std::string ip = "10.65.207.5";
  ASSERT_TRUE(AddOk(Args("old", PodArgs("web-0", ";IP=" + ip))));
  ASSERT_TRUE(Del(ctx_, Args("old", PodArgs("web-0"))));
  auto cooling = Add(ctx_, Args("new", PodArgs("web-0", ";IP=" + ip)));
  ASSERT_FALSE(cooling);
  EXPECT_TRUE(cooling.error().Message().starts_with(
      "address " + ip + " is still in its IP cooldown period and cannot be reused yet: "))
      << cooling.error();
  EXPECT_TRUE(Handles().empty());
}

// ClaimedAfter reads the attribute texts back: later, equal, earlier, missing and unreadable.
TEST(ClaimedAfter, ComparesTheWrittenTimeStrictly) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto at = [](auto t) { return ipam::OwnerAttributes{{"timestamp", stdx::gofmt::FormatTimeString(t)}}; };
  EXPECT_TRUE(ClaimedAfter(at(now + 1ns), now));
  EXPECT_FALSE(ClaimedAfter(at(now), now));
  EXPECT_FALSE(ClaimedAfter(at(now - 1s), now));
  EXPECT_FALSE(ClaimedAfter(ipam::OwnerAttributes{{"pod", "a"}}, now));
  EXPECT_FALSE(ClaimedAfter(std::nullopt, now));
  EXPECT_FALSE(ClaimedAfter(ipam::OwnerAttributes{{"timestamp", "2999-01-01T00:00:00Z"}}, now));
}

// DEL releases by the sandbox handle and then by the workload ID: "<namespace>.<pod>" for a
// pod, the container ID without one; an undecodable configuration releases nothing.
TEST_F(IpamOps, DelReleasesBySandboxHandleThenWorkloadID) {
  struct Case {
    std::string name;
    std::string cniArgs;
    std::string workloadHandle;
  };
  for (const Case& c : std::vector<Case>{{"pod", PodArgs("web-0"), "ns1.web-0"}, {"cni", "", "c9"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, {.ip = net::MustParseIP("10.65.203.1"),
                                                 .handleID = c.workloadHandle,
                                                 .hostname = "node-1"}));
    ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, {.ip = net::MustParseIP("10.65.203.2"),
                                                 .handleID = std::string("net1.c9"),
                                                 .hostname = "node-1"}));
    auto broken = Del(ctx_, Args("c9", c.cniArgs, "{not json"));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().Message().starts_with("failed to load netconf: ")) << broken.error();
    EXPECT_EQ(Handles(), (std::set<std::string>{c.workloadHandle, "net1.c9"}));
    tests::LogCapture logs;
    ASSERT_TRUE(Del(ctx_, Args("c9", c.cniArgs)));
    EXPECT_TRUE(Handles().empty());
    EXPECT_TRUE(logs.Logged(platform::log::Level::kInfo, "Released address using handleID"));
    EXPECT_EQ(logs.Count(platform::log::Level::kInfo, "Released address using workloadID",
                         c.workloadHandle),
              1u);
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::ipamplugin::testing
