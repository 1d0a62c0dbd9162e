/*
 * Drives the workload endpoint client over HTTP against a test API server and checks three things:
 * the pairs it returns, the requests the server recorded and the pods left in the server's store.
 * The fixture starts the server, points a clientset at it and builds the client with the default
 * conversion. A test usually seeds pods, clears the request record, makes its calls and then looks
 * at what was sent; the clearing has to come right before the calls whose requests are counted.
 * Writes run with the context that carries the CNI patch mode, while deletes and reads use the
 * plain one.
 */
#include "lib/backend/k8s/resources/workload_endpoint.h"

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/status_error.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

using namespace std::chrono_literals;
namespace client = platform::k8s::client;
namespace internalapi = apis::internalapi;
namespace log = platform::log;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::RequestRecord;

const tests::k8s_apiserver::ResourceId kPods{"", "v1", "pods"};
constexpr std::string_view kStrategicMerge = "application/strategic-merge-patch+json";

// A pod of namespace shop on node-1 without addresses; web-0 is endpoint node--1-k8s-web--0-eth0.
Json Pod(std::string_view name, std::string_view ns = "shop") {
  // The UID and resource version are missing on purpose: tests read them from the stored pod, as
  // the server assigns them. nodeName is what makes the pod count as scheduled;
  // PodsWithoutEndpoints erases it to get the opposite.
  return {{"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", "web"}}}}},
          {"spec", {{"nodeName", "node-1"}, {"containers", {{{"name", "main"}}}}}},
          {"status", {{"phase", "Running"}}}};
}

model::ResourceKey Key(std::string_view name, std::string_view ns = "shop") {
  return {.name = std::string(name), .namespaceName = std::string(ns), .kind = "WorkloadEndpoint"};
}

// A pair of the endpoint of pod web-0 with the given networks and container ID.
model::KVPair Endpoint(std::vector<std::string> nets, std::string containerID = {}) {
  internalapi::WorkloadEndpoint wep;
  wep.metadata = {.name = "node--1-k8s-web--0-eth0", .namespaceName = "shop"};
  wep.spec.containerID = std::move(containerID);
  // An empty argument leaves ipNetworks unset instead of setting an empty list.
  if (!nets.empty()) {
    wep.spec.ipNetworks = std::move(nets);
  }
  return {.key = Key("node--1-k8s-web--0-eth0"), .value = model::Value::Make(std::move(wep))};
}

const internalapi::WorkloadEndpoint& WepOf(const model::KVPair& pair) {
  // Stands in when the value has another type, so that the test reports a failure instead of
  // dereferencing null. It is static because a reference to it is returned.
  static const internalapi::WorkloadEndpoint kNone;
  const auto* wep = pair.value.Get<internalapi::WorkloadEndpoint>();
  EXPECT_NE(wep, nullptr) << pair.key.String();
  return wep != nullptr ? *wep : kNone;
}

std::vector<std::string> NetworksOf(const model::KVPair& pair) {
  // Unset and empty networks both come back as an empty vector, so a test using this cannot tell
  // them apart.
  return WepOf(pair).spec.ipNetworks.value_or(std::vector<std::string>{});
}

// Returning a set keeps the checks independent of the order in which the server lists pods. Each
// pair must have a ResourceKey, as the pointer is used unchecked.
std::set<std::string> NameSetOf(const model::KVPairList& list) {
  std::set<std::string> names;
  for (const auto& pair : list.kvPairs) {
    names.insert(pair->key.Get<model::ResourceKey>()->name);
  }
  return names;
}

// The client over the test API server's HTTP face, through curl.
class WorkloadEndpointClientCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to start first, because its URL goes into the configuration the clientset is
    // built from.
    NEROVA_ASSERT_OK_AND_ASSIGN(const std::string url, server_.StartHttp());
    platform::k8s::rest::RestConfig config;
    config.host = url;
    NEROVA_ASSERT_OK_AND_ASSIGN(auto clientset, client::Clientset::New(config, {.qps = 0}));
    clientset_ = std::move(clientset);
    // Without a converter argument the client uses the default pod conversion, so these tests
    // cover that conversion too.
    client_ = NewWorkloadEndpointClient(clientset_);
  }

  // Returns the pod as stored, with the fields the server filled in. A pod of a name that is
  // already there is replaced, which is how a test changes one. On failure the test is marked
  // failed but goes on with a null value.
  Json Seed(Json pod) {
    auto stored = server_.Seed(kPods, std::move(pod));
    EXPECT_TRUE(stored) << stored.error();
    return stored ? *stored : Json();
  }

  // A pod that is not stored gives a null Json instead of a failure.
  Json StoredPod(std::string_view name, std::string_view ns = "shop") const {
    return server_.Stored(kPods, ns, name).value_or(Json());
  }

  // A list of the endpoints of namespace shop named (or, with prefix, starting with) name.
  Result<model::KVPairList> ListNamed(const Context& ctx, std::string_view name, std::string_view revision = "",
                                      bool prefix = false) {
    return client_->List(
        ctx,
        model::ResourceListOptions{
            .name = std::string(name), .namespaceName = "shop", .kind = "WorkloadEndpoint", .prefix = prefix},
        revision);
  }

  // Reads are filtered out, so a test can index the patches directly even when it has mixed gets
  // in between.
  std::vector<RequestRecord> Patches() const {
    std::vector<RequestRecord> patches;
    for (RequestRecord& r : server_.Requests()) {
      if (r.method == "PATCH") {
        patches.push_back(std::move(r));
      }
    }
    return patches;
  }

  const Context ctx_ = Context::Background();
  // Built from ctx_, which therefore has to be declared before it.
  const Context cni_ = stdx::context::WithValue(ctx_, kPatchModeKey, PatchMode::kCNI);
  // Members are destroyed in reverse order of declaration, so the client and the clientset go
  // before the server they talk to.
  ApiServer server_;
  std::shared_ptr<client::Clientset> clientset_;
  K8sResourceClientPtr client_;
};

// A create in CNI mode sends one strategic-merge patch of the pod's status with the
// annotations and the UID, keys in ascending order; the pod then reads back with those
// addresses, and the create returns the same pair.
TEST_F(WorkloadEndpointClientCalls, CniCreatePatchesAnnotations) {
  const Json pod = Seed(Pod("web-0"));
  // Taken from the stored pod, since the server compares the UID in the patch with the one it
  // holds.
  const std::string uid = pod["metadata"]["uid"];
  model::KVPair pair = Endpoint({"10.0.0.5/32", "fd00::5/128"}, "abc123");
  pair.uid = uid;
  server_.ClearRequests();

  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair created, client_->Create(cni_, pair));
  const std::vector<RequestRecord> patches = Patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].path, "/api/v1/namespaces/shop/pods/web-0/status");
  EXPECT_TRUE(patches[0].query.empty()) << "empty patch options";
  EXPECT_EQ(patches[0].contentType, kStrategicMerge);
  // Compares the body as text, so the key order is checked too: containerID sorts before podIP,
  // podIP before podIPs, and annotations before uid. No resourceVersion appears, because a create
  // does not send one.
  EXPECT_EQ(patches[0].body,
            R"({"metadata":{"annotations":{"cni.nerova.dev/containerID":"abc123",)"
            R"("cni.nerova.dev/podIP":"10.0.0.5/32","cni.nerova.dev/podIPs":"10.0.0.5/32,fd00::5/128"},)"
            R"("uid":")" +
                uid + R"("}})");
  // One request in total shows that the returned pair was converted from the patch's own answer,
  // with no get before or after it.
  EXPECT_EQ(server_.Requests().size(), 1u) << "nothing but the patch";

  EXPECT_EQ(NetworksOf(created), (std::vector<std::string>{"10.0.0.5/32", "fd00::5/128"}));
  EXPECT_EQ(WepOf(created).spec.containerID, "abc123");
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair got, client_->Get(ctx_, pair.key, ""));
  EXPECT_EQ(got.key, pair.key);
  EXPECT_EQ(got.revision, StoredPod("web-0")["metadata"]["resourceVersion"]);
  // Nothing touched the pod between the two calls, so the revision in the patch's answer must
  // equal the one a fresh get reports.
  EXPECT_EQ(created.revision, got.revision);
  EXPECT_EQ(NetworksOf(got), NetworksOf(created));

  // An update in CNI mode patches the same way.
  model::KVPair moved = Endpoint({"10.0.0.6/32"});
  // This pair has no UID and no container ID, so the patch holds just the two address annotations.
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair updated, client_->Update(cni_, moved));
  EXPECT_EQ(NetworksOf(updated), std::vector<std::string>{"10.0.0.6/32"});
  EXPECT_EQ(StoredPod("web-0")["metadata"]["annotations"]["cni.nerova.dev/containerID"], "abc123")
      << "an endpoint without a container ID leaves the annotation alone";
}

// Without the CNI patch mode a create or update is refused as not supported and sends
// nothing; without networks the patch carries no annotations (no container ID either).
TEST_F(WorkloadEndpointClientCalls, PatchModeAndEmptyPatches) {
  Seed(Pod("web-0"));
  server_.ClearRequests();
  model::KVPair pair = Endpoint({"10.0.0.5/32"});
  // Both operations share one code path and differ only in the operation name they pass down,
  // which the message check below tells apart.
  for (const bool update : {false, true}) {
    auto refused = update ? client_->Update(ctx_, pair) : client_->Create(ctx_, pair);
    ASSERT_FALSE(refused);
    const auto* unsupported = errors::As<errors::ErrorOperationNotSupported>(refused.error());
    ASSERT_NE(unsupported, nullptr) << refused.error();
    EXPECT_EQ(refused.error().Message(),
              std::string("operation ") + (update ? "Update" : "Create") +
                  " is not supported on WorkloadEndpoint(shop/node--1-k8s-web--0-eth0): unsupported PatchMode: "
                  "patchModeUnspecified");
  }
  // The refusal has to come from the client itself, before it contacts the server.
  EXPECT_TRUE(server_.Requests().empty()) << "nothing sent without the CNI mode";

  // Has a container ID but no networks; the ID is read only when there are networks, so it must
  // not show up in the patch.
  model::KVPair bare = Endpoint({}, "ignored-without-networks");
  ASSERT_OK(client_->Create(cni_, bare));
  // The second round adds the UID, to show that it is sent even when there are no annotations to
  // go with it.
  bare.uid = StoredPod("web-0")["metadata"]["uid"];
  ASSERT_OK(client_->Create(cni_, bare));
  const std::vector<RequestRecord> patches = Patches();
  ASSERT_EQ(patches.size(), 2u);
  // An empty patch is still sent and accepted, so such a create succeeds and returns the converted
  // pod.
  EXPECT_EQ(patches[0].body, R"({"metadata":{}})");
  EXPECT_EQ(patches[1].body, R"({"metadata":{"uid":")" + std::string(*bare.uid) + R"("}})");
  EXPECT_FALSE(StoredPod("web-0")["metadata"].contains("annotations"));
}

// A delete empties podIP and podIPs, keeps the container ID and carries the revision, so a pod
// changed since that revision gives an update conflict; a UID other than the pod's gives
// does-not-exist.
TEST_F(WorkloadEndpointClientCalls, DeletePatchesAddressesOut) {
  Seed(Pod("web-0"));
  model::KVPair pair = Endpoint({"10.0.0.5/32"}, "abc123");
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair created, client_->Create(cni_, pair));

  // Keeps the revision from the create's answer, which the next lines make out of date.
  model::KVPair stale = created;
  Json changed = StoredPod("web-0");
  // A label has nothing to do with the endpoint's addresses, yet changing it moves the pod to a
  // new resource version, and that is enough for the conflict.
  changed["metadata"]["labels"]["tier"] = "front";
  Seed(changed);
  auto conflict = client_->DeleteKVP(ctx_, stale);
  ASSERT_FALSE(conflict);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(conflict.error()), nullptr) << conflict.error();

  const std::string uid = StoredPod("web-0")["metadata"]["uid"];
  // The empty revision takes the version condition out of the patch, so the wrong UID is the only
  // thing left that can refuse it.
  auto wrongUid = client_->Delete(ctx_, pair.key, "", std::string("11111111-2222-4333-8444-555555555555"));
  ASSERT_FALSE(wrongUid);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(wrongUid.error()), nullptr) << wrongUid.error();

  // Read again after the reseeding, so this delete carries the current revision and goes through.
  const std::string revision = StoredPod("web-0")["metadata"]["resourceVersion"];
  server_.ClearRequests();
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPair deleted, client_->Delete(ctx_, pair.key, revision, uid));
  const std::vector<RequestRecord> patches = Patches();
  ASSERT_EQ(patches.size(), 1u);
  // The annotations are sent as empty strings, not left out: omitting empty members applies to the
  // map as a whole, not to its entries.
  EXPECT_EQ(patches[0].body, R"({"metadata":{"annotations":{"cni.nerova.dev/podIP":"","cni.nerova.dev/podIPs":""},)"
                             R"("resourceVersion":")" +
                                 revision + R"(","uid":")" + uid + R"("}})");
  const Json annotations = StoredPod("web-0")["metadata"]["annotations"];
  EXPECT_EQ(annotations["cni.nerova.dev/podIP"], "");
  EXPECT_EQ(annotations["cni.nerova.dev/podIPs"], "");
  EXPECT_EQ(annotations["cni.nerova.dev/containerID"], "abc123");
  // The seeded pod has no address in its status either, so once the annotations are empty nothing
  // is left to give the endpoint a network.
  EXPECT_TRUE(NetworksOf(deleted).empty());
  EXPECT_EQ(WepOf(deleted).spec.containerID, "abc123");

  // The name parses to pod "absent", so here the refusal comes from the server.
  auto noPod = client_->Delete(ctx_, Key("node--1-k8s-absent-eth0"), "", std::nullopt);
  ASSERT_FALSE(noPod);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(noPod.error()), nullptr) << noPod.error();
  // "node" has no pod part, so the call fails while the name is being parsed into identifiers. A
  // get of the same name reports does-not-exist instead.
  auto noPodName = client_->Delete(ctx_, Key("node"), "", std::nullopt);
  ASSERT_FALSE(noPodName);
  EXPECT_NE(errors::As<errors::ErrorInsufficientIdentifiers>(noPodName.error()), nullptr) << noPodName.error();
}

// Host-networked and unscheduled pods, and names of another endpoint than eth0, have no
// endpoint: a get gives does-not-exist, lists and watches leave them out.
TEST_F(WorkloadEndpointClientCalls, PodsWithoutEndpoints) {
  Json hostNetworked = Pod("host-0");
  hostNetworked["spec"]["hostNetwork"] = true;
  Json unscheduled = Pod("pending-0");
  unscheduled["spec"].erase("nodeName");
  Seed(hostNetworked);
  Seed(unscheduled);
  Seed(Pod("web-0"));
  // In another namespace, so that it shows up only when the list names no namespace.
  Seed(Pod("web-1", "other"));

  // Each name fails at a different step: the host-networked and the unscheduled pod at the
  // validity check, eth1 at the comparison with the converted name, and the absent pod at the API
  // server.
  for (std::string_view name : {"node--1-k8s-host--0-eth0", "node--1-k8s-pending--0-eth0", "node--1-k8s-web--0-eth1",
                                "node--1-k8s-absent-eth0"}) {
    SCOPED_TRACE(name);
    auto got = client_->Get(ctx_, Key(name), "");
    ASSERT_FALSE(got);
    EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(got.error()), nullptr) << got.error();
  }
  auto malformed = client_->Get(ctx_, Key("node"), "");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Message(),
            "resource does not exist: WorkloadEndpoint(shop/node) with error: malformed WorkloadEndpoint name - "
            "unable to determine Pod name");

  NEROVA_ASSERT_OK_AND_ASSIGN(
      const model::KVPairList shop,
      client_->List(ctx_, model::ResourceListOptions{.namespaceName = "shop", .kind = "WorkloadEndpoint"}, ""));
  EXPECT_EQ(NameSetOf(shop), std::set<std::string>{"node--1-k8s-web--0-eth0"});
  // The list carries the server's current revision, not that of a single pod, so that a watch can
  // go on from it.
  EXPECT_EQ(shop.revision, std::to_string(server_.ResourceVersion()));
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPairList all,
                              client_->List(ctx_, model::ResourceListOptions{.kind = "WorkloadEndpoint"}, ""));
  EXPECT_EQ(NameSetOf(all), (std::set<std::string>{"node--1-k8s-web--0-eth0", "node--1-k8s-web--1-eth0"}));

  // A list by name asks for the one pod by a field selector; another endpoint name gives none.
  server_.ClearRequests();
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPairList named, ListNamed(ctx_, "node--1-k8s-web--0-eth0"));
  EXPECT_EQ(NameSetOf(named), std::set<std::string>{"node--1-k8s-web--0-eth0"});
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The doubled dash in the endpoint name stands for a single one in the pod name, so web--0 is
  // asked for as web-0.
  EXPECT_EQ(server_.Requests()[0].Query("fieldSelector"), "metadata.name=web-0");
  // The pod is found all the same; its only endpoint is eth0, so the filter drops it and the list
  // is empty without an error.
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPairList otherEndpoint, ListNamed(ctx_, "node--1-k8s-web--0-eth1"));
  EXPECT_TRUE(otherEndpoint.kvPairs.empty());

  // The watch replays the current pods, then follows changes: only pods with endpoints show.
  auto [watchCtx, cancel] = stdx::context::WithTimeout(ctx_, 60s);
  NEROVA_ASSERT_OK_AND_ASSIGN(api::WatchPtr watch,
                              client_->Watch(watchCtx, model::ResourceListOptions{.kind = "WorkloadEndpoint"}, {}));
  Json lateHost = Pod("host-1");
  lateHost["spec"]["hostNetwork"] = true;
  // Seeded before web-2 so that, if the filter let it through, its event would arrive before the
  // loop below ends and spoil the set.
  Seed(lateHost);
  Seed(Pod("web-2"));
  std::set<std::string> seen;
  // Reads until the last seeded pod shows up. Collecting names in a set leaves the order of the
  // replayed pods open.
  while (!seen.contains("node--1-k8s-web--2-eth0")) {
    auto event = watch->ResultChan().Recv(watchCtx);
    ASSERT_TRUE(event) << "no event";
    ASSERT_EQ(event->type, api::kWatchAdded) << event->String();
    seen.insert(event->newPair->key.Get<model::ResourceKey>()->name);
  }
  EXPECT_EQ(seen,
            (std::set<std::string>{"node--1-k8s-web--0-eth0", "node--1-k8s-web--1-eth0", "node--1-k8s-web--2-eth0"}));
  watch->Stop();
}

// A list by get reads the one pod (the prefix flag makes no difference); a missing pod gives
// an empty list at the revision asked for.
TEST_F(WorkloadEndpointClientCalls, ListByGet) {
  Seed(Pod("web-0"));
  const Context useGet =
      stdx::context::WithValue(ctx_, kWorkloadEndpointListModeKey, WorkloadEndpointListMode::kUseGet);
  server_.ClearRequests();
  // The pod does not exist, so "17" can only come from the argument: the client hands the
  // requested revision back.
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPairList missing, ListNamed(useGet, "node--1-k8s-absent-eth0", "17"));
  EXPECT_TRUE(missing.kvPairs.empty());
  EXPECT_EQ(missing.revision, "17");
  // A single GET on the pod's own path shows that no list was sent first.
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].method, "GET");
  EXPECT_EQ(server_.Requests()[0].path, "/api/v1/namespaces/shop/pods/absent");

  for (const bool prefix : {false, true}) {
    SCOPED_TRACE(prefix ? "prefix" : "exact");
    // The name stops at the pod, which leaves the endpoint part empty and keeps all of the pod's
    // endpoints. The client does not read the prefix flag, hence the same result for both values.
    NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPairList one, ListNamed(useGet, "node--1-k8s-web--0", "", prefix));
    EXPECT_EQ(NameSetOf(one), std::set<std::string>{"node--1-k8s-web--0-eth0"});
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPairList otherEndpoint, ListNamed(useGet, "node--1-k8s-web--0-eth1"));
  EXPECT_TRUE(otherEndpoint.kvPairs.empty());

  // Makes the next get of a pod fail with a 500, to tell a real failure apart from the not-found
  // case that gives an empty list.
  server_.FailNext({.verb = "get", .resource = "pods"}, {.code = 500, .reason = "InternalError", .message = "boom"});
  auto failed = ListNamed(useGet, "node--1-k8s-web--0-eth0");
  ASSERT_FALSE(failed);
  // The other calls would map this error; the list by get passes it on, so the API client's own
  // predicate below still recognises it.
  EXPECT_EQ(errors::As<errors::ErrorDatastoreError>(failed.error()), nullptr) << "returned as the API client gave it";
  EXPECT_TRUE(client::IsInternalError(failed.error())) << failed.error();
}

// A watch of one named endpoint needs a namespace and fails at once without one; with one it
// follows that pod only.
TEST_F(WorkloadEndpointClientCalls, NamedWatch) {
  server_.ClearRequests();
  auto noNamespace = client_->Watch(
      ctx_, model::ResourceListOptions{.name = "node--1-k8s-web--0-eth0", .kind = "WorkloadEndpoint"}, {});
  ASSERT_FALSE(noNamespace);
  EXPECT_EQ(noNamespace.error().Message(), "cannot watch a specific WorkloadEndpoint without a namespace");
  // The namespace check comes before the watch is opened, so the server must not have seen
  // anything.
  EXPECT_TRUE(server_.Requests().empty());

  // Seeded before the watch and so not expected in it: the watch starts at the server's revision
  // at that point, which already includes this pod.
  Seed(Pod("web-1"));
  auto [watchCtx, cancel] = stdx::context::WithTimeout(ctx_, 60s);
  NEROVA_ASSERT_OK_AND_ASSIGN(
      api::WatchPtr watch,
      client_->Watch(watchCtx,
                     model::ResourceListOptions{
                         .name = "node--1-k8s-web--0-eth0", .namespaceName = "shop", .kind = "WorkloadEndpoint"},
                     {.revision = std::to_string(server_.ResourceVersion())}));
  // Comes after the start of the watch but before web-0. If the watch were not limited to one pod,
  // this would be the first event received.
  Seed(Pod("web-2"));
  Json named = Pod("web-0");
  named["status"]["podIP"] = "10.0.0.5";
  Seed(named);
  auto event = watch->ResultChan().Recv(watchCtx);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->type, api::kWatchAdded) << event->String();
  EXPECT_EQ(event->newPair->key, model::Key(Key("node--1-k8s-web--0-eth0")));
  EXPECT_EQ(NetworksOf(*event->newPair), std::vector<std::string>{"10.0.0.5/32"});
  // Looks through all recorded requests, as the position of the watch among them does not matter
  // here.
  bool sawSelector = false;
  for (const RequestRecord& r : server_.Requests()) {
    sawSelector = sawSelector || r.Query("fieldSelector") == "metadata.name=web-0";
  }
  EXPECT_TRUE(sawSelector);
  watch->Stop();
}

// Neither a secret in a container's environment nor annotation text reaches a log line while
// pods are listed, converted (one failing, one with bad QoS annotations and a port of an
// unknown protocol) and patched.
TEST_F(WorkloadEndpointClientCalls, LogsCarryNoPodContent) {
  constexpr std::string_view kSecretEnv = "s3cret-env-value";
  constexpr std::string_view kAnnotationText = "manifest-with-a-token";
  // Puts the marker texts in the places where pod content could leak, an environment value and an
  // annotation, next to fields that make the conversion log something.
  Json pod = Pod("web-0");
  pod["metadata"]["annotations"] = {{"kubectl.kubernetes.io/last-applied-configuration", kAnnotationText},
                                    {"qos.nerova.dev/ingressBandwidth", "1"},
                                    {"qos.nerova.dev/dscp", "99"}};
  // Kubernetes writes the protocol as "TCP", so the lower-case form is what makes this port
  // unknown to the conversion.
  pod["spec"]["containers"] = {{{"name", "main"},
                                {"env", {{{"name", "PASSWORD"}, {"value", kSecretEnv}}}},
                                {"ports", {{{"name", "odd"}, {"containerPort", 80}, {"protocol", "tcp"}}}}}};
  Seed(pod);
  // A copy of the first pod, so it carries the same marker texts down the path where the
  // conversion fails.
  Json broken = pod;
  broken["metadata"]["name"] = "web-1";
  broken["metadata"]["annotations"]["cni.nerova.dev/podIP"] = "not-an-address";
  Seed(broken);

  tests::LogCapture logs;
  NEROVA_ASSERT_OK_AND_ASSIGN(const model::KVPairList listed,
                              client_->List(ctx_, model::ResourceListOptions{.kind = "WorkloadEndpoint"}, ""));
  // The pod that fails to convert is skipped and does not fail the list, so only web-0 remains.
  EXPECT_EQ(NameSetOf(listed), std::set<std::string>{"node--1-k8s-web--0-eth0"});
  ASSERT_OK(client_->Get(ctx_, Key("node--1-k8s-web--0-eth0"), ""));
  // Adds the patch path, which logs the networks, the container ID and the whole patch body at
  // debug level.
  model::KVPair pair = Endpoint({"10.0.0.5/32"}, "abc123");
  ASSERT_OK(client_->Create(cni_, pair));

  // These lines prove that the failing and the odd paths really ran and that debug output was
  // captured; otherwise the search below could pass with nothing to look at.
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "unable to process resource, skipping"));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Error parsing QoSControl annotations"));
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Ignoring named port with unknown protocol"));
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Converting pod to WorkloadEndpoint"));
  // Looks at the structured fields as well as the message, since an error or a value attached as a
  // field never appears in the message text.
  for (const tests::LogCapture::Line& line : logs.Lines()) {
    for (std::string_view secret : {kSecretEnv, kAnnotationText}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
      EXPECT_EQ(line.fields.find(secret), std::string::npos) << line.message << ": " << line.fields;
    }
  }
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
