// The local BGP peer watcher: which status files make active peers, when a recheck is asked
// for, and its readiness, by direct callbacks and through a real folder watcher.

#include "confd/pkg/cache/local_bgp_peer_watcher.h"

#include "confd/pkg/cache/client_testing.h"
#include "platform/log/log.h"
#include "platform/os/dir_watcher.h"
#include "tests/support/log_capture.h"
#include "lib/std/clock/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace nerova::confd::cache {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

class LocalPeersTest : public ::testing::Test {
 protected:
  LocalPeersTest() : client_(ClientOptions{.nodeName = "node-1", .env = &env_}), watcher_(client_, nullptr) {}

  std::string Write(const std::string& name, const std::string& json) { return dir_.Write(name, json).string(); }
  // Whether a recheck was asked for since the last call.
  bool Rechecked() { return client_.RecheckRequests().TryRecv().has_value(); }

  tests::TempDir dir_;
  platform::os::FakeEnv env_;
  Client client_;
  LocalBGPPeerWatcher watcher_;
};

// Files naming a BGP peer become active peers; only real changes ask for a recheck; a peer
// name that becomes empty removes the workload.
TEST_F(LocalPeersTest, ChangesAskForARecheck) {
  const std::string a = Write("a", R"({"ifaceName":"eth0","ipv4Nets":["10.0.0.5/32"],"bgpPeerName":"peer-a"})");
  watcher_.OnFileCreation(a);
  EXPECT_TRUE(Rechecked());
  EXPECT_EQ(watcher_.GetActiveLocalBGPPeers(),
            (std::vector<LocalBGPPeerData>{{.name = a, .bgpPeerName = "peer-a", .ipv4 = "10.0.0.5", .ipv6 = ""}}));

  watcher_.OnFileUpdate(a);
  EXPECT_FALSE(Rechecked()) << "the same status again is no change";

  Write("a", R"({"ifaceName":"eth0","ipv4Nets":["10.0.0.5/32"]})");
  watcher_.OnFileUpdate(a);
  EXPECT_TRUE(Rechecked());
  EXPECT_TRUE(watcher_.GetActiveLocalBGPPeers().empty());

  watcher_.OnFileDeletion(a);
  EXPECT_FALSE(Rechecked()) << "nothing was stored for it";
  const std::string b = Write("b", R"({"ifaceName":"eth1"})");
  watcher_.OnFileCreation(b);
  EXPECT_FALSE(Rechecked()) << "no peer name, nothing stored";
  const std::string c = Write("c", R"({"ipv6Nets":["fd00::5/128"],"bgpPeerName":"peer-c"})");
  watcher_.OnFileCreation(c);
  EXPECT_TRUE(Rechecked());
  watcher_.OnFileDeletion(c);
  EXPECT_TRUE(Rechecked());
}

// Only workloads with a usable address are active: a malformed first IPv4 network drops the
// workload even when its IPv6 network is valid.
TEST_F(LocalPeersTest, AddressesDecideWhoIsActive) {
  watcher_.OnFileCreation(Write("bad4", R"({"ipv4Nets":["10.0.0.999/32"],"ipv6Nets":["fd00::1/128"],"bgpPeerName":"p"})"));
  watcher_.OnFileCreation(Write("bad6", R"({"ipv4Nets":["10.0.0.1/32"],"ipv6Nets":["nope"],"bgpPeerName":"p"})"));
  watcher_.OnFileCreation(Write("none", R"({"bgpPeerName":"p"})"));
  const std::string both = Write("both", R"({"ipv4Nets":["10.0.0.2/32","10.0.0.3/32"],"ipv6Nets":["fd00::2/128"],"bgpPeerName":"p"})");
  watcher_.OnFileCreation(both);
  tests::LogCapture logs;
  EXPECT_EQ(watcher_.GetActiveLocalBGPPeers(),
            (std::vector<LocalBGPPeerData>{{.name = both, .bgpPeerName = "p", .ipv4 = "10.0.0.2", .ipv6 = "fd00::2"}}));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Workload endpoint status does not have a valid Ipv4Nets, ignore it for now"));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Workload endpoint status does not have a valid Ipv6Nets, ignore it for now"));
  EXPECT_TRUE(logs.Logged(log::Level::kWarning, "Workload endpoint status does not have a valid ip yet, ignore it for now"));
}

// Files that cannot be read: a creation is skipped quietly, an update is tried once more and
// then logged.
TEST_F(LocalPeersTest, UnreadableFiles) {
  tests::LogCapture logs;
  const std::string half = Write("half", R"({"bgpPeerName":)");
  watcher_.OnFileCreation(half);
  watcher_.OnFileUpdate(half);
  EXPECT_FALSE(Rechecked());
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Failed to read endpoint status from file"));
  EXPECT_TRUE(watcher_.GetActiveLocalBGPPeers().empty());
}

// Through a real folder watcher: its in-sync report is the cache's readiness of the source,
// and a status file written into the folder asks for a recheck.
TEST_F(LocalPeersTest, FollowsAFolder) {
  stdx::clock::FakeClock clock;
  auto fileWatcher = std::make_unique<epstatusfile::FileWatcher>(
      dir_.Path().string(), clock.NewTicker(10s).value(), [] { return platform::os::NewInotifyWatcher(); });
  LocalBGPPeerWatcher watcher(client_, std::move(fileWatcher));
  client_.OnSyncChange(kSourceSyncer, true);
  client_.OnSyncChange(kSourceRouteGenerator, true);
  watcher.Start();
  auto values = client_.GetValues({"/nerova/bgp/v1/global/as_num"});  // waits for the watcher's in-sync
  ASSERT_TRUE(values) << values.error();
  std::filesystem::path tmp = dir_.Write(".tmp", R"({"ipv4Nets":["10.0.0.7/32"],"bgpPeerName":"peer-w"})");
  std::filesystem::rename(tmp, dir_.Path() / "w.json");  // appears whole
  EXPECT_TRUE(client_.RecheckRequests().Recv().has_value());
  watcher.Stop();
}

}  // namespace
}  // namespace nerova::confd::cache
