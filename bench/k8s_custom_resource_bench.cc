// bench/k8s_custom_resource_bench.cc: the custom-resource clients' read paths over objects in
// the stored form (the metadata annotation holding the whole metadata, 10 labels of which 5 are
// the system's own), for IP pools and network policies, on the test API server's in-process face.
//
//   BM_Watch/<kind>          100,000 MODIFIED events of 1,000 objects, already queued by the
//                            server, drained through the client's watch (the watch converter
//                            reading, decoding and converting each with convertResourceToKVPair):
//                            events/s, us_per_event, peak_rss_MB and rss_growth_MB while draining
//                            (growth stays flat or negative: the watch keeps nothing per event, and
//                            the server's queue shrinks as it is read)
//   BM_List/<kind>           50,000 objects listed in pages of 500 and converted: objects/s,
//                            peak_rss_MB (the test server's building of the pages, on the same
//                            thread, takes most of the time: BM_ConvertBesideGo gives the
//                            client's own share per object)
//   BM_ConvertBesideGo/<kind>  each stored object decoded and converted (its annotation decoded
//                            and merged) here, beside Go's encoding/json decoding the same objects
//                            and then their annotations into the reference programs' mirror
//                            records: the fastest of five rounds over 20,000 objects on one thread,
//                            ns_per_object for each side and their ratio (ours / Go)
//
//   build/bench/nerova_bench_k8s_custom_resource --benchmark_min_time=1

#include "api/ippool.h"
#include "api/network_policy.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/rule.h"
#include "bench/process_memory.h"
#include "lib/backend/k8s/resources/custom_resource_client.h"
#include "lib/backend/k8s/resources/kind_clients.h"
#include "lib/backend/k8s/resources/storage_form.h"
#include "lib/backend/model/resource.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/runtime/object.h"
#include "tests/support/go_reference.h"
#include "tests/support/k8s_apiserver/api_server.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace meta = platform::k8s::meta;
namespace runtime = platform::k8s::runtime;
namespace v3 = ::nerova::api;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;

// The queue is filled before it is read, so ServerOptions sizes the watch backlog from this
// figure. Raising it also raises the memory held before the drain starts.
constexpr int kWatchEvents = 100000;
// Events go round the objects by e % kWatchObjects, so each object is modified 100 times: event
// 1000 touches object 0 again, with mark "1000".
constexpr int kWatchObjects = 1000;
// The largest n that reaches the object builders is one less than this. It must stay below 65,536
// for the pools' CIDRs to be distinct, and below 100,000 for names to keep their five padded
// digits.
constexpr int kListObjects = 50000;
constexpr int kGoObjects = 20000;
// Shared by both sides of BM_ConvertBesideGo: it is sent to the Go programs in their input and
// counts the passes of the loop here, so each side takes its fastest from the same number of
// tries.
constexpr int kRounds = 5;

// A version-4 UUID of n.
std::string UID(int n) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n * 7919); }

// Every value follows from n alone, so the same n gives the same metadata on each run, and the Go
// and C++ sides read identical input.
meta::ObjectMeta Metadata(std::string name, std::string namespaceName, int n) {
  meta::ObjectMeta metadata{.name = std::move(name),
                            .namespaceName = std::move(namespaceName),
                            .uid = UID(n),
                            .creationTimestamp = meta::Time::FromUnix(1700000000 + n),
                            .annotations = {{"nerova.dev/owner", "installer"},
                                            {"kubectl.kubernetes.io/last-applied", "{}"}}};
  // Two label families with different cycles, so neighbouring objects differ in values while the
  // keys stay the same. For n = 7 the first pass gives l0 = "v7" and k0 = "value-21", and i = 2
  // wraps k2 to "value-0".
  for (int i = 0; i < 5; ++i) {
    metadata.labels[fmt::format("nerova.dev/l{}", i)] = fmt::format("v{}", (n + i) % 17);
    metadata.labels[fmt::format("team.example/k{}", i)] = fmt::format("value-{}", (n * 3 + i) % 23);
  }
  return metadata;
}

// One kind of the benchmarks: its client and its objects.
struct Kind {
  std::string_view name;
  ResourceId resource;
  // Plain function pointers, so a kind is a constant table entry and the benchmarks need no
  // templates: make builds the client under test, object the n-th input.
  K8sResourceClientPtr (*make)(RestClientPtr, BackingAPIGroup);
  // The v3 object n, with the given revision mark in one label.
  ResourcePtr (*object)(int n, int mark);
  // Written at the head of each input line for the Go program, which must give it back as the
  // first field of its figures.
  std::string_view goType;
  std::string_view goProgram;
  // The program's mirrors use the number-or-string types.
  bool goNumOrString;
};

ResourcePtr PoolObject(int n, int mark) {
  v3::IPPool pool{.typeMeta = {.kind = "IPPool", .apiVersion = "nerova.dev/v3"},
                  .metadata = Metadata(fmt::format("pool-{:05}", n), "", n),
                  .spec = {.cidr = fmt::format("10.{}.{}.0/26", n / 256 % 256, n % 256),
                           .ipipMode = "CrossSubnet",
                           .natOutgoing = true,
                           .blockSize = 26,
                           .nodeSelector = "all()"}};
  // Added after the labels of Metadata, under a key that its loop does not produce, so it replaces
  // none of them. BM_Watch rewrites this same key in the stored JSON.
  pool.metadata.labels["team.example/mark"] = std::to_string(mark);
  return runtime::MakeObject(std::move(pool));
}

// Builds a policy with two ingress rules and one egress rule, so decoding meets selectors, nets,
// named protocols and numeric ports. Namespaces repeat every 50 objects, orders every 10 (100 to
// 109) and selectors every 40.
ResourcePtr PolicyObject(int n, int mark) {
  using v3::numorstring::Port;
  using v3::numorstring::Protocol;
  v3::NetworkPolicy policy{.typeMeta = {.kind = "NetworkPolicy", .apiVersion = "nerova.dev/v3"},
                           .metadata = Metadata(fmt::format("policy-{:05}", n), fmt::format("ns-{}", n % 50), n)};
  policy.metadata.labels["team.example/mark"] = std::to_string(mark);
  policy.spec.tier = "default";
  policy.spec.order = 100 + n % 10;
  policy.spec.selector = fmt::format("app == 'web-{}'", n % 40);
  v3::Rule allow{.action = "Allow", .protocol = Protocol::FromName("TCP")};
  allow.source.selector = "role == 'frontend'";
  allow.destination.ports = std::vector<Port>{Port::Single(80), Port::Single(443)};
  // Has no protocol or ports, unlike the other two rules, so the optional fields are met both set
  // and unset.
  v3::Rule fromNets{.action = "Allow"};
  fromNets.source.nets = std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"};
  v3::Rule egress{.action = "Allow", .protocol = Protocol::FromName("UDP")};
  egress.destination.ports = std::vector<Port>{Port::Single(53)};
  policy.spec.ingress = std::vector<v3::Rule>{allow, fromNets};
  policy.spec.egress = std::vector<v3::Rule>{egress};
  return runtime::MakeObject(std::move(policy));
}

// The last field is false here, so GoNanoseconds runs the pool program without the
// number-or-string source file that the policy program needs.
const Kind kPools{"IPPool", {"crd.nerova.dev", "v1", "ippools"}, NewIPPoolClient, PoolObject, "IPPool",
                  "api/testdata/ipam/ipam_reference.go", false};
const Kind kPolicies{"NetworkPolicy", {"crd.nerova.dev", "v1", "networkpolicies"}, NewNetworkPolicyClient, PolicyObject,
                     "NetworkPolicy", "api/testdata/policy_reference.go", true};

// The stored form of the object as the server keeps it.
Result<Json> Stored(const Kind& kind, const CustomResourceClient& crClient, int n, int mark) {
  // The path is v3 object, stored object, encoded text, parsed JSON. Conversion and encoding are
  // the client library's own, so the input has the form that the client later decodes; an error in
  // either is returned to the caller.
  ResourcePtr object = kind.object(n, mark);
  NEROVA_TRY(ResourcePtr stored, ConvertNerovaResourceToK8sResource(*object));
  // The object was built as nerova.dev/v3; the stored one is labelled with the custom-resource
  // group and version that kind.resource also names.
  stored->GetObjectKind().SetGroupVersionKind(runtime::FromAPIVersionAndKind("crd.nerova.dev/v1", kind.name));
  NEROVA_TRY(std::string text, crClient.Options().type->Encode(*stored));
  return Json::parse(text);
}

// A server, a client of the kind on its in-process face, and the client as what it is.
struct Fixture {
  // The transport belongs to the server, hence the shared pointer with an empty deleter: releasing
  // the clientset must not delete it. The cast gives null for a client of another class, so
  // kind.make has to return a CustomResourceClient, which the benchmarks dereference directly.
  explicit Fixture(const Kind& kind, tests::k8s_apiserver::Options options)
      : server(std::move(options)),
        clients(std::shared_ptr<client::Transport>(&server.InProcess(), [](client::Transport*) {}),
                {.qps = 0}),
        kindClient(kind.make(clients.RestFor("crd.nerova.dev", "v1"), BackingAPIGroup::V1())),
        crClient(dynamic_cast<CustomResourceClient*>(kindClient.get())) {}

  // The order of the members matters. Each is initialised from the one before it, and destruction
  // runs in reverse, so the clients go before the server whose transport they use.
  ApiServer server;
  client::Clientset clients;
  K8sResourceClientPtr kindClient;
  // A second view of the object owned by kindClient, giving access to Options and
  // ConvertResourceToKVPair; it must not be deleted or outlive kindClient.
  CustomResourceClient* crClient;
};

// The backlog has to hold all of BM_Watch's events at once, since none is received until the last
// is queued; the extra 1000 is headroom. The two small limits keep the server's own records from
// swelling the memory figures.
tests::k8s_apiserver::Options ServerOptions() {
  return {.customGroups = tests::k8s_apiserver::CustomGroups::kCrdGroupOnly,
          .historyLimit = 16,
          .requestLogLimit = 16,
          .watchBacklogLimit = kWatchEvents + 1000};
}

void BM_Watch(benchmark::State& state, const Kind& kind) {
  for (auto _ : state) {
    state.PauseTiming();
    // Built anew in each iteration, with the timer paused, so an earlier drain leaves no objects
    // or queued events behind.
    Fixture fixture(kind, ServerOptions());
    std::vector<Json> objects;
    for (int n = 0; n < kWatchObjects; ++n) {
      auto stored = Stored(kind, *fixture.crClient, n, 0);
      if (!stored) {
        state.SkipWithError(stored.error().Message().c_str());
        return;
      }
      // The JSON is kept as well as seeded, because the modification loop below edits these copies
      // and seeds them again.
      objects.push_back(*stored);
      if (!fixture.server.Seed(kind.resource, *stored)) {
        state.SkipWithError("seeding failed");
        return;
      }
    }
    const Context ctx = Context::Background();
    // Starting at the server's present revision leaves out the seeding above, so the drain can
    // expect a MODIFIED event each time.
    auto watch = fixture.kindClient->Watch(
        ctx, model::ResourceListOptions{.kind = std::string(kind.name)},
        {.revision = std::to_string(fixture.server.ResourceVersion())});
    if (!watch) {
      state.SkipWithError(watch.error().Message().c_str());
      return;
    }
    for (int e = 0; e < kWatchEvents; ++e) {
      Json& object = objects[e % kWatchObjects];
      object["metadata"]["labels"]["team.example/mark"] = std::to_string(e);
      (void)fixture.server.Seed(kind.resource, object);
    }
    // Called once the queue is full, so the memory spent on seeding does not count towards the
    // peak.
    bench::StartMeasuringRSS();
    // This baseline already includes the full queue. Growth is measured against it, which is why
    // it can come out negative as the queue empties.
    const double before = bench::StatusKB("VmRSS");
    double highest = before;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();

    for (int e = 0; e < kWatchEvents; ++e) {
      auto event = (*watch)->ResultChan().Recv(ctx);
      // A missing event or one of another type ends the run with an error, so a broken watch
      // cannot be reported as a fast one.
      if (!event || event->type != api::kWatchModified) {
        state.SkipWithError("the watch did not deliver every event");
        return;
      }
      benchmark::DoNotOptimize(event);
      // Reading the process status costs time inside the measured section, so it is done ten times
      // in all, at e = 0, 10,000 and so on to 90,000.
      if (e % 10000 == 0) {
        highest = std::max(highest, bench::StatusKB("VmRSS"));
      }
    }

    // Taken before the counters are read, so their cost stays out. A drain of 0.5 s would give
    // 200,000 events per second and 5 us per event.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    state.counters["events_per_s"] = kWatchEvents / seconds;
    state.counters["us_per_event"] = seconds * 1e6 / kWatchEvents;
    state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
    state.counters["rss_growth_MB"] = (highest - before) / 1024;
    (*watch)->Stop();
    state.ResumeTiming();
  }
}

// Seeding happens once per call, outside the loop, and the iterations then list the same unchanged
// objects.
void BM_List(benchmark::State& state, const Kind& kind) {
  Fixture fixture(kind, ServerOptions());
  for (int n = 0; n < kListObjects; ++n) {
    auto stored = Stored(kind, *fixture.crClient, n, 0);
    if (!stored || !fixture.server.Seed(kind.resource, std::move(*stored))) {
      state.SkipWithError("seeding failed");
      return;
    }
  }
  bench::StartMeasuringRSS();
  const Context ctx = Context::Background();
  // This clock spans all iterations, so the per-object figure below divides by iterations times
  // kListObjects: two iterations in 1 s give 10 us per object.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto listed = fixture.kindClient->List(ctx, model::ResourceListOptions{.kind = std::string(kind.name)}, "");
    // Guards against a list that stops early, for example after its first page, which would make
    // the time per object look too small.
    if (!listed || listed->kvPairs.size() != static_cast<size_t>(kListObjects)) {
      state.SkipWithError("the list did not return every object");
      return;
    }
    benchmark::DoNotOptimize(listed);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations() * kListObjects);
  state.counters["us_per_object"] = seconds * 1e6 / static_cast<double>(state.iterations() * kListObjects);
  state.counters["peak_rss_MB"] = bench::StatusKB("VmHWM") / 1024;
}

// The Go side: the objects read by the kind's reference program, their annotations by the
// object-metadata one; nanoseconds of the fastest round of each, summed.
Result<double> GoNanoseconds(const Kind& kind, const std::vector<std::string>& objects,
                             const std::vector<std::string>& annotations) {
  // Runs one Go program over the texts and picks out its time. The first input line asks for timed
  // decoding with the number of rounds; the others are one value each.
  auto run = [](std::initializer_list<std::string_view> files, std::string_view type,
                const std::vector<std::string>& texts) -> Result<double> {
    std::string input = "#decode-bench " + std::to_string(kRounds) + "\n";
    for (const std::string& text : texts) {
      // A line is type, tab, JSON, so a text must not contain a raw line break. The objects come
      // from dump() without indentation, which writes a single line.
      input.append(type).append("\t").append(text).append("\n");
    }
    NEROVA_TRY(std::string output, tests::RunGoReferenceFiles(files, input));
    std::istringstream fields(output);
    std::string got;
    double values = 0;
    double bytes = 0;
    double nanoseconds = 0;
    // The reply starts with type, values, bytes and nanoseconds. The middle two are read just to
    // reach the last, and a wrong type or an unreadable number becomes an error quoting at most
    // 300 characters of output.
    if (!(fields >> got >> values >> bytes >> nanoseconds) || got != type) {
      return Error::New("the Go program did not give its figures: " + output.substr(0, 300));
    }
    return nanoseconds;
  };
  constexpr std::string_view kMetaTypes = "platform/k8s/meta/testdata/meta_types.go";
  constexpr std::string_view kNumOrString = "api/numorstring/testdata/numorstring_types.go";
  NEROVA_TRY(double objectsNs, kind.goNumOrString
                                   ? run({kind.goProgram, kMetaTypes, kNumOrString}, kind.goType, objects)
                                   : run({kind.goProgram, kMetaTypes}, kind.goType, objects));
  // The annotation is a JSON string inside the object, so decoding the object leaves its content
  // as text. A second run decodes that content as ObjectMeta, matching the work that conversion
  // does on our side.
  NEROVA_TRY(double annotationsNs, run({"bench/testdata/object_meta_reference.go", kMetaTypes}, "ObjectMeta", annotations));
  return objectsNs + annotationsNs;
}

void BM_ConvertBesideGo(benchmark::State& state, const Kind& kind) {
  Fixture fixture(kind, ServerOptions());
  std::vector<std::string> objects;
  std::vector<std::string> annotations;
  // Nothing is seeded here: the fixture serves to provide the client and its resource type, and
  // the texts are decoded straight from memory.
  for (int n = 0; n < kGoObjects; ++n) {
    auto stored = Stored(kind, *fixture.crClient, n, 0);
    if (!stored) {
      state.SkipWithError(stored.error().Message().c_str());
      return;
    }
    objects.push_back(stored->dump());
    annotations.push_back((*stored)["metadata"]["annotations"]["nerova.dev/metadata"]);
  }
  if (!tests::GoAvailable()) {
    state.SkipWithError("the go command is not installed (golang-go)");
    return;
  }
  // Run before the benchmark loop, so the Go process adds nothing to the time that the framework
  // reports.
  auto goNs = GoNanoseconds(kind, objects, annotations);
  if (!goNs) {
    state.SkipWithError(goNs.error().Message().c_str());
    return;
  }
  const ResourceType& type = *fixture.crClient->Options().type;
  // Holds the shortest full pass over all the objects, not a time per object; the division comes
  // at the counters.
  double best = std::numeric_limits<double>::max();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (const std::string& text : objects) {
        auto object = type.Decode(text);
        if (!object) {
          state.SkipWithError(object.error().Message().c_str());
          return;
        }
        // The decoded object is handed over by move, so each round has to decode the text again
        // and both steps fall within the timed pass.
        auto pair = fixture.crClient->ConvertResourceToKVPair(std::move(*object));
        if (!pair) {
          state.SkipWithError(pair.error().Message().c_str());
          return;
        }
        benchmark::DoNotOptimize(pair);
      }
      best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRounds * kGoObjects);
  state.counters["ns_per_object"] = best / kGoObjects;
  state.counters["go_ns_per_object"] = *goNs / kGoObjects;
  // Both figures cover the same 20,000 objects, so the count cancels out. A value below 1 means
  // that this side was faster: 80 ms against 100 ms gives 0.8.
  state.counters["ours_over_go"] = best / *goNs;
}

// One iteration is fixed because each needs a new server and a full queue; the drain already
// averages over 100,000 events.
BENCHMARK_CAPTURE(BM_Watch, IPPool, kPools)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Watch, NetworkPolicy, kPolicies)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// No iteration count is set, so the framework repeats the list until its minimum time is reached,
// judged by wall-clock time.
BENCHMARK_CAPTURE(BM_List, IPPool, kPools)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_List, NetworkPolicy, kPolicies)->Unit(benchmark::kMillisecond)->UseRealTime();
// A single iteration suffices, as the repetition is the kRounds loop inside it.
BENCHMARK_CAPTURE(BM_ConvertBesideGo, IPPool, kPools)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ConvertBesideGo, NetworkPolicy, kPolicies)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nerova::backend::k8s::resources
