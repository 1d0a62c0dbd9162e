// Fan-out cache client throughput: the Go test peer streams a snapshot of 100,000 updates (60%
// workload endpoints of about 600 bytes, 30% policies of about 2 KB, 10% configuration values)
// in batches of 100 or 1,000, plain or Snappy-framed, over TCP or TLS on loopback; the client
// delivers them through a de-duplicating buffer into a counting sink.
//
//   build/bench/nerova_bench_vunda_client
//
// Reported per run: the time from Start to the sink's in-sync (the benchmark's time), updates/s,
// wire MB/s (bytes the peer wrote after the hello, Snappy framing included, TLS records not),
// the client process's CPU seconds and its peak RSS. BM_GoClientSnapshot reads the same stream
// from the same peers with a Go standard-library client (testdata/peer.go -client), which
// counts the updates without converting them; its time and CPU are those it reports.

#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"
#include "platform/log/log.h"
#include "platform/tls/testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "vunda/pkg/syncclient/peer_testing.h"
#include "vunda/pkg/syncclient/syncclient.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace nerova::vunda::syncclient {
namespace {

namespace api = backend::api;
using nlohmann::json;
using testing::GoPeer;

// Times how long a client takes to receive a whole snapshot from a Go peer, once with the C++
// client and once with a Go client run as a separate process. Shared holds one Fixture with the
// certificates and the peers, and both benchmarks ask it for the peer matching their batch, snappy
// and tls arguments. In the C++ case updates pass from the client into a DedupeBuffer, and a
// consumer thread moves them on to a CountingSink whose in-sync signal ends the timing. This count
// goes into the peer's script, the rates and the check of the Go client's output, so all three
// stay in step.
constexpr int kUpdates = 100000;

// Receives calls on the consumer thread while the benchmark thread waits. The in-sync flag is
// never cleared, so a sink serves one snapshot only and each iteration makes its own.
class CountingSink final : public api::SyncerCallbacks {
 public:
  void OnStatusUpdated(api::SyncStatus status) override {
    if (status == api::SyncStatus::kInSync) {
      std::lock_guard lock(mu_);
      inSync_ = true;
      cv_.notify_all();
    }
  }
  void OnUpdates(std::vector<api::Update>&& updates) override {
    for (const api::Update& u : updates) {
      // An update without a value, such as a deletion, is left out of this count, which feeds the
      // valuesParsed counter.
      withValue += u.value.HasValue() ? 1 : 0;
    }
    count += static_cast<int64_t>(updates.size());
  }
  void WaitInSync() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inSync_; });
  }
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> withValue{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool inSync_ = false;
};

// Adds user and system time of all threads in this process, so the client's own threads and the
// consumer are included. The microsecond parts need no carry: 1 s + 600000 us of user time and
// 700000 us of system time give 1 + 1.3 = 2.3.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double PeakRssMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in kilobytes, so 524288 becomes 512. It is the high-water mark of the
  // whole process and never falls between one benchmark and the next.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Fixture {
  tests::TempDir dir;
  platform::tls::testing::TestPki pki;
  // Keyed by batch, snappy and tls. There is no lock, so Peer must be called from one thread at a
  // time.
  std::map<std::tuple<int, bool, bool>, std::unique_ptr<GoPeer>> peers;

  // Starts a peer on the first request for a combination and returns that same peer afterwards.
  // The reference stays valid because the map keeps its entry.
  GoPeer& Peer(int batch, bool snappy, bool tls) {
    auto& peer = peers[{batch, snappy, tls}];
    if (!peer) {
      json steps = json::array({{{"op", "readHello"}},
                                {{"op", "serverHello"}, {"syncerType", "tovak"}, {"nodeResources", true}}});
      if (snappy) {
        // Placed ahead of the status and stream steps so that both come after the switch to
        // compression.
        steps.push_back({{"op", "restart"}, {"algorithm", "snappy"}, {"chunks", "compressed"}});
      }
      steps.push_back({{"op", "status"}, {"status", 1}});
      steps.push_back({{"op", "stream"}, {"count", kUpdates}, {"batch", batch}});
      std::optional<testing::PeerTls> peerTls;
      if (tls) {
        peerTls = testing::PeerTls{pki.server.cert.string(), pki.server.key.string(), pki.ca.cert.string()};
      }
      peer = GoPeer::Start(json{{"connections", json::array({steps})}}, peerTls).value();
    }
    return *peer;
  }
};

// Created on first use and never deleted, so certificates and peers remain usable for every
// benchmark in the process.
Fixture& Shared() {
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    f->pki = platform::tls::testing::MakeTestPki(f->dir.Path()).value();
    return f;
  }();
  return *fixture;
}

void BM_ClientSnapshot(benchmark::State& state) {
  platform::log::StandardLogger().SetLevel(platform::log::Level::kWarning);
  const int batch = static_cast<int>(state.range(0));
  const bool snappy = state.range(1) != 0;
  const bool tls = state.range(2) != 0;
  Fixture& fixture = Shared();
  // Fetched before the loop, which keeps starting the peer out of the measured time.
  GoPeer& peer = fixture.Peer(batch, snappy, tls);
  Options options;
  if (tls) {
    options.certFile = fixture.pki.client.cert.string();
    options.keyFile = fixture.pki.client.key.string();
    options.caFile = fixture.pki.ca.cert.string();
    options.serverCN = "localhost";
  }
  double cpu = 0;
  int64_t bytes = 0;
  int64_t delivered = 0;
  for (auto _ : state) {
    // A new buffer, sink and client per iteration make each one a full snapshot from an empty
    // state.
    backend::syncersv1::dedupebuffer::DedupeBuffer buffer;
    CountingSink sink;
    std::thread consumer([&] { buffer.SendToSinkForever(sink); });
    auto client = SyncerClient::New(discovery::Discoverer::New({.addrOverride = peer.Addr()}), "bench", "bench-node",
                                    "bench", buffer, options);
    auto [ctx, cancel] = stdx::context::WithCancel(Context::Background());
    const double cpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (!client->Start(ctx).ok()) {
      // SkipWithError does not leave the loop by itself, hence the break. The consumer must be
      // joined first, since destroying a joinable std::thread terminates the process.
      state.SkipWithError("the client could not connect");
      cancel();
      buffer.Stop();
      consumer.join();
      break;
    }
    sink.WaitInSync();
    // Taken before any teardown, so shutting down the client and the threads is not timed.
    const auto took = std::chrono::steady_clock::now() - start;
    cpu += CpuSeconds() - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    delivered += sink.withValue.load();
    cancel();
    // The client goes before the buffer it was given. Stopping the buffer then lets
    // SendToSinkForever return, and the join makes sure nothing uses sink or buffer when they go
    // out of scope.
    client.reset();
    buffer.Stop();
    consumer.join();
  }
  for (const json& e : peer.EventsNamed("streamed")) {
    // Overwrites rather than sums, leaving the size from the last event listed. The rate below
    // multiplies it by the iterations, which takes every snapshot to be of equal size.
    bytes = e.value("bytes", int64_t{0});
  }
  const double iterations = static_cast<double>(state.iterations());
  // A rate is divided by the total manual time: three iterations of 0.5 s give 300000 / 1.5 =
  // 200000 updates/s.
  state.counters["updates/s"] = benchmark::Counter(static_cast<double>(kUpdates) * iterations, benchmark::Counter::kIsRate);
  state.counters["wireMB/s"] =
      benchmark::Counter(static_cast<double>(bytes) * iterations / 1e6, benchmark::Counter::kIsRate);
  state.counters["clientCPU_s"] = cpu / iterations;
  state.counters["valuesParsed"] = static_cast<double>(delivered) / iterations;
  state.counters["peakRSS_MB"] = PeakRssMB();
}

void BM_GoClientSnapshot(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const bool snappy = state.range(1) != 0;
  const bool tls = state.range(2) != 0;
  Fixture& fixture = Shared();
  GoPeer& peer = fixture.Peer(batch, snappy, tls);
  // Built outside the loop, so compiling the Go program is not measured.
  auto binary = tests::BuildGoProgramFile("vunda/pkg/syncclient/testdata/peer.go");
  if (!binary.ok()) {
    state.SkipWithError("the Go client does not build");
    return;
  }
  std::vector<std::string> argv = {binary->string(), "-client", peer.Addr()};
  if (tls) {
    argv.insert(argv.end(), {"-cert", fixture.pki.client.cert.string(), "-key", fixture.pki.client.key.string(), "-ca",
                             fixture.pki.ca.cert.string()});
  }
  double cpu = 0;
  for (auto _ : state) {
    auto result = tests::RunProcess(argv);
    long ms = 0;
    long updates = 0;
    double seconds = 0;
    // All three numbers must be read and the update count must be complete. For "in-sync 850
    // updates 100000 cpu 0.42" the iteration time is 0.85 s and 0.42 is added to cpu; process
    // launch is not in the time, as the client measures it itself.
    if (!result.ok() || std::sscanf(result->out.c_str(), "in-sync %ld updates %ld cpu %lf", &ms, &updates, &seconds) != 3 ||
        updates != kUpdates) {
      state.SkipWithError("the Go client failed");
      break;
    }
    cpu += seconds;
    state.SetIterationTime(static_cast<double>(ms) / 1000.0);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["updates/s"] = benchmark::Counter(static_cast<double>(kUpdates) * iterations, benchmark::Counter::kIsRate);
  state.counters["clientCPU_s"] = iterations > 0 ? cpu / iterations : 0;
}

// The argument order must match the range(0), range(1) and range(2) reads above. The product gives
// 2 x 2 x 2 = 8 combinations of three snapshots each.
BENCHMARK(BM_GoClientSnapshot)
    ->ArgNames({"batch", "snappy", "tls"})
    ->ArgsProduct({{100, 1000}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Uses the same argument product as the Go benchmark, so the two can be compared row by row
// against the same peers.
BENCHMARK(BM_ClientSnapshot)
    ->ArgNames({"batch", "snappy", "tls"})
    ->ArgsProduct({{100, 1000}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace nerova::vunda::syncclient
