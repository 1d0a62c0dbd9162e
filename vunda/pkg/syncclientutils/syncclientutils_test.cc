// Settings from the environment, and the start-up decision with its fatal paths, each of which
// runs in a child process.

#include "vunda/pkg/syncclientutils/syncclientutils.h"

#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "tests/support/go_reference.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "vunda/pkg/syncclient/peer_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace nerova::vunda::syncclientutils {
namespace {

namespace api = backend::api;
namespace log = platform::log;
using namespace std::chrono_literals;
using nlohmann::json;

// Checks how settings are read from a fake environment, then how a client is started or refused.
// The first test runs a table of variables through ReadVundaConfig and compares the result and the
// log. The others share a fixture with a local API server, named by KUBECONFIG, which discovery
// can ask. Where the process is expected to die, EXPECT_EXIT runs the call in a child, which
// repeats the fixture's set-up and reports through its exit code and standard error.
TEST(ReadVundaConfig, PrefixesDurationsAndPaths) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*check)(const VundaConfig&);
    // Whether "Invalid float" must be logged; false demands that it is not.
    bool invalidFloat;
  };
  const std::vector<Case> cases = {
      {"none skips to the next prefix",
       {{"TOVAK_VUNDAADDR", "none"}, {"NEROVA_VUNDAADDR", "10.0.0.1:5473"}},
       [](const VundaConfig& c) { EXPECT_EQ(c.addr, "10.0.0.1:5473"); },
       false},
      {"the first prefix wins",
       {{"TOVAK_VUNDACN", "first"}, {"NEROVA_VUNDACN", "second"}, {"NEROVA_VUNDAURISAN", "spiffe://x"}},
       [](const VundaConfig& c) {
         // Each field is searched by itself: CN stops at TOVAK_, while URISAN, missing there,
         // still comes from NEROVA_.
         EXPECT_EQ(c.cn, "first");
         EXPECT_EQ(c.uriSAN, "spiffe://x");
       },
       false},
      {"namespace defaults to kube-system",
       {{"NEROVA_VUNDAK8SSERVICENAME", "vunda"}},
       [](const VundaConfig& c) {
         EXPECT_EQ(c.k8sServiceName, "vunda");
         EXPECT_EQ(c.k8sNamespace, "kube-system");
       },
       false},
      {"namespace set", {{"TOVAK_VUNDAK8SNAMESPACE", "nerova-system"}},
       [](const VundaConfig& c) { EXPECT_EQ(c.k8sNamespace, "nerova-system"); }, false},
      {"fractional seconds", {{"TOVAK_VUNDAREADTIMEOUT", "2.5"}, {"NEROVA_VUNDAWRITETIMEOUT", "1e-9"}},
       [](const VundaConfig& c) {
         // 2.5 * 1e9 is 2500000000 nanoseconds, and 1e-9 seconds is exactly one, the smallest step
         // the field can hold.
         EXPECT_EQ(c.readTimeout, 2500ms);
         EXPECT_EQ(c.writeTimeout, 1ns);
       },
       false},
      {"negative seconds kept (the client's default applies)", {{"TOVAK_VUNDAREADTIMEOUT", "-1"}},
       [](const VundaConfig& c) { EXPECT_EQ(c.readTimeout, -1s); }, false},
      {"a word", {{"TOVAK_VUNDAREADTIMEOUT", "abc"}}, [](const VundaConfig& c) { EXPECT_EQ(c.readTimeout, 0s); }, true},
      {"beyond 64-bit nanoseconds", {{"TOVAK_VUNDAREADTIMEOUT", "1e300"}},
       [](const VundaConfig& c) { EXPECT_EQ(c.readTimeout, 0s); }, true},
      {"just beyond 64-bit nanoseconds", {{"TOVAK_VUNDAWRITETIMEOUT", "9223372037"}},
       [](const VundaConfig& c) { EXPECT_EQ(c.writeTimeout, 0s); }, true},
      {"not a number", {{"TOVAK_VUNDAREADTIMEOUT", "nan"}}, [](const VundaConfig& c) { EXPECT_EQ(c.readTimeout, 0s); },
       true},
      {"infinite", {{"TOVAK_VUNDAREADTIMEOUT", "inf"}}, [](const VundaConfig& c) { EXPECT_EQ(c.readTimeout, 0s); },
       true},
      {"none and empty are unset", {{"TOVAK_VUNDAREADTIMEOUT", "none"}, {"NEROVA_VUNDAREADTIMEOUT", ""}},
       [](const VundaConfig& c) { EXPECT_EQ(c.readTimeout, 0s); }, false},
      {"paths outside a container", {{"NEROVA_VUNDAKEYFILE", "c:\\etc\\vunda\\key.pem"}},
       [](const VundaConfig& c) { EXPECT_EQ(c.keyFile, "c:\\etc\\vunda\\key.pem"); }, false},
      {"paths re-rooted in a HostProcess container",
       {{"CONTAINER_SANDBOX_MOUNT_POINT", "C:\\C\\abc"},
        {"NEROVA_VUNDAKEYFILE", "c:\\etc\\vunda\\key.pem"},
        {"NEROVA_VUNDACERTFILE", "c:\\etc\\vunda\\cert.pem"},
        {"TOVAK_VUNDACAFILE", "c:\\etc\\vunda\\ca.pem"},
        {"TOVAK_VUNDACN", "c:\\not\\a\\path"}},
       [](const VundaConfig& c) {
         // The drive c: is dropped, the mount point goes in front and backslashes become forward
         // slashes. The CN checked last looks like a path too, but stays as it is because its kind
         // is text.
         EXPECT_EQ(c.keyFile, "C:/C/abc/etc/vunda/key.pem");
         EXPECT_EQ(c.certFile, "C:/C/abc/etc/vunda/cert.pem");
         EXPECT_EQ(c.caFile, "C:/C/abc/etc/vunda/ca.pem");
         EXPECT_EQ(c.cn, "c:\\not\\a\\path");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment and log for each row keep one row's variables and errors out of the next.
    platform::os::FakeEnv env;
    for (const auto& [name, value] : c.env) {
      ASSERT_TRUE(env.Set(name, value).ok());
    }
    tests::LogCapture logs;
    const VundaConfig config = ReadVundaConfig({"TOVAK_", "NEROVA_"}, winutils::Host{.env = &env});
    c.check(config);
    EXPECT_EQ(logs.Logged(log::Level::kError, "Invalid float"), c.invalidFloat);
  }
}

// The test API server on HTTP and $KUBECONFIG naming it.
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child then starts the test binary afresh instead of only forking, which would copy just
    // the calling thread and none of the others in the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A death test's child ends without running destructors, so the folders it makes (its own
    // copy of this fixture's, the Go peer's) go inside this one, which the parent removes.
    const char* tmpdir = std::getenv("TMPDIR");
    // Copied before setenv, which may overwrite the text getenv points to. An unset variable is
    // kept apart from an empty one so that TearDown can restore either.
    savedTmpdir_ = tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt;
    // The members are built before SetUp, so the parent's own folders are not affected. A child
    // inherits the variable before it builds its fixture, so its folders land in scratch_.
    setenv("TMPDIR", scratch_.Path().c_str(), 1);
    auto url = server_.StartHttp();
    ASSERT_TRUE(url.ok()) << url.error();
    const auto path = dir_.Path() / "kubeconfig";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // KUBECONFIG names it.
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " << *url
                        << "\ncontexts:\n- name: c\n  context:\n    cluster: c\n    user: u\n"
                           "current-context: c\nusers:\n- name: u\n  user: {}\n";
    setenv("KUBECONFIG", path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KUBECONFIG");
    if (savedTmpdir_) {
      setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  tests::TempDir scratch_;
  std::optional<std::string> savedTmpdir_;
  tests::k8s_apiserver::ApiServer server_;
  tests::TempDir dir_;
};

// Receives calls on the buffer's delivery thread while the test's thread polls, hence the atomics.
// inSync is never cleared once set; count adds up updates, not batches, so one call with three
// updates adds 3.
class Sink final : public api::SyncerCallbacks {
 public:
  void OnStatusUpdated(api::SyncStatus status) override {
    if (status == api::SyncStatus::kInSync) {
      inSync = true;
    }
  }
  void OnUpdates(std::vector<api::Update>&& updates) override { count += static_cast<int>(updates.size()); }
  std::atomic<bool> inSync{false};
  std::atomic<int> count{0};
};

// Gives up after 3000 sleeps of 10 ms, about 30 seconds. The last load catches a flag set during
// the final sleep.
bool WaitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 3000 && !flag.load(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return flag.load();
}

TEST_F(StartUp, NothingConfiguredStartsNothing) {
  Sink sink;
  tests::LogCapture logs;
  // A namespace alone does not count as configuration; it takes an address or a service name.
  EXPECT_FALSE(MustStartSyncerClientIfVundaConfigured(VundaConfig{.k8sNamespace = "kube-system"}, "bgp", "v1",
                                                      "node-1", "confd v1", sink));
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Vunda is not configured"));
  // KUBECONFIG names this server, so an empty list shows that it was not asked.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(StartUp, DiscoveryFailureEndsTheProcess) {
  // A service with no ready endpoint.
  Sink sink;
  // The discovery and connection failures tested here both exit with code 1, so the message is
  // what tells them apart.
  EXPECT_EXIT(MustStartSyncerClientIfVundaConfigured(
                  VundaConfig{.k8sServiceName = "vunda", .k8sNamespace = "kube-system"}, "bgp", "v1", "node-1",
                  "confd v1", sink),
              ::testing::ExitedWithCode(1), "Vunda discovery enabled but discovery failed.");
}

TEST_F(StartUp, NoServerEndsTheProcess) {
  Sink sink;
  // A fixed address needs no service lookup, so the run gets past discovery and fails in the
  // client's start.
  EXPECT_EXIT(MustStartSyncerClientIfVundaConfigured(VundaConfig{.addr = "127.0.0.1:1"}, "bgp", "v1", "node-1",
                                                     "confd v1", sink),
              ::testing::ExitedWithCode(1), "Failed to connect to Vunda");
}

// One connection's steps, with a single key between statuses 1 and 2, so the sink's count must end
// at exactly 1. The syncer type matches the one the tests pass.
json Script() {
  return {{"connections",
           {{{{"op", "readHello"}},
             {{"op", "serverHello"}, {"syncerType", "tunnel-ip-allocation"}, {"nodeResources", true}},
             {{"op", "status"}, {"status", 1}},
             {{"op", "kvs"}, {"kvs", {{{"key", "/nerova/v1/config/A"}, {"value", "a"}, {"revision", "1"}, {"type", 1}}}}},
             {{"op", "status"}, {"status", 2}}}}}};
}

// The exit codes name the stage that failed: 10 the peer did not start, 11 the client did not
// start, sync or deliver one update through an inserted buffer, 12 the process outlived the peer
// by 60 seconds. Only code 1 with the fatal message passes.
TEST_F(StartUp, ClientBehindABufferUntilTheServerIsGone) {
  NEROVA_REQUIRE_GO();
  EXPECT_EXIT(
      {
        auto peer = syncclient::testing::GoPeer::Start(Script());
        if (!peer.ok()) {
          std::_Exit(10);
        }
        static Sink sink;  // lives as long as the process, as the client needs
        {
          tests::LogCapture logs;  // ends before the fatal line, which must reach standard error
          const bool started = MustStartSyncerClientIfVundaConfigured(
              VundaConfig{.addr = (*peer)->Addr()}, "tunnel-ip-allocation", "v1", "node-1", "tunnel-ip-allocation v1",
              sink);
          if (!started || !WaitFor(sink.inSync) || sink.count.load() != 1 ||
              !logs.Logged(log::Level::kDebug, "Inserting dedupe buffer ahead of callbacks.")) {
            std::_Exit(11);
          }
        }
        kill((*peer)->Pid(), SIGKILL);  // every later attempt fails
        std::this_thread::sleep_for(60s);
        std::_Exit(12);
      },
      ::testing::ExitedWithCode(1), "Connection to Vunda failed");
}

TEST_F(StartUp, ABufferIsUsedDirectly) {
  NEROVA_REQUIRE_GO();
  // Success is 3, so neither a fatal exit with 1 nor a failed peer start with 10 can pass. The
  // peer is killed by hand because _Exit runs no destructors.
  EXPECT_EXIT(
      {
        auto peer = syncclient::testing::GoPeer::Start(Script());
        if (!peer.ok()) {
          std::_Exit(10);
        }
        static backend::syncersv1::dedupebuffer::DedupeBuffer buffer;
        tests::LogCapture logs;
        const bool started = MustStartSyncerClientIfVundaConfigured(
            VundaConfig{.addr = (*peer)->Addr()}, "tunnel-ip-allocation", "v1", "node-1", "tunnel-ip-allocation v1",
            buffer);
        const bool direct = logs.Logged(log::Level::kDebug, "Callback is already a dedupe buffer.") &&
                            !logs.Logged(log::Level::kDebug, "Inserting dedupe buffer ahead of callbacks.");
        kill((*peer)->Pid(), SIGKILL);
        std::_Exit(started && direct ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace nerova::vunda::syncclientutils
