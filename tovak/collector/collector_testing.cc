#include "tovak/collector/collector_testing.h"

#include "tovak/calc/lookups/rule_id.h"
#include "tovak/ip/addr.h"
#include "tovak/proto/messages.h"

#include <google/protobuf/text_format.h>

#include <sstream>

namespace nerova::tovak::collector::testing {

Result<void> TestReporter::Report(const std::any& update) {
  if (onReport) {
    onReport(std::any_cast<const types::Update&>(update));
  }
  {
    std::lock_guard lock(mu_);
    updates_.push_back(std::any_cast<const types::Update&>(update));
  }
  cv_.notify_all();
  if (fail) {
    return stdx::errors::Error::New("reporter failed");
  }
  return Ok();
}

Result<void> TestReporter::Start() {
  ++starts_;
  if (failStart) {
    return stdx::errors::Error::New("reporter did not start");
  }
  return Ok();
}

std::vector<types::Update> TestReporter::Updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

std::vector<types::Update> TestReporter::WaitFor(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return updates_.size() >= n; });
  return updates_;
}

Result<void> TestPacketInfoReader::Start() {
  if (failStart) {
    return stdx::errors::Error::New("no packets today");
  }
  return Ok();
}

void SteppingClock::Step() const {
  if (stepping_) {
    inner_.Advance(std::chrono::milliseconds(1));
  }
}

stdx::clock::WallTime SteppingClock::Now() const {
  std::lock_guard lock(mu_);
  Step();
  return inner_.Now();
}

stdx::clock::MonoTime SteppingClock::Monotonic() const {
  std::lock_guard lock(mu_);
  Step();
  return inner_.Monotonic();
}

void SteppingClock::Advance(stdx::clock::Duration d) {
  std::lock_guard lock(mu_);
  inner_.Advance(d);
}

void CountingStoreManager::DoWithLock(const std::function<void(app_policy::policystore::PolicyStore&)>& fn) {
  inner_->DoWithLock(fn);
  {
    std::lock_guard lock(mu_);
    calls_.push_back("write");
  }
  cv_.notify_all();
}

void CountingStoreManager::DoWithReadLock(
    const std::function<void(const app_policy::policystore::PolicyStore&)>& fn) {
  inner_->DoWithReadLock(fn);
  size_t reads = 0;
  {
    std::lock_guard lock(mu_);
    reads = ++reads_;
  }
  cv_.notify_all();
  if (onRead) {
    onRead(reads);
  }
}

void CountingStoreManager::OnInSync() {
  inner_->OnInSync();
  {
    std::lock_guard lock(mu_);
    calls_.push_back("insync");
  }
  cv_.notify_all();
}

void CountingStoreManager::WaitForCalls(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return calls_.size() >= n; });
}

void CountingStoreManager::WaitForReads(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reads_ >= n; });
}

size_t CountingStoreManager::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::vector<std::string> CountingStoreManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

calc::IPBytes Addr(const std::string& ip) {
  auto [addr, ok] = ip::ParseIPAs16Byte(ip);
  EXPECT_TRUE(ok) << ip;
  return addr;
}

namespace {

calc::CommonEndpointData Common(backend::model::WorkloadEndpointKey key, const std::string& ip) {
  calc::CommonEndpointData common{.endpointKey = calc::EndpointKey(key), .key = key};
  common.ips = {Addr(ip)};
  common.generateName = key.workloadID + "-";
  return common;
}

}  // namespace

std::shared_ptr<const calc::LocalEndpointData> LocalEndpoint(const std::string& workload, const std::string& ip,
                                                             calc::MatchData ingress, calc::MatchData egress) {
  return std::make_shared<const calc::LocalEndpointData>(
      Common(backend::model::WorkloadEndpointKey{"node1", "k8s", workload, "eth0"}, ip), std::move(ingress),
      std::move(egress));
}

std::shared_ptr<const calc::RemoteEndpointData> RemoteEndpoint(const std::string& workload, const std::string& ip) {
  return std::make_shared<const calc::RemoteEndpointData>(
      Common(backend::model::WorkloadEndpointKey{"node2", "k8s", workload, "eth0"}, ip));
}

std::shared_ptr<const calc::LocalEndpointData> HostEndpoint(const std::string& name, const std::string& ip) {
  backend::model::HostEndpointKey key{"node1", name};
  calc::CommonEndpointData common{.endpointKey = calc::EndpointKey(key), .key = key};
  common.ips = {Addr(ip)};
  return std::make_shared<const calc::LocalEndpointData>(std::move(common), calc::MatchData{}, calc::MatchData{});
}

RuleIDPtr Rule(std::string tier, std::string name, int64_t index, rules::RuleAction action, rules::RuleDir dir,
               std::string kind) {
  return std::make_shared<const calc::RuleID>(
      calc::NewRuleID(std::move(kind), std::move(tier), std::move(name), "", index, dir, action));
}

types::Tuple MakeTuple(const std::string& src, const std::string& dst, int proto, int sport, int dport) {
  return types::MakeTuple(Addr(src), Addr(dst), proto, sport, dport);
}

std::shared_ptr<const pb::DataplaneStats> Stats(const std::string& src, const std::string& dst,
                                                const std::string& proto, int sport, int dport) {
  auto s = std::make_shared<pb::DataplaneStats>();
  s->set_src_ip(src);
  s->set_dst_ip(dst);
  s->set_src_port(sport);
  s->set_dst_port(dport);
  if (!proto.empty()) {
    if (std::isdigit(static_cast<unsigned char>(proto[0]))) {
      s->mutable_protocol()->set_number(std::stoi(proto));
    } else {
      s->mutable_protocol()->set_name(proto);
    }
  }
  return s;
}

void FeedStore(app_policy::policystore::PolicyStoreManager& manager, std::initializer_list<const char*> messages) {
  manager.DoWithLock([&](app_policy::policystore::PolicyStore& s) {
    for (const char* text : messages) {
      auto msg = std::make_shared<pb::ToDataplane>();
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, msg.get())) << text;
      s.ProcessUpdate("per-host-policies", msg);
    }
  });
  manager.OnInSync();
}

Config TestConfig(std::string mode) {
  Config c;
  c.AgeTimeout = seconds(10);
  c.InitialReportingDelay = seconds(5);
  c.ExportingInterval = seconds(1);
  c.EnableNetworkSets = true;
  c.EnableServices = true;
  c.PolicyEvaluationMode = std::move(mode);
  c.FlowLogsFlushInterval = seconds(300);
  return c;
}

double Sample(const std::string& scrape, const std::string& sample) {
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ') {
      return std::stod(line.substr(sample.size() + 1));
    }
  }
  return -1;
}

CollectorFixture::CollectorFixture() {
  auto m = RegisterMetrics(registry);
  EXPECT_TRUE(m.ok());
  if (m.ok()) {
    metrics = *m;
  }
}

CollectorFixture::~CollectorFixture() = default;

std::unique_ptr<CollectorImpl> CollectorFixture::Make(Config config, stdx::clock::Clock* useClock) {
  auto c = std::make_unique<CollectorImpl>(caches, std::move(config), metrics, useClock ? *useClock : clock);
  c->RegisterMetricsReporter(first);
  c->RegisterMetricsReporter(second);
  return c;
}

}  // namespace nerova::tovak::collector::testing
