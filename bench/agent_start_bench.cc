// bench/agent_start_bench.cc: the policy agent as a process, from its start to the host's ACLs,
// over a real etcd and the simulated host.
//
//   build/bench/nerova_bench_agent_start
//
// Each row writes a cluster into a fresh etcd: `endpoints` workload endpoints over 100 nodes
// (2 % of them on this node, each with its HNS endpoint as the CNI plugin leaves it), 300
// policies in 3 tiers (20 % staged) whose selectors pick from 200 label values, 50 network
// sets and 10 pools (every policy whose number leaves 1 divided by 5 staged); then starts "nerova-windows component tovak" and reports, on the real
// clock: start_to_ready_s (until "/readiness" answers 200), start_to_acls_s (until every local
// endpoint holds the policy rules), edit_p50_ms / edit_p99_ms (from a policy's port edit to
// the changed ACLs at the endpoint it selects, 20 edits, each waited for at most 60 s), cpu_s (the agent's user and system
// time at the end), peak_rss_MB, hns_calls, and etcdctl_get_s (a floor: "etcdctl get --prefix"
// of the same keys). One iteration per row; the time column is the whole row.

#include "lib/backend/etcdv3/client.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/simulator.h"
#include "platform/os/env.h"
#include "tests/support/curl.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tovak/dataplane/windows/win_dataplane_testing.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace model = nerova::backend::model;
namespace acl = nerova::platform::hns::acl;
namespace wt = nerova::tovak::dataplane::windows::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Ip(int n) { return "10." + std::to_string(100 + n / 65536) + "." + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256); }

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

void AgentStart(benchmark::State& state) {
  const int endpoints = static_cast<int>(state.range(0));
  const int locals = endpoints / 50;
  for (auto _ : state) {
    nerova::tests::TempDir dir;
    auto etcd = nerova::tests::EtcdServer::Start();
    if (!etcd) {
      state.SkipWithError(etcd.error().Message().c_str());
      return;
    }
    auto backend = nerova::backend::etcdv3::NewEtcdV3Client({.etcdEndpoints = (*etcd)->Endpoint()});
    const nerova::Context ctx = nerova::Context::Background();
    auto put = [&](const std::string& kind, const std::string& ns, const std::string& name, const std::string& body,
                   const std::string& labels = "") {
      const model::Key key = model::ResourceKey{.name = name, .namespaceName = ns, .kind = kind};
      const std::string doc = R"({"kind":")" + kind + R"(","apiVersion":"nerova.dev/v3","metadata":{"name":")" +
                              name + "\"" + (ns.empty() ? "" : R"(,"namespace":")" + ns + "\"") +
                              (labels.empty() ? "" : R"(,"labels":)" + labels) + "}," + body.substr(1);
      model::KVPair kv{.key = key, .value = model::ParseValue(key, doc).value()};
      (void)(*backend)->Apply(ctx, kv);
    };
    put("ClusterInformation", "", "default", R"({"spec":{"clusterGUID":"g","datastoreReady":true}})");
    for (int i = 0; i < 10; ++i) {
      put("IPPool", "", "pool" + std::to_string(i),
          R"({"spec":{"cidr":"10.)" + std::to_string(100 + i) + R"(.0.0/16","vxlanMode":"Never","ipipMode":"Never"}})");
    }
    for (int n = 0; n < 100; ++n) {
      put("Node", "", "node" + std::to_string(n), R"({"spec":{}})");
    }
    put("Profile", "", "kns.default", R"({"spec":{}})");
    for (int t = 0; t < 3; ++t) {
      put("Tier", "", "tier" + std::to_string(t), R"({"spec":{"order":)" + std::to_string(100 * (t + 1)) + "}}");
    }
    for (int s = 0; s < 50; ++s) {
      put("GlobalNetworkSet", "", "set" + std::to_string(s),
          R"({"spec":{"nets":["192.168.)" + std::to_string(s) + R"(.0/24"]}})", R"({"set":"s)" + std::to_string(s % 5) + R"("})");
    }
    auto policy = [&](int p, int port) {
      const std::string tier = "tier" + std::to_string(p % 3);
      const bool staged = p % 5 == 1;
      put(staged ? "StagedGlobalNetworkPolicy" : "GlobalNetworkPolicy", "", tier + ".p" + std::to_string(p),
          R"({"spec":{"tier":")" + tier + R"(","order":)" + std::to_string(p) +
              R"(,"selector":"group == 'g)" + std::to_string(p % 200) + R"('","types":["Ingress"],)"
              R"("ingress":[{"action":"Allow","protocol":"TCP","source":{"selector":"group == 'g)" +
              std::to_string((p + 1) % 200) + R"('"},"destination":{"ports":[)" + std::to_string(port) +
              R"(]}},{"action":"Pass","source":{"selector":"set == 's)" + std::to_string(p % 5) + R"('"}}]}})");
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
      put("WorkloadEndpoint", "default", "node" + std::to_string(node) + "-k8s-" + pod + "-eth0",
          R"({"spec":{"orchestrator":"k8s","node":"node)" + std::to_string(node) + R"(","pod":")" + pod +
              R"(","endpoint":"eth0","interfaceName":"eth0","ipNetworks":[")" + Ip(e) + R"(/32"],)"
              R"("profiles":["kns.default"]}})",
          R"({"group":"g)" + std::to_string(e % 200) + R"(","nerova.dev/namespace":"default","nerova.dev/orchestrator":"k8s"})");
      if (node == 0) {
        auto ep = sim->GetHns().CreateEndpoint(wt::EndpointOf(pod, net, Ip(e))).value();
        (void)sim->GetHns().HotAttachEndpoint("c-" + pod, ep.id);
        (void)sim->GetHns().ApplyAclPolicies(ep.id, {wt::CniDefaultDeny()});
        localIds.push_back(ep.id);
      }
    }
    (void)sim->Mutate([](nerova::platform::hns::SimState& s) { s.counters.clear(); });

    const auto getStart = Clock::now();
    (void)(*etcd)->EtcdctlOk({"get", "--prefix", "/nerova/"});
    const double etcdctlGet = Seconds(Clock::now() - getStart);

    const uint16_t health = nerova::tests::FreeLoopbackPort();
    const auto started = Clock::now();
    auto agent = nerova::tests::StartedProcess::Start(
                     {NEROVA_WINDOWS_BINARY, "component", "tovak"},
                     {.env = {"DATASTORE_TYPE=etcdv3", "ETCD_ENDPOINTS=" + (*etcd)->Endpoint(),
                              "NEROVA_SIM_ROOT=" + (dir.Path() / "sim").string(), "KUBE_NETWORK=nerova-.*",
                              "TOVAK_TOVAKHOSTNAME=node0", "TOVAK_LOGFILEPATH=" + (dir.Path() / "tovak.log").string(),
                              "TOVAK_LOGSEVERITYSCREEN=Warning", "TOVAK_LOGSEVERITYFILE=Warning",
                              "TOVAK_HEALTHENABLED=true", "TOVAK_HEALTHHOST=127.0.0.1",
                              "TOVAK_HEALTHPORT=" + std::to_string(health), "TOVAK_USAGEREPORTINGENABLED=false"},
                      .timeout = 600s})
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
    state.counters["etcdctl_get_s"] = etcdctlGet;
  }
}
BENCHMARK(AgentStart)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
