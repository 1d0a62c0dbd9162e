// bench/service_pickbench.cc: the service index under endpoint churn.
//
//   build/bench/nerova_bench_service_index --benchmark_filter=/2000
//
// The workload, from a seeded generator: N services (200 for a quick run, 2,000 at full size),
// each of 4 endpoint slices of 50 endpoints with 2 IPv4 addresses and 3 port entries (80/TCP,
// 53/UDP, 8443 without a protocol), every address unique; one "svc" and one "svcnoport" set per
// service. After the slices are stored every set is activated, then 10,000 slice updates each
// replace 10% of one slice's addresses. Figures (one iteration runs it all):
//   activation_ms      time to activate the 2N sets over the stored slices
//   update_p50_us, update_p99_us   per slice update, callbacks included
//   events_per_update  member events per update (40 additions and 40 removals expected); every
//                      update's events are checked against the true difference, and a mismatch
//                      fails the run
//   rss_slices_MB      resident growth for the stored slices (shared with the generator)
//   rss_sets_MB, bytes_per_member   resident growth for the active sets and their counts
// Lines are formatted at info level as in production and written nowhere.

#include "bench/process_memory.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/log/log.h"
#include "tovak/ip/addr.h"
#include "tovak/labelindex/ipsetmember/ipsetmember.h"
#include "tovak/serviceindex/service_index.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace nerova::tovak::serviceindex {
namespace {

namespace discovery = platform::k8s::discovery;
namespace log = platform::log;
using labelindex::ipsetmember::MakeIPPortProto;
using labelindex::ipsetmember::MakeSingleIP;
using labelindex::ipsetmember::Protocol;

constexpr int kSlicesPerService = 4;
constexpr int kEndpointsPerSlice = 50;
constexpr int kAddressesPerEndpoint = 2;
constexpr int kUpdates = 10000;
constexpr int kChangedAddresses = kEndpointsPerSlice * kAddressesPerEndpoint / 10;

struct PortEntry {
  uint16_t port;
  std::optional<std::string> protocol;
  Protocol member;
};
const std::vector<PortEntry>& Ports() {
  static const std::vector<PortEntry> ports = {
      {80, "TCP", Protocol::kTCP}, {53, "UDP", Protocol::kUDP}, {8443, std::nullopt, Protocol::kTCP}};
  return ports;
}

// The n-th address of 10.0.0.0/8.
ip::V4Addr Address(uint32_t n) { return ip::V4Addr::FromUint32((10u << 24) + n); }

std::string Service(int s) { return "svc-" + std::to_string(s); }

discovery::EndpointSlice MakeSlice(int s, int k, uint32_t& next) {
  discovery::EndpointSlice slice;
  slice.metadata.name = Service(s) + "-" + std::to_string(k);
  slice.metadata.namespaceName = "ns-" + std::to_string(s % 50);
  slice.metadata.labels[discovery::kLabelServiceName] = Service(s);
  slice.addressType = std::string(discovery::kAddressTypeIPv4);
  slice.endpoints.emplace();
  for (int e = 0; e < kEndpointsPerSlice; ++e) {
    discovery::Endpoint endpoint{.addresses = std::vector<std::string>{}};
    for (int a = 0; a < kAddressesPerEndpoint; ++a) {
      endpoint.addresses->push_back(Address(next++).String());
    }
    slice.endpoints->push_back(std::move(endpoint));
  }
  slice.ports.emplace();
  for (const PortEntry& p : Ports()) {
    slice.ports->push_back(discovery::EndpointPort{.protocol = p.protocol, .port = p.port});
  }
  return slice;
}

using Event = std::tuple<bool, std::string, IPSetMember>;  // added?, set ID, member

void BM_ServiceIndexChurn(benchmark::State& state) {
  log::StandardLogger().SetOutput(std::make_shared<log::NullWriter>());
  log::SetLevel(log::Level::kInfo);
  const int services = static_cast<int>(state.range(0));
  std::mt19937 rng(46);

  for (auto _ : state) {
    bench::StartMeasuringRSS();
    const double rssBefore = bench::StatusKB("VmRSS");
    std::vector<Event> events;
    events.reserve(1024);
    {
      ServiceIndex index;
      index.OnMemberAdded = [&](const std::string& id, const IPSetMember& m) { events.emplace_back(true, id, m); };
      index.OnMemberRemoved = [&](const std::string& id, const IPSetMember& m) { events.emplace_back(false, id, m); };

      uint32_t next = 0;
      // The index shares the slices with the generator, as it shares them with the datastore.
      std::vector<std::shared_ptr<const discovery::EndpointSlice>> slices;
      slices.reserve(static_cast<size_t>(services) * kSlicesPerService);
      for (int s = 0; s < services; ++s) {
        for (int k = 0; k < kSlicesPerService; ++k) {
          slices.push_back(std::make_shared<const discovery::EndpointSlice>(MakeSlice(s, k, next)));
          index.UpdateEndpointSlice(slices.back());
        }
      }
      const double rssSlices = bench::StatusKB("VmRSS") - rssBefore;

      uint64_t activationEvents = 0;
      const auto activationStart = std::chrono::steady_clock::now();
      for (int s = 0; s < services; ++s) {
        const std::string service = slices[static_cast<size_t>(s) * kSlicesPerService]->metadata.namespaceName + "/" +
                                    Service(s);
        index.UpdateIPSet("svc:" + Service(s), service);
        index.UpdateIPSet("svcnoport:" + Service(s), service);
        activationEvents += events.size();
        events.clear();
      }
      const auto activation = std::chrono::steady_clock::now() - activationStart;
      const uint64_t wantActivation =
          static_cast<uint64_t>(services) * kSlicesPerService * kEndpointsPerSlice * kAddressesPerEndpoint *
          (Ports().size() + 1);
      if (activationEvents != wantActivation) {
        state.SkipWithError("activation emitted other members than the slices hold");
        return;
      }
      const double rssSets = bench::StatusKB("VmRSS") - rssBefore - rssSlices;

      std::vector<double> micros;
      micros.reserve(kUpdates);
      uint64_t updateEvents = 0;
      std::vector<Event> want;
      for (int u = 0; u < kUpdates; ++u) {
        const size_t pick = std::uniform_int_distribution<size_t>(0, slices.size() - 1)(rng);
        discovery::EndpointSlice slice = *slices[pick];
        const int s = static_cast<int>(pick / kSlicesPerService);
        want.clear();
        std::vector<int> slots(kEndpointsPerSlice * kAddressesPerEndpoint);
        for (size_t i = 0; i < slots.size(); ++i) {
          slots[i] = static_cast<int>(i);
        }
        std::shuffle(slots.begin(), slots.end(), rng);
        for (int c = 0; c < kChangedAddresses; ++c) {
          std::string& text = (*(*slice.endpoints)[slots[c] / kAddressesPerEndpoint].addresses)[slots[c] %
                                                                                                kAddressesPerEndpoint];
          const ip::V4Addr old = *ip::FromString(text)->V4();
          const ip::V4Addr fresh = Address(next++);
          text = fresh.String();
          for (const PortEntry& p : Ports()) {
            want.emplace_back(false, "svc:" + Service(s), MakeIPPortProto(ip::Addr(old), p.port, p.member));
            want.emplace_back(true, "svc:" + Service(s), MakeIPPortProto(ip::Addr(fresh), p.port, p.member));
          }
          want.emplace_back(false, "svcnoport:" + Service(s), MakeSingleIP(ip::Addr(old)));
          want.emplace_back(true, "svcnoport:" + Service(s), MakeSingleIP(ip::Addr(fresh)));
        }
        slices[pick] = std::make_shared<const discovery::EndpointSlice>(std::move(slice));
        events.clear();
        const auto start = std::chrono::steady_clock::now();
        index.UpdateEndpointSlice(slices[pick]);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        updateEvents += events.size();
        std::sort(events.begin(), events.end());
        std::sort(want.begin(), want.end());
        if (events != want) {
          state.SkipWithError("a slice update emitted other events than its true difference");
          return;
        }
      }
      std::sort(micros.begin(), micros.end());
      state.counters["activation_ms"] = std::chrono::duration<double, std::milli>(activation).count();
      state.counters["update_p50_us"] = micros[micros.size() / 2];
      state.counters["update_p99_us"] = micros[micros.size() * 99 / 100];
      state.counters["events_per_update"] = static_cast<double>(updateEvents) / kUpdates;
      state.counters["rss_slices_MB"] = rssSlices / 1024;
      state.counters["rss_sets_MB"] = rssSets / 1024;
      state.counters["bytes_per_member"] = rssSets * 1024 / static_cast<double>(wantActivation);
    }
  }
}
BENCHMARK(BM_ServiceIndexChurn)->Arg(200)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nerova::tovak::serviceindex
