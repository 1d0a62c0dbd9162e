/*
 * Runs the service, endpoint-slice, network-policy and cluster-policy clients against a test API
 * server and checks what they return, log and refuse. Objects are put on the server as JSON,
 * either with kubectl or with Seed, then read through a client's List and Watch and, for services,
 * Get. The watch tests that start from a list's revision seed an object again afterwards and
 * expect that change as the next event. The last test drives all four clients through one table of
 * refused operations and checks that no request was sent.
 */
#include "api/network_policy.h"
#include "lib/backend/k8s/resources/native_clients.h"
#include "lib/backend/k8s/resources/native_clients_testing.h"
#include "platform/k8s/core/service.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace testing;
namespace log = platform::log;

// The smallest service these tests need: one port and no selector. It has no resourceVersion; the
// tests read the revision back from the stored object.
Json Service(std::string_view name, std::string_view ns) {
  return {{"apiVersion", "v1"},
          {"kind", "Service"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec", {{"ports", {{{"port", 80}}}}}}};
}

// Leaves out apiVersion and kind, unlike Service, whose JSON is posted through kubectl.
Json Slice(std::string_view name, std::string_view ns) {
  return {{"metadata", {{"name", name}, {"namespace", ns}}}, {"addressType", "IPv4"}};
}

// One rule that cannot be converted (a named port with an end port) and one that can.
Json PolicyWithOneBadRule(std::string_view name, std::string_view ns) {
  return {{"metadata", {{"name", name}, {"namespace", ns}}},
          {"spec",
           {{"podSelector", Json::object()},
            {"policyTypes", {"Ingress"}},
            {"ingress",
             {{{"ports", {{{"port", "http"}, {"endPort", 90}}}}}, {{"ports", {{{"protocol", "TCP"}, {"port", 80}}}}}}}}}};
}

// The tier is a parameter because it decides whether the policy is well formed: "Admin" converts,
// while "admin" in lower case does not.
Json ClusterPolicy(std::string_view name, std::string_view tier) {
  return {{"metadata", {{"name", name}}},
          {"spec", {{"tier", tier}, {"priority", 10}, {"subject", {{"namespaces", Json::object()}}}}}};
}

class ServicePolicyClients : public NativeClientTest {};

// Services are read by namespace and name, listed per namespace or across all (one by name),
// and watched narrowed the same way; seeded and read back with kubectl.
TEST_F(ServicePolicyClients, ServicesByNamespaceAndName) {
  NEROVA_REQUIRE_KUBECTL();
  tests::k8s_apiserver::Kubectl kubectl(url_);
  // The name "web" exists in two namespaces on purpose, so that a lookup or list which ignored
  // either the namespace or the name would give a different result.
  for (const auto& [ns, name] : std::vector<std::pair<std::string, std::string>>{
           {"shop", "web"}, {"shop", "db"}, {"ops", "web"}}) {
    NEROVA_ASSERT_OK_AND_ASSIGN(auto made, kubectl.CreateRaw("/api/v1/namespaces/" + ns + "/services", Service(name, ns)));
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto listed, kubectl.Run({"get", "services", "-A", "-o", "name"}));
  // The name output leaves out the namespace, so "service/web" appears twice: once for ops/web,
  // listed first, and once for shop/web after shop/db.
  EXPECT_EQ(listed.out, "service/web\nservice/db\nservice/web\n");

  auto client = NewServiceClient(clientset_);
  const model::ResourceKey key{.name = "web", .namespaceName = "shop", .kind = std::string(model::kKindKubernetesService)};
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair got, client->Get(ctx_, key, ""));
  EXPECT_EQ(got.key, model::Key(key));
  const auto* service = got.value.Get<platform::k8s::core::Service>();
  ASSERT_NE(service, nullptr);
  // The pair's revision is the object's resourceVersion, the value a later read or watch can start
  // from.
  EXPECT_EQ(got.revision, service->metadata.resourceVersion);
  EXPECT_FALSE(got.revision.empty());

  // The API server's not-found answer must arrive as ErrorResourceDoesNotExist and still identify
  // the object that was asked for.
  auto missing = client->Get(ctx_, model::ResourceKey{.name = "none", .namespaceName = "shop", .kind = key.kind}, "");
  ASSERT_FALSE(missing);
  const auto* notThere = errors::As<errors::ErrorResourceDoesNotExist>(missing.error());
  ASSERT_NE(notThere, nullptr) << missing.error();
  EXPECT_NE(notThere->Identifier().String().find("none"), std::string::npos);

  const std::string kind(model::kKindKubernetesService);
  // The four lists cover each combination of namespace and name: neither, namespace only, both,
  // and name only. The expected order is by namespace and then by name.
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto all, client->List(ctx_, ListOptions(kind), ""));
  EXPECT_EQ(NamesOf(all), (std::vector<std::string>{"ops/web", "shop/db", "shop/web"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto shop, client->List(ctx_, ListOptions(kind, "shop"), ""));
  EXPECT_EQ(NamesOf(shop), (std::vector<std::string>{"shop/db", "shop/web"}));
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto one, client->List(ctx_, ListOptions(kind, "shop", "web"), ""));
  EXPECT_EQ(NamesOf(one), std::vector<std::string>{"shop/web"});
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto named, client->List(ctx_, ListOptions(kind, "", "web"), ""));
  EXPECT_EQ(NamesOf(named), (std::vector<std::string>{"ops/web", "shop/web"}));

  // Starting at the list's revision keeps the three creations above out of the watch, so the first
  // event has to come from the seeding below.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client->Watch(ctx_, ListOptions(kind, "shop", "db"), {.revision = all.revision}));
  WaitForWatches(kServices, 1);
  // shop/web is changed first and shop/db second. If the watch were not narrowed to the name "db",
  // the first event would be for shop/web and the key check below would fail.
  Seed(kServices, Service("web", "shop"));
  Seed(kServices, Service("db", "shop"));
  auto event = NextEvent(*watch);
  ASSERT_TRUE(event && event->newPair);
  // Modified rather than added, because shop/db already existed when it was seeded again.
  EXPECT_EQ(event->type, api::kWatchModified);
  EXPECT_EQ(event->newPair->key.String(), "KubernetesService(shop/db)");
}

// Slices of every namespace, whatever the options name; a Get is refused even for a slice
// that exists.
TEST_F(ServicePolicyClients, EndpointSlicesOfEveryNamespace) {
  Seed(kEndpointSlices, Slice("web-a", "shop"));
  Seed(kEndpointSlices, Slice("web-b", "ops"));
  auto client = NewKubernetesEndpointSliceClient(clientset_);
  const std::string kind(model::kKindKubernetesEndpointSlice);
  // The options name shop/web-a, yet ops/web-b must be in the result too.
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto listed, client->List(ctx_, ListOptions(kind, "shop", "web-a"), ""));
  EXPECT_EQ(NamesOf(listed), (std::vector<std::string>{"ops/web-b", "shop/web-a"}));

  // No revision is given here, so the slices that already exist are expected as events without any
  // further seeding.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client->Watch(ctx_, ListOptions(kind, "shop", "web-a"), {}));
  // Collecting the keys in a set leaves the order of the two events open; only their presence is
  // checked.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto event = NextEvent(*watch);
    ASSERT_TRUE(event && event->newPair);
    seen.insert(event->newPair->key.String());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"KubernetesEndpointSlice(ops/web-b)", "KubernetesEndpointSlice(shop/web-a)"}));

  EXPECT_EQ(RefusedOperation(client->Get(
                ctx_, model::ResourceKey{.name = "web-a", .namespaceName = "shop", .kind = kind}, "")),
            "Get");
}

// A policy one of whose rules does not convert comes with its other rules, in a list and as a
// pair on a watch alike, so its newer version replaces the older one.
TEST_F(ServicePolicyClients, PolicyWithOneBadRuleInListAndWatch) {
  Seed(kNetworkPolicies, PolicyWithOneBadRule("allow-web", "shop"));
  Seed(kNetworkPolicies, PolicyWithOneBadRule("allow-ops", "ops"));
  auto client = NewKubernetesNetworkPolicyClient(clientset_);
  const std::string kind(model::kKindKubernetesNetworkPolicy);
  // Counts the ingress rules of a pair's policy. A missing policy or ingress counts as 0, so the
  // caller's comparison with 1 fails instead of the test dereferencing null.
  auto ingressOf = [](const model::KVPair& pair) {
    const auto* policy = pair.value.Get<::nerova::api::NetworkPolicy>();
    EXPECT_NE(policy, nullptr) << pair.key.String();
    return policy != nullptr && policy->spec.ingress ? policy->spec.ingress->size() : size_t{0};
  };

  NEROVA_ASSERT_OK_AND_ASSIGN(const auto listed, client->List(ctx_, ListOptions(kind, "shop", "allow-web"), ""));
  // An ASSERT, because the next line indexes the list: entry 1 is shop/allow-web only if both
  // policies are present in this order. The options named just one of them, so this also shows
  // that they do not narrow the list.
  ASSERT_EQ(NamesOf(listed), (std::vector<std::string>{"ops/allow-ops", "shop/allow-web"}));
  // The policy was seeded with two ingress rules; the named port with an end port is dropped and
  // TCP port 80 remains, which gives 1.
  EXPECT_EQ(ingressOf(*listed.kvPairs[1]), 1u) << "the convertible rule only";

  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client->Watch(ctx_, ListOptions(kind), {.revision = listed.revision}));
  WaitForWatches(kNetworkPolicies, 1);
  Seed(kNetworkPolicies, PolicyWithOneBadRule("allow-web", "shop"));
  auto event = NextEvent(*watch);
  ASSERT_TRUE(event);
  // A conversion problem reported as an error event would fail here and print its message. The
  // partly converted policy must arrive as an ordinary modification.
  ASSERT_EQ(event->type, api::kWatchModified) << (event->error ? event->error->Message() : "");
  ASSERT_TRUE(event->newPair);
  EXPECT_EQ(event->newPair->key.String(), "KubernetesNetworkPolicy(shop/allow-web)");
  EXPECT_EQ(ingressOf(*event->newPair), 1u);

  EXPECT_EQ(RefusedOperation(client->Get(
                ctx_, model::ResourceKey{.name = "allow-web", .namespaceName = "shop", .kind = kind}, "")),
            "Get");
}

// A malformed cluster policy is a pair without a value, listed and watched like the others.
TEST_F(ServicePolicyClients, MalformedClusterPolicyIsValuelessPair) {
  Seed(kClusterNetworkPolicies, ClusterPolicy("good", "Admin"));
  Seed(kClusterNetworkPolicies, ClusterPolicy("bad-tier", "admin"));
  auto client = NewKubernetesClusterNetworkPolicyClient(clientset_);
  const std::string kind(model::kKindKubernetesClusterNetworkPolicy);
  // Asking for "good" by name still returns both policies, so the malformed one cannot be missed
  // because of the options.
  NEROVA_ASSERT_OK_AND_ASSIGN(const auto listed, client->List(ctx_, ListOptions(kind, "", "good"), ""));
  // Cluster policies have no namespace, so the part before the slash is empty. The order puts
  // bad-tier at index 0 and good at index 1, as the checks below rely on.
  ASSERT_EQ(NamesOf(listed), (std::vector<std::string>{"/bad-tier", "/good"}));
  EXPECT_FALSE(listed.kvPairs[0]->value.HasValue());
  EXPECT_NE(listed.kvPairs[1]->value.Get<::nerova::api::GlobalNetworkPolicy>(), nullptr);
  // Even without a value the pair carries its revision, so its version is still known.
  EXPECT_FALSE(listed.kvPairs[0]->revision.empty());

  NEROVA_ASSERT_OK_AND_ASSIGN(auto watch, client->Watch(ctx_, ListOptions(kind), {.revision = listed.revision}));
  WaitForWatches(kClusterNetworkPolicies, 1);
  Seed(kClusterNetworkPolicies, ClusterPolicy("bad-tier", "admin"));
  auto event = NextEvent(*watch);
  // The change of a malformed policy must arrive as a pair with its key and no value, not as an
  // error event; if it is an error, its message is printed.
  ASSERT_TRUE(event && event->newPair) << (event && event->error ? event->error->Message() : "");
  EXPECT_EQ(event->newPair->key.String(), "KubernetesClusterNetworkPolicy(bad-tier)");
  EXPECT_FALSE(event->newPair->value.HasValue());
}

// Every write (and the single reads the policy clients lack) is refused with its operation
// and the key, after the line each client logs, and nothing reaches the API server.
TEST_F(ServicePolicyClients, RefusalsSendNothing) {
  // One client with the operations it refuses. The level applies to its non-empty messages; an
  // empty message means that the operation must log nothing at all.
  struct Case {
    std::string client;
    std::function<K8sResourceClientPtr()> make;
    std::vector<std::pair<std::string, std::string>> lines;  // operation -> logged message ("" none)
    log::Level level;
  };
  // Get is missing from the service entry because that client supports it. DeleteKVP expects the
  // same message as Delete, which it goes through.
  const std::vector<Case> cases = {
      {"service", [&] { return NewServiceClient(clientset_); },
       {{"Create", "Operation Create is not supported on Kubernetes Service type"},
        {"Update", "Operation Update is not supported on Kubernetes Service type"},
        {"Delete", "Operation Delete is not supported on Kubernetes Service type"},
        {"DeleteKVP", "Operation Delete is not supported on Kubernetes Service type"}},
       log::Level::kWarning},
      {"slice", [&] { return NewKubernetesEndpointSliceClient(clientset_); },
       {{"Create", "Received Create request on EndpointSlice type"},
        {"Update", "Received Update request on EndpointSlice type"},
        {"Delete", ""},
        {"DeleteKVP", ""},
        {"Get", ""}},
       log::Level::kDebug},
      {"policy", [&] { return NewKubernetesNetworkPolicyClient(clientset_); },
       {{"Create", "Received Create request on NetworkPolicy type"},
        {"Update", "Received Update request on NetworkPolicy type"},
        {"Delete", ""},
        {"DeleteKVP", ""},
        {"Get", ""}},
       log::Level::kDebug},
      {"cluster policy", [&] { return NewKubernetesClusterNetworkPolicyClient(clientset_); },
       {{"Create", "Received Create request on ClusterNetworkPolicy type"},
        {"Update", "Received Update request on ClusterNetworkPolicy type"},
        {"Delete", "Received Delete request on ClusterNetworkPolicy type"},
        {"DeleteKVP", "Received Delete request on ClusterNetworkPolicy type"},
        {"Get", "Received Get request on ClusterNetworkPolicy type"}},
       log::Level::kDebug},
  };
  // Cleared before the clients are built, so the final check also covers requests made during
  // construction.
  server_.ClearRequests();
  // One key of the service kind serves all four clients: a refusal only repeats the key, so even
  // the policy clients answer with "KubernetesService(shop/x)".
  const model::ResourceKey key{.name = "x", .namespaceName = "shop", .kind = "KubernetesService"};
  for (const Case& c : cases) {
    auto client = c.make();
    for (const auto& [operation, line] : c.lines) {
      SCOPED_TRACE(c.client + " " + operation);
      // A new capture for each operation keeps a line logged by an earlier one from satisfying or
      // spoiling this check.
      tests::LogCapture logs;
      model::KVPair pair{.key = key, .revision = "1"};
      // An operation that matches none of the named cases falls through to DeleteKVP, so a new
      // name in the table needs its own branch here.
      Result<model::KVPair> r = operation == "Create"   ? client->Create(ctx_, pair)
                                : operation == "Update" ? client->Update(ctx_, pair)
                                : operation == "Delete" ? client->Delete(ctx_, key, "1", std::nullopt)
                                : operation == "Get"    ? client->Get(ctx_, key, "")
                                                        : client->DeleteKVP(ctx_, pair);
      // DeleteKVP is reported as "Delete", the operation it passes the call on to.
      EXPECT_EQ(RefusedOperation(r), operation == "DeleteKVP" ? "Delete" : operation);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "operation " + RefusedOperation(r) + " is not supported on KubernetesService(shop/x)");
      if (line.empty()) {
        EXPECT_TRUE(logs.Lines().empty());
      } else {
        EXPECT_TRUE(logs.Logged(c.level, line));
      }
    }
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
