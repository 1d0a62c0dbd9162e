// The service index under Kubernetes semantics: endpoint slices created with kubectl on the
// test API server, read back through our Kubernetes client as the datastore hands them on,
// fill each service set with exactly what the slices kubectl lists for the service give.

#include "tovak/serviceindex/service_index.h"

#include "lib/backend/k8s/conversion/service.h"
#include "lib/backend/model/resource.h"
#include "lib/std/context/context.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/k8s/rest/config.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/results.h"
#include "tovak/dispatcher/dispatcher.h"
#include "tovak/serviceindex/service_index_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nerova::tovak::serviceindex {
namespace {

namespace model = backend::model;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::Kubectl;

// An empty service leaves the labels out altogether, so that the selector
// "!kubernetes.io/service-name" finds the slice. The endpoints and ports go in as given, and a
// caller can therefore leave out a protocol, a condition or a port number.
Json SliceObject(const std::string& ns, const std::string& name, const std::string& service,
                 const std::string& addressType, const Json& endpoints, const Json& ports) {
  Json object = {{"apiVersion", "discovery.k8s.io/v1"},
                 {"kind", "EndpointSlice"},
                 {"metadata", {{"name", name}, {"namespace", ns}}},
                 {"addressType", addressType},
                 {"endpoints", endpoints},
                 {"ports", ports}};
  if (!service.empty()) {
    object["metadata"]["labels"] = {{"kubernetes.io/service-name", service}, {"app", "demo"}};
  }
  return object;
}

// What the slices kubectl lists give a set, by the rules written for this test: every address
// of every endpoint (ready or not), with every numbered port entry when the set has ports.
std::set<std::string> ExpectedMembers(const Json& list, bool includePorts) {
  std::set<std::string> out;
  for (const Json& slice : list.at("items")) {
    const bool v6 = slice.at("addressType") == "IPv6";
    for (const Json& endpoint : slice.value("endpoints", Json::array())) {
      for (const Json& address : endpoint.value("addresses", Json::array())) {
        const std::string a = address.get<std::string>();
        if (!includePorts) {
          // The port list is not looked at here, so a slice gives its addresses even when none of
          // its port entries has a number.
          out.insert(a + (v6 ? "/128" : "/32"));
          continue;
        }
        for (const Json& port : slice.value("ports", Json::array())) {
          // An entry with only a name, like "every" in the db slice, gives no member.
          if (!port.contains("port")) {
            continue;
          }
          // An absent protocol counts as TCP.
          const std::string protocol = port.value("protocol", "TCP");
          const std::string name = protocol == "UDP" ? "udp" : protocol == "SCTP" ? "sctp" : "tcp";
          out.insert(a + "," + name + ":" + std::to_string(port.at("port").get<int>()));
        }
      }
    }
  }
  return out;
}

// Slices are written with kubectl and then read back on two separate paths: Sync takes them
// through the client and the dispatcher into the index, and ExpectSetsFollowKubectl asks kubectl
// again. The test compares the two results, so Sync has to run after each round of changes and
// before the comparison.
class ServiceIndexOnKubernetes : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE_KUBECTL();
    NEROVA_ASSERT_OK_AND_ASSIGN(url_, server_.StartHttp());
    kubectl_ = std::make_unique<Kubectl>(url_);
    platform::k8s::rest::RestConfig config;
    config.host = url_;
    NEROVA_ASSERT_OK_AND_ASSIGN(clients_, platform::k8s::client::Clientset::New(config, {.qps = 0}));
    // The index sees only what the dispatcher hands to it, so it must be registered before the
    // first Sync. The recorder is already attached by then, because events_ is built with the
    // fixture.
    index_.RegisterWith({.allUpdates = &dispatcher_});
  }

  void Create(const Json& slice) {
    // The request path takes its namespace from the object itself, so the two cannot differ. The
    // namespace must already exist on the server.
    const std::string ns = slice["metadata"]["namespace"];
    NEROVA_ASSERT_OK_AND_ASSIGN(
        auto run, kubectl_->CreateRaw("/apis/discovery.k8s.io/v1/namespaces/" + ns + "/endpointslices", slice));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }

  // Lists every slice through our client and hands the index what changed since the last
  // read, as datastore updates: each listed slice, and a deletion for each one gone.
  void Sync() {
    NEROVA_ASSERT_OK_AND_ASSIGN(auto list, clients_->EndpointSlices("").List(Context::Background()));
    std::set<std::string> listed;
    // A null item list counts as empty, which makes every slice known so far a deletion below.
    for (const EndpointSlice& slice : list.items.value_or(std::vector<EndpointSlice>{})) {
      backend::api::Update update;
      static_cast<model::KVPair&>(update) = backend::k8s::conversion::EndpointSliceToKVP(slice);
      // Unchanged slices are sent again as updates on each Sync. The index must emit nothing for
      // members they keep, or the recorder notes a fault.
      update.updateType = backend::api::UpdateType::kUpdated;
      dispatcher_.OnUpdate(update);
      listed.insert(slice.metadata.namespaceName + "/" + slice.metadata.name);
    }
    for (const std::string& key : known_) {
      if (!listed.contains(key)) {
        // Kubernetes names hold no slash, so the first one splits the key: "dev/web" gives
        // namespace "dev" and name "web". The deletion carries this key and no value.
        const size_t slash = key.find('/');
        backend::api::Update deletion;
        deletion.key = model::ResourceKey{
            .name = key.substr(slash + 1), .namespaceName = key.substr(0, slash), .kind = "KubernetesEndpointSlice"};
        deletion.updateType = backend::api::UpdateType::kDeleted;
        dispatcher_.OnUpdate(deletion);
      }
    }
    // Replaced only after the loop above, which needs both the old and the new keys to find what
    // is gone.
    known_ = std::move(listed);
  }

  // Each set holds exactly what the slices kubectl lists for its service give.
  void ExpectSetsFollowKubectl() {
    for (const auto& [id, service] : sets_) {
      SCOPED_TRACE(id);
      const size_t slash = service.find('/');
      const std::string ns = service.substr(0, slash);
      const std::string name = service.substr(slash + 1);
      // A service text ending in its slash, such as "prod/", stands for the slices without a
      // service-name label, so the selector asks for the label's absence.
      const std::string selector =
          name.empty() ? "!kubernetes.io/service-name" : "kubernetes.io/service-name=" + name;
      NEROVA_ASSERT_OK_AND_ASSIGN(auto run,
                                  kubectl_->Run({"get", "endpointslices", "-n", ns, "-l", selector, "-o", "json"}));
      ASSERT_EQ(run.exitCode, 0) << run.err;
      const Json listed = Json::parse(run.out);
      std::set<std::string> members;
      // The shadow is built from the emitted events alone, so this checks what a listener was told
      // and not the index's own counts.
      for (const IPSetMember& m : events_.Shadow(id)) {
        members.insert(m.ToProtobufFormat());
      }
      EXPECT_EQ(members, ExpectedMembers(listed, IPSetData{.id = id}.IncludePorts()));
    }
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(events_.Faults().empty()) << events_.Faults().front();
  }

  // Declared first and so destroyed last, after the kubectl wrapper and the client that talk to
  // it.
  tests::k8s_apiserver::ApiServer server_;
  std::string url_;
  std::unique_ptr<Kubectl> kubectl_;
  std::shared_ptr<platform::k8s::client::Clientset> clients_;
  dispatcher::Dispatcher dispatcher_;
  ServiceIndex index_;
  // Must follow index_, whose callbacks the recorder sets while it is constructed.
  testing::Recorder events_{index_};
  // The "<namespace>/<name>" keys of the last Sync; empty at first, so the first Sync deletes
  // nothing.
  std::set<std::string> known_;
  // Set ID to "<namespace>/<service>". The map's key order decides which sets the test activates
  // first.
  std::map<std::string, std::string> sets_ = {
      {"svc:prod-web", "prod/web"}, {"svcnoport:prod-web", "prod/web"}, {"svc:prod-db", "prod/db"},
      {"svcnoport:prod-db", "prod/db"}, {"svc:dev-web", "dev/web"},     {"svc:prod-", "prod/"},
  };
};

TEST_F(ServiceIndexOnKubernetes, SetsHoldWhatKubectlListsForTheService) {
  // The namespaces come first, since the API server refuses objects in a namespace it does not
  // have.
  for (const char* ns : {"prod", "dev"}) {
    NEROVA_ASSERT_OK_AND_ASSIGN(auto run, kubectl_->CreateRaw("/api/v1/namespaces", {{"metadata", {{"name", ns}}}}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  const Json tcp80 = Json::array({{{"name", "http"}, {"port", 80}, {"protocol", "TCP"}}});
  Create(SliceObject("prod", "web-v4", "web", "IPv4",
                     {{{"addresses", {"10.0.0.1"}}, {"conditions", {{"ready", true}}}},
                      {{"addresses", {"10.0.0.2"}}, {"conditions", {{"ready", false}, {"terminating", true}}}}},
                     {{{"name", "http"}, {"port", 80}, {"protocol", "TCP"}},
                      {{"name", "dns"}, {"port", 53}, {"protocol", "UDP"}}}));
  // Port 80 has no protocol here and so becomes tcp. Two addresses with two ports give four more
  // members.
  Create(SliceObject("prod", "web-v6", "web", "IPv6", {{{"addresses", {"fd00::2"}}}, {{"addresses", {"fd00::3"}}}},
                     {{{"name", "http"}, {"port", 80}}, {{"name", "alt"}, {"port", 8443}, {"protocol", "SCTP"}}}));
  Create(SliceObject("prod", "web-v4-extra", "web", "IPv4", {{{"addresses", {"10.0.0.2"}}}}, tcp80));
  Create(SliceObject("prod", "db", "db", "IPv4", {{{"addresses", {"10.0.1.1"}}}},
                     {{{"name", "pg"}, {"port", 5432}, {"protocol", "TCP"}}, {{"name", "every"}}}));
  // The same service name as in prod, to show that the namespace keeps the two apart.
  Create(SliceObject("dev", "web", "web", "IPv4", {{{"addresses", {"10.1.0.1"}}}}, tcp80));
  Create(SliceObject("prod", "orphan", "", "IPv4", {{{"addresses", {"10.0.9.9"}}}}, tcp80));

  // Half the sets are active before the slices arrive, half after.
  auto it = sets_.begin();
  // In key order these are svc:dev-web, svc:prod- and svc:prod-db, which fill as slices arrive.
  // The other three fill from slices the index has already cached.
  for (size_t i = 0; i < sets_.size() / 2; ++i, ++it) {
    index_.UpdateIPSet(it->first, it->second);
  }
  // A failed ASSERT inside a helper only leaves that helper; this wrapper also ends the test.
  ASSERT_NO_FATAL_FAILURE(Sync());
  for (; it != sets_.end(); ++it) {
    index_.UpdateIPSet(it->first, it->second);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSetsFollowKubectl());
  EXPECT_EQ(events_.Shadow("svc:prod-web").size(), 8u);  // 10.0.0.2 from two slices counts once
  EXPECT_EQ(events_.Shadow("svcnoport:prod-web").size(), 4u);
  EXPECT_EQ(events_.Shadow("svc:prod-").size(), 1u);

  // A slice moved to another service by its label, another emptied of an address, one deleted.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto replaced,
                              kubectl_->Run({"label", "endpointslice", "-n", "prod", "web-v6", "--overwrite",
                                             "kubernetes.io/service-name=db"}));
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  NEROVA_ASSERT_OK_AND_ASSIGN(
      auto patched, kubectl_->Run({"patch", "endpointslice", "-n", "prod", "web-v4", "--type=merge", "-p",
                                   R"({"endpoints":[{"addresses":["10.0.0.1"],"conditions":{}}]})"}));
  ASSERT_EQ(patched.exitCode, 0) << patched.err;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto deleted, kubectl_->Run({"delete", "endpointslice", "-n", "dev", "web"}));
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  ASSERT_NO_FATAL_FAILURE(Sync());
  ASSERT_NO_FATAL_FAILURE(ExpectSetsFollowKubectl());
  EXPECT_EQ(events_.Shadow("svc:prod-web").size(), 3u);
  // One member from the db slice and the four that web-v6 brought along.
  EXPECT_EQ(events_.Shadow("svc:prod-db").size(), 5u);
  EXPECT_TRUE(events_.Shadow("svc:dev-web").empty());
}

}  // namespace
}  // namespace nerova::tovak::serviceindex
