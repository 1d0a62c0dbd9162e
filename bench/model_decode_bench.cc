// bench/model_decode_bench.cc: what a receiver does with a datastore snapshot: every stored
// path read back into its key, and every stored value decoded by that key, over two snapshots of
// (path, bytes) pairs, each built once, outside the timed loops, by the first benchmark that reads
// it.
//
// The v3 snapshot holds 50,000 workload endpoints (v3 internal resources), 5,000 v3 network
// policies (namespaced and global) and 20,000 v1 allocation blocks (/26, partly allocated).
//
// The full snapshot is what a node's policy agent receives at its initial sync on a large
// cluster (106,000 pairs):
//   - 50,000 v1 workload endpoints (8 labels, one of 500 label sets; 1 or 2 IPv4 nets; 2 ports);
//   - 5,000 v1 policies, namespaced and global (10 rules on average, 1% with 200 rules);
//   - 1,000 profiles, each as its rules and its labels (2,000 pairs);
//   - 20,000 v1 allocation blocks (/26, all 64 ordinals allocated, 16 attribute records);
//   - 1,000 v3 objects of each of the 29 registered resource kinds, small but complete, and the
//     TovakConfiguration ones with every field set.
//
// Benchmarks (the ".../full" ones read the full snapshot, the others the v3 one):
//   BM_ParsePaths        path -> key alone, 1 and 8 threads; on 1 thread also allocs_per_parse
//   BM_DecodeValues      bytes -> value alone, by the key built with the snapshot; 1 and 8 threads
//   BM_ParseAndDecode    both, as a receiver does them; 1 and 8 threads
//   BM_HoldAllDecoded    the whole snapshot parsed and decoded once on one thread, keeping every
//                        decoded pair; its time is the whole-snapshot figure (destroying the
//                        pairs afterwards is not timed). held_MB is the growth of the resident
//                        set, peak_rss_MB the process's peak during the benchmark (free heap
//                        memory is first given back and the peak reset to the current size). Benchmarks run in the order below, so the v3 peak
//                        counts only the v3 snapshot's pairs besides its values, while the full
//                        peak also counts the v3 snapshot, built by then (about 200 MB more;
//                        --benchmark_filter=/full leaves it out).
//   BM_RawWalk/full      the reference of the whole-snapshot figure: the same value bytes, in the
//                        same order on one thread, walked by simdjson's On-Demand parser alone
//                        (every key and string unescaped, every number and literal read, nothing
//                        kept); bytes/s beside BM_HoldAllDecoded/full's is the decoder's share
//   BM_DecodeBesideGo/<set>  the full snapshot's values (all, or those of one kind) decoded
//                        here and by Go's encoding/json into the reference programs' mirror
//                        records: the fastest of five rounds on one thread (ours: of five or
//                        more, over 15 s at least) and the heap held after decoding, each
//                        side's and their ratio (ours / Go)
//   BM_SerializeValue/<kind>  key/value -> stored bytes for one value kind, 1 thread, cycling
//                        over 1,000 values of that kind built as for the snapshots (one
//                        TovakConfiguration with every field set).
// The per-pair benchmarks visit the pairs in a fixed order that jumps across the snapshot, so
// that every run, however short, reads the snapshot's mix of kinds. Items are pairs (values for
// BM_SerializeValue); bytes are those of the paths and values read or written.
//
//   build/bench/nerova_bench_model_decode --benchmark_min_time=1
//   build/bench/nerova_bench_model_decode --benchmark_filter=/full --benchmark_min_time=1

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/constants/constants.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/numorstring/asnumber.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/profile.h"
#include "api/rule.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "api/tovak_configuration_testing.h"
#include "bench/process_memory.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/block.h"
#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/path.h"
#include "lib/backend/model/policy.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/serialize.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/net/mac.h"
#include "lib/net/prefix.h"
#include "lib/std/uniquelabels/map.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/k8s/meta/int_or_string.h"
#include "tests/support/go_reference.h"
#include "tests/support/model_snapshot.h"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Every allocation is counted, by the thread that makes it, so that a single-threaded run can
// report the allocations one path parse makes. While a thread measures what decoded values hold
// (countingHeld), the bytes it allocates and frees are counted too, as the allocator rounds
// them; only then is the allocator asked for each block's size, so the timed loops pay no look-up
// the decoder itself does not make. The counts are per thread so that counting adds no shared
// cache line to the multi-threaded runs. The replacements pair malloc with free, which g++ cannot
// see through the inlined standard allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local uint64_t allocations = 0;
thread_local bool countingHeld = false;
thread_local int64_t heldBytes = 0;

void Release(void* p) noexcept {
  if (countingHeld && p != nullptr) {
    heldBytes -= static_cast<int64_t>(malloc_usable_size(p));
  }
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    if (countingHeld) {
      heldBytes += static_cast<int64_t>(malloc_usable_size(p));
    }
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }

namespace nerova::backend::model {
namespace {

namespace internalapi = apis::internalapi;
using tests::model_snapshot::FullPairs;
using tests::model_snapshot::Pair;
using tests::model_snapshot::V3Pairs;

// ---- The benchmarks ----

// Which snapshot a benchmark reads.
enum class Snapshot { kV3, kFull };

// The snapshot is built by the first thread to get here, before any timing starts.
template <Snapshot kSnapshot>
const std::vector<Pair>& Prepared(benchmark::State& state) {
  const std::vector<Pair>& pairs = kSnapshot == Snapshot::kV3 ? V3Pairs() : FullPairs();
  state.counters["pairs"] = benchmark::Counter(static_cast<double>(pairs.size()), benchmark::Counter::kAvgThreads);
  return pairs;
}

// The pairs in an order that jumps across the snapshot by a fixed prime stride, which divides
// neither snapshot's size, so that every pair comes up once per round. The snapshots are built
// kind by kind: walking them in order, a run shorter than one round would time its first kinds
// alone, whereas this way any run reads the snapshot's mix. Each thread starts elsewhere.
class Walk {
 public:
  Walk(const std::vector<Pair>& pairs, const benchmark::State& state)
      : pairs_(pairs), next_(static_cast<size_t>(state.thread_index()) * 104729 % pairs.size()) {}

  const Pair& Next() {
    const Pair& pair = pairs_[next_];
    next_ = (next_ + kStride) % pairs_.size();
    return pair;
  }

 private:
  static constexpr size_t kStride = 7919;

  const std::vector<Pair>& pairs_;
  size_t next_;
};

template <Snapshot kSnapshot>
void BM_ParsePaths(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  Walk walk(pairs, state);
  size_t bytes = 0;
  const uint64_t allocationsBefore = allocations;
  for (auto _ : state) {
    const Pair& pair = walk.Next();
    std::optional<Key> key = KeyFromDefaultPath(pair.path);
    benchmark::DoNotOptimize(key);
    bytes += pair.path.size();
  }
  if (state.threads() == 1) {
    // The key's holder and those of its strings that outgrow the short-string buffer.
    state.counters["allocs_per_parse"] =
        static_cast<double>(allocations - allocationsBefore) / static_cast<double>(state.iterations());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <Snapshot kSnapshot>
void BM_DecodeValues(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  Walk walk(pairs, state);
  size_t bytes = 0;
  for (auto _ : state) {
    const Pair& pair = walk.Next();
    Result<Value> value = ParseValue(pair.key, pair.bytes);
    benchmark::DoNotOptimize(value);
    bytes += pair.bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <Snapshot kSnapshot>
void BM_ParseAndDecode(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  Walk walk(pairs, state);
  size_t bytes = 0;
  for (auto _ : state) {
    const Pair& pair = walk.Next();
    std::optional<Key> key = KeyFromDefaultPath(pair.path);
    if (!key) {
      state.SkipWithError("a snapshot path did not parse");
      break;
    }
    Result<Value> value = ParseValue(*key, pair.bytes);
    benchmark::DoNotOptimize(value);
    bytes += pair.path.size() + pair.bytes.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

size_t ValueBytes(const std::vector<Pair>& pairs) {
  size_t bytes = 0;
  for (const Pair& pair : pairs) {
    bytes += pair.bytes.size();
  }
  return bytes;
}

namespace ondemand = simdjson::ondemand;

// Reads every part of one value (a document's root or a value inside it); false on an error.
template <class Source>
bool Touch(Source& source, uint64_t& sink) {
  ondemand::json_type type;
  if (source.type().get(type)) {
    return false;
  }
  switch (type) {
    case ondemand::json_type::object: {
      ondemand::object object;
      if (source.get_object().get(object)) {
        return false;
      }
      for (auto member : object) {
        ondemand::field field;
        std::string_view key;
        if (std::move(member).get(field) || field.unescaped_key().get(key) || !Touch(field.value(), sink)) {
          return false;
        }
        sink += key.size();
      }
      return true;
    }
    case ondemand::json_type::array: {
      ondemand::array array;
      if (source.get_array().get(array)) {
        return false;
      }
      for (auto element : array) {
        ondemand::value value;
        if (std::move(element).get(value) || !Touch(value, sink)) {
          return false;
        }
      }
      return true;
    }
    case ondemand::json_type::string: {
      std::string_view text;
      if (source.get_string().get(text)) {
        return false;
      }
      sink += text.size();
      return true;
    }
    case ondemand::json_type::number: {
      ondemand::number number;
      if (source.get_number().get(number)) {
        return false;
      }
      sink += static_cast<uint64_t>(number.is_double() ? 1 : 2);
      return true;
    }
    case ondemand::json_type::boolean: {
      bool value = false;
      if (source.get_bool().get(value)) {
        return false;
      }
      sink += value ? 1 : 0;
      return true;
    }
    case ondemand::json_type::null: {
      bool null = false;
      return !source.is_null().get(null) && null;
    }
  }
  return false;
}

template <Snapshot kSnapshot>
void BM_RawWalk(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  ondemand::parser parser;
  std::string padded;
  uint64_t sink = 0;
  for (auto _ : state) {
    for (const Pair& pair : pairs) {
      // Copied into a padded buffer, as the decoder copies each text.
      padded.assign(pair.bytes);
      padded.reserve(padded.size() + simdjson::SIMDJSON_PADDING);
      ondemand::document document;
      if (parser.iterate(padded.data(), padded.size(), padded.capacity()).get(document) || !Touch(document, sink)) {
        state.SkipWithError("a snapshot value did not walk");
        return;
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ValueBytes(pairs)));
}

// The whole snapshot parsed and decoded into pairs held at once, as after an initial sync.
template <Snapshot kSnapshot>
void BM_HoldAllDecoded(benchmark::State& state) {
  const std::vector<Pair>& pairs = Prepared<kSnapshot>(state);
  bench::StartMeasuringRSS();
  const double before = bench::StatusKB("VmRSS");
  double held = 0;
  // Outside the loop, so that the time is that of decoding, not of destroying the pairs after.
  std::vector<KVPair> decoded;
  for (auto _ : state) {
    decoded.clear();
    decoded.reserve(pairs.size());
    for (const Pair& pair : pairs) {
      std::optional<Key> key = KeyFromDefaultPath(pair.path);
      if (!key) {
        state.SkipWithError("a snapshot path did not parse");
        return;
      }
      Result<Value> value = ParseValue(*key, pair.bytes);
      if (!value) {
        state.SkipWithError("a snapshot value did not decode");
        return;
      }
      decoded.push_back(KVPair{.key = std::move(*key), .value = std::move(*value)});
    }
    held = bench::StatusKB("VmRSS") - before;
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ValueBytes(pairs)));
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
  state.counters["held_MB"] = held / 1024;
  state.counters["held_bytes_per_pair"] = held * 1024 / static_cast<double>(pairs.size());
}

// Registered in this order, which is the order they run in: see the file comment on the peaks.
BENCHMARK_TEMPLATE(BM_ParsePaths, Snapshot::kV3)->Name("BM_ParsePaths")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_DecodeValues, Snapshot::kV3)->Name("BM_DecodeValues")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ParseAndDecode, Snapshot::kV3)->Name("BM_ParseAndDecode")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HoldAllDecoded, Snapshot::kV3)
    ->Name("BM_HoldAllDecoded")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_TEMPLATE(BM_ParsePaths, Snapshot::kFull)->Name("BM_ParsePaths/full")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_DecodeValues, Snapshot::kFull)
    ->Name("BM_DecodeValues/full")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_ParseAndDecode, Snapshot::kFull)
    ->Name("BM_ParseAndDecode/full")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_HoldAllDecoded, Snapshot::kFull)
    ->Name("BM_HoldAllDecoded/full")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_RawWalk, Snapshot::kFull)->Name("BM_RawWalk/full")->Unit(benchmark::kMillisecond);

// ---- Beside Go ----

// The Go reference programs whose mirror records read the snapshot's values, each compiled from
// its files (the mirrors, with the object frame and the line loop of meta_types.go).
enum class GoProgram : uint8_t {
  kV1Values,
  kV1Policy,
  kIpam,
  kPolicy,
  kBgp,
  kEndpoints,
  kTovak,
  kInternal,
  kDiscovery,
  kCore,
};
constexpr size_t kGoPrograms = 10;

constexpr std::string_view kMetaTypes = "platform/k8s/meta/testdata/meta_types.go";
constexpr std::string_view kNumOrString = "api/numorstring/testdata/numorstring_types.go";
constexpr std::string_view kNetTypes = "lib/net/testdata/net_types.go";
constexpr std::string_view kQoSTypes = "lib/apis/internalapi/testdata/qos_types.go";

Result<std::string> RunGoProgram(GoProgram program, std::string_view input) {
  switch (program) {
    case GoProgram::kV1Values:
      return tests::RunGoReferenceFiles(
          {"lib/backend/model/testdata/values_reference.go", kNumOrString, kNetTypes, kQoSTypes, kMetaTypes}, input);
    case GoProgram::kV1Policy:
      return tests::RunGoReferenceFiles(
          {"lib/backend/model/testdata/policy_reference.go", kNumOrString, kNetTypes, kMetaTypes}, input);
    case GoProgram::kIpam:
      return tests::RunGoReferenceFiles({"api/testdata/ipam/ipam_reference.go", kMetaTypes}, input);
    case GoProgram::kPolicy:
      return tests::RunGoReferenceFiles({"api/testdata/policy_reference.go", kMetaTypes, kNumOrString}, input);
    case GoProgram::kBgp:
      return tests::RunGoReferenceFiles({"api/testdata/bgp/bgp_reference.go", kMetaTypes, kNumOrString}, input);
    case GoProgram::kEndpoints:
      return tests::RunGoReferenceFiles({"api/testdata/endpoints/endpoints_reference.go", kMetaTypes, kNumOrString},
                                        input);
    case GoProgram::kTovak:
      return tests::RunGoReferenceFiles({"api/testdata/tovak_configuration/reference.go", kMetaTypes, kNumOrString},
                                        input);
    case GoProgram::kInternal:
      return tests::RunGoReferenceFiles(
          {"lib/apis/internalapi/testdata/internal_reference.go", kMetaTypes, kNumOrString, kQoSTypes}, input);
    case GoProgram::kDiscovery:
      return tests::RunGoReferenceFiles({"platform/k8s/discovery/testdata/discovery_reference.go", kMetaTypes},
                                        input);
    case GoProgram::kCore:
      return tests::RunGoReferenceFiles({"platform/k8s/core/testdata/core_reference.go", kMetaTypes}, input);
  }
  return Error::New("no such Go program");
}

// The Go program and record type that mirror the value stored under key.
struct GoMirror {
  GoProgram program;
  std::string_view type;
};

std::optional<GoMirror> GoMirrorOf(const Key& key) {
  if (key.Get<WorkloadEndpointKey>() != nullptr) {
    return GoMirror{GoProgram::kV1Values, "WorkloadEndpoint"};
  }
  if (key.Get<PolicyKey>() != nullptr) {
    return GoMirror{GoProgram::kV1Policy, "Policy"};
  }
  if (key.Get<ProfileRulesKey>() != nullptr) {
    return GoMirror{GoProgram::kV1Values, "ProfileRules"};
  }
  if (key.Get<ProfileLabelsKey>() != nullptr) {
    return GoMirror{GoProgram::kV1Values, "ProfileLabels"};
  }
  if (key.Get<BlockKey>() != nullptr) {
    return GoMirror{GoProgram::kIpam, "AllocationBlock"};
  }
  const ResourceKey* resource = key.Get<ResourceKey>();
  if (resource == nullptr) {
    return std::nullopt;
  }
  const std::string_view kind = resource->kind;
  static const std::map<std::string_view, GoMirror> kMirrors = {
      {kKindNetworkPolicy, {GoProgram::kPolicy, "NetworkPolicy"}},
      {kKindKubernetesNetworkPolicy, {GoProgram::kPolicy, "NetworkPolicy"}},
      {kKindGlobalNetworkPolicy, {GoProgram::kPolicy, "GlobalNetworkPolicy"}},
      {kKindKubernetesClusterNetworkPolicy, {GoProgram::kPolicy, "GlobalNetworkPolicy"}},
      {kKindStagedNetworkPolicy, {GoProgram::kPolicy, "StagedNetworkPolicy"}},
      {kKindStagedGlobalNetworkPolicy, {GoProgram::kPolicy, "StagedGlobalNetworkPolicy"}},
      {kKindStagedKubernetesNetworkPolicy, {GoProgram::kPolicy, "StagedKubernetesNetworkPolicy"}},
      {kKindTier, {GoProgram::kPolicy, "Tier"}},
      {kKindProfile, {GoProgram::kPolicy, "Profile"}},
      {kKindNetworkSet, {GoProgram::kPolicy, "NetworkSet"}},
      {kKindGlobalNetworkSet, {GoProgram::kPolicy, "GlobalNetworkSet"}},
      {kKindIPPool, {GoProgram::kIpam, "IPPool"}},
      {kKindIPReservation, {GoProgram::kIpam, "IPReservation"}},
      {kKindIPAMConfiguration, {GoProgram::kIpam, "IPAMConfiguration"}},
      {internalapi::kKindBlockAffinity, {GoProgram::kIpam, "CRDBlockAffinity"}},
      {internalapi::kKindIPAMConfig, {GoProgram::kIpam, "IPAMConfig"}},
      {internalapi::kKindLiveMigration, {GoProgram::kIpam, "LiveMigration"}},
      {kKindBGPPeer, {GoProgram::kBgp, "BGPPeer"}},
      {kKindBGPConfiguration, {GoProgram::kBgp, "BGPConfiguration"}},
      {kKindBGPFilter, {GoProgram::kBgp, "BGPFilter"}},
      {kKindKubeControllersConfiguration, {GoProgram::kBgp, "KubeControllersConfiguration"}},
      {kKindHostEndpoint, {GoProgram::kEndpoints, "HostEndpoint"}},
      {kKindClusterInformation, {GoProgram::kEndpoints, "ClusterInformation"}},
      {kKindNerovaNodeStatus, {GoProgram::kEndpoints, "NerovaNodeStatus"}},
      {kKindTovakConfiguration, {GoProgram::kTovak, "TovakConfiguration"}},
      {internalapi::kKindNode, {GoProgram::kInternal, "Node"}},
      {internalapi::kKindWorkloadEndpoint, {GoProgram::kInternal, "WorkloadEndpoint"}},
      {kKindKubernetesEndpointSlice, {GoProgram::kDiscovery, "EndpointSlice"}},
      {kKindKubernetesService, {GoProgram::kCore, "Service"}},
  };
  const auto found = kMirrors.find(kind);
  if (found == kMirrors.end()) {
    return std::nullopt;
  }
  return found->second;
}

// One side's figures for a set of values: the fastest of some rounds of decoding them all, and
// the heap the decoded values hold.
struct DecodeFigures {
  double nanoseconds = 0;
  double heldBytes = 0;
};

constexpr int kRounds = 5;
// Our rounds go on for at least this long, so that their fastest is not taken within a few
// seconds of a loaded machine while Go's rounds, seven times slower, span half a minute.
constexpr std::chrono::seconds kOurRoundsTime{15};

// The Go programs' figures for pairs, summed over the programs and their types.
Result<DecodeFigures> GoFigures(const std::vector<const Pair*>& pairs) {
  std::array<std::string, kGoPrograms> inputs;
  for (const Pair* pair : pairs) {
    const std::optional<GoMirror> mirror = GoMirrorOf(pair->key);
    if (!mirror) {
      return Error::New("no Go mirror reads " + pair->key.String());
    }
    std::string& input = inputs[static_cast<size_t>(mirror->program)];
    if (input.empty()) {
      input = "#decode-bench " + std::to_string(kRounds) + "\n";
    }
    input.append(mirror->type).append("\t").append(pair->bytes).append("\n");
  }
  DecodeFigures figures;
  for (size_t program = 0; program < kGoPrograms; ++program) {
    if (inputs[program].empty()) {
      continue;
    }
    NEROVA_TRY(const std::string output, RunGoProgram(static_cast<GoProgram>(program), inputs[program]));
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string type;
      double values = 0;
      double bytes = 0;
      double nanoseconds = 0;
      double held = 0;
      if (!(fields >> type >> values >> bytes >> nanoseconds >> held)) {
        return Error::New("a Go program did not give its figures: " + line.substr(0, 300));
      }
      figures.nanoseconds += nanoseconds;
      figures.heldBytes += held;
    }
  }
  return figures;
}

// Our figures for pairs: decoded once and held (first, so that what the decoder keeps for later
// texts counts), then decoded kRounds times more, and more until kOurRoundsTime has passed.
Result<DecodeFigures> OurFigures(const std::vector<const Pair*>& pairs) {
  DecodeFigures figures;
  {
    std::vector<Value> held;
    held.reserve(pairs.size());
    countingHeld = true;
    const int64_t before = heldBytes;
    for (const Pair* pair : pairs) {
      Result<Value> value = ParseValue(pair->key, pair->bytes);
      if (!value) {
        countingHeld = false;
        return std::move(value).error();
      }
      held.push_back(std::move(*value));
    }
    figures.heldBytes = static_cast<double>(heldBytes - before);
    countingHeld = false;
    benchmark::DoNotOptimize(held);
  }
  figures.nanoseconds = std::numeric_limits<double>::max();
  const auto first = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds || std::chrono::steady_clock::now() - first < kOurRoundsTime; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const Pair* pair : pairs) {
      Result<Value> value = ParseValue(pair->key, pair->bytes);
      benchmark::DoNotOptimize(value);
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    figures.nanoseconds = std::min(figures.nanoseconds, took.count());
  }
  return figures;
}

// The values of the full snapshot whose keys are a K (all of them for Key), decoded here and by
// Go's encoding/json into the mirror records of the reference programs, on one thread each: the
// fastest round (of five for Go, of five or more for us) and the heap held after decoding (our
// allocator's count of the bytes the values hold; Go's HeapAlloc growth after a collection).
// Time is measured outside the benchmark loop, which runs once; the counters are the figures and
// their ratios (ours / Go).
template <class K>
void BM_DecodeBesideGo(benchmark::State& state) {
  if (!tests::GoAvailable()) {
    state.SkipWithError("the go command is not installed");
    return;
  }
  std::vector<const Pair*> pairs;
  for (const Pair& pair : Prepared<Snapshot::kFull>(state)) {
    if (std::is_same_v<K, Key> || pair.key.Get<K>() != nullptr) {
      pairs.push_back(&pair);
    }
  }
  Result<DecodeFigures> ours = OurFigures(pairs);
  Result<DecodeFigures> go = GoFigures(pairs);
  if (!ours || !go) {
    state.SkipWithError((!ours ? ours.error() : go.error()).Message().c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pairs.data());
  }
  size_t bytes = 0;
  for (const Pair* pair : pairs) {
    bytes += pair->bytes.size();
  }
  state.counters["values"] = static_cast<double>(pairs.size());
  state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["ours_ms"] = ours->nanoseconds / 1e6;
  state.counters["go_ms"] = go->nanoseconds / 1e6;
  state.counters["time_ratio"] = ours->nanoseconds / go->nanoseconds;
  state.counters["ours_held_MB"] = ours->heldBytes / 1e6;
  state.counters["go_held_MB"] = go->heldBytes / 1e6;
  state.counters["memory_ratio"] = ours->heldBytes / go->heldBytes;
}
BENCHMARK_TEMPLATE(BM_DecodeBesideGo, Key)->Name("BM_DecodeBesideGo/full")->Iterations(1);
BENCHMARK_TEMPLATE(BM_DecodeBesideGo, BlockKey)->Name("BM_DecodeBesideGo/allocation_blocks")->Iterations(1);
BENCHMARK_TEMPLATE(BM_DecodeBesideGo, WorkloadEndpointKey)->Name("BM_DecodeBesideGo/endpoints_v1")->Iterations(1);
BENCHMARK_TEMPLATE(BM_DecodeBesideGo, PolicyKey)->Name("BM_DecodeBesideGo/policies_v1")->Iterations(1);

// ---- Writing values ----

// count pairs of one value kind, the i-th made by make(i).
template <class Make>
std::vector<KVPair> Samples(int count, Make make) {
  std::vector<KVPair> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    samples.push_back(make(i));
  }
  return samples;
}

const std::vector<KVPair>& BlockSamples() {
  static const std::vector<KVPair> samples = Samples(1000, [](int i) {
    return tests::model_snapshot::FullBlockPair(i);
  });
  return samples;
}

const std::vector<KVPair>& V1EndpointSamples() {
  static const std::vector<KVPair> samples = Samples(1000, [](int i) {
    return tests::model_snapshot::V1EndpointPair(i);
  });
  return samples;
}

const std::vector<KVPair>& V3EndpointSamples() {
  static const std::vector<KVPair> samples = Samples(1000, [](int i) {
    return tests::model_snapshot::V3EndpointPair(i);
  });
  return samples;
}

const std::vector<KVPair>& V1PolicySamples() {
  static const std::vector<KVPair> samples = Samples(1000, [](int i) {
    return tests::model_snapshot::V1PolicyPair(i);
  });
  return samples;
}

const std::vector<KVPair>& TovakConfigurationSamples() {
  static const std::vector<KVPair> samples = Samples(1, [](int) { return tests::model_snapshot::TovakConfigurationPair(); });
  return samples;
}

// SerializeValue over the samples of one kind, built before timing starts.
void BM_SerializeValue(benchmark::State& state, const std::vector<KVPair>& (*samples)()) {
  const std::vector<KVPair>& kvs = samples();
  size_t i = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> written = SerializeValue(kvs[i++ % kvs.size()]);
    if (!written) {
      state.SkipWithError("a sample value could not be written");
      break;
    }
    bytes += written->size();
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_SerializeValue, allocation_block, BlockSamples);
BENCHMARK_CAPTURE(BM_SerializeValue, workload_endpoint_v1, V1EndpointSamples);
BENCHMARK_CAPTURE(BM_SerializeValue, workload_endpoint_v3, V3EndpointSamples);
BENCHMARK_CAPTURE(BM_SerializeValue, policy_v1, V1PolicySamples);
BENCHMARK_CAPTURE(BM_SerializeValue, tovak_configuration, TovakConfigurationSamples);

}  // namespace
}  // namespace nerova::backend::model
