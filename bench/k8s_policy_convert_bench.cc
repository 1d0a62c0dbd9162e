// bench/k8s_policy_convert_bench.cc: what the policy agent does with a large cluster's network
// policies at start-up and on every resync: convert each Kubernetes network policy into the
// system's policy, alone and behind a paged list of the in-process face of the test API server.
//
// NEROVA_BENCH_POLICIES policies (20,000 by default) in 100 namespaces, each with 5 ingress
// rules of 5 port entries (TCP and UDP numbers, a range and a named port) and 2 peers (a pod
// selector with a namespace selector, and an IP block with an exception).
//
// Benchmarks (items are policies):
//   BM_ConvertNetworkPolicies   the decoded policies through K8sNetworkPolicyToNerova;
//                               allocs_per_policy counts this thread's allocations
//   BM_ListAndConvert           every page of 500 requested from the server, decoded and
//                               converted by the paged list (the server answers on this thread,
//                               so its allocations are counted too)
//
//   build/bench/nerova_bench_k8s_policy_convert --benchmark_min_time=1

#include "bench/allocation_counter.h"
#include "lib/backend/k8s/conversion/network_policy.h"
#include "lib/backend/k8s/resources/paged_list.h"
#include "lib/backend/model/resource.h"
#include "lib/std/context/context.h"
#include "lib/std/json/json.h"
#include "platform/k8s/client/clientset.h"
#include "platform/log/log.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace nerova::bench {
namespace {

namespace client = platform::k8s::client;
namespace conversion = backend::k8s::conversion;
namespace networking = platform::k8s::networking;
namespace model = backend::model;
namespace resources = backend::k8s::resources;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;

// Policy i goes to namespace i % 100, so the default 20,000 policies put 200 in each.
constexpr int kNamespaces = 100;

// Unset, non-numeric, zero and negative settings end as the default, because atoi gives 0 for text
// that does not begin with a number.
int PolicyCount() {
  const char* text = std::getenv("NEROVA_BENCH_POLICIES");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 20'000;
}

// Builds policy i from its index alone, so runs of the same size load the same data. Policy 123 is
// policy-000123 in ns-023 and selects app-23.
Json MakePolicy(int i) {
  Json ingress = Json::array();
  for (int r = 0; r < 5; ++r) {
    // The JSON library turns a brace list into an object when each item is a pair that starts with
    // a string, and into an array otherwise. An extra or missing pair of braces therefore changes
    // the document's shape. The second entry names no protocol, which Kubernetes reads as TCP.
    Json ports = {{{"protocol", "TCP"}, {"port", 80 + r}},
                  {{"port", 81 + r}},
                  {{"protocol", "UDP"}, {"port", 53}},
                  {{"protocol", "TCP"}, {"port", 8000}, {"endPort", 8100 + r}},
                  {{"protocol", "TCP"}, {"port", fmt::format("http-{}", r)}}};
    // Both selectors sit in one peer object, so a pod has to match the two together; the IP block
    // needs a peer of its own. The app label wraps at 50: policy 48 names app-48, app-49, app-0,
    // app-1 and app-2 over its five rules.
    Json peers = {{{"podSelector", {{"matchLabels", {{"app", fmt::format("app-{}", (i + r) % 50)}, {"tier", "web"}}}}},
                   {"namespaceSelector",
                    {{"matchExpressions", {{{"key", "env"}, {"operator", "In"}, {"values", {"prod", "stage"}}}}}}}},
                  {{"ipBlock", {{"cidr", fmt::format("10.{}.0.0/16", r)}, {"except", {fmt::format("10.{}.1.0/24", r)}}}}}};
    ingress.push_back({{"ports", ports}, {"from", peers}});
  }
  return {{"metadata", {{"name", fmt::format("policy-{:06}", i)}, {"namespace", fmt::format("ns-{:03}", i % kNamespaces)}}},
          {"spec",
           {{"podSelector", {{"matchLabels", {{"app", fmt::format("app-{}", i % 50)}}}}},
            {"policyTypes", {"Ingress"}},
            {"ingress", ingress}}}};
}

struct Cluster {
  std::unique_ptr<ApiServer> server;
  // Reaches the server through a pointer that does not own it, so the server has to live at least
  // as long.
  std::shared_ptr<client::Clientset> clientset;
  int policies = 0;
  std::vector<networking::NetworkPolicy> decoded;
};

// Builds the cluster on the first call and hands the same one to both benchmarks. The library may
// call a benchmark function several times while it settles the iteration count, and the static
// keeps seeding out of the later calls. The object is left allocated until the process ends, so no
// destructor runs at exit.
Cluster& Prepared() {
  static Cluster* cluster = [] {
    // Set before seeding, and for the whole process, so that info lines add no work to the timed
    // loops.
    platform::log::StandardLogger().SetLevel(platform::log::Level::kWarning);
    auto* c = new Cluster;
    c->policies = PolicyCount();
    c->server = std::make_unique<ApiServer>(tests::k8s_apiserver::Options{.historyLimit = 16});
    const tests::k8s_apiserver::ResourceId resource{"networking.k8s.io", "v1", "networkpolicies"};
    for (int i = 0; i < c->policies; ++i) {
      auto stored = c->server->Seed(resource, MakePolicy(i));
      if (!stored) {
        std::abort();
      }
      // Decodes the text the server hands back rather than MakePolicy's own JSON, so the first
      // benchmark converts policies in their stored form. A failure aborts, since a smaller set
      // would change what the figures mean.
      auto policy = stdx::json::Decode<networking::NetworkPolicy>(stored->dump());
      if (!policy) {
        std::abort();
      }
      c->decoded.push_back(std::move(*policy));
    }
    // The empty deleter leaves the transport with the server, which owns it; a normal shared
    // pointer would delete it a second time.
    std::shared_ptr<client::Transport> transport(&c->server->InProcess(), [](client::Transport*) {});
    c->clientset = std::make_shared<client::Clientset>(transport, client::ClientOptions{.qps = 0});
    return c;
  }();
  return *cluster;
}

void BM_ConvertNetworkPolicies(benchmark::State& state) {
  Cluster& cluster = Prepared();
  // Read after Prepared(), so the allocations of seeding and decoding stay out of the count.
  const uint64_t allocations = AllocationsOnThisThread();
  for (auto _ : state) {
    for (const networking::NetworkPolicy& policy : cluster.decoded) {
      auto converted = conversion::K8sNetworkPolicyToNerova(policy);
      // A result can carry a pair and an error together. This check wants a pair and no error, so
      // a partly converted policy stops the run.
      if (!converted.pair || converted.error) {
        state.SkipWithError("a policy did not convert whole");
        return;
      }
      benchmark::DoNotOptimize(converted);
    }
  }
  // One iteration converts the whole set, so 3 iterations over 20,000 policies count as 60,000
  // items.
  const double policies = static_cast<double>(state.iterations()) * static_cast<double>(cluster.decoded.size());
  state.SetItemsProcessed(static_cast<int64_t>(policies));
  state.counters["allocs_per_policy"] = static_cast<double>(AllocationsOnThisThread() - allocations) / policies;
}

void BM_ListAndConvert(benchmark::State& state) {
  Cluster& cluster = Prepared();
  const std::shared_ptr<const client::RestClient> rest = cluster.clientset->RestFor("networking.k8s.io", "v1");
  const model::ResourceListOptions all{.kind = std::string(model::kKindKubernetesNetworkPolicy)};
  // Fetches one page: the options choose it, the body is decoded as a list, and a failed request
  // returns its error before any decoding. It captures rest by reference, so it must not be used
  // after this function returns.
  const resources::PageFunc<networking::NetworkPolicyList> page =
      [&](const Context& ctx, const client::ListOptions& options) -> Result<networking::NetworkPolicyList> {
    NEROVA_TRY(std::string body, rest->List(ctx, {.resource = "networkpolicies"}, options));
    return stdx::json::Decode<networking::NetworkPolicyList>(body);
  };
  const resources::ConvertK8sResourceToKVPairs<networking::NetworkPolicy> convert =
      [](networking::NetworkPolicy&& policy) -> Result<std::vector<model::KVPair>> {
    auto converted = conversion::K8sNetworkPolicyToNerova(policy);
    // Only a missing pair counts as a failure here, and the error is then read without a check, so
    // the converter has to set one whenever it gives no pair.
    if (!converted.pair) {
      return *converted.error;
    }
    return std::vector<model::KVPair>{std::move(*converted.pair)};
  };
  const platform::log::Entry logCxt = platform::log::WithField("kind", "KubernetesNetworkPolicy");
  const Context ctx = Context::Background();
  const uint64_t allocations = AllocationsOnThisThread();
  for (auto _ : state) {
    auto list = resources::PagedList<networking::NetworkPolicyList>(ctx, logCxt, "", all, convert, page);
    // The size check catches a list that ends early or loses a policy, which would otherwise look
    // like a faster run.
    if (!list || list->kvPairs.size() != static_cast<size_t>(cluster.policies)) {
      state.SkipWithError("the list did not give every policy");
      return;
    }
    benchmark::DoNotOptimize(list);
  }
  const double policies = static_cast<double>(state.iterations()) * cluster.policies;
  state.SetItemsProcessed(static_cast<int64_t>(policies));
  state.counters["allocs_per_policy"] = static_cast<double>(AllocationsOnThisThread() - allocations) / policies;
}

BENCHMARK(BM_ConvertNetworkPolicies)->Unit(benchmark::kMillisecond);
// Rates come from wall time here, while the benchmark above keeps the library's default of CPU
// time.
BENCHMARK(BM_ListAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nerova::bench
