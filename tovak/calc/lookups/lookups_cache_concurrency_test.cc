// Readers over every lookup while the graph's task writes and removal alarms fire: run under
// ThreadSanitizer (label "concurrency"). The checks hold whatever the interleaving.

#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/calc/updates.h"
#include "tovak/calc/lookups/endpoint_lookups_cache.h"
#include "tovak/calc/lookups/lookups_cache_concurrency_testing.h"
#include "tovak/calc/lookups/networkset_lookups_cache.h"
#include "tovak/calc/lookups/policy_lookups_cache.h"
#include "tovak/calc/lookups/service_lookups_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace lookupsconcurrencytesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using namespace std::chrono_literals;
using tests::calc::Deletion;
using tests::calc::Put;

// Must not exceed 256, because Addr writes the index as the last octet of an IPv4 address.
constexpr int kEndpoints = 64;
constexpr int kReaders = 8;

// Index i ties everything together: address 10.2.0.i belongs to endpoint, node n<i>, policy p<i>,
// service s<i> and set ns/set<i>. A reader that finds an entry can thus check it against i alone,
// while a missing entry is no fault, since the writer keeps deleting and restoring them.
TEST(LookupsCacheConcurrency, ReadersNeverSeeAHalfWrittenEntry) {
  // Declared before the endpoint cache so that it is destroyed after it; the cache runs its
  // delayed removals on this clock.
  stdx::clock::FakeClock clock;
  auto endpoints = NewEndpointLookupsCache({.deletionDelay = 10s, .clock = &clock});
  PolicyLookupsCache policies;
  ServiceLookupsCache services;
  NetworkSetLookupsCache sets;
  // Endpoint, service and network-set updates arrive through these dispatchers. The policy cache
  // is not registered, as the writer calls it directly.
  dispatcher::Dispatcher all, remote;
  endpoints->RegisterWith({.allUpdates = &all, .remoteEndpoints = &remote});
  services.RegisterWith({.allUpdates = &all});
  sets.RegisterWith({.allUpdates = &all});

  std::atomic<bool> stop{false};
  // Readers count mismatches instead of asserting, so they keep running and the main thread checks
  // the total once they have joined.
  std::atomic<int> faults{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // Different starting points spread the readers out: reader 0 looks at index 1 first, reader
      // 7 at index 8.
      int i = r;
      while (!stop.load()) {
        i = (i + 1) % kEndpoints;
        const IPBytes ip = *IPStringToArray(Addr(i));
        if (auto [ep, found] = endpoints->GetEndpoint(ip); found) {
          // Holds for a record already marked deleted too, because the label and key checked here
          // are the same in each generation.
          if (ep->Labels().GetString("ip") != Addr(i) || ep->Key().String() != Wep(i).String()) faults++;
          (void)endpoints->IsEndpointDeleted(*ep);
        }
        if (auto [node, found] = endpoints->GetNode(ip); found && node != "n" + std::to_string(i)) faults++;
        // Rule index 0 is the allow rule the writer puts first, so p5 must give
        // default|gnp:p5|allow whenever it is found.
        if (auto id = policies.GetRuleIDFromNFLOGPrefix(NFLOGPrefixKeyFromString("API0|gnp/p" + std::to_string(i)))) {
          if (id->Name != "p" + std::to_string(i) || id->GetFlowLogPolicyName() != "default|gnp:p" + std::to_string(i) + "|allow") {
            faults++;
          }
        }
        // Protocol 6 is TCP, matching the port the writer publishes on each service's cluster IP.
        if (auto [port, found] = services.GetServiceFromPreDNATDest(ip, 80, 6); found && port.name != "s" + std::to_string(i)) {
          faults++;
        }
        if (auto [set, found] = sets.GetNetworkSetFromIPWithNamespace(ip, "ns"); found) {
          if (set->Key().Get<model::NetworkSetKey>()->name != "ns/set" + std::to_string(i)) faults++;
        }
        // The dumps and full listings walk whole tables, so each reader makes them only once per
        // 64 lookups.
        if (i == 0) {
          (void)sets.DumpNetworksets();
          (void)endpoints->GetAllEndpointData();
          (void)endpoints->GetEndpointKeys();
          (void)endpoints->DumpEndpoints();
          (void)policies.Dump();
        }
        lookups++;
      }
    });
  }

  // The removal alarms fire on a thread of their own.
  std::atomic<bool> writing{true};
  std::thread timers([&] {
    while (writing.load()) {
      // The deletion delay is 10s, so ten of these steps bring a removal due. They run while the
      // writer is still putting endpoints back.
      clock.Advance(1s);
      std::this_thread::yield();
    }
  });

  // The graph's task.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < kEndpoints; ++i) {
      // Each endpoint is deleted every third round and rewritten in the other two. In round 0,
      // index 0 is deleted before it was ever put, which covers deletion of an unknown key.
      if ((i + round) % 3 == 0) {
        remote.OnUpdate(Deletion(Wep(i)));
      } else {
        remote.OnUpdate(Put(Wep(i), Value(i, round)));
      }
      const model::PolicyKey pk{.name = "p" + std::to_string(i), .kind = "GlobalNetworkPolicy"};
      // The periods differ, 3 for endpoints, 4 for policies, 5 for nodes and 6 for sets, so the
      // kinds of entry present for one index keep changing in combination.
      if ((i + round) % 4 == 0) {
        policies.OnPolicyInactive(pk);
      } else {
        model::Policy p;
        p.tier = "default";
        p.inboundRules = std::vector<model::Rule>{Rule("allow"), Rule("deny")};
        policies.OnPolicyActive(pk, p);
      }
      apis::internalapi::Node node;
      node.spec.ipv4VXLANTunnelAddr = Addr(i);
      const model::ResourceKey nk{.name = "n" + std::to_string(i), .kind = "Node"};
      (i + round) % 5 == 0 ? all.OnUpdate(Deletion(nk)) : all.OnUpdate(Put(nk, node));
      model::NetworkSet set;
      set.nets = std::vector<net::IPNet>{net::MustParseCIDR(Addr(i) + "/32")};
      const model::NetworkSetKey setKey{.name = "ns/set" + std::to_string(i)};
      (i + round) % 6 == 0 ? all.OnUpdate(Deletion(setKey)) : all.OnUpdate(Put(setKey, set));
      platform::k8s::core::Service svc;
      svc.spec.clusterIPs = {Addr(i)};
      // The port name flips between p0 and p1, so each round changes the service although its
      // address and number stay the same.
      svc.spec.ports = {{.name = "p" + std::to_string(round % 2), .protocol = "TCP", .port = 80}};
      all.OnUpdate(Put(model::ResourceKey{.name = "s" + std::to_string(i), .namespaceName = "ns",
                                          .kind = std::string(model::kKindKubernetesService)},
                       svc));
    }
  }
  // Must come before the join, since the timer thread loops until it sees this. Afterwards only
  // the main thread moves the clock.
  writing = false;
  timers.join();
  // Every reader has looked at least once more after the writes.
  const long seen = lookups.load();
  while (lookups.load() < seen + kReaders) std::this_thread::yield();
  // Readers hold references to this function's locals, so they have to stop and join before the
  // caches go out of scope.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);

  // Every deletion's removal is due once the clock passes the period.
  clock.Advance(11s);
  for (const auto& key : endpoints->GetEndpointKeys()) {
    auto ep = EndpointKeyOf(key);
    ASSERT_TRUE(ep);
  }
  // The 11s step exceeds the 10s delay, so a record still marked as deleted here would mean its
  // removal was lost.
  EXPECT_TRUE(std::ranges::all_of(endpoints->GetAllEndpointData(), [&](const EndpointDataPtr& d) {
    return !endpoints->IsEndpointDeleted(*d);
  }));
  // A key left without its record, or a record without its key, would make the counts differ.
  EXPECT_EQ(endpoints->GetAllEndpointData().size(), endpoints->GetEndpointKeys().size());
}

}  // namespace
}  // namespace nerova::tovak::calc
