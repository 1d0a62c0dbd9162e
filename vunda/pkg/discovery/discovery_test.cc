// Discovery against the test Kubernetes API server over HTTP, and the attempt tracker on a fake
// clock.

#include "vunda/pkg/discovery/discovery.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/errors/panic.h"
#include "platform/os/env.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace nerova::vunda::discovery {
namespace {

using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::ResourceId;

// The slices of these tests are seeded under this resource, and SliceLists looks for its plural
// name in request paths.
const ResourceId kSlices{.group = "discovery.k8s.io", .version = "v1", .resource = "endpointslices"};

// A ready of nullopt leaves conditions an empty object, which is not the same as ready false: the
// first test below expects such an endpoint to be listed. A node of nullopt leaves nodeName out
// altogether.
Json Endpoint(std::vector<std::string> addresses, std::optional<bool> ready, std::optional<std::string> node) {
  Json e = {{"addresses", addresses}};
  if (ready) {
    e["conditions"] = {{"ready", *ready}};
  } else {
    e["conditions"] = Json::object();
  }
  if (node) {
    e["nodeName"] = *node;
  }
  return e;
}

// The kubernetes.io/service-name label is what ties an EndpointSlice to its service; the slice's
// own name plays no part in that. A slice has to match on both the label and ns to belong to the
// service a test looks up.
Json Slice(std::string name, std::string service, Json ports, std::vector<Json> endpoints, std::string ns = "kube-system") {
  return {{"apiVersion", "discovery.k8s.io/v1"},
          {"kind", "EndpointSlice"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"kubernetes.io/service-name", service}}}}},
          {"addressType", "IPv4"},
          {"ports", ports},
          {"endpoints", endpoints}};
}

// nullopt leaves the field out, so Port("nerova-vunda", std::nullopt) has no number at all while
// Port("nerova-vunda", 0) carries an explicit 0. The first test needs both forms.
Json Port(std::optional<std::string> name, std::optional<int> port) {
  Json p = {{"protocol", "TCP"}};
  if (name) {
    p["name"] = *name;
  }
  if (port) {
    p["port"] = *port;
  }
  return p;
}

// The test API server on HTTP with a kubeconfig naming it, read through $KUBECONFIG.
class DiscoveryOverHttp : public ::testing::Test {
 protected:
  // The server has to be started first, because the kubeconfig holds the URL that StartHttp
  // returns.
  void SetUp() override {
    auto url = server_.StartHttp();
    ASSERT_TRUE(url.ok()) << url.error();
    kubeconfig_ = dir_.Path() / "kubeconfig";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a discoverer can read it.
    std::ofstream(kubeconfig_) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " << *url
                               << "\ncontexts:\n- name: c\n  context:\n    cluster: c\n    user: u\n"
                                  "current-context: c\nusers:\n- name: u\n  user: {}\n";
    // Only the fake environment is changed; the test process's own KUBECONFIG is left alone.
    ASSERT_TRUE(env_.Set("KUBECONFIG", kubeconfig_.string()).ok());
  }

  // Replaces whatever host and randomGenerator the caller put in options, so a test cannot set
  // these two through Make. The host points at env_, which as a fixture member outlives the
  // discoverers local to a test body.
  Discoverer Make(DiscovererOptions options) {
    options.host = winutils::Host{.env = &env_};
    // A counter in place of system entropy makes the shuffle the same on each run. Each discoverer
    // gets its own n starting at 0, and the unsigned addition wraps around on overflow.
    options.randomGenerator = [n = uint64_t{0}]() mutable { return n += 0x9e3779b97f4a7c15ull; };
    return Discoverer::New(std::move(options));
  }

  // Counts since the server started or since the last ClearRequests, so a test that needs a count
  // from one point on must clear first.
  int SliceLists() {
    int n = 0;
    for (const auto& r : server_.Requests()) {
      n += r.path.find("endpointslices") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  ApiServer server_;
  tests::TempDir dir_;
  std::filesystem::path kubeconfig_;
  platform::os::FakeEnv env_;
};

// Eight slices are seeded and three endpoints should survive: the filter on readiness works per
// endpoint, the one on port name and number per slice port, and the one on service and namespace
// per slice.
TEST_F(DiscoveryOverHttp, ReadyEndpointsOfTheNamedPort) {
  const Json named = Json::array({Port("nerova-vunda", 5473)});
  // One endpoint for each state of the ready condition: true is kept, false is dropped, and a
  // missing condition is kept.
  ASSERT_TRUE(server_.Seed(kSlices, Slice("a", "vunda", named,
                                          {Endpoint({"10.0.0.1"}, true, "node-a"), Endpoint({"10.0.0.2"}, false, "node-b"),
                                           Endpoint({"10.0.0.3"}, std::nullopt, std::nullopt)}))
                  .ok());
  // Other ports only, an unnamed port, port 0, no port number: all skipped.
  ASSERT_TRUE(server_.Seed(kSlices, Slice("b", "vunda", Json::array({Port("metrics", 9091)}),
                                          {Endpoint({"10.0.1.1"}, true, std::nullopt)}))
                  .ok());
  ASSERT_TRUE(server_.Seed(kSlices, Slice("c", "vunda", Json::array({Port(std::nullopt, 5473)}),
                                          {Endpoint({"10.0.2.1"}, true, std::nullopt)}))
                  .ok());
  ASSERT_TRUE(server_.Seed(kSlices, Slice("d", "vunda", Json::array({Port("nerova-vunda", 0)}),
                                          {Endpoint({"10.0.3.1"}, true, std::nullopt)}))
                  .ok());
  ASSERT_TRUE(server_.Seed(kSlices, Slice("e", "vunda", Json::array({Port("nerova-vunda", std::nullopt)}),
                                          {Endpoint({"10.0.4.1"}, true, std::nullopt)}))
                  .ok());
  // IPv6, and a slice of another service and of another namespace.
  ASSERT_TRUE(server_.Seed(kSlices, Slice("f", "vunda", Json::array({Port("nerova-vunda", 5474)}),
                                          {Endpoint({"fd00::7"}, true, "node-c")}))
                  .ok());
  // Slices g and h use the right port and a ready endpoint, so the service label alone rules out g
  // and the namespace alone rules out h.
  ASSERT_TRUE(server_.Seed(kSlices, Slice("g", "other", named, {Endpoint({"10.9.0.1"}, true, std::nullopt)})).ok());
  ASSERT_TRUE(
      server_.Seed(kSlices, Slice("h", "vunda", named, {Endpoint({"10.8.0.1"}, true, std::nullopt)}, "default")).ok());

  Discoverer d = Make({.inClusterKubeClient = true, .kubeServiceNamespace = "kube-system", .kubeServiceName = "vunda"});
  EXPECT_TRUE(d.VundaEnabled());
  auto got = d.LoadVundaAddrs();
  ASSERT_TRUE(got.ok()) << got.error();
  // Collected into a set because the discoverer shuffles its list, so the order is not part of
  // what is checked here.
  std::set<std::string> addrs;
  for (const Vunda& v : *got) {
    addrs.insert(v.String());
  }
  // The ip is not shown since addr already contains it: fd00::7 with port 5474 gives
  // [fd00::7]:5474, then /node-c. The endpoint without a node has no slash part.
  EXPECT_EQ(addrs, (std::set<std::string>{"10.0.0.1:5473/node-a", "10.0.0.3:5473", "[fd00::7]:5474/node-c"}));
  // This comparison does include the order: the cache holds the list exactly as it was returned,
  // after shuffling.
  EXPECT_EQ(d.CachedVundaAddrs(), *got);
  // The client built from $KUBECONFIG is kept for later loads.
  ASSERT_TRUE(d.LoadVundaAddrs().ok());
  // Two loads make two list requests, so keeping the client does not mean reusing the former
  // answer; LoadVundaAddrs asks the API server again.
  EXPECT_EQ(SliceLists(), 2);
}

TEST_F(DiscoveryOverHttp, LocalServersComeFirst) {
  std::vector<Json> endpoints;
  for (int i = 0; i < 6; ++i) {
    endpoints.push_back(Endpoint({"10.0.0." + std::to_string(i + 1)}, true, std::string(i % 2 == 0 ? "me" : "other")));
  }
  ASSERT_TRUE(server_.Seed(kSlices, Slice("a", "vunda", Json::array({Port("nerova-vunda", 5473)}), endpoints)).ok());
  Discoverer d = Make({.inClusterKubeClient = true,
                       .kubeServiceNamespace = "kube-system",
                       .kubeServiceName = "vunda",
                       .nodeName = "me"});
  auto got = d.LoadVundaAddrs();
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 6u);
  // Only the node names are compared, which leaves the order inside the local and the remote group
  // free for the shuffle. Reading nodeName without a check relies on the loop above naming a node
  // for each endpoint.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(*(*got)[i].nodeName, i < 3 ? "me" : "other") << i;
  }
}

TEST_F(DiscoveryOverHttp, FailuresAndOverrides) {
  tests::LogCapture logs;
  // No ready address at all.
  ASSERT_TRUE(server_.Seed(kSlices, Slice("a", "vunda", Json::array({Port("nerova-vunda", 5473)}),
                                          {Endpoint({"10.0.0.1"}, false, std::nullopt)}))
                  .ok());
  // This discoverer is used again below for the refused request, so its in-cluster client setting
  // matters in both cases.
  Discoverer empty =
      Make({.inClusterKubeClient = true, .kubeServiceNamespace = "kube-system", .kubeServiceName = "vunda"});
  auto got = empty.LoadVundaAddrs();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "missing Kubernetes service IP or port");
  EXPECT_TRUE(empty.CachedVundaAddrs().empty());
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Didn't find any ready Vunda instances."));

  // The API server refuses.
  server_.FailNext({.verb = "list", .resource = "endpointslices"}, {.code = 403, .reason = "Forbidden", .message = "no"});
  // The seeded slice is still there, so only the injected 403 makes this load log a different
  // message from the one before.
  got = empty.LoadVundaAddrs();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Unable to get Vunda service endpoints from Kubernetes."));

  // No client and no in-cluster building.
  got = Make({.kubeServiceNamespace = "kube-system", .kubeServiceName = "vunda"}).LoadVundaAddrs();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "failed to look up Vunda, no Kubernetes client available");

  // An override, or no service at all: Kubernetes is not asked.
  server_.ClearRequests();
  // Client and service are configured as well, to show that the override wins over them.
  Discoverer overridden = Make({.addrOverride = "10.1.1.1:5473",
                                .inClusterKubeClient = true,
                                .kubeServiceNamespace = "kube-system",
                                .kubeServiceName = "vunda"});
  got = overridden.LoadVundaAddrs();
  ASSERT_TRUE(got.ok()) << got.error();
  // Equality covers all the fields, so this also checks that an override has an empty ip and no
  // node.
  EXPECT_EQ(*got, (std::vector<Vunda>{{.addr = "10.1.1.1:5473"}}));
  // With neither override nor service name discovery is off, and loading then succeeds with an
  // empty list; it is not an error.
  Discoverer none = Make({.inClusterKubeClient = true});
  EXPECT_FALSE(none.VundaEnabled());
  got = none.LoadVundaAddrs();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  // Covers both the overridden and the disabled load, since the requests were cleared before them.
  EXPECT_EQ(SliceLists(), 0);

  // A failing filter.
  overridden.AddPostDiscoveryFilter([](std::vector<Vunda> in) -> Result<std::vector<Vunda>> { return in; });
  // The filter before this one passes the list through unchanged, so the error comes from a later
  // filter in the chain, and its text ends up behind the discoverer's own prefix.
  overridden.AddPostDiscoveryFilter([](std::vector<Vunda>) -> Result<std::vector<Vunda>> { return Error::New("nope"); });
  got = overridden.LoadVundaAddrs();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "vunda post-discovery filter failed: nope");
  EXPECT_TRUE(overridden.CachedVundaAddrs().empty());
}

// String is for reading and leaves out what is redundant or missing. DedupeKey keeps its three
// parts in place, writing <nil> for no node, so entries that differ only in ip or node get
// different keys.
TEST(VundaText, FormsAndKeys) {
  EXPECT_EQ((Vunda{.addr = "10.0.0.1:5473", .ip = "10.0.0.1", .nodeName = "n"}).String(), "10.0.0.1:5473/n");
  EXPECT_EQ((Vunda{.addr = "vunda:5473", .ip = "10.0.0.1"}).String(), "vunda:5473,10.0.0.1");
  EXPECT_EQ((Vunda{.addr = "vunda:5473"}).String(), "vunda:5473");
  EXPECT_EQ((Vunda{.addr = "a:1", .ip = "a"}).DedupeKey(), "a:1/a/<nil>");
  EXPECT_EQ((Vunda{.addr = "a:1", .ip = "a", .nodeName = "n"}).DedupeKey(), "a:1/a/n");
}

// A loader whose list the test sets, counting loads.
class ListLoader final : public AddressLoader {
 public:
  std::vector<Vunda> CachedVundaAddrs() const override { return cached; }
  // Like a real load, this replaces the cached list, so a tracker created later may start from
  // what an earlier one loaded.
  Result<std::vector<Vunda>> LoadVundaAddrs() override {
    ++loads;
    cached = list;
    return list;
  }
  std::vector<Vunda> list;
  std::vector<Vunda> cached;
  int loads = 0;
};

TEST(ConnectionAttemptTracker, EachOnceThenResetWithAging) {
  stdx::clock::FakeClock clock;
  ListLoader loader;
  const Vunda a{.addr = "a:1"}, b{.addr = "b:1"}, c{.addr = "c:1"};
  loader.list = {a, b, c};
  loader.cached = {a, b, c};
  ConnectionAttemptTracker tracker(loader, clock);
  std::vector<std::string> picks;
  // Three picks use up a, b and c; the fourth finds them all tried, clears the record and starts
  // again at a, and the fifth takes b.
  for (int i = 0; i < 5; ++i) {
    auto next = tracker.NextAddr();
    ASSERT_TRUE(next.ok()) << next.error();
    picks.push_back(next->addr);
  }
  EXPECT_EQ(picks, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:1", "b:1"}));
  EXPECT_EQ(loader.loads, 4);  // the first call used the cache; every later one reloads

  // a leaves the list and comes back within 5 minutes: still tried. After 5 minutes: fresh.
  ConnectionAttemptTracker aging(loader, clock);
  // An empty cache forces the first call of this tracker to load, so that it sees the list set on
  // the next line.
  loader.cached = {};
  loader.list = {a, b};
  ASSERT_EQ(aging.NextAddr()->addr, "a:1");
  loader.list = {b};
  ASSERT_EQ(aging.NextAddr()->addr, "b:1");
  // 200 seconds is less than the 5 minutes, so a and b both still count as tried and c is the only
  // one left, although a was missing from the list in between.
  clock.Advance(std::chrono::seconds(200));
  loader.list = {a, b, c};
  EXPECT_EQ(aging.NextAddr()->addr, "c:1");
  // The record of tried servers belongs to the tracker, so this one starts with none, even though
  // it shares the loader and the clock with the others.
  ConnectionAttemptTracker aged(loader, clock);
  loader.list = {a, b};
  ASSERT_EQ(aged.NextAddr()->addr, "a:1");
  loader.list = {b};
  ASSERT_EQ(aged.NextAddr()->addr, "b:1");
  clock.Advance(std::chrono::seconds(301));
  loader.list = {a, b};
  EXPECT_EQ(aged.NextAddr()->addr, "a:1");
}

TEST(ConnectionAttemptTracker, EmptyListIsAPanicNotAnIndex) {
  ListLoader loader;
  // Both lists of the loader are empty, so the first call passes over the cache, loads, and still
  // has nothing to pick from.
  ConnectionAttemptTracker tracker(loader);
  tests::LogCapture logs;
  EXPECT_THROW((void)tracker.NextAddr(), Panic);
  EXPECT_TRUE(logs.Logged(platform::log::Level::kPanic, "NextAddr() called but this cluster doesn't use Vunda?"));
}

TEST(ConnectionAttemptTracker, LoadErrorIsWrapped) {
  // Having a service name but neither a client nor permission to build one makes the load fail
  // before any request, so no server is needed here.
  Discoverer d = Discoverer::New({.kubeServiceNamespace = "ns", .kubeServiceName = "svc"});
  ConnectionAttemptTracker tracker(d);
  auto next = tracker.NextAddr();
  ASSERT_FALSE(next.ok());
  // The part before the colon is added by the tracker, the rest is the discoverer's own error.
  EXPECT_EQ(next.error().Message(),
            "failed to reload list Vunda addresses: failed to look up Vunda, no Kubernetes client available");
}

}  // namespace
}  // namespace nerova::vunda::discovery
