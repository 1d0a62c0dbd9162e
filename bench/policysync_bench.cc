// Policy sync under many clients: 100 Python gRPC clients over the binder's Unix sockets, all
// of whose endpoints use one 300k-member IP set, joining at once after the graph is in sync.
// Reports the join-to-InSync time (median and slowest), the messages per join (the set's four
// pieces, the policy, the endpoint, InSync); then, once every client is in sync, 300 deltas of
// the shared set fanned out to all of them (the time to the last client's last delta, deltas
// delivered per second), and the messages per second over both phases. Then the same with one more
// client that never reads: its queue fills during the deltas and the processor cuts it off after
// its send bound (1 s here) while the others go on.
//
//   build/bench/nerova_bench_policysync

#include "binder/binder.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"
#include "tovak/policysync/policysync_testing.h"
#include "tovak/policysync/processor.h"
#include "tovak/policysync/server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::policysync {
namespace {

namespace fs = std::filesystem;

constexpr int kClients = 100;
constexpr int kMembers = 300000;
constexpr int kDeltas = 300;

std::vector<std::string> Members(int n, int base = 0) {
  std::vector<std::string> out;
  out.reserve(n);
  for (int v = base; v < base + n; ++v) {
    out.push_back("10." + std::to_string(v >> 16 & 255) + "." + std::to_string(v >> 8 & 255) + "." +
                  std::to_string(v & 255) + "/32");
  }
  return out;
}

void Run(benchmark::State& state, bool withStalled) {
  const std::string python = tests::PythonWith({"google.protobuf", "grpc"});
  if (python.empty()) {
    state.SkipWithError("python3 with the grpc module (python3-grpcio) is missing");
    return;
  }
  tests::TempDir generated;
  if (auto made =
          tests::GeneratePythonProto(NEROVA_PROTOC, NEROVA_TOVAK_PROTO_DIR, "tovakbackend.proto", generated.Path());
      !made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    tests::TempDir dir;
    auto updates = Channel<calc::Event>::Make(0);
    auto processor = NewProcessor(updates, {.sendTimeout = std::chrono::seconds(1)});
    auto uids = NewUIDAllocator();
    auto server = NewServer(processor->JoinUpdates(), StatsChannel(), [&uids] { return uids->NextUID(); });
    std::mutex mu;
    std::condition_variable cv;
    int bound = 0;
    auto binder = binder::NewBinder({.searchPath = dir.Path().string(),
                                     .print = [](const std::string&) {},
                                     .afterEvent =
                                         [&] {
                                           std::lock_guard lock(mu);
                                           ++bound;
                                           cv.notify_all();
                                         }});
    server->RegisterGrpc(binder->Server());
    processor->Start();
    auto stop = Channel<binder::StopRequest>::Make(0);
    std::jthread binderTask([&] { binder->SearchAndBind(stop); });

    const int workloads = kClients + (withStalled ? 1 : 0);
    fs::create_directories(dir / "creds");
    std::ofstream sockets(dir / "sockets");
    for (int i = 0; i < workloads; ++i) {
      const std::string uid = "w" + std::to_string(i);
      fs::create_directories(dir / "mount" / uid);
      std::ofstream(dir / "creds" / (uid + ".json"))
          << R"({"Uid":")" << uid << R"(","Workload":")" << uid << R"(","Namespace":"bench"})";
      if (i < kClients) {
        sockets << (dir / "mount" / uid / "socket").string() << "\n";
      }
    }
    sockets.close();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return bound >= workloads; });
    }
    updates.Send(testing::IPSet("s:shared", Members(kMembers)));
    updates.Send(testing::Policy("shared", {"s:shared"}));
    for (int i = 0; i < workloads; ++i) {
      updates.Send(testing::Wep("bench/w" + std::to_string(i), {{.ingress = {"shared"}}}, {}));
    }
    updates.Send(testing::InSync());

    std::vector<std::string> argv = {python, std::string(NEROVA_BENCH_TESTDATA) + "/policysync_clients.py",
                                     generated.Path().string(), (dir / "sockets").string()};
    if (withStalled) {
      argv.push_back((dir / "mount" / ("w" + std::to_string(kClients)) / "socket").string());
    }
    argv.insert(argv.begin() + 4, {(dir / "ready").string(), std::to_string(kDeltas)});
    // Once every client is in sync, the deltas: each waits until the processor took it.
    std::jthread feeder([&](std::stop_token stopped) {
      while (!fs::exists(dir / "ready")) {
        if (stopped.stop_requested()) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (int i = 0; i < kDeltas; ++i) {
        updates.Send(testing::Delta("s:shared", Members(100, kMembers + 100 * i), {}));
      }
    });
    const auto began = std::chrono::steady_clock::now();
    auto run = tests::RunProcess(argv, {.timeout = std::chrono::seconds(600)});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    feeder.request_stop();
    feeder.join();
    if (!run || run->exitCode != 0) {
      state.SkipWithError(run ? run->err.c_str() : run.error().Message().c_str());
      break;
    }
    std::vector<double> times;
    long messages = 0;
    std::istringstream lines(run->out);
    std::string word;
    double took = 0, deltas = 0, slowestDeltas = 0;
    long n = 0;
    while (lines >> word >> took >> n >> deltas) {
      times.push_back(took);
      messages += n;
      slowestDeltas = std::max(slowestDeltas, deltas);
    }
    std::sort(times.begin(), times.end());
    if (times.size() != static_cast<size_t>(kClients)) {
      state.SkipWithError("not every client reached InSync");
      break;
    }
    state.counters["join_to_insync_p50_ms"] = times[times.size() / 2] * 1000;
    state.counters["join_to_insync_max_ms"] = times.back() * 1000;
    state.counters["messages_per_join"] = static_cast<double>(messages) / kClients;
    state.counters["messages_per_s"] = static_cast<double>(messages + kDeltas * kClients) / wall;
    state.counters["deltas_to_all_ms"] = slowestDeltas * 1000;
    state.counters["deltas_delivered_per_s"] = kDeltas * kClients / slowestDeltas;

    auto done = std::make_shared<stdx::sync::WaitGroup>();
    done->Add(1);
    stop.Send(done);
    done->Wait();
    binderTask.join();
    processor.reset();
    binder.reset();
  }
}

void BM_PolicySyncJoins(benchmark::State& state) { Run(state, false); }
void BM_PolicySyncJoinsWithStalledClient(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_PolicySyncJoins)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicySyncJoinsWithStalledClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::tovak::policysync
