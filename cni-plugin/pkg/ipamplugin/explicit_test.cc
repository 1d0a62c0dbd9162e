// The IPAM plugin's explicit addresses over a real etcd and the IPAM engine: full masks, the
// take-over from an earlier sandbox and its refusals (code 101 from the process).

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

// An explicit address comes back with a full-length mask, from a block that keeps nothing for
// the host.
TEST_F(IpamOps, ExplicitAddressesHaveFullMasksAndNoReservations) {
  auto v4 = AddOk(Args("e1", PodArgs("web-0", ";IP=10.65.200.9")));
  ASSERT_TRUE(v4) << v4.error();
  ASSERT_EQ(v4->ips.size(), 1u);
  EXPECT_EQ(v4->ips[0].address, "10.65.200.9/32");
  ASSERT_EQ(v4->routes.size(), 1u);
  EXPECT_EQ(v4->routes[0].dst, "10.65.200.9/32");
  EXPECT_FALSE(client_->IPAM()->GetAssignmentAttributes(ctx_, net::MustParseIP("10.65.200.0")))
      << "no reservation in a block an explicit request made";
  // The family settings and pool lists play no part.
  auto v6 = AddOk(Args("e2", PodArgs("web-1", ";IP=fd00:65::77"),
                       Conf(R"({"type":"nerova-ipam","assign_ipv4":"false","ipv4_pools":["nope"]})")));
  ASSERT_TRUE(v6) << v6.error();
  ASSERT_EQ(v6->ips.size(), 1u);
  EXPECT_EQ(v6->ips[0].address, "fd00:65::77/128");
  EXPECT_EQ(ByHandle("net1.e2"), std::vector<std::string>{"fd00:65::77"});
  EXPECT_EQ(Attr("fd00:65::77").activeOwnerAttrs->at("pod"), "web-1");
  ASSERT_TRUE(Del(ctx_, Args("e1", PodArgs("web-0"))));
  ASSERT_TRUE(Del(ctx_, Args("e2", PodArgs("web-1"))));
  EXPECT_TRUE(Handles().empty());
}

// An address an earlier sandbox of the same pod holds moves to the new sandbox with the new
// attributes; one of another pod, of a VM handle, or asked for without a pod stays where it is.
TEST_F(IpamOps, ExplicitAddressTransfersOnlyFromAnEarlierSandboxOfThePod) {
  const std::string ip = "10.65.201.4";
  ASSERT_TRUE(AddOk(Args("old", PodArgs("web-0", ";IP=" + ip))));
  const std::string before = Attr(ip).activeOwnerAttrs->at("timestamp");
  auto moved = AddOk(Args("new", PodArgs("web-0", ";IP=" + ip)));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->ips[0].address, ip + "/32");
  EXPECT_EQ(ByHandle("net1.new"), std::vector<std::string>{ip});
  EXPECT_TRUE(ByHandle("net1.old").empty());
  const backend::model::AllocationAttribute attr = Attr(ip);
  EXPECT_EQ(attr.handleID.value_or(""), "net1.new");
  EXPECT_EQ(attr.activeOwnerAttrs->at("pod"), "web-0");
  EXPECT_GE(attr.activeOwnerAttrs->at("timestamp"), before);

  // Another pod.
  auto other = Add(ctx_, Args("x1", PodArgs("web-1", ";IP=" + ip)));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with("address " + ip +
                                                  " is already allocated and cannot be transferred to this pod: "))
      << other.error();
  EXPECT_TRUE(errors::IsResourceAlreadyExists(other.error())) << "the assignment's error stays reachable";
  EXPECT_EQ(ByHandle("net1.new"), std::vector<std::string>{ip});

  // Without a pod: the assignment's error itself.
  auto noPod = Add(ctx_, Args("x2", "", Conf()));
  ASSERT_TRUE(noPod) << noPod.error();
  auto cniOrchestrated = Add(ctx_, Args("x3", "IP=" + ip));
  ASSERT_FALSE(cniOrchestrated);
  EXPECT_TRUE(errors::IsResourceAlreadyExists(cniOrchestrated.error()));
  EXPECT_EQ(cniOrchestrated.error().Message().find("cannot be transferred"), std::string::npos)
      << cniOrchestrated.error();

  // Held under a VM handle.
  const std::string vmIP = "10.65.201.20";
  ASSERT_TRUE(client_->IPAM()->AssignIP(ctx_, {.ip = net::MustParseIP(vmIP),
                                               .handleID = "net1.vmi.ns1.vm-a",
                                               .attrs = ipam::OwnerAttributes{{"namespace", "ns1"}, {"pod", "web-0"}},
                                               .hostname = "node-1"}));
  auto vm = Add(ctx_, Args("x4", PodArgs("web-0", ";IP=" + vmIP)));
  ASSERT_FALSE(vm);
  EXPECT_TRUE(vm.error().Message().starts_with("address " + vmIP +
                                               " is not held by a pod sandbox and cannot be transferred: "))
      << vm.error();
  EXPECT_EQ(ByHandle("net1.vmi.ns1.vm-a"), std::vector<std::string>{vmIP});

  ASSERT_TRUE(Del(ctx_, Args("new", PodArgs("web-0"))));
  ASSERT_TRUE(Del(ctx_, Args("x2", "")));
  ASSERT_TRUE(client_->IPAM()->ReleaseByHandle(ctx_, "net1.vmi.ns1.vm-a"));
  EXPECT_TRUE(Handles().empty());
}

// A holder whose attributes were written after the ADD began is a newer sandbox: the IPAM
// process answers code 101 with exit status 1, and the address stays with the holder.
TEST_F(IpamOps, ANewerHolderGivesCode101FromTheProcess) {
  const std::string ip = "10.65.202.8";
  ASSERT_TRUE(AddOk(Args("newer", PodArgs("web-0", ";IP=" + ip))));
  ipam::OwnerAttributes attrs = *Attr(ip).activeOwnerAttrs;
  attrs["timestamp"] = stdx::gofmt::FormatTimeString(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + 1h));
  ASSERT_TRUE(client_->IPAM()->SetOwnerAttributes(ctx_, net::MustParseIP(ip), "net1.newer",
                                                  {.activeOwnerAttrs = attrs}, std::nullopt));
  const tests::ProcessResult run = RunIpam("ADD", "stale", PodArgs("web-0", ";IP=" + ip), Conf());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const Json answer = Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << run.out;
  EXPECT_EQ(answer.value("code", 0), 101);
  EXPECT_EQ(answer.value("msg", ""),
            "address " + ip + " was claimed by a newer sandbox of this pod after this ADD started");
  EXPECT_EQ(ByHandle("net1.newer"), std::vector<std::string>{ip});

  // In process the code is found through the chain, under the top error's own text.
  auto inProcess = Add(ctx_, Args("stale", PodArgs("web-0", ";IP=" + ip)));
  ASSERT_FALSE(inProcess);
  const cni::CniError* code = cni::FindCniError(inProcess.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code(), 101u);
  EXPECT_EQ(code->Msg(), "address " + ip + " was claimed by a newer sandbox of this pod after this ADD started");
  ASSERT_TRUE(Del(ctx_, Args("newer", PodArgs("web-0"))));
}

}  // namespace
}  // namespace nerova::cni_plugin::ipamplugin::testing
