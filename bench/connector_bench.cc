// bench/connector_bench.cc: the dataplane connector's sending task, from the graph's hand-off
// into a driver that does nothing with the messages.
//
//   build/bench/nerova_bench_connector --benchmark_min_time=2
//
// Every hundredth message is an IP-set update of 10,000 members, the rest are small. Counters:
// messages per second and the 99th percentile of one hand-off (the graph's send returning once
// the sending task has taken the message), in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tovak/calc/pipeline/event.h"
#include "tovak/config/config.h"
#include "tovak/daemon/connector.h"
#include "tovak/dataplane/driver.h"
#include "tovak/proto/messages.h"

namespace {

namespace calc = nerova::tovak::calc;
namespace daemon = nerova::tovak::daemon;
namespace pb = ::tovak;

class NoOpDriver final : public nerova::tovak::dataplane::DataplaneDriver {
 public:
  nerova::Result<pb::FromDataplane> RecvMessage() override {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));  // the Windows driver sends nothing back
    }
  }
  nerova::Result<void> SendMessage(const calc::Event&) override { return nerova::Ok(); }
};

std::vector<calc::Event> Workload() {
  pb::IPSetUpdate big;
  big.set_id("s:big");
  for (int i = 0; i < 10000; ++i) {
    big.add_members("10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                    std::to_string(i % 256) + "/32");
  }
  std::vector<calc::Event> events;
  events.push_back(calc::MakeEvent(std::move(big)));
  for (int i = 1; i < 100; ++i) {
    pb::IPSetRemove small;
    small.set_id("s:" + std::to_string(i));
    events.push_back(calc::MakeEvent(std::move(small)));
  }
  return events;
}

void BM_ConnectorHandOff(benchmark::State& state) {
  static auto* connector = [] {
    auto* c = new daemon::DataplaneConnector(nerova::tovak::config::New(), {}, nullptr, nullptr,
                                             std::make_shared<NoOpDriver>(), daemon::FailureReportQueue::Make(0));
    c->Start();
    return c;  // lives for the process: its reading task never returns
  }();
  const std::vector<calc::Event> events = Workload();
  std::vector<double> micros;
  micros.reserve(1 << 20);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (void)connector->ToDataplane.Send(events[next]);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    next = (next + 1) % events.size();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = micros.empty() ? 0 : micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_ConnectorHandOff)->UseRealTime();

}  // namespace
