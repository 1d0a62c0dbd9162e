#include "platform/k8s/informer/informer.h"

#include "platform/k8s/client/clientset.h"
#include "platform/k8s/core/config_map.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nerova::platform::k8s::informer {
namespace {

using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::Json;
using tests::k8s_apiserver::Kubectl;
using ConfigMapInformer = Informer<core::ConfigMap, core::ConfigMapList>;

const tests::k8s_apiserver::ResourceId kConfigMaps{.version = "v1", .resource = "configmaps"};

// The handlers' calls as texts, in order: "add ns/name v", "update ns/name v->v",
// "delete ns/name v" and, for an inferred deletion, "delete? ns/name v" (v the data's "v").
class Recorder {
 public:
  Handlers<core::ConfigMap> Calls() {
    return {.onAdd = [this](const core::ConfigMap& m) { Add("add " + KeyOf(m.metadata) + " " + V(m)); },
            .onUpdate =
                [this](const core::ConfigMap& a, const core::ConfigMap& b) {
                  Add("update " + KeyOf(b.metadata) + " " + V(a) + "->" + V(b));
                },
            .onDelete =
                [this](const DeletedObject<core::ConfigMap>& d) {
                  Add(std::string(d.finalStateUnknown ? "delete? " : "delete ") + d.key + " " + V(*d.object));
                }};
  }

  /// The calls once there are at least n (a test whose informer never gets there fails after a
  /// minute rather than hanging).
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::minutes(1), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  static std::string V(const core::ConfigMap& m) {
    auto it = m.data.find("v");
    return it == m.data.end() ? "-" : it->second;
  }
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

Json ConfigMap(const std::string& name, const std::string& v, const std::string& group = "a") {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", {{"group", group}}}}},
          {"data", {{"v", v}}}};
}

class InformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_ASSERT_OK_AND_ASSIGN(url_, server_.StartHttp());
    rest::RestConfig config;
    config.host = url_;
    NEROVA_ASSERT_OK_AND_ASSIGN(clients_, client::Clientset::New(config, {.qps = 0}));
  }

  std::unique_ptr<ConfigMapInformer> Make(Options<core::ConfigMap> options = {}) {
    options.handlers = recorder_.Calls();
    options.indexers.emplace("group", [](const core::ConfigMap& m) {
      auto it = m.metadata.labels.find("group");
      return it == m.metadata.labels.end() ? std::vector<std::string>{} : std::vector<std::string>{std::string(it->second)};
    });
    return std::make_unique<ConfigMapInformer>(clients_->ConfigMaps(""), std::move(options));
  }

  void Seed(const Json& object) { ASSERT_TRUE(server_.Seed(kConfigMaps, object)); }

  // Waits until the informer has a watch open (its relist done), so that what follows is seen
  // by the watch rather than by a list.
  void WaitForWatch(int n = 1) {
    for (int i = 0; i < 6000 && server_.OpenWatches(kConfigMaps) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server_.OpenWatches(kConfigMaps), n);
  }

  static std::vector<std::string> Names(const std::vector<std::shared_ptr<const core::ConfigMap>>& all) {
    std::vector<std::string> out;
    for (const auto& m : all) {
      out.push_back(m->metadata.name);
    }
    return out;
  }

  ApiServer server_;
  std::string url_;
  std::shared_ptr<client::Clientset> clients_;
  Recorder recorder_;
};

// The first list fills the store and calls onAdd before HasSynced; the watch then starts at the
// list's revision and every change reaches the store, the index and the handlers in order.
TEST_F(InformerTest, ListsThenWatchesFromTheListsRevision) {
  NEROVA_REQUIRE_KUBECTL();
  Kubectl kubectl(url_);
  NEROVA_ASSERT_OK_AND_ASSIGN(auto made, kubectl.CreateRaw("/api/v1/namespaces/default/configmaps", ConfigMap("one", "1")));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto informer = Make();
  informer->Start();
  ASSERT_TRUE(informer->WaitForSync(std::chrono::minutes(1)));
  EXPECT_EQ(recorder_.WaitFor(1), std::vector<std::string>{"add default/one 1"});
  WaitForWatch();

  NEROVA_ASSERT_OK_AND_ASSIGN(made, kubectl.CreateRaw("/api/v1/namespaces/default/configmaps", ConfigMap("two", "2", "b")));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  NEROVA_ASSERT_OK_AND_ASSIGN(made, kubectl.ReplaceRaw("/api/v1/namespaces/default/configmaps/one", ConfigMap("one", "3", "b")));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  NEROVA_ASSERT_OK_AND_ASSIGN(auto deleted, kubectl.Run({"delete", "configmap", "two", "-n", "default"}));
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(recorder_.WaitFor(4), (std::vector<std::string>{"add default/one 1", "add default/two 2",
                                                             "update default/one 1->3", "delete default/two 2"}));
  const Store<core::ConfigMap> store = informer->GetStore();
  EXPECT_EQ(store.Keys(), std::vector<std::string>{"default/one"});
  EXPECT_EQ(store.Get("default/one")->data.at("v"), "3");
  EXPECT_TRUE(store.ByIndex("group", "a").empty());
  EXPECT_EQ(Names(store.ByIndex("group", "b")), std::vector<std::string>{"one"});

  // One list, then one watch asking for the list's revision.
  std::vector<tests::k8s_apiserver::RequestRecord> reads;
  for (const auto& r : server_.Requests()) {
    if (r.path == "/api/v1/configmaps") {
      reads.push_back(r);
    }
  }
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_FALSE(reads[0].Query("watch"));
  EXPECT_TRUE(reads[1].Query("watch"));
  EXPECT_NE(reads[1].Query("resourceVersion").value_or(""), "");
}

// A dropped stream, an ERROR event and a compacted history each end the watch; the relist then
// reports what changed while nothing watched, an object gone meanwhile as an inferred deletion
// with its last known state, and leaves unchanged objects unreported.
TEST_F(InformerTest, RelistsAfterADroppedOrExpiredWatch) {
  Seed(ConfigMap("keep", "1"));
  Seed(ConfigMap("change", "1"));
  Seed(ConfigMap("gone", "1"));
  auto informer = Make();
  informer->Start();
  ASSERT_TRUE(informer->WaitForSync(std::chrono::minutes(1)));
  ASSERT_EQ(recorder_.WaitFor(3).size(), 3u);
  WaitForWatch();

  struct Round {
    const char* name;
    std::function<void()> end;
  };
  const Round rounds[] = {
      {"closed stream", [&] { server_.CloseWatches(kConfigMaps); }},
      {"expired", [&] {
         server_.Compact();
         server_.InjectWatchError(kConfigMaps, {.code = 410, .reason = "Expired", .message = "too old resource version"});
       }},
  };
  size_t expected = 3;
  int round = 0;
  for (const Round& r : rounds) {
    ++round;
    // Between the end of the watch and the list that follows, another writer changes one object
    // and removes another: no watch sees either.
    server_.BeforeNext({.verb = "list", .resource = "configmaps"}, [&, round] {
      ASSERT_TRUE(server_.Seed(kConfigMaps, ConfigMap("change", std::to_string(round + 1))));
      server_.Remove(kConfigMaps, "default", round == 1 ? "gone" : "added");
    });
    if (round == 2) {
      Seed(ConfigMap("added", "1"));
      expected += 1;
      ASSERT_EQ(recorder_.WaitFor(expected).back(), "add default/added 1");
    }
    r.end();
    expected += 2;
    auto calls = recorder_.WaitFor(expected);
    ASSERT_EQ(calls.size(), expected) << r.name;
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{std::string("delete? default/") + (round == 1 ? "gone" : "added") + " 1",
                                        "update default/change " + std::to_string(round) + "->" + std::to_string(round + 1)}))
        << r.name;
    WaitForWatch();
  }
  EXPECT_EQ(informer->GetStore().Keys(), (std::vector<std::string>{"default/change", "default/keep"}));
}

// A field selector restricts the list and the watch to the named object.
TEST_F(InformerTest, FieldSelectorNamesOneObject) {
  Seed(ConfigMap("wanted", "1"));
  Seed(ConfigMap("other", "1"));
  Options<core::ConfigMap> options{.fieldSelector = client::FieldSelectorTerm("metadata.name", "wanted")};
  auto informer = Make(std::move(options));
  informer->Start();
  ASSERT_TRUE(informer->WaitForSync(std::chrono::minutes(1)));
  WaitForWatch();
  Seed(ConfigMap("other", "2"));
  Seed(ConfigMap("wanted", "2"));
  EXPECT_EQ(recorder_.WaitFor(2), (std::vector<std::string>{"add default/wanted 1", "update default/wanted 1->2"}));
  EXPECT_EQ(informer->GetStore().Keys(), std::vector<std::string>{"default/wanted"});
}

// A failed list is retried; Stop ends the task even while it waits, and destroying the
// informer waits for it.
TEST_F(InformerTest, RetriesAFailedListAndStops) {
  server_.FailNext({.verb = "list", .resource = "configmaps"}, {.code = 500, .reason = "InternalError", .message = "busy"});
  Seed(ConfigMap("one", "1"));
  auto informer = Make();
  informer->Start();
  ASSERT_TRUE(informer->WaitForSync(std::chrono::minutes(1)));
  EXPECT_EQ(recorder_.WaitFor(1), std::vector<std::string>{"add default/one 1"});
  informer->Stop();
  informer.reset();

  server_.FailNext({.verb = "list", .resource = "configmaps"}, {.code = 500, .reason = "InternalError", .message = "busy"}, 1000);
  auto failing = Make();
  failing->Start();
  EXPECT_FALSE(failing->HasSynced());
  failing->Stop();
  failing.reset();
}

}  // namespace
}  // namespace nerova::platform::k8s::informer
