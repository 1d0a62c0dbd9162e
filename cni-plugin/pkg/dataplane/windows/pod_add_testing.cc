/*
 * Implements the PodAdd fixture: it runs the Windows dataplane against a simulated host and reads
 * back what that did. SetUp prepares the datastore client, the mutexes and the host, and must come
 * before anything else. Add then turns a PodRequest into a configuration, CNI arguments and an
 * IPAM result, and runs one add; the arguments and the result stay in members for later checks and
 * cleanup. The reading helpers take a fresh snapshot or log on each call, so they show the state
 * at that moment.
 */
#include "cni-plugin/pkg/dataplane/windows/pod_add_testing.h"

#include "api/ippool.h"
#include "platform/hns/simulator.h"
#include "tests/support/backend/in_memory_client.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include <filesystem>
#include <utility>

namespace nerova::cni_plugin::dataplane::windows {

namespace hns = platform::hns;
namespace acl = platform::hns::acl;

// May be called again within a test to start with an empty datastore.
void PodAdd::SetUp() {
  NEROVA_ASSERT_OK_AND_ASSIGN(mutexes_, platform::windows::SimulatedNamedMutexes::Open(dir_.Path().string(), clock_));
  apiconfig::NerovaAPIConfig config;
  config.spec.datastoreType = std::string(apiconfig::kEtcdV3);
  client_ = clientv3::NewFromBackend(config, std::make_shared<tests::backend::InMemoryClient>());
  // Wraps the base fixture's host, whose member has the same name, together with the mutexes, so
  // these have to be opened first.
  host_ = std::make_unique<TestHost>(SimulatedHostTest::host_, *mutexes_);
}

// extraConf goes in unescaped just before "dns", so it must be empty or a run of JSON members
// ending in a comma.
std::string PodAdd::Conf(const PodRequest& r) {
  return fmt::format(R"({{"cniVersion":"0.3.1","name":"nerova","type":"nerova","mode":"{}",{}
      "dns":{{"nameservers":["10.96.0.10"],"domain":"conf.local","search":["svc.cluster.local","cluster.local"]}}}})",
                     r.mode, r.extraConf);
}

void PodAdd::AddPool(std::string name, std::string cidr, bool natOutgoing) {
  api::IPPool pool{.metadata = {.name = std::move(name)}, .spec = {.cidr = std::move(cidr)}};
  pool.spec.natOutgoing = natOutgoing;
  // A failed assertion leaves this helper alone; the calling test runs on.
  auto created = client_->IPPools()->Create(kCtx, pool, {});
  ASSERT_TRUE(created) << *created.error;
}

Result<Networked> PodAdd::Add(const PodRequest& r) {
  result_ = {};
  result_.ips = {platform::cni::IPConfig{.address = r.address}};
  // Differs from the DNS in Conf, so that a test can tell which of the two ended up in the result.
  result_.dns = {.nameservers = {"1.1.1.1"}, .domain = "ipam.local"};
  args_ = {.containerID = r.containerId, .netns = r.netns, .ifName = "eth0", .stdinData = Conf(r)};
  NEROVA_TRY(types::NetConf conf, stdx::json::Decode<types::NetConf>(Conf(r)));
  // A new dataplane for each add, as a plugin process would have, so whatever carries over to the
  // next add does so through the host or the datastore.
  WindowsDataplane dp(conf, log_, *host_);
  return Drive([&] { return dp.DoNetworking(kCtx, *client_, args_, result_, "eth0", {}, {}, {}, false); });
}

// Returns the bodies of the recorded calls of one operation, in call order, with run-dependent
// values replaced by placeholders.
std::vector<std::string> PodAdd::Bodies(std::string_view op) {
  std::vector<std::string> out;
  auto snapshot = sim_->Snapshot();
  EXPECT_TRUE(snapshot) << snapshot.error();
  if (!snapshot) return out;
  const hns::SimState& state = *snapshot;
  // Ids come from the networks that exist now, so the id of a network deleted since the call would
  // stay in the text.
  std::vector<std::pair<std::string, std::string>> names{{state.managementIp, "{mgmt}"}};
  for (const hns::SimNetwork& n : state.networks) names.emplace_back(n.network.id, "{net}");
  for (const hns::CallRecord& c : state.calls) {
    if (c.operation == op) out.push_back(absl::StrReplaceAll(c.body, names));
  }
  return out;
}

// A missing endpoint is recorded as a failure and an empty one returned, so the caller goes on
// with blank fields.
hns::SimEndpoint PodAdd::Endpoint(std::string_view name) {
  auto state = sim_->Snapshot();
  EXPECT_TRUE(state) << state.error();
  if (state) {
    for (const hns::SimEndpoint& e : state->endpoints) {
      if (e.endpoint.name == name) return e;
    }
  }
  ADD_FAILURE() << "no endpoint " << name;
  return {};
}
std::vector<std::string> PodAdd::EndpointsHolding(std::string_view ip) {
  std::vector<std::string> out;
  auto state = sim_->Snapshot();
  EXPECT_TRUE(state) << state.error();
  for (const hns::SimEndpoint& e : state.value_or(hns::SimState{}).endpoints) {
    if (e.endpoint.ipAddress == ip) out.push_back(e.endpoint.name);
  }
  return out;
}

acl::Verdict PodAdd::Inbound(std::string_view endpointId) {
  acl::Packet packet{.direction = acl::Direction::kIn,
                     .protocol = acl::kProtocolTcp,
                     .localAddress = *acl::Ipv4Address::Parse(kPodIp),
                     .remoteAddress = *acl::Ipv4Address::Parse("10.244.2.9"),
                     .localPort = 80,
                     .remotePort = 40000};
  Result<acl::Verdict> v = sim_->Verdict(endpointId, packet);
  EXPECT_TRUE(v) << v.error();
  return v.value_or(acl::Verdict{});
}

std::vector<platform::windows::MutexAccessRecord> PodAdd::MutexLog() {
  if (!std::filesystem::exists(platform::windows::SimulatedNamedMutexes::AccessLogPath(dir_.Path().string()))) {
    return {};  // never taken
  }
  auto records = platform::windows::SimulatedNamedMutexes::ReadAccessLog(dir_.Path().string());
  EXPECT_TRUE(records) << records.error();
  return records.value_or(std::vector<platform::windows::MutexAccessRecord>{});
}

// For tests that call the dataplane directly, for example to clean up. It works on the same host
// as Add.
std::unique_ptr<WindowsDataplane> PodAdd::NewDataplane(const PodRequest& r) {
  Result<types::NetConf> conf = stdx::json::Decode<types::NetConf>(Conf(r));
  EXPECT_TRUE(conf) << conf.error();
  return std::make_unique<WindowsDataplane>(conf.value_or(types::NetConf{}), log_, *host_);
}

}  // namespace nerova::cni_plugin::dataplane::windows
