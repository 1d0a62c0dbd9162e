// The template functions on their hot paths:
//   - gets of "/nerova/bgp/v1/host/*/ip_addr_v4" over 10,000 keys (1,000 hosts of ten keys),
//     which glob-matches every key;
//   - bgpFilterBIRDFuncs over 50 filters of 20 rules each.
//
// Go's path.Match over the same keys, for comparison (from the repository root):
//   go run bench/testdata/confd_gets_reference.go
// It prints the time per pass and the number of matches; matches here must agree.

#include "confd/pkg/bgpfilter/bgpfilter.h"
#include "confd/pkg/template/template.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace nerova::confd {
namespace {

constexpr std::string_view kHostKeys[] = {"ip_addr_v4", "ip_addr_v6", "as_num", "network_v4", "network_v6",
                                          "rr_cluster_id", "vxlan_tunnel", "labels", "peer_v4", "peer_v6"};

void BM_GetsOverKeySpace(benchmark::State& state) {
  tmpl::KeyStore keys;
  for (int host = 0; host < 1000; ++host) {
    for (const std::string_view key : kHostKeys) {
      keys.Set(fmt::format("/nerova/bgp/v1/host/node-{}/{}", host, key), "10.0.0.1");
    }
  }
  size_t matches = 0;
  for (auto _ : state) {
    auto pairs = keys.GetAll("/nerova/bgp/v1/host/*/ip_addr_v4");
    matches = pairs->size();
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_GetsOverKeySpace);

std::string Rule(int i) {
  return fmt::format(
      R"({{"cidr":"10.{}.0.0/16","matchOperator":"In","prefixLength":{{"max":24}},"interface":"eth*",)"
      R"("communities":{{"values":["65000:{}"]}},"action":"Accept","operations":[{{"addCommunity":{{"value":"65000:1"}}}},)"
      R"({{"prependASPath":{{"prefix":[65001,65002]}}}},{{"setPriority":{{"value":{}}}}}]}})",
      i % 256, i, 1 + i);
}

void BM_BGPFilterBIRDFuncs(benchmark::State& state) {
  std::vector<std::string> rules;
  for (int i = 0; i < 20; ++i) {
    rules.push_back(Rule(i));
  }
  const std::string list = fmt::format("[{}]", fmt::join(rules, ","));
  std::vector<store::KVPair> pairs;
  for (int f = 0; f < 50; ++f) {
    pairs.push_back({fmt::format("/nerova/resources/v3/bgpfilters/filter-{}", f),
                     fmt::format(R"({{"kind":"BGPFilter","spec":{{"importV4":{},"exportV4":{}}}}})", list, list)});
  }
  size_t lines = 0;
  for (auto _ : state) {
    auto out = bgpfilter::BGPFilterBIRDFuncs(pairs, 4);
    lines = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_BGPFilterBIRDFuncs);

}  // namespace
}  // namespace nerova::confd
