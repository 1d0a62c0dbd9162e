#include "tovak/collector/flow_path_testing.h"

#include "app-policy/policystore/manager.h"
#include "tovak/calc/lookups/lookups_cache.h"
#include "tovak/calc/lookups/rule_id.h"
#include "tovak/dataplane/external/reader.h"
#include "tovak/proto/messages.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <map>
#include <thread>

namespace nerova::tovak::collector::testing {

namespace log = platform::log;
namespace lt = ::nerova::lumivale::types;
using namespace std::chrono_literals;

Result<void> FlushGate::Fire(log::Entry& entry) {
  if (entry.Message() != "Flow log flush tick") {
    return Ok();
  }
  std::unique_lock lock(mu_);
  const size_t me = ++arrived_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_ || released_ >= me; });
  return Ok();
}

bool FlushGate::Holding() const {
  std::lock_guard lock(mu_);
  return !open_ && arrived_ > released_;
}

void FlushGate::Release() {
  std::lock_guard lock(mu_);
  ++released_;
  cv_.notify_all();
}

void FlushGate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

std::string FlowText(const lt::Flow& flow) {
  std::string labels;
  for (const auto& [name, handle] : {std::pair{"src", flow.SourceLabels}, std::pair{"dst", flow.DestLabels}}) {
    labels += std::string(" ") + name + "[" + handle.Value() + "]";
  }
  std::string trace;
  if (flow.Key != nullptr) {
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(lt::FlowLogPolicyToProto(flow.Key->Policies()), &trace);
    if (!trace.empty() && trace.back() == ' ') {
      trace.pop_back();
    }
  }
  const std::string key = flow.Key == nullptr ? "no key"
                                              : flow.Key->Source()->String() + " " + flow.Key->Destination()->String() +
                                                    " " + flow.Key->Meta()->String();
  return key + labels + " packets " + std::to_string(flow.PacketsIn) + "/" + std::to_string(flow.PacketsOut) +
         " bytes " + std::to_string(flow.BytesIn) + "/" + std::to_string(flow.BytesOut) + " started " +
         std::to_string(flow.NumConnectionsStarted) + " completed " + std::to_string(flow.NumConnectionsCompleted) +
         " live " + std::to_string(flow.NumConnectionsLive) + " {" + trace + "}";
}

std::vector<Flush> ByFlush(const std::vector<lt::FlowPtr>& flows) {
  std::map<int64_t, Flush> byEnd;
  for (const auto& f : flows) {
    byEnd[f->EndTime].push_back(FlowText(*f));
  }
  std::vector<Flush> out;
  for (auto& [end, texts] : byEnd) {
    out.push_back(std::move(texts));
  }
  return out;
}

namespace {

constexpr const char* kPods[] = {"web-a1", "web-b2"};
constexpr const char* kPodIPs[] = {"10.0.0.1", "10.0.0.2"};
constexpr const char* kPublic = "203.0.113.10";
constexpr const char* kPrivate = "10.9.0.5";

calc::RuleID EgressRule(std::string kind, std::string name, rules::RuleAction action) {
  return calc::NewRuleID(std::move(kind), "default", std::move(name), "", 0, rules::RuleDir::kEgress, action);
}

// What the calculation graph gives the endpoint lookups for a pod: its labels and where each
// egress policy of tier "default" stands in the trace.
calc::EndpointDataPtr Pod(int i) {
  backend::model::WorkloadEndpointKey key{"node1", "k8s", std::string("shop/") + kPods[i], "eth0"};
  calc::CommonEndpointData common{.endpointKey = calc::EndpointKey(key), .key = key};
  common.labels = stdx::uniquelabels::Make({{"app", "web"}, {"pod", kPods[i]}});
  common.ips = {Addr(kPodIPs[i])};
  common.generateName = "web-";
  calc::MatchData egress;
  egress.PolicyMatches = {{{"StagedGlobalNetworkPolicy", "", "staged-deny-pub"}, 0},
                          {{"GlobalNetworkPolicy", "", "allow-pub"}, 1},
                          {{"GlobalNetworkPolicy", "", "deny-pvt"}, 2}};
  egress.TierData["default"] = {EgressRule("GlobalNetworkPolicy", "deny-pvt", rules::RuleAction::kDeny), 3};
  return std::make_shared<const calc::LocalEndpointData>(std::move(common), calc::MatchData{}, std::move(egress));
}

template <class M>
calc::Event Message(const char* text) {
  M msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << text;
  return calc::MakeEvent(std::move(msg));
}

// The graph stream: the three policies, both pods with tier "default", in sync.
std::vector<calc::Event> GraphStream() {
  std::vector<calc::Event> out;
  out.push_back(Message<pb::ActivePolicyUpdate>(
      R"(id { name: "staged-deny-pub" kind: "StagedGlobalNetworkPolicy" }
         policy { tier: "default" outbound_rules { action: "deny" dst_net: "203.0.113.0/24" } })"));
  out.push_back(Message<pb::ActivePolicyUpdate>(
      R"(id { name: "allow-pub" kind: "GlobalNetworkPolicy" }
         policy { tier: "default" outbound_rules { action: "allow" dst_net: "203.0.113.0/24" } })"));
  out.push_back(Message<pb::ActivePolicyUpdate>(
      R"(id { name: "deny-pvt" kind: "GlobalNetworkPolicy" }
         policy { tier: "default" outbound_rules { action: "deny" dst_net: "10.9.0.0/16" } })"));
  for (int i = 0; i < 2; ++i) {
    const std::string text = std::string(R"(id { orchestrator_id: "k8s" workload_id: "shop/)") + kPods[i] +
                             R"(" endpoint_id: "eth0" }
         endpoint { name: "eth0" ipv4_nets: ")" + kPodIPs[i] + R"(/32"
           tiers { name: "default" default_action: "Deny"
                   egress_policies { name: "staged-deny-pub" kind: "StagedGlobalNetworkPolicy" }
                   egress_policies { name: "allow-pub" kind: "GlobalNetworkPolicy" }
                   egress_policies { name: "deny-pvt" kind: "GlobalNetworkPolicy" } } })";
    out.push_back(Message<pb::WorkloadEndpointUpdate>(text.c_str()));
  }
  out.push_back(calc::MakeEvent(pb::InSync()));
  return out;
}

std::vector<types::Tuple> Tuples() {
  std::vector<types::Tuple> out;
  for (int i = 0; i < 2; ++i) {
    out.push_back(MakeTuple(kPodIPs[i], kPublic, 6, 40000 + i, 443));
    out.push_back(MakeTuple(kPodIPs[i], kPrivate, 6, 41000 + i, 5432));
  }
  return out;
}

}  // namespace

FlowPath::FlowPath(config::Config cfg)
    : metrics_(*RegisterFlowMetrics(registry_)), cfg_(std::move(cfg)), caches_(NewTestCaches(processClock_)) {
  SetTestEndpoints(*caches_, {{Addr(kPodIPs[0]), Pod(0)}, {Addr(kPodIPs[1]), Pod(1)}});
  log::StandardLogger().AddHook(gate_);
  std::unique_ptr<collector::Collector> built = New(cfg_, *caches_, &health_, metrics_, clock_);
  collector_.reset(static_cast<CollectorImpl*>(built.release()));
  EXPECT_EQ(collector_->Reporters().size(), 1u);
  if (!collector_->Reporters().empty()) {
    reporter_ = std::dynamic_pointer_cast<flowlog::FlowLogReporter>(collector_->Reporters()[0]);
  }
}

FlowPath::~FlowPath() { Stop(); }

void FlowPath::Stop() {
  gate_->Open();
  collector_.reset();
  reporter_.reset();
}

void FlowPath::Start() {
  ASSERT_NE(reporter_, nullptr);
  collector_->RegisterMetricsReporter(recorder_);
  collector_->SetPacketInfoReader(packets_);
  collector_->SetConntrackInfoReader(conntrack_);
  collector_->SetDataplaneInfoReader(dataplane::external::NewDataplaneInfoReader(graph_));
  ASSERT_TRUE(collector_->Start().ok());
  for (const calc::Event& e : GraphStream()) {
    ASSERT_TRUE(graph_.Send(e));
  }
  // The dataplane-info task applies the stream on its own; the store shows it once in sync.
  for (bool both = false; !both;) {
    collector_->PolicyStores().DoWithReadLock(
        [&](const app_policy::policystore::PolicyStore& s) { both = s.Endpoints.size() == 2; });
    std::this_thread::yield();
  }
  // The flush and reporting tickers, the pending-evaluation ticker when there is one, and the
  // run task's health ticker.
  armedTimers_ = collector_->PolicyEvalTicker() != nullptr ? 4 : 3;
  clock_.WaitForTimers(armedTimers_);
}

std::vector<types::PacketInfo> FlowPath::Hits(int64_t packets, int64_t bytes) {
  const auto allow = std::make_shared<const calc::RuleID>(
      EgressRule("GlobalNetworkPolicy", "allow-pub", rules::RuleAction::kAllow));
  const auto deny =
      std::make_shared<const calc::RuleID>(EgressRule("GlobalNetworkPolicy", "deny-pvt", rules::RuleAction::kDeny));
  std::vector<types::PacketInfo> out;
  for (const types::Tuple& t : Tuples()) {
    types::PacketInfo p;
    p.Tuple = t;
    p.Direction = rules::RuleDir::kEgress;
    p.RuleHits = {{t.L4Dst == 443 ? allow : deny, packets, bytes}};
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<types::ConntrackInfo> FlowPath::Connections(int64_t packets, int64_t bytes, bool expired) {
  std::vector<types::ConntrackInfo> out;
  for (const types::Tuple& t : Tuples()) {
    types::ConntrackInfo ct;
    ct.Tuple = t;
    ct.Counters = {packets, bytes};
    ct.ReplyCounters = {packets / 2, bytes / 2};
    ct.Expired = expired;
    out.push_back(ct);
  }
  return out;
}

void FlowPath::Send(const std::vector<types::PacketInfo>& hits) {
  for (const auto& p : hits) {
    ASSERT_TRUE(packets_->c.Send(p));
  }
  WaitUntilStatisticsIdle();
}

void FlowPath::Send(const std::vector<types::ConntrackInfo>& connections) {
  ASSERT_TRUE(conntrack_->c.Send(connections));
  WaitUntilStatisticsIdle();
}

void FlowPath::WaitUntilStatisticsIdle() {
  // Once the reporting tick is taken, a packet the task takes after it comes after the sweep.
  const auto& ticks = collector_->ReportTicker().C;
  while (ticks.Len() > 0) {
    std::this_thread::yield();
  }
  types::PacketInfo nothing;  // between two unknown addresses: no record
  nothing.Tuple = MakeTuple("10.255.255.1", "10.255.255.2", 17, 1, 1);
  ASSERT_TRUE(packets_->c.Send(nothing));
}

void FlowPath::RunHeldFlush() {
  // Settled: the run task holds at the gate with a flush, or waits for its next tick with
  // none in hand (a tick offered to it is out of the queue at once, so it counts as busy).
  const auto& ticks = reporter_->FlushTicker().C;
  const auto settled = [&] { return gate_->Holding() || (ticks.WaitingForTest() > 0 && ticks.Len() == 0); };
  while (!settled()) {
    std::this_thread::yield();
  }
  if (!gate_->Holding()) {
    return;
  }
  lastFlushLine_ = logs_.Lines().size();
  gate_->Release();
  ++flushes_;
  flushTimes_.push_back(Elapsed());
  while (!settled()) {
    std::this_thread::yield();
  }
}

bool FlowPath::StepUntil(const std::function<bool()>& done) {
  for (stdx::clock::Duration left = 120s; left > 0s; left -= 50ms) {
    if (done()) {
      return true;
    }
    processClock_.Advance(50ms);
    clock_.Advance(50ms);
    clock_.WaitForTimers(armedTimers_);  // each ticker has offered its tick
    WaitUntilStatisticsIdle();
    RunHeldFlush();
  }
  ADD_FAILURE() << "not reached within 120 s";
  return false;
}

bool FlowPath::StepFlushes(int n) {
  const int until = flushes_ + n;
  return StepUntil([&] { return flushes_ >= until; });
}

int64_t FlowPath::Dispatched(std::string_view dispatcher) const {
  int64_t n = 0;
  const std::string name = "dispatcher=\"" + std::string(dispatcher) + "\" ";
  for (const auto& line : logs_.LinesAt(log::Level::kDebug)) {
    if (line.message != "Dispatching log buffer" || line.fields.find(name) == std::string::npos) {
      continue;
    }
    const size_t at = line.fields.find("size=");
    n += std::stoll(line.fields.substr(at + 5));
  }
  return n;
}

std::vector<std::string> FlowPath::LastFlushDispatches() const {
  std::vector<std::string> out;
  const auto lines = logs_.Lines();
  for (size_t i = lastFlushLine_; i < lines.size(); ++i) {
    if (lines[i].message == "Dispatching log buffer") {
      out.push_back(lines[i].fields);
    }
  }
  return out;
}

}  // namespace nerova::tovak::collector::testing
