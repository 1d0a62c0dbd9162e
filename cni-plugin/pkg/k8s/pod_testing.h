/*
 * Lets a test run a pod add or delete inside its own process and then look at what was left
 * behind. A Request becomes CNI arguments and configuration text, which Add and Del also copy into
 * the process environment before calling the plugin code with client_ and host_. Afterwards Stored
 * reads the datastore, Endpoints reads the simulated HNS and IpamCommands reads the scripted IPAM
 * calls. SetUp must have succeeded before any of these run, since it fills the pointers they use.
 * RecordingDataplane wraps another dataplane to expose the arguments it receives.
 */
#pragma once
// cni-plugin/pkg/k8s/pod_testing.h: the pod's add and delete over a real etcd, the test
// Kubernetes API server over HTTP with a bearer token, the simulated HNS and registry under a
// temporary simulation root, and the scripted IPAM plugin. Test code only.

#include "cni-plugin/internal/pkg/utils/deleted_wep.h"
#include "cni-plugin/pkg/k8s/k8s.h"
#include "platform/k8s/client/clientset.h"
#include "cni-plugin/pkg/k8s/k8s_testing.h"
#include "lib/errors/errors.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/hns/sim_state.h"
#include "platform/hns/simulator.h"
#include "platform/windows/registry.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::cni_plugin::k8s {

namespace cni = platform::cni;
namespace hns = platform::hns;
namespace log = platform::log;
namespace apiserver = tests::k8s_apiserver;
using apis::internalapi::WorkloadEndpoint;

inline const Context kCtx = Context::Background();
inline constexpr std::string_view kToken = "t0ken";

// The process environment a plugin process has, set for one test and put back after.
class ScopedProcessEnv {
 public:
  void Set(const std::string& name, const std::string& value) {
    // Only the first Set of a name saves the old value. Setting CNI_COMMAND to ADD and later to
    // DEL therefore still restores what was there before the test, not ADD.
    if (!saved_.contains(name))
      saved_[name] = platform::os::ProcessEnv().Lookup(name);
    ASSERT_OK(platform::os::ProcessEnv().Set(name, value));
  }
  ~ScopedProcessEnv() {
    // An empty optional means the variable did not exist before, so it is removed rather than set
    // to an empty string.
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)platform::os::ProcessEnv().Set(name, *value);
      } else {
        (void)platform::os::ProcessEnv().Unset(name);
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A host-local section whose store lives in the test's folder (set per fixture).
inline std::string& HostLocalDataDir() {
  // One string for the whole process, empty until Pod::SetUp assigns it.
  static std::string dir;
  return dir;
}
// Gives a value for Request::ipam. The folder is read at the time of the call, so call it inside a
// test body, after SetUp; a string built earlier would carry an old or empty dataDir.
inline std::string HostLocal() {
  return R"({"type":"host-local","subnet":"usePodCidr","dataDir":")" + HostLocalDataDir() + R"("})";
}

// The defaults describe one pod, "web", which SetUp seeds. conf and ipam are pasted into the
// configuration as raw JSON, while policy is placed between quotes as the policy type. Fields are
// independent: changing containerID leaves netns at c1's path.
struct Request {
  std::string containerID = "c1";
  std::string netns = "/var/run/netns/c1";
  std::string pod = "web";
  std::string conf{};  // extra members of the configuration, each followed by ","
  std::string ipam = R"({"type":"nerova-ipam"})";
  std::string policy = "k8s";
};

class Pod : public ::testing::Test {
 protected:
  // Starting etcd once per suite saves a start per test; the price is that SetUp must clear the
  // data each time.
  static void SetUpTestSuite() { etcd_.Start(); }
  static void TearDownTestSuite() { etcd_.Stop(); }

  void SetUp() override;

  void SeedPod(const std::string& name, std::map<std::string, std::string> annotations);
  /// The node "node1" with these pod CIDRs (podCIDR the first, when there is one).
  void SeedNode(const std::vector<std::string>& podCIDRs);

  void SetNamespaceAnnotations(std::map<std::string, std::string> annotations);

  std::string ConfText(const Request& r) const;

  // The namespace is fixed to ns1, the same one Stored looks in. With the default request, args
  // ends in K8S_POD_NAME=web.
  cni::CmdArgs Args(const Request& r) const {
    return {.containerID = r.containerID,
            .netns = r.netns,
            .ifName = "eth0",
            .args = "IgnoreUnknown=1;K8S_POD_NAMESPACE=ns1;K8S_POD_NAME=" + r.pod,
            .path = "/usr/lib/cni",
            .stdinData = ConfText(r)};
  }

  // The variables the runtime gives the plugin process, as delegated plugins read them.
  void SetCniEnv(const cni::CmdArgs& args) {
    // These come from the same args that are passed to the plugin code, so a delegated plugin sees
    // matching values. CNI_PATH is set in SetUp, and CNI_COMMAND by Add or Del.
    env_.Set("CNI_ARGS", args.args);
    env_.Set("CNI_CONTAINERID", args.containerID);
    env_.Set("CNI_NETNS", args.netns);
    env_.Set("CNI_IFNAME", args.ifName);
  }

  utils::WEPIdentifiers Ids(const cni::CmdArgs& args) {
    // A failure here marks the test as failed but does not stop it: the code goes on with default
    // identifiers, and wepName falls back to empty if it cannot be computed.
    Result<utils::WEPIdentifiers> ids = utils::GetIdentifiers(args, "node1");
    EXPECT_TRUE(ids) << ids.error();
    utils::WEPIdentifiers out = ids.value_or(utils::WEPIdentifiers{});
    out.wepName = out.CalculateWorkloadEndpointName(false).value_or("");
    return out;
  }

  Result<cni::ResultCurrent> Add(const Request& r = {}) {
    cni::CmdArgs args = Args(r);
    SetCniEnv(args);
    env_.Set("CNI_COMMAND", "ADD");
    NEROVA_TRY(types::NetConf conf, types::ParseNetConf(args.stdinData));
    const utils::WEPIdentifiers ids = Ids(args);
    // The endpoint is looked up before the call, so a repeated Add for a stored pod passes the
    // existing endpoint and a first one passes nullptr. The optional is a local because the
    // pointer refers into it during the call.
    std::optional<WorkloadEndpoint> stored = Stored(ids.wepName);
    return CmdAddK8s(kCtx, args, conf, ids, client_, stored ? &*stored : nullptr, host_);
  }

  // Unlike Add, this does no lookup of the stored endpoint; it hands over only the identifiers. A
  // configuration that fails to parse returns its error before the delete begins.
  Result<void> Del(const Request& r = {}) {
    cni::CmdArgs args = Args(r);
    SetCniEnv(args);
    env_.Set("CNI_COMMAND", "DEL");
    NEROVA_TRY(types::NetConf conf, types::ParseNetConf(args.stdinData));
    return CmdDelK8s(kCtx, *client_, Ids(args), args, conf, log::WithField("test", "del"), host_);
  }

  // Derives the name through Args and Ids, as Add does, so the result can be passed to Stored.
  // Only the pod name varies; the other request fields keep their defaults.
  std::string WepName(const std::string& pod = "web") {
    Request r;
    r.pod = pod;
    return Ids(Args(r)).wepName;
  }

  std::optional<WorkloadEndpoint> Stored(const std::string& name) {
    Result<WorkloadEndpoint> got = client_->WorkloadEndpoints()->Get(kCtx, "ns1", name, {});
    if (!got) {
      // A missing endpoint is an ordinary answer, but any other error also fails the test, so that
      // a broken datastore is not mistaken for a deleted endpoint.
      EXPECT_TRUE(errors::IsResourceDoesNotExist(got.error())) << got.error();
      return std::nullopt;
    }
    return *got;
  }

  std::vector<hns::SimEndpoint> Endpoints() {
    auto state = sim_->Snapshot();
    // The failure is recorded because the empty list returned below would otherwise satisfy a test
    // that expects no endpoints.
    EXPECT_TRUE(state) << state.error();
    return state ? state->endpoints : std::vector<hns::SimEndpoint>{};
  }

  std::vector<hns::SimEndpoint> EndpointsHolding(std::string_view ip) {
    std::vector<hns::SimEndpoint> out;
    for (const hns::SimEndpoint& e : Endpoints()) {
      if (e.endpoint.ipAddress == ip)
        out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> IpamCommands() {
    std::vector<std::string> out;
    for (const IpamCall& c : ipam_->calls)
      out.push_back(c.command + (c.requestedIP.empty() ? "" : " " + c.requestedIP));
    return out;
  }

  static inline tests::SuiteEtcdServer etcd_;
  // Members are destroyed in reverse order: the simulators go first, then env_ restores the
  // variables, and root_ goes last, after everything that was pointed at its folder.
  tests::TempDir root_;
  ScopedProcessEnv env_;
  apiserver::ApiServer api_{{.bearerToken = std::string(kToken)}};
  std::string url_;
  std::shared_ptr<clientv3::Interface> client_;
  std::unique_ptr<hns::SimulatedHns> sim_;
  std::unique_ptr<platform::windows::SimulatedRegistry> registry_;
  ScriptedIpam* ipam_ = nullptr;
  // Declared before host_, which holds a pointer to it, so the clock outlives that pointer.
  stdx::clock::FakeClock clock_;
  PodHost host_;
  tests::LogCapture logs_;
};

// The real dataplane, with what it was asked for kept and, when set, the MAC it answers replaced.
class RecordingDataplane final : public dataplane::Dataplane {
 public:
  struct Seen {
    std::vector<std::string> routes;
    bool skipHostRoutes = false;
  };
  RecordingDataplane(dataplane::DataplanePtr real, Seen& seen, std::string mac)
      : real_(std::move(real)), seen_(seen), mac_(std::move(mac)) {}
  Result<dataplane::Networked> DoNetworking(const Context& ctx, clientv3::Interface& client, const cni::CmdArgs& args,
                                            cni::ResultCurrent& result, const std::string& desiredHostIfName,
                                            const std::vector<net::IPNet>& routes, const WorkloadEndpoint& endpoint,
                                            const std::map<std::string, std::string>& annotations,
                                            bool skipHostRoutes) override {
    // Cleared on each call, so seen_ describes the latest call only. It is filled before
    // forwarding, so the record exists even when the real dataplane fails.
    seen_.routes.clear();
    for (const net::IPNet& r : routes)
      seen_.routes.push_back(r.String());
    seen_.skipHostRoutes = skipHostRoutes;
    NEROVA_TRY(dataplane::Networked out, real_->DoNetworking(ctx, client, args, result, desiredHostIfName, routes,
                                                             endpoint, annotations, skipHostRoutes));
    // Only the returned MAC changes, after the real work has succeeded; an empty mac_ keeps the
    // real answer.
    if (!mac_.empty())
      out.containerMac = mac_;
    return out;
  }
  Result<void> CleanUpNamespace(const cni::CmdArgs& args) override { return real_->CleanUpNamespace(args); }

 private:
  dataplane::DataplanePtr real_;
  // A reference to the caller's object, which must outlive this dataplane; the test can read it
  // after giving the dataplane away.
  Seen& seen_;
  std::string mac_;
};

// The Kubernetes datastore: endpoints are the pods' own annotations.
class PodOnKubernetes : public Pod {
 protected:
  void SetUp() override;
};

}  // namespace nerova::cni_plugin::k8s
