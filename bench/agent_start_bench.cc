// bench/agent_start_bench.cc: the policy agent as a process, from its start to the host's ACLs,
// over a real etcd or the test Kubernetes API server, and the simulated host.
//
//   build/bench/nerova_bench_agent_start
//
// Each row writes a cluster into a fresh datastore (k8s:0 etcd, written through the backend
// client; k8s:1 the test Kubernetes API server over HTTP, seeded in process, the endpoints as pods with their address
// annotation, the rest as custom resources): `endpoints` workload endpoints over 100 nodes (2 % of them on this node,
// each with its HNS endpoint as the CNI plugin leaves it), 300 policies in 3 tiers (20 % staged) whose selectors pick
// from 200 label values, 50 network sets and 10 pools (every policy whose number leaves 1 divided by 5 staged); then
// starts "nerova-windows component tovak" and reports, on the real clock: start_to_ready_s (until "/readiness" answers
// 200), start_to_acls_s (until every local endpoint holds the policy rules), edit_p50_ms / edit_p99_ms (from a policy's
// port edit to the changed ACLs at the endpoint it selects, 20 edits, each waited for at most 60 s), cpu_s (the agent's
// user and system time at the end), peak_rss_MB, hns_calls, and list_floor_s (a floor: on etcd "etcdctl get --prefix"
// of the same keys, on the API server "kubectl get
// --raw" of every kind the agent lists). One iteration per row; the time column is the whole
// row.

#include "lib/backend/etcdv3/client.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/simulator.h"
#include "platform/os/env.h"
#include "tests/support/curl.h"
#include "tests/support/etcd_server.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace k8s = nerova::tests::k8s_apiserver;
namespace model = nerova::backend::model;
namespace acl = nerova::platform::hns::acl;
namespace wt = nerova::tovak::dataplane::windows::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Ip(int n) {
  return "10." + std::to_string(100 + n / 65536) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
}

// The /proc figures of a process: CPU seconds and peak resident MB.
std::pair<double, double> ProcFigures(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), {});
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double cpu = fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) / ticks : 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  double rss = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) {
      rss = std::stod(line.substr(6)) / 1024;
    }
  }
  return {cpu, rss};
}

// A fresh datastore of either kind, written to by kind, namespace, name, spec and labels (JSON
// texts), with the agent's environment for it.
class Datastore {
 public:
  virtual ~Datastore() = default;
  virtual void Put(const std::string& kind, const std::string& ns, const std::string& name, const std::string& spec,
                   const std::string& labels) = 0;
  // A pod of the default namespace on node, labelled group, at ip.
  virtual void Endpoint(int node, const std::string& pod, const std::string& ip, const std::string& group) = 0;
  virtual std::vector<std::string> AgentEnv() const = 0;
  // Seconds to read everything the agent lists with the datastore's own client.
  virtual double ListFloor() = 0;
};

class Etcd final : public Datastore {
 public:
  static std::unique_ptr<Etcd> Start() {
    auto server = nerova::tests::EtcdServer::Start();
    if (!server) {
      return nullptr;
    }
    auto etcd = std::make_unique<Etcd>();
    etcd->server_ = std::move(*server);
    etcd->backend_ = nerova::backend::etcdv3::NewEtcdV3Client({.etcdEndpoints = etcd->server_->Endpoint()}).value();
    etcd->Put("Profile", "", "kns.default", "{}", "");
    return etcd;
  }
  void Put(const std::string& kind, const std::string& ns, const std::string& name, const std::string& spec,
           const std::string& labels) override {
    const model::Key key = model::ResourceKey{.name = name, .namespaceName = ns, .kind = kind};
    const std::string doc = R"({"kind":")" + kind + R"(","apiVersion":"nerova.dev/v3","metadata":{"name":")" + name +
                            "\"" + (ns.empty() ? "" : R"(,"namespace":")" + ns + "\"") +
                            (labels.empty() ? "" : R"(,"labels":)" + labels) + R"(},"spec":)" + spec + "}";
    model::KVPair kv{.key = key, .value = model::ParseValue(key, doc).value()};
    (void)backend_->Apply(nerova::Context::Background(), kv);
  }
  void Endpoint(int node, const std::string& pod, const std::string& ip, const std::string& group) override {
    Put("WorkloadEndpoint", "default", "node" + std::to_string(node) + "-k8s-" + pod + "-eth0",
        R"({"orchestrator":"k8s","node":"node)" + std::to_string(node) + R"(","pod":")" + pod +
            R"(","endpoint":"eth0","interfaceName":"eth0","ipNetworks":[")" + ip +
            R"(/32"],)"
            R"("profiles":["kns.default"]})",
        R"({"group":")" + group + R"(","nerova.dev/namespace":"default","nerova.dev/orchestrator":"k8s"})");
  }
  std::vector<std::string> AgentEnv() const override {
    return {"DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + server_->Endpoint()};
  }
  double ListFloor() override {
    const auto start = Clock::now();
    (void)server_->EtcdctlOk({"get", "--prefix", "/nerova/"});
    return Seconds(Clock::now() - start);
  }

 private:
  std::unique_ptr<nerova::tests::EtcdServer> server_;
  std::shared_ptr<nerova::backend::api::Client> backend_;
};

class KubernetesApi final : public Datastore {
 public:
  static std::unique_ptr<KubernetesApi> Start() {
    if (!k8s::KubectlAvailable()) {
      return nullptr;
    }
    auto api = std::make_unique<KubernetesApi>();
    auto url = api->server_.StartHttp();
    if (!url) {
      return nullptr;
    }
    api->kubectl_ = std::make_unique<k8s::Kubectl>(*url);
    return api;
  }
  void Put(const std::string& kind, const std::string& ns, const std::string& name, const std::string& spec,
           const std::string& labels) override {
    k8s::Json metadata = {{"name", name}};
    if (!ns.empty()) {
      metadata["namespace"] = ns;
    }
    if (!labels.empty()) {
      metadata["labels"] = k8s::Json::parse(labels);
    }
    const k8s::Json object = {
        {"apiVersion", "crd.nerova.dev/v1"}, {"kind", kind}, {"metadata", metadata}, {"spec", k8s::Json::parse(spec)}};
    if (kind == "Node") {
      (void)server_.Seed({.version = "v1", .resource = "nodes"}, {{"metadata", {{"name", name}}}});
      return;
    }
    (void)server_.Seed({.group = "crd.nerova.dev", .version = "v1", .resource = Plural(kind)}, object);
  }
  void Endpoint(int node, const std::string& pod, const std::string& ip, const std::string& group) override {
    (void)server_.Seed(
        {.version = "v1", .resource = "pods"},
        {{"metadata",
          {{"name", pod},
           {"namespace", "default"},
           {"labels", {{"group", group}}},
           {"annotations", {{"cni.nerova.dev/podIP", ip + "/32"}}}}},
         {"spec",
          {{"nodeName", "node" + std::to_string(node)}, {"containers", {{{"name", "main"}, {"image", "busybox"}}}}}}});
  }
  std::vector<std::string> AgentEnv() const override {
    return {"DATASTORE_TYPE=kubernetes", "KUBECONFIG=" + kubectl_->Kubeconfig().string()};
  }
  double ListFloor() override {
    const auto start = Clock::now();
    for (const std::string path :
         {"/api/v1/pods", "/api/v1/nodes", "/api/v1/namespaces", "/apis/networking.k8s.io/v1/networkpolicies",
          "/apis/crd.nerova.dev/v1/globalnetworkpolicies", "/apis/crd.nerova.dev/v1/stagedglobalnetworkpolicies",
          "/apis/crd.nerova.dev/v1/globalnetworksets", "/apis/crd.nerova.dev/v1/tiers",
          "/apis/crd.nerova.dev/v1/ippools"}) {
      (void)kubectl_->Run({"get", "--raw", path});
    }
    return Seconds(Clock::now() - start);
  }

 private:
  static std::string Plural(const std::string& kind) {
    static const std::map<std::string, std::string> plurals = {
        {"ClusterInformation", "clusterinformations"},
        {"IPPool", "ippools"},
        {"Tier", "tiers"},
        {"GlobalNetworkSet", "globalnetworksets"},
        {"GlobalNetworkPolicy", "globalnetworkpolicies"},
        {"StagedGlobalNetworkPolicy", "stagedglobalnetworkpolicies"}};
    return plurals.at(kind);
  }

  k8s::ApiServer server_;
  std::unique_ptr<k8s::Kubectl> kubectl_;
};

void AgentStart(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  const bool kubernetes = state.range(1) == 1;
  const int locals = endpoints / 50;
  for (auto _ : state) {
    nerova::tests::TempDir dir;
    std::unique_ptr<Datastore> store;
    if (kubernetes) {
      store = KubernetesApi::Start();
    } else {
      store = Etcd::Start();
    }
    if (!store) {
      state.SkipWithError(kubernetes ? "no test API server with kubectl" : "no etcd");
      return;
    }
    store->Put("ClusterInformation", "", "default", R"({"clusterGUID":"g","datastoreReady":true})", "");
    for (int i = 0; i < 10; ++i) {
      store->Put("IPPool", "", "pool" + std::to_string(i),
                 R"({"cidr":"10.)" + std::to_string(100 + i) + R"(.0.0/16","vxlanMode":"Never","ipipMode":"Never"})",
                 "");
    }
    for (int n = 0; n < 100; ++n) {
      store->Put("Node", "", "node" + std::to_string(n), "{}", "");
    }
    for (int t = 0; t < 3; ++t) {
      store->Put("Tier", "", "tier" + std::to_string(t), R"({"order":)" + std::to_string(100 * (t + 1)) + "}", "");
    }
    for (int s = 0; s < 50; ++s) {
      store->Put("GlobalNetworkSet", "", "set" + std::to_string(s),
                 R"({"nets":["192.168.)" + std::to_string(s) + R"(.0/24"]})",
                 R"({"set":"s)" + std::to_string(s % 5) + R"("})");
    }
    auto policy = [&](int p, int port) {
      const std::string tier = "tier" + std::to_string(p % 3);
      const bool staged = p % 5 == 1;
      store->Put(staged ? "StagedGlobalNetworkPolicy" : "GlobalNetworkPolicy", "", tier + ".p" + std::to_string(p),
                 R"({"tier":")" + tier + R"(","order":)" + std::to_string(p) + R"(,"selector":"group == 'g)" +
                     std::to_string(p % 200) +
                     R"('","types":["Ingress"],)"
                     R"("ingress":[{"action":"Allow","protocol":"TCP","source":{"selector":"group == 'g)" +
                     std::to_string((p + 1) % 200) + R"('"},"destination":{"ports":[)" + std::to_string(port) +
                     R"(]}},{"action":"Pass","source":{"selector":"set == 's)" + std::to_string(p % 5) + R"('"}}]})",
                 "");
    };
    for (int p = 0; p < 300; ++p) {
      policy(p, 80);
    }
    nerova::platform::os::FakeEnv env({{"NEROVA_SIM_ROOT", (dir.Path() / "sim").string()}});
    auto sim = nerova::platform::hns::SimulatedHns::OpenFromEnv(env).value();
    const std::string net = sim->GetHns().CreateNetwork(wt::NetworkOf(wt::kNetwork, "L2Bridge")).value().id;
    std::vector<std::string> localIds;
    for (int e = 0; e < endpoints; ++e) {
      const int node = e % 50 == 0 ? 0 : 1 + e % 99;
      const std::string pod = "pod" + std::to_string(e);
      store->Endpoint(node, pod, Ip(e), "g" + std::to_string(e % 200));
      if (node == 0) {
        auto ep = sim->GetHns().CreateEndpoint(wt::EndpointOf(pod, net, Ip(e))).value();
        (void)sim->GetHns().HotAttachEndpoint("c-" + pod, ep.id);
        (void)sim->GetHns().ApplyAclPolicies(ep.id, {wt::CniDefaultDeny()});
        localIds.push_back(ep.id);
      }
    }
    (void)sim->Mutate([](nerova::platform::hns::SimState& s) { s.counters.clear(); });
    const double listFloor = store->ListFloor();

    const uint16_t health = nerova::tests::FreeLoopbackPort();
    std::vector<std::string> agentEnv = store->AgentEnv();
    for (std::string setting :
         {"NEROVA_SIM_ROOT=" + (dir.Path() / "sim").string(), std::string("KUBE_NETWORK=nerova-.*"),
          std::string("TOVAK_TOVAKHOSTNAME=node0"), "TOVAK_LOGFILEPATH=" + (dir.Path() / "tovak.log").string(),
          std::string("TOVAK_LOGSEVERITYSCREEN=Warning"), std::string("TOVAK_LOGSEVERITYFILE=Warning"),
          std::string("TOVAK_HEALTHENABLED=true"), std::string("TOVAK_HEALTHHOST=127.0.0.1"),
          "TOVAK_HEALTHPORT=" + std::to_string(health), std::string("TOVAK_USAGEREPORTINGENABLED=false")}) {
      agentEnv.push_back(std::move(setting));
    }
    const auto started = Clock::now();
    auto agent = nerova::tests::StartedProcess::Start({NEROVA_WINDOWS_BINARY, "component", "tovak"},
                                                      {.env = agentEnv, .timeout = 600s})
                     .value();
    while (nerova::tests::Curl("http://127.0.0.1:" + std::to_string(health) + "/readiness").status != 200) {
      std::this_thread::sleep_for(20ms);
    }
    const double ready = Seconds(Clock::now() - started);
    auto programmed = [&](const std::string& id) {
      auto acls = sim->AclsOf(id);
      return acls && acls->size() > 5;
    };
    for (const std::string& id : localIds) {
      while (!programmed(id)) {
        std::this_thread::sleep_for(20ms);
      }
    }
    const double acls = Seconds(Clock::now() - started);

    // Edits of the first tier's policy selecting the first local endpoint (pod0, group g0:
    // policy 0, enforced): its port moves, and the ACLs follow.
    std::vector<double> edits;
    for (int i = 0; i < 20; ++i) {
      const auto before = sim->AclsOf(localIds[0]).value();
      const auto t0 = Clock::now();
      policy(0, 1000 + i);
      while (sim->AclsOf(localIds[0]).value() == before && Clock::now() - t0 < 60s) {
        std::this_thread::sleep_for(1ms);
      }
      edits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(edits.begin(), edits.end());
    const auto [cpu, rss] = ProcFigures(agent->Pid());
    int64_t calls = 0;
    if (const auto snapshot = sim->Snapshot(); snapshot) {
      for (const auto& [op, n] : snapshot->counters) {
        calls += n;
      }
    }
    agent->Signal(SIGTERM);
    (void)agent->Wait();
    state.counters["start_to_ready_s"] = ready;
    state.counters["start_to_acls_s"] = acls;
    state.counters["edit_p50_ms"] = edits[edits.size() / 2];
    state.counters["edit_p99_ms"] = edits.back();
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_MB"] = rss;
    state.counters["hns_calls"] = static_cast<double>(calls);
    state.counters["local_endpoints"] = static_cast<double>(locals);
    state.counters["list_floor_s"] = listFloor;
  }
}
BENCHMARK(AgentStart)
    ->ArgNames({"endpoints", "k8s"})
    ->ArgsProduct({{5000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
