#pragma once
// cni-plugin/pkg/dataplane/windows/pod_add_testing.h: the pod add's tests over the simulated
// host: requests, the calls HNS saw and the mutex's access log. Test code only.

#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"
#include "cni-plugin/pkg/dataplane/windows/dataplane_testing.h"
#include "cni-plugin/pkg/dataplane/windows/endpoint.h"
#include "lib/clientv3/client.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/sim_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::dataplane::windows {

inline const Context kCtx = Context::Background();
inline constexpr std::string_view kPodIp = "10.244.1.5";
inline constexpr std::string_view kHcnNamespace = "1f6b1a8e-4d1c-4c59-9d0f-5a1f4f1f9a77";

// What a request sets beside the defaults below.
struct PodRequest {
  std::string mode = "";
  std::string extraConf = "";  // more members of the configuration, each followed by ","
  std::string netns = "none";
  std::string containerId = "c1";
  std::string address = "10.244.1.5/26";
};

class PodAdd : public SimulatedHostTest {
 protected:
  class TestHost final : public WindowsHost {
   public:
    TestHost(HostNetworking& n, platform::windows::NamedMutexes& m) : n_(n), m_(m) {}
    HostNetworking& Networking() override { return n_; }
    platform::windows::NamedMutexes& Mutexes() override { return m_; }

   private:
    HostNetworking& n_;
    platform::windows::NamedMutexes& m_;
  };

  void SetUp() override;

  /// The configuration text of r.
  static std::string Conf(const PodRequest& r);
  /// The dataplane of r's configuration over the fixture's host.
  std::unique_ptr<WindowsDataplane> NewDataplane(const PodRequest& r = {});
  void AddPool(std::string name, std::string cidr, bool natOutgoing);
  /// The pod add of r, its waits driven on the fake clock; result_ and args_ are its own.
  Result<Networked> Add(const PodRequest& r);
  /// The bodies of the calls of op, each with the IDs of networks replaced by {net} and the
  /// management address by {mgmt}.
  std::vector<std::string> Bodies(std::string_view op);
  /// The endpoint of that name (a test failure when there is none).
  platform::hns::SimEndpoint Endpoint(std::string_view name);
  /// The names of the endpoints holding ip.
  std::vector<std::string> EndpointsHolding(std::string_view ip);
  /// What the endpoint's ACLs do with a TCP connection into the pod.
  platform::hns::acl::Verdict Inbound(std::string_view endpointId);
  /// The mutex access log; empty when the mutex was never taken.
  std::vector<platform::windows::MutexAccessRecord> MutexLog();

  tests::LogCapture logs_;
  tests::TempDir dir_;
  std::unique_ptr<platform::windows::SimulatedNamedMutexes> mutexes_;
  clientv3::InterfacePtr client_;
  std::unique_ptr<TestHost> host_;
  platform::cni::ResultCurrent result_;
  platform::cni::CmdArgs args_;
};

// Clears what earlier cases left: networks, endpoints and the call log.
#define NEROVA_RESET_HOST() \
  ASSERT_OK(sim_->Mutate([](platform::hns::SimState& s) { s.networks.clear(); s.endpoints.clear(); s.calls.clear(); }))

}  // namespace nerova::cni_plugin::dataplane::windows
