// bench/selector_index_bench.cc: the selector and named-port index at cluster scale.
//
//   build/bench/nerova_bench_selector_index                      every size, both modes
//   build/bench/nerova_bench_selector_index --benchmark_filter=/10000/
//
// The workload, from a seeded generator: N workload endpoints (10k, 50k, 100k) in 500
// namespaces. Each has an IPv4 and an IPv6 address, six own labels (app from 2,000 values,
// namespace, orchestrator, version, zone, a template hash) and tier on one in ten, the named
// ports http/TCP/8080 and metrics/TCP/9090, and its namespace profile with three labels (env,
// team of 50, name). 2,000 network sets of 1 to 5 networks, half with an app label, some over
// the endpoints' own ranges. 5,000 IP sets: 3,000 app == 'vN'; 1,000 on a namespace label
// (team or name, only profiles carry it: a parent scan); 900 app in {3 values}; 50 has(tier);
// 10 all(); 40 named-port sets on an app. Overlap suppression on (1) or off (0).
//
// One iteration builds the cluster and measures, as counters:
//   activate_total_s, activate_p50_us, activate_p99_us   UpdateIPSet of the 5,000 sets
//   change_p50_us, change_p99_us, events_per_change      one endpoint's app label changed
//                                                        (100,000 random changes)
//   ns_change_us, ns_change_endpoints                     one namespace profile's team label
//                                                        changed, rescanning its endpoints
//   strategy_<name>                                       scans by strategy while activating
//   rss_bytes_per_endpoint, rss_bytes_per_member          resident memory added by the endpoints,
//                                                        then by the counted members
// Lines are formatted at info level as in production and written nowhere.

#include "bench/process_memory.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/prometheus/registry.h"
#include "lib/selector/selector.h"
#include "lib/std/uniquelabels/map.h"
#include "platform/log/log.h"
#include "tovak/ip/addr.h"
#include "tovak/labelindex/metrics.h"
#include "tovak/labelindex/selector_index.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
namespace log = platform::log;
using Labels = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr int kNamespaces = 500;
constexpr int kApps = 2000;
constexpr int kNetworkSets = 2000;
constexpr int kChanges = 100000;

std::string Ns(int i) { return "ns-" + std::to_string(i % kNamespaces); }
std::string App(int v) { return "v" + std::to_string(v % kApps); }

Labels NamespaceLabels(int n, int team) {
  static const char* kEnvs[] = {"prod", "dev", "test"};
  return {{"pnns.env", kEnvs[n % 3]}, {"pnns.team", "t" + std::to_string(team % 50)}, {"pnns.name", Ns(n)}};
}

struct Endpoint {
  EndpointOrSetKey key;
  Labels labels;
  std::vector<ip::CIDR> nets;
  std::vector<std::string> profiles;
};

Endpoint MakeEndpoint(int i, std::mt19937& rng) {
  Endpoint ep{model::WorkloadEndpointKey{"node-" + std::to_string(i % 100), "k8s", Ns(i) + "/pod-" + std::to_string(i),
                                         "eth0"},
              {{"app", App(static_cast<int>(rng() % kApps))},
               {"nerova.dev/namespace", Ns(i)},
               {"nerova.dev/orchestrator", "k8s"},
               {"version", "r" + std::to_string(i % 5)},
               {"zone", "z" + std::to_string(i % 3)},
               {"pod-template-hash", std::to_string(i * 7919 % 100003)}},
              {},
              {"kns." + Ns(i)}};
  if (i % 10 == 0) {
    ep.labels["tier"] = "backend";
  }
  const uint32_t n = static_cast<uint32_t>(i);
  ep.nets.push_back(ip::MustParseCIDROrIP("10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) +
                                          "." + std::to_string(n & 255)));
  char v6[32];
  std::snprintf(v6, sizeof v6, "fd00::%x:%x", n >> 16, n & 0xffff);
  ep.nets.push_back(ip::MustParseCIDROrIP(v6));
  return ep;
}

std::vector<model::EndpointPort> Ports() {
  const auto tcp = api::numorstring::Protocol::FromName("TCP");
  return {model::EndpointPort{"http", tcp, 8080}, model::EndpointPort{"metrics", tcp, 9090}};
}

struct IPSetDef {
  std::string id;
  std::string selector;
  Protocol protocol = Protocol::kNone;
  std::string port = {};  // none for a selector set
};

std::vector<IPSetDef> IPSets(std::mt19937& rng) {
  auto app = [&] { return App(static_cast<int>(rng() % kApps)); };
  std::vector<IPSetDef> sets;
  for (int i = 0; i < 5000; ++i) {
    IPSetDef s{"s:" + std::to_string(i), ""};
    if (i < 3000) {
      s.selector = "app == '" + app() + "'";
    } else if (i < 4000) {
      s.selector = i % 2 ? "pnns.team == 't" + std::to_string(i % 50) + "'" : "pnns.name == '" + Ns(i) + "'";
    } else if (i < 4900) {
      s.selector = "app in {'" + app() + "', '" + app() + "', '" + app() + "'}";
    } else if (i < 4950) {
      s.selector = "has(tier)";
    } else if (i < 4960) {
      s.selector = "all()";
    } else {
      s.selector = "app == '" + app() + "'";
      s.protocol = i % 2 ? Protocol::kTCP : Protocol::kAny;
      s.port = i % 2 ? "http" : "metrics";
    }
    sets.push_back(std::move(s));
  }
  return sets;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_SelectorIndexScale(benchmark::State& state) {
  log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
  log::SetLevel(log::Level::kInfo);
  const int endpoints = static_cast<int>(state.range(0));
  const bool suppress = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::mt19937 rng(46);
    // The generator's own records exist before the measured growth starts.
    const std::vector<model::EndpointPort> ports = Ports();
    std::vector<Endpoint> eps;
    eps.reserve(endpoints);
    for (int i = 0; i < endpoints; ++i) {
      eps.push_back(MakeEndpoint(i, rng));
    }
    std::vector<IPSetDef> sets = IPSets(rng);
    std::vector<selector::SelectorConstPtr> selectors;
    for (const IPSetDef& s : sets) {
      selectors.push_back(*selector::Parse(s.selector));
    }
    std::vector<double> activate;
    activate.reserve(sets.size());
    std::vector<double> changes;
    changes.reserve(kChanges);
    bench::StartMeasuringRSS();
    const double rssStart = bench::StatusKB("VmRSS");
    prometheus::Registry registry;
    auto metrics = *RegisterMetrics(registry);
    auto index = std::make_unique<SelectorAndNamedPortIndex>(
        SelectorIndexOptions{.suppressOverlaps = suppress, .metrics = metrics});
    uint64_t events = 0;
    index->OnMemberAdded = [&](const std::string&, const IPSetMember&) { ++events; };
    index->OnMemberRemoved = [&](const std::string&, const IPSetMember&) { ++events; };
    for (int n = 0; n < kNamespaces; ++n) {
      index->UpdateParentLabels("kns." + Ns(n), NamespaceLabels(n, n));
    }
    for (const Endpoint& ep : eps) {
      index->UpdateEndpointOrSet(ep.key, stdx::uniquelabels::Make(ep.labels), ep.nets, ports, ep.profiles);
    }
    for (int k = 0; k < kNetworkSets; ++k) {
      std::vector<ip::CIDR> nets;
      for (int c = 1 + static_cast<int>(rng() % 5); c > 0; --c) {
        const int prefix = 16 + static_cast<int>(rng() % 13);
        const std::string base = rng() % 4 == 0 ? "10." + std::to_string(rng() % 2) + "." : "172." + std::to_string(16 + rng() % 16) + ".";
        nets.push_back(ip::MustParseCIDROrIP(base + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
                                             "/" + std::to_string(prefix)));
      }
      Labels labels{{"netset", "n" + std::to_string(k % 100)}};
      if (k % 2 == 0) labels["app"] = App(k);
      index->UpdateEndpointOrSet(EndpointOrSetKey(model::NetworkSetKey{"netset-" + std::to_string(k)}),
                                 stdx::uniquelabels::Make(labels), std::move(nets), {}, {});
    }
    const double rssEndpoints = bench::StatusKB("VmRSS");

    // Activation.
    events = 0;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < sets.size(); ++i) {
      const IPSetDef& s = sets[i];
      const Clock::time_point t = Clock::now();
      index->UpdateIPSet(s.id, selectors[i], s.protocol, s.port);
      activate.push_back(Micros(Clock::now() - t));
    }
    const double activateTotal = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t members = events;
    const double rssMembers = bench::StatusKB("VmRSS");
    for (const char* strategy : {"endpoint-full-scan", "endpoint-label-name", "endpoint-single-value",
                                 "endpoint-multi-value", "parent-label-name", "parent-single-value"}) {
      state.counters[std::string("strategy_") + strategy] =
          metrics->strategyEvals->Add({{"strategy", strategy}}).Value();
    }

    // Label changes of random endpoints.
    events = 0;
    for (int c = 0; c < kChanges; ++c) {
      Endpoint& ep = eps[rng() % eps.size()];
      ep.labels["app"] = App(static_cast<int>(rng() % kApps));
      stdx::uniquelabels::Map labels = stdx::uniquelabels::Make(ep.labels);
      const Clock::time_point t = Clock::now();
      index->UpdateEndpointOrSet(ep.key, std::move(labels), ep.nets, ports, ep.profiles);
      changes.push_back(Micros(Clock::now() - t));
    }
    const double eventsPerChange = static_cast<double>(events) / kChanges;

    // One namespace's team changes: every endpoint of it is rescanned.
    const Clock::time_point t = Clock::now();
    index->UpdateParentLabels("kns." + Ns(0), NamespaceLabels(0, 1));
    const double nsChange = Micros(Clock::now() - t);

    state.counters["activate_total_s"] = activateTotal;
    state.counters["activate_p50_us"] = Percentile(activate, 0.5);
    state.counters["activate_p99_us"] = Percentile(activate, 0.99);
    state.counters["change_p50_us"] = Percentile(changes, 0.5);
    state.counters["change_p99_us"] = Percentile(changes, 0.99);
    state.counters["events_per_change"] = eventsPerChange;
    state.counters["ns_change_us"] = nsChange;
    state.counters["ns_change_endpoints"] = endpoints / kNamespaces;
    state.counters["members"] = static_cast<double>(members);
    state.counters["rss_bytes_per_endpoint"] = (rssEndpoints - rssStart) * 1024 / (endpoints + kNetworkSets);
    state.counters["rss_bytes_per_member"] = members == 0 ? 0 : (rssMembers - rssEndpoints) * 1024 / static_cast<double>(members);
    index.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SelectorIndexScale)
    ->ArgsProduct({{10000, 50000, 100000}, {0, 1}})
    ->ArgNames({"endpoints", "suppress"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nerova::tovak::labelindex
