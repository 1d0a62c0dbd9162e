#include "confd/pkg/cache/secret_watcher.h"

#include "confd/pkg/cache/apiserver_testing.h"
#include "confd/pkg/cache/client_testing.h"
#include "tests/support/k8s_apiserver/kubectl.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nerova::confd::cache {
namespace {

using testing::Eventually;
using testing::kSecrets;
using testing::SecretObject;
using tests::k8s_apiserver::Kubectl;

// Every value the tests store: none may reach a log line.
constexpr const char* kValues[] = {"pw-alpha", "pw-beta", "pw-gamma", "pw-late", "pw-other-ns"};

class SecretWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Start();
    watcher_ = std::make_unique<SecretWatcher>(client_, api_.clients, env_);
  }

  void TearDown() override {
    watcher_.reset();
    for (const auto& line : logs_.Lines()) {
      for (const char* value : kValues) {
        EXPECT_EQ((line.message + line.fields).find(value), std::string::npos) << line.message << " " << line.fields;
      }
    }
  }

  void Seed(const SecretObject& secret) { ASSERT_TRUE(testing::Seed(api_.server, secret)); }

  // The watcher's requests for secrets: "list <path> <selector>" or "watch <path> <selector>".
  std::vector<std::string> SecretReads() {
    std::vector<std::string> out;
    for (const auto& r : api_.server.Requests()) {
      if (r.path.ends_with("/secrets") && r.Query("fieldSelector")) {
        out.push_back(std::string(r.Query("watch") ? "watch " : "list ") + r.path + " " +
                      r.Query("fieldSelector").value_or(""));
      }
    }
    return out;
  }

  // Waits for the next recheck the watcher asks the cache for.
  bool NextRecheck() {
    return Eventually([&] { return client_.RecheckRequests().TryRecv().has_value(); });
  }
  void DrainRechecks() {
    while (client_.RecheckRequests().TryRecv()) {
    }
  }

  nerova::tests::LogCapture logs_;
  testing::HttpApiServer api_;
  platform::os::FakeEnv env_;
  Client client_{ClientOptions{.nodeName = "node-a", .env = &env_}};
  std::unique_ptr<SecretWatcher> watcher_;
};

// The first lookup lists and watches the one secret in kube-system and returns its value once
// synced; later lookups, of any key, come from the copy without a request.
TEST_F(SecretWatcherTest, FirstLookupWatchesLaterOnesReadTheCopy) {
  NEROVA_REQUIRE_KUBECTL();
  Kubectl kubectl(api_.url);
  NEROVA_ASSERT_OK_AND_ASSIGN(auto made, testing::Create(kubectl, SecretObject{.name = "bgp", .data = {{"tor", "pw-alpha"}, {"spine", "pw-beta"}}}));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(watcher_->Namespace(), "kube-system");
  EXPECT_EQ(watcher_->GetSecret("bgp", "tor").value_or("<error>"), "pw-alpha");
  ASSERT_TRUE(Eventually([&] { return SecretReads().size() == 2; }));
  const auto reads = SecretReads();
  EXPECT_EQ(reads, (std::vector<std::string>{"list /api/v1/namespaces/kube-system/secrets metadata.name=bgp",
                                             "watch /api/v1/namespaces/kube-system/secrets metadata.name=bgp"}));
  EXPECT_EQ(watcher_->GetSecret("bgp", "spine").value_or("<error>"), "pw-beta");
  auto missing = watcher_->GetSecret("bgp", "leaf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "secret bgp does not have key leaf");
  EXPECT_EQ(SecretReads(), reads);
  EXPECT_EQ(watcher_->Watched(), std::vector<std::string>{"bgp"});
  EXPECT_TRUE(NextRecheck());  // the add event
}

// A key added later arrives by the update event, which asks for a recheck.
TEST_F(SecretWatcherTest, AKeyAddedLaterTriggersARecheckThatFindsIt) {
  Seed(SecretObject{.name = "bgp", .data = {{"tor", "pw-alpha"}}});
  EXPECT_EQ(watcher_->GetSecret("bgp", "spine").error().Message(), "secret bgp does not have key spine");
  ASSERT_TRUE(NextRecheck());
  Seed(SecretObject{.name = "bgp", .data = {{"tor", "pw-alpha"}, {"spine", "pw-gamma"}}});
  ASSERT_TRUE(NextRecheck());
  EXPECT_TRUE(logs_.Logged(platform::log::Level::kInfo, "Triggered recheck of BGP peers."));
  EXPECT_EQ(watcher_->GetSecret("bgp", "spine").value_or("<error>"), "pw-gamma");
}

// After MarkStale, exactly the secrets looked up again stay watched; the others' watches end.
TEST_F(SecretWatcherTest, SweepStopsWatchingWhatWasNotAskedFor) {
  for (const char* name : {"one", "two", "three"}) {
    Seed(SecretObject{.name = name, .data = {{"k", "pw-alpha"}}});
    ASSERT_TRUE(watcher_->GetSecret(name, "k"));
  }
  ASSERT_TRUE(Eventually([&] { return api_.server.OpenWatches(kSecrets) == 3; }));
  watcher_->MarkStale();
  ASSERT_TRUE(watcher_->GetSecret("two", "k"));
  watcher_->SweepStale();
  EXPECT_EQ(watcher_->Watched(), std::vector<std::string>{"two"});
  EXPECT_TRUE(Eventually([&] { return api_.server.OpenWatches(kSecrets) == 1; }));
  // A swept secret is watched afresh when asked for again.
  const size_t reads = SecretReads().size();
  ASSERT_TRUE(watcher_->GetSecret("one", "k"));
  EXPECT_TRUE(Eventually([&] { return SecretReads().size() == reads + 2; }));
}

// Deleting a watched secret removes its entry and asks for a recheck; the next lookup starts a
// new watch and finds no data until the secret exists again. A deletion a dropped watch missed
// arrives by the relist and counts the same.
TEST_F(SecretWatcherTest, DeletionEndsTheWatchUntilTheSecretReturns) {
  NEROVA_REQUIRE_KUBECTL();
  Kubectl kubectl(api_.url);
  Seed(SecretObject{.name = "bgp", .data = {{"tor", "pw-alpha"}}});
  ASSERT_TRUE(watcher_->GetSecret("bgp", "tor"));
  ASSERT_TRUE(NextRecheck());
  NEROVA_ASSERT_OK_AND_ASSIGN(auto deleted, kubectl.Run({"delete", "secret", "bgp", "-n", "kube-system"}));
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  ASSERT_TRUE(NextRecheck());
  EXPECT_TRUE(Eventually([&] { return watcher_->Watched().empty(); }));
  EXPECT_EQ(watcher_->GetSecret("bgp", "tor").error().Message(), "no data available for secret bgp");
  EXPECT_EQ(watcher_->Watched(), std::vector<std::string>{"bgp"});
  ASSERT_TRUE(Eventually([&] { return api_.server.OpenWatches(kSecrets) == 1; }));
  Seed(SecretObject{.name = "bgp", .data = {{"tor", "pw-beta"}}});
  ASSERT_TRUE(NextRecheck());
  EXPECT_EQ(watcher_->GetSecret("bgp", "tor").value_or("<error>"), "pw-beta");

  // The stream drops; before the relist another writer deletes the secret.
  api_.server.BeforeNext({.verb = "list", .resource = "secrets"}, [&] { api_.server.Remove(kSecrets, "kube-system", "bgp"); });
  api_.server.CloseWatches(kSecrets);
  ASSERT_TRUE(NextRecheck());
  EXPECT_TRUE(Eventually([&] { return watcher_->Watched().empty(); }));
}

// A list held back past the wait gives "no data available" at first (with the warning) and the
// value once the add event has stored it.
TEST_F(SecretWatcherTest, ALateListReportsNoDataFirstAndTheValueLater) {
  Seed(SecretObject{.name = "late", .data = {{"k", "pw-late"}}});
  api_.server.DelayNext({.verb = "list", .resource = "secrets"}, std::chrono::milliseconds(1500));
  EXPECT_EQ(watcher_->GetSecret("late", "k").error().Message(), "no data available for secret late");
  EXPECT_TRUE(logs_.Logged(platform::log::Level::kWarning, "Controller for secret 'late' did not sync within 500ms"));
  ASSERT_TRUE(NextRecheck());
  EXPECT_EQ(watcher_->GetSecret("late", "k").value_or("<error>"), "pw-late");
}

// NAMESPACE names where every secret is looked up.
TEST(SecretWatcherNamespaceTest, NamespaceComesFromTheEnvironment) {
  nerova::tests::LogCapture logs;
  testing::HttpApiServer api;
  api.Start();
  ASSERT_TRUE(testing::Seed(api.server, SecretObject{.name = "bgp", .data = {{"k", "pw-other-ns"}}, .ns = "default"}));
  platform::os::FakeEnv env;
  ASSERT_TRUE(env.Set("NAMESPACE", "default").ok());
  Client client(ClientOptions{.nodeName = "node-a", .env = &env});
  SecretWatcher watcher(client, api.clients, env);
  EXPECT_EQ(watcher.GetSecret("bgp", "k").value_or("<error>"), "pw-other-ns");
  EXPECT_TRUE(Eventually([&] { return api.server.RequestCount("/api/v1/namespaces/default/secrets") == 2; }));
}

}  // namespace
}  // namespace nerova::confd::cache
