/*
 * Lets tests drive the collector and watch what it reports. The reporter stores updates under a
 * mutex and wakes threads waiting for a number of them, and the clock can move itself forward
 * whenever it is read. Builder functions turn short strings into endpoint records, rules, tuples
 * and a configuration, with every address passing through one parser that fails the test on bad
 * input. A last helper reads single values out of a metrics scrape.
 */
#include "tovak/collector/collector_testing.h"

#include "tovak/calc/lookups/rule_id.h"
#include "tovak/ip/addr.h"

#include <sstream>

namespace nerova::tovak::collector::testing {

Result<void> TestReporter::Report(const std::any& update) {
  // Runs before mu_ is taken, so the hook may call Updates, which does not yet hold this update.
  if (onReport) {
    onReport(std::any_cast<const types::Update&>(update));
  }
  {
    std::lock_guard lock(mu_);
    updates_.push_back(std::any_cast<const types::Update&>(update));
  }
  cv_.notify_all();
  // Checked last, so an update whose Report fails is still recorded and still counts for WaitFor.
  if (fail) {
    return stdx::errors::Error::New("reporter failed");
  }
  return Ok();
}

Result<void> TestReporter::Start() {
  // Counted before the failure check, so a failed start shows up in Starts too.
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
  // Waits without a timeout, so too few updates hang the test instead of failing it.
  cv_.wait(lock, [&] { return updates_.size() >= n; });
  return updates_;
}

Result<void> TestPacketInfoReader::Start() {
  if (failStart) {
    return stdx::errors::Error::New("no packets today");
  }
  return Ok();
}

// The caller must hold mu_. Timers that fall due here run under that lock, and as std::mutex is
// not recursive, their callbacks must not read this clock.
void SteppingClock::Step() const {
  if (stepping_) {
    inner_.Advance(std::chrono::milliseconds(1));
  }
}

stdx::clock::WallTime SteppingClock::Now() const {
  std::lock_guard lock(mu_);
  // Steps before reading, so with stepping on, readings from 0 give 1 ms, 2 ms and so on, never
  // the same time twice.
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
  // Moves by exactly d, whether or not stepping is on.
  inner_.Advance(d);
}

calc::IPBytes Addr(const std::string& ip) {
  auto [addr, ok] = ip::ParseIPAs16Byte(ip);
  EXPECT_TRUE(ok) << ip;
  return addr;
}

namespace {

// Fills endpointKey and key from the same key so that they agree. The generated name is the
// workload with a dash: "ns/a" gives "ns/a-".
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

// Mind the order of arguments: NewRuleID takes the kind first and the direction before the action,
// the reverse of this function.
RuleIDPtr Rule(std::string tier, std::string name, int64_t index, rules::RuleAction action, rules::RuleDir dir,
               std::string kind) {
  return std::make_shared<const calc::RuleID>(
      calc::NewRuleID(std::move(kind), std::move(tier), std::move(name), "", index, dir, action));
}

types::Tuple MakeTuple(const std::string& src, const std::string& dst, int proto, int sport, int dport) {
  return types::MakeTuple(Addr(src), Addr(dst), proto, sport, dport);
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

std::vector<std::string> RuleNames(const std::vector<RuleIDPtr>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    out.push_back(r->Name);
  }
  return out;
}

double Sample(const std::string& scrape, const std::string& sample) {
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    // The space after the name makes the match exact: "a_total" matches "a_total 3" but neither
    // "a_total_x 3" nor "a_total{b=\"c\"} 3". The size check comes first, so that the index stays
    // inside the line.
    if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ') {
      return std::stod(line.substr(sample.size() + 1));
    }
  }
  // Tells an absent sample from one whose value is 0.
  return -1;
}

}  // namespace nerova::tovak::collector::testing
