/*
 * Drives RunOutput against live counterparts of what it probes: an aggregator serving HTTP on
 * loopback, a scripted BIRD control socket, and runsv-supervised services beside BIRD daemons. The
 * base fixture points the node's fixed paths into a temporary directory, and its Check method
 * passes the fixture's addresses and a subprocess runner to RunOutput. Derived fixtures change the
 * addresses, or the sockets and service folders behind those paths, before they call Check. The
 * paths are shared state, so they are set before each test and reset after it. Messages are
 * compared whole where they are fixed, and by prefix where text from the system or a
 * path-dependent tail follows.
 */
#include "node/pkg/health/health.h"

#include "lib/health/health.h"
#include "node/pkg/state/state.h"
#include "tests/support/bird/bird_server.h"
#include "tests/support/curl.h"
#include "tests/support/etcd_server.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

namespace nerova::node::health {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::ScriptLine;

std::vector<ScriptLine> Lines(std::initializer_list<std::string> texts) {
  std::vector<ScriptLine> out;
  for (const auto& t : texts) out.push_back({t});
  return out;
}

// Sets the modification time of path to age ago.
void SetAge(const std::filesystem::path& path, std::chrono::seconds age) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  // Index 1 is the modification time and index 0 the access time, so only the former moves back.
  times[1].tv_sec -= age.count();
  // The file must already exist, so tests write it before they set its age.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::FixedPaths paths;
    // The directories end in "/" because socket and service names are appended directly. No test
    // creates "none", so a socket that is looked up there cannot be reached.
    paths.birdSocketDir = dir_.Path().string() + "/";
    paths.birdFallbackSocketDir = dir_.Path().string() + "/none/";
    paths.healthNodenameFile = (dir_ / "nodename").string();
    paths.serviceDir = (dir_ / "service").string() + "/";
    // birdc takes the same commands as birdcl, so it can fill this path.
    paths.birdcl = tests::FindProgram("birdc");
    state::SetPathsForTest(paths);
  }
  // Puts the default paths back, so a later test in this process does not look into a deleted
  // directory.
  void TearDown() override { state::SetPathsForTest(state::FixedPaths{}); }

  // Uses the overload that takes addresses, so the process's own environment plays no part in the
  // result.
  Result<void> Check(const Checks& checks) {
    platform::os::SubprocessRunner runner;
    return RunOutput(checks, addresses_, runner);
  }

  // Declared in the base class, so it is built before the members of derived fixtures and removed
  // after them; their sockets and processes can rely on the directory throughout.
  tests::TempDir dir_;
  // Port 1 normally has no listener, so an agent check fails to connect unless a fixture replaces
  // these addresses.
  HealthAddresses addresses_{.readiness = "http://127.0.0.1:1/readiness", .liveness = "http://127.0.0.1:1/liveness"};
};

// A default Checks selects nothing, and that has to be an error: a probe configured without flags
// would otherwise report health it never checked.
TEST_F(HealthTest, NoCheckSelected) {
  auto got = Check({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "nerova/node check error: must specify at least one of -bird-live, -bird6-live, -tovak-live, -bird, "
            "-bird6, or -tovak");
}

TEST(HealthAddressesTest, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string readiness, error;
  };
  // Empty variables count as unset, an IPv6 host such as "::1" gains brackets, and "90x" is
  // refused although it begins with digits.
  const Case cases[] = {
      {{}, "http://localhost:9099/readiness", ""},
      {{{"TOVAK_HEALTHHOST", ""}, {"TOVAK_HEALTHPORT", ""}}, "http://localhost:9099/readiness", ""},
      {{{"TOVAK_HEALTHHOST", "10.0.0.1"}, {"TOVAK_HEALTHPORT", "9199"}}, "http://10.0.0.1:9199/readiness", ""},
      {{{"TOVAK_HEALTHHOST", "::1"}}, "http://[::1]:9099/readiness", ""},
      {{{"TOVAK_HEALTHPORT", "90x"}}, "", "Failed to parse value for port \"90x\""},
  };
  for (const Case& c : cases) {
    platform::os::FakeEnv env;
    for (const auto& [k, v] : c.env) ASSERT_TRUE(env.Set(k, v));
    auto got = ReadHealthAddresses(env);
    // A non-empty error marks a row that must fail, and such a row has no address to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->readiness, c.readiness);
  }
}

// ---- the agent's endpoints ----------------------------------------------------------------

class TovakHealthTest : public HealthTest {
 protected:
  // Serves the aggregator on a free port and points both addresses at it. It returns once the
  // endpoint answers, since a check made earlier could fail on the connection instead of the
  // status.
  void Serve() {
    port_ = tests::FreeLoopbackPort();
    aggregator_.ServeHTTP(true, "127.0.0.1", port_);
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    addresses_ = {.readiness = base + "/readiness", .liveness = base + "/liveness"};
    NEROVA_REQUIRE(tests::HaveCurl(), "curl", "curl");
    // Status 0 stands for no answer; any HTTP status, even a failing one, shows that the server is
    // up.
    ASSERT_NE(tests::WaitForAnswer(addresses_.liveness).status, 0);
  }
  nerova::health::HealthAggregator aggregator_;
  int port_ = 0;
};

TEST_F(TovakHealthTest, StatusesOfTheAggregator) {
  Serve();
  // No reporter: 204.
  EXPECT_TRUE(Check({.tovakLive = true}));
  // One reporter covers both aspects, so its reports move both endpoints: good gives 200, which
  // lies within the passing range of 200 to 399, and bad gives 503, which does not.
  aggregator_.RegisterReporter("graph", {.live = true, .ready = true}, 0s);
  aggregator_.Report("graph", {.live = true, .ready = true});
  EXPECT_EQ(tests::Curl(addresses_.readiness).status, 200);
  EXPECT_TRUE(Check({.tovakReady = true, .tovakLive = true}));
  aggregator_.Report("graph", {.live = false, .ready = false});
  auto live = Check({.tovakLive = true});
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().Message(), "nerova/node is not ready: Tovak is not live: liveness probe reporting 503");
  auto ready = Check({.tovakReady = true});
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Message(), "nerova/node is not ready: tovak is not ready: readiness probe reporting 503");
}

// The agent is up and answering here, so the failure can come only from the context, which has
// expired before the request can finish.
TEST_F(TovakHealthTest, ZeroThresholdEndsTheRequestAtOnce) {
  Serve();
  auto got = Check({.tovakLive = true, .thresholdTime = 0s});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "nerova/node is not ready: Tovak is not live: Get \"" + addresses_.liveness +
                                       "\": context deadline exceeded");
}

TEST_F(HealthTest, NoAgentListening) {
  auto got = Check({.tovakLive = true});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              StartsWith("nerova/node is not ready: Tovak is not live: Get \"http://127.0.0.1:1/liveness\": "));
}

// ---- BIRD readiness over a scripted socket -------------------------------------------------

class BirdReadyTest : public HealthTest {
 protected:
  void Peers(std::initializer_list<std::string> states) {
    std::vector<ScriptLine> lines = {{"2002-name proto table state since info"}};
    int i = 1;
    for (const std::string& s : states) {
      lines.push_back({Sprintf(" Mesh_10_0_0_%d BGP master up 10:00 %s", i++, s)});
    }
    lines.push_back({"0000 "});
    server_.Reply("show protocols", lines);
  }
  // The format must take an int and then a string. Output is cut at 199 characters, far more than
  // a table row needs.
  static std::string Sprintf(const char* format, int i, const std::string& s) {
    char buf[200];
    std::snprintf(buf, sizeof buf, format, i, s.c_str());
    return buf;
  }
  // Serves only the IPv4 socket name; nothing answers for bird6.ctl.
  tests::ScriptedBirdServer server_{dir_ / "bird.ctl"};
};

// Below the threshold every peer must be established: at 10 s against 30 s, the third peer alone
// blocks readiness. At 31 s the same two out of three are enough. With no session established,
// even a file 60 s old does not help, and the message lists both peers.
TEST_F(BirdReadyTest, NodenameFileAgeDecides) {
  Peers({"Established", "Established", "Active"});
  server_.Reply("show status", Lines({"1000-BIRD 1.6.8", "0013 Daemon is up and running"}));
  dir_.Write("nodename", "node-1");
  SetAge(dir_ / "nodename", 10s);
  auto young = Check({.birdReady = true, .thresholdTime = 30s});
  ASSERT_FALSE(young);
  EXPECT_EQ(young.error().Message(), "nerova/node is not ready: BIRD is not ready: BGP not established with 10.0.0.3");
  SetAge(dir_ / "nodename", 31s);
  EXPECT_TRUE(Check({.birdReady = true, .thresholdTime = 30s}));
  // A threshold of 0 always takes the older branch.
  SetAge(dir_ / "nodename", 0s);
  EXPECT_TRUE(Check({.birdReady = true, .thresholdTime = 0s}));

  Peers({"Active", "Connect"});
  SetAge(dir_ / "nodename", 60s);
  auto none = Check({.birdReady = true, .thresholdTime = 30s});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "nerova/node is not ready: BIRD is not ready: BGP not established with 10.0.0.1,10.0.0.2");
}

// With no peers there is no session to wait for, so the check passes although the file is new.
// With its one peer established, the outcome then follows the reply to "show status".
TEST_F(BirdReadyTest, GracefulRestartAndNoPeers) {
  dir_.Write("nodename", "node-1");
  Peers({});
  EXPECT_TRUE(Check({.birdReady = true}));
  Peers({"Established"});
  server_.Reply("show status", Lines({"1000-BIRD 1.6.8", "0024 Graceful restart recovery in progress"}));
  auto got = Check({.birdReady = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "nerova/node is not ready: BIRD is not ready: graceful restart in progress");
  server_.Reply("show status", Lines({"1000-BIRD 1.6.8", "0013 Daemon is up and running"}));
  EXPECT_TRUE(Check({.birdReady = true}));
}

// The file is left out at first, so the check fails on stat even though the only peer is
// established.
TEST_F(BirdReadyTest, MissingNodenameFileAndMissingBird6) {
  Peers({"Established"});
  auto got = Check({.birdReady = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "nerova/node is not ready: BIRD is not ready: failed to stat() nodename file: stat " +
                                       (dir_ / "nodename").string() + ": No such file or directory");
  // With the file in place, the IPv6 failure must come from the socket. The message names the
  // fallback directory, the last place tried.
  dir_.Write("nodename", "node-1");
  auto six = Check({.bird6Ready = true});
  ASSERT_FALSE(six);
  EXPECT_THAT(six.error().Message(),
              StartsWith("nerova/node is not ready: BIRD6 is not ready: error querying BIRD: unable to connect to "
                         "BIRDv6 socket: dial unix " +
                         dir_.Path().string() + "/none/bird6.ctl"));
}

// ---- liveness: runit services and the daemon's client --------------------------------------

class BirdLiveTest : public HealthTest {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE(!tests::FindProgram("runsv").empty() && !tests::FindProgram("sv").empty(), "runit", "runit");
    NEROVA_REQUIRE_BIRD_DAEMONS();
    // Has to run before Paths() is read below, so that only the socket directory differs from the
    // base fixture's paths.
    HealthTest::SetUp();
    auto daemons = tests::BirdDaemons::Start(dir_ / "daemons");
    ASSERT_TRUE(daemons) << daemons.error().Message();
    daemons_ = std::move(*daemons);
    state::FixedPaths paths = state::Paths();
    paths.birdSocketDir = daemons_->DirA();
    state::SetPathsForTest(paths);
  }

  // A runsv-supervised service that runs (or, with down, stays down).
  void Service(const std::string& name, bool down) {
    auto folder = dir_ / "service" / name;
    // With exec, sleep replaces the shell and is itself the process that runsv supervises.
    dir_.Write("service/" + name + "/run", "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    // runsv reads this file when it starts and then leaves the service stopped, so it must be
    // written before the supervisor is launched.
    if (down) dir_.Write("service/" + name + "/down", "");
    auto process = tests::internal::ServerProcess::Start({tests::FindProgram("runsv"), folder.string()},
                                                         dir_ / (name + ".log"));
    ASSERT_TRUE(process) << process.error().Message();
    // The fixture keeps the supervisor, which has to outlive this call for sv to get an answer.
    services_.push_back(std::move(*process));
    // Supervised once sv can read its state.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto st = tests::RunProcess({tests::FindProgram("sv"), "status", folder.string()});
      if (st && st->exitCode == 0 && (st->out.starts_with(down ? "down" : "run"))) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "service " << name << " is not supervised";
  }

  std::unique_ptr<tests::BirdDaemons> daemons_;
  // Destroyed first, then the daemons, then the base's directory in which they run.
  std::vector<std::unique_ptr<tests::internal::ServerProcess>> services_;
};

TEST_F(BirdLiveTest, ServicesAndClient) {
  Service("confd", false);
  Service("bird", false);
  Service("bird6", true);
  EXPECT_TRUE(Check({.birdLive = true}));

  // sv exits with 0 for a service that is down, as Service has just seen, so this failure rests on
  // the output text, which the message quotes between "<<" and ">>".
  auto six = Check({.bird6Live = true});
  ASSERT_FALSE(six);
  EXPECT_THAT(six.error().Message(),
              StartsWith("nerova/node is not ready: bird6/confd is not live: service bird6 is not running. Output << "
                         "down: " +
                         (dir_ / "service" / "bird6").string()));
  EXPECT_THAT(six.error().Message(), HasSubstr(">>"));

  // The client against a socket nobody serves.
  state::FixedPaths paths = state::Paths();
  // The services keep running, so the exit status comes from the client, which finds no socket.
  paths.birdSocketDir = (dir_ / "none").string() + "/";
  state::SetPathsForTest(paths);
  auto dead = Check({.birdLive = true});
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Message(), "nerova/node is not ready: bird is not live: exit status 1");

  // Several failures: one is reported.
  std::filesystem::remove_all(dir_ / "service" / "confd" / "supervise");
  // Without its supervise folder confd cannot be queried, so both checks fail. They run side by
  // side and either may be recorded first, hence only the shared prefix is compared; the absence
  // of a newline shows that the messages are not joined.
  auto both = Check({.birdLive = true, .bird6Live = true});
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().Message(), StartsWith("nerova/node is not ready: bird"));
  EXPECT_THAT(both.error().Message(), ::testing::Not(HasSubstr("\n")));
}

// confd is supervised but bird has no folder, so sv fails for one service and exits with 1.
TEST_F(BirdLiveTest, MissingService) {
  Service("confd", false);
  auto got = Check({.birdLive = true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "nerova/node is not ready: bird/confd is not live: exit status 1");
}

}  // namespace
}  // namespace nerova::node::health
