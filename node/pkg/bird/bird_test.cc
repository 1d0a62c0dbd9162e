/*
 * Tests the routing daemon client on plain text functions, on a scripted control socket and on two
 * real daemons. A scripted test gives the server reply lines for a query, runs a populator or
 * health reader on the fixture's paths, then compares the filled status, the printed text or the
 * error. The lines follow the daemon's protocol: a four-digit code and "-" means more follows, a
 * code and a blank ends the reply, and a leading blank repeats the code before. The real daemon
 * tests share one running pair, started once for the suite.
 */
#include "node/pkg/bird/bird.h"

#include "lib/std/errors/panic.h"
#include "tests/support/bird/bird_server.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace nerova::node::bird {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tests::ScriptLine;

api::NerovaNodeStatus Fresh() { return api::NerovaNodeStatus{}; }

std::vector<ScriptLine> Lines(std::initializer_list<std::string> texts) {
  std::vector<ScriptLine> out;
  for (const auto& t : texts) out.push_back({t});
  return out;
}

// The type is the text before the first underscore, and the address is the rest with each
// underscore turned into the separator: "Node_fd00__5" with ":" gives "Node" and "fd00::5". A name
// with no underscore ("kernel1") or with nothing after it ("Mesh_") must be an error that quotes
// the name.
TEST(SessionNameTest, DecodesTypeAndAddress) {
  struct Case {
    std::string separator, name, type, peerIP, error;
  };
  const Case cases[] = {
      {".", "Mesh_10_0_0_2", "Mesh", "10.0.0.2", ""},
      {":", "Node_fd00__5", "Node", "fd00::5", ""},
      {".", "Global_10_1_1_1", "Global", "10.1.1.1", ""},
      // A port-specific peering's name carries its port after the address.
      {".", "Node_192_168_1_1_port_1179", "Node", "192.168.1.1", ""},
      {":", "Global_fd00__7_port_179", "Global", "fd00::7", ""},
      {".", "kernel1", "", "", "not a valid line: session name 'kernel1' is not a correct format"},
      {".", "Mesh_", "", "", "not a valid line: session name 'Mesh_' is not a correct format"},
  };
  for (const Case& c : cases) {
    auto got = SessionNameToTypeAndPeerIP(c.separator, c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->type, c.type) << c.name;
    EXPECT_EQ(got->peerIP, c.peerIP) << c.name;
  }
}

TEST(IPFamilyTest, SuffixSeparatorAndUnknownText) {
  EXPECT_EQ(IPFamily::Of("4").BirdSuffix(), "");
  EXPECT_EQ(IPFamily::Of("6").BirdSuffix(), "6");
  EXPECT_EQ(IPFamily::Of("6").Separator(), ":");
  EXPECT_THROW(IPFamily::Of("5"), Panic);
}

// A column is as wide as its widest cell plus a blank on each side: "fd00::1234:5678" has 15
// characters, so its border has 17 dashes. The empty cell must still be padded to the full width.
TEST(BoxTableTest, Layout) {
  EXPECT_EQ(RenderBoxTable({"Peer address", "State"}, {{"10.0.0.2", "up"}, {"fd00::1234:5678", ""}}),
            "+-----------------+-------+\n"
            "| PEER ADDRESS    | STATE |\n"
            "+-----------------+-------+\n"
            "| 10.0.0.2        | up    |\n"
            "| fd00::1234:5678 |       |\n"
            "+-----------------+-------+\n");
}

// ---- the scripted control socket -----------------------------------------------------------

class ScriptedTest : public ::testing::Test {
 protected:
  // The order of these three matters. paths_ and server_ are built from dir_, and destruction runs
  // backwards, so the server goes away before its folder does.
  tests::TempDir dir_;
  // SocketPaths joins folder and file name with no slash of its own, so both folders end in one.
  // The fixture does not create the fallback folder, which leaves the primary socket as the one
  // way to get an answer.
  SocketPaths paths_{.primaryDir = dir_.Path().string() + "/", .fallbackDir = dir_.Path().string() + "/none/"};
  tests::ScriptedBirdServer server_{dir_ / "bird.ctl"};
};

// The version is taken because the first line reads "BIRD v2.0.12"; ShowLayout sends "BIRD 1.6.8"
// and gets an empty version. The time lines start with a blank and so belong to code 1011.
TEST_F(ScriptedTest, StatusVersionOnlyFromBirdVLine) {
  server_.Reply("show status", Lines({"1000-BIRD v2.0.12", "1011-Router ID is 10.0.0.1",
                                      " Current server time is 2026-12-28 10:00:00",
                                      " Last reboot on 2026-12-28 09:00:00",
                                      " Last reconfiguration on 2026-12-28 09:30:00", "0013 Daemon is up and running"}));
  auto status = Fresh();
  ASSERT_TRUE(BirdInfo(IPFamily::V4(), paths_).Populate(status));
  EXPECT_EQ(status.status.agent.birdV4,
            (api::BGPDaemonStatus{.state = "Ready", .version = "v2.0.12", .routerID = "10.0.0.1",
                                  .lastBootTime = "2026-12-28 09:00:00",
                                  .lastReconfigurationTime = "2026-12-28 09:30:00"}));
  EXPECT_EQ(server_.Queries(), std::vector<std::string>{"show status"});
}

// Compares the printed text of all three parts byte for byte, so a change of title, header, column
// width or blank line shows up here. device1 is no BGP session and must not appear among the
// peers.
TEST_F(ScriptedTest, ShowLayout) {
  server_.Reply("show status", Lines({"1000-BIRD 1.6.8", "1011-Router ID is 10.0.0.1",
                                      " Current server time is T1", " Last reboot on T0",
                                      " Last reconfiguration on T2", "0013 Daemon is up and running"}));
  server_.Reply("show protocols", Lines({"2002-name     proto    table    state  since       info",
                                         "1002-device1  Device   master   up     10:00:00",
                                         " Mesh_10_0_0_2 BGP      master   up     10:00:01    Established",
                                         "0000 "}));
  server_.Reply("show protocols all Mesh_10_0_0_2",
                Lines({"1002-Mesh_10_0_0_2 BGP master up 10:00:01 Established", "1006-  Preference:     100",
                       "   BGP state:          Established", "     Neighbor address: 10.0.0.2", "0000 "}));
  server_.Reply("show route", Lines({"1007-10.1.0.0/24       via 10.0.0.2 on eth0 [Mesh_10_0_0_2 10:00:01] * (100/0) [i]",
                                     "                   via 10.0.0.3 on eth0 [Mesh_10_0_0_3 10:00:01] (100/0) [i]",
                                     "0000 "}));
  std::ostringstream out;
  BirdInfo(IPFamily::V4(), paths_).Show(out);
  BirdBGPPeers(IPFamily::V4(), paths_).Show(out);
  BirdRoutes(IPFamily::V4(), paths_).Show(out);
  EXPECT_EQ(out.str(),
            "\nbird v4 status\n"
            "+-------+---------+----------+------------+----------+--------------+\n"
            "| READY | VERSION | ROUTEID  | SERVERTIME | LASTBOOT | LASTRECONFIG |\n"
            "+-------+---------+----------+------------+----------+--------------+\n"
            "| true  |         | 10.0.0.1 | T1         | T0       | T2           |\n"
            "+-------+---------+----------+------------+----------+--------------+\n"
            "\nbird v4 BGP peers\n"
            "+--------------+-----------+-------+----------+-------------+\n"
            "| PEER ADDRESS | PEER TYPE | STATE | SINCE    | BGPSTATE    |\n"
            "+--------------+-----------+-------+----------+-------------+\n"
            "| 10.0.0.2     | Mesh      | up    | 10:00:01 | Established |\n"
            "+--------------+-----------+-------+----------+-------------+\n"
            "\nbird v4 routes\n"
            "+-------------+----------+-------+---------------+---------+\n"
            "| DESTINATION | GATEWAY  | IFACE | LEARNEDFROM   | PRIMARY |\n"
            "+-------------+----------+-------+---------------+---------+\n"
            "| 10.1.0.0/24 | 10.0.0.2 | eth0  | Mesh_10_0_0_2 | *       |\n"
            "| 10.1.0.0/24 | 10.0.0.3 | eth0  | Mesh_10_0_0_3 |         |\n"
            "+-------------+----------+-------+---------------+---------+\n");
}

// The summary row says "start" while the detail says "Established". The peer's state comes from
// the detail, but the counts go by the summary column, hence 0 established and 1 not. kernel1 is
// no BGP session and Other is not a known session type, so neither becomes a peer.
TEST_F(ScriptedTest, PeerStateColumnDecidesEstablished) {
  server_.Reply("show protocols", Lines({"2002-name proto table state since info",
                                         "1002-Mesh_10_0_0_2 BGP master start 10:00:01 Connect",
                                         " kernel1 Kernel master up 10:00:00",
                                         " Other_10_0_0_9 BGP master up 10:00:00 Established", "0000 "}));
  server_.Reply("show protocols all Mesh_10_0_0_2",
                Lines({"1006-  Preference:     100", "   BGP state:          Established",
                       "     Neighbor address: 10.0.0.2", "0000 "}));
  auto status = Fresh();
  ASSERT_TRUE(BirdBGPPeers(IPFamily::V4(), paths_).Populate(status));
  ASSERT_TRUE(status.status.bgp.peersV4);
  // The status calls a Mesh session "NodeMesh", the printed table keeps "Mesh", and GetPeers says
  // "node-to-node mesh"; the three wordings must not be mixed up.
  EXPECT_EQ(*status.status.bgp.peersV4,
            (std::vector<api::NerovaNodePeer>{{.peerIP = "10.0.0.2", .type = "NodeMesh", .state = "Established",
                                               .since = "10:00:01"}}));
  EXPECT_EQ(status.status.bgp.numberEstablishedV4, 0);
  EXPECT_EQ(status.status.bgp.numberNotEstablishedV4, 1);
}

TEST_F(ScriptedTest, RouteLines) {
  server_.Reply("show route",
                Lines({"1007-10.1.0.0/24 via 10.0.0.2 on eth0 [Global_10_1_1_1 10:00] (100) [i]",
                       " 10.9.0.0/24 via nowhere",
                       "                   via 10.0.0.3 on eth0 [Mesh_10_0_0_3 10:00] * (100/0) [i]",
                       " 10.2.0.0/24 dev eth1 [kernel1 10:00] * (10)",
                       " 10.3.0.0/24 blackhole [static1 10:00] * (200)",
                       " 10.4.0.0/24 unreachable [direct1 10:00] * (200)", "0000 "}));
  auto status = Fresh();
  ASSERT_TRUE(BirdRoutes(IPFamily::V4(), paths_).Populate(status));
  ASSERT_TRUE(status.status.routes.routesV4);
  using R = api::NerovaNodeRoute;
  // Vectors compare in order, so the routes must keep the order of the reply. A route with no next
  // hop gets the gateway "N/A", and blackhole and unreachable stand in the interface field as
  // words.
  EXPECT_EQ(*status.status.routes.routesV4,
            (std::vector<R>{
                {.type = "RIB", .destination = "10.1.0.0/24", .gateway = "10.0.0.2", .interfaceName = "eth0",
                 .learnedFrom = {.sourceType = "BGPPeer", .peerIP = "10.1.1.1"}},
                // The line before it was skipped: the continuation has no destination.
                {.type = "FIB", .destination = "10.2.0.0/24", .gateway = "N/A", .interfaceName = "eth1",
                 .learnedFrom = {.sourceType = "Kernel"}},
                {.type = "FIB", .destination = "10.3.0.0/24", .gateway = "N/A", .interfaceName = "blackhole",
                 .learnedFrom = {.sourceType = "Static"}},
                {.type = "FIB", .destination = "10.4.0.0/24", .gateway = "N/A", .interfaceName = "unreachable",
                 .learnedFrom = {.sourceType = "Direct"}},
            }));
}

// The fixture's server answers for IPv4, so this one listens beside it on bird6.ctl. With ":" as
// the separator, "Mesh_fd00__5" becomes peer fd00::5, and the route must land in routesV6.
TEST_F(ScriptedTest, IPv6RouteFromMesh) {
  tests::ScriptedBirdServer six(dir_ / "bird6.ctl");
  six.Reply("show route", Lines({"1007-fd00:1::/64 via fd00::5 on eth0 [Mesh_fd00__5 10:00] * (100/0) [i]", "0000 "}));
  auto status = Fresh();
  ASSERT_TRUE(BirdRoutes(IPFamily::V6(), paths_).Populate(status));
  ASSERT_TRUE(status.status.routes.routesV6);
  EXPECT_EQ(status.status.routes.routesV6->at(0).learnedFrom,
            (api::NerovaNodeRouteLearnedFrom{.sourceType = "NodeMesh", .peerIP = "fd00::5"}));
}

// Replies that must fail a read, each with its exact message. The wrong header differs from the
// right one in its capitals alone, so the comparison is case-sensitive. An unexpected code puts
// the whole line into the error.
TEST_F(ScriptedTest, ReadFailures) {
  struct Case {
    std::string name, query;
    std::vector<ScriptLine> reply;
    std::string error;
  };
  // 70 * 1024 is 71,680 bytes, past the limit of 65,536 bytes for one line.
  const std::string longLine(70 * 1024, 'x');
  const Case cases[] = {
      {"wrong header", "show protocols", Lines({"2002-Name Proto Table State Since Info", "0000 "}),
       "Error executing command: unknown BIRD table output format"},
      {"unexpected code", "show protocols", Lines({"9001 Syntax error", "0000 "}),
       "Error executing command: unexpected output line from BIRD: 9001 Syntax error"},
      {"unexpected route code", "show route", Lines({"8001 Route not found"}),
       "Error executing command: unexpected output line from BIRD: 8001 Route not found"},
      {"line over 64 KiB", "show route", Lines({"1007-" + longLine}),
       "Error executing command: bufio.Scanner: token too long"},
  };
  // Several cases script the same query, so the loop relies on Reply replacing the earlier script.
  for (const Case& c : cases) {
    server_.Reply(c.query, c.reply);
    auto status = Fresh();
    Result<void> got = c.query == "show route" ? BirdRoutes(IPFamily::V4(), paths_).Populate(status)
                                               : BirdBGPPeers(IPFamily::V4(), paths_).Populate(status);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
}

// The second line comes 2.1 s after the first, just over the 2 s deadline, so the test takes real
// time and depends on both numbers. A read that breaks off must leave the status as it was,
// although a first line had come in; NotReady is for a daemon that cannot be reached.
TEST_F(ScriptedTest, LinesMoreThanTwoSecondsApartFailTheRead) {
  server_.Reply("show status", {{"1000-BIRD 1.6.8"}, {"1011-Router ID is 10.0.0.1", 2100ms}, {"0013 up"}});
  auto status = Fresh();
  auto got = BirdInfo(IPFamily::V4(), paths_).Populate(status);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("Error executing command: read unix"));
  EXPECT_THAT(got.error().Message(), HasSubstr("i/o timeout"));
  EXPECT_EQ(status.status.agent.birdV4, api::BGPDaemonStatus{});
}

// The server hangs up after one route, with no closing 0000 line. That counts as the end of the
// reply: the read succeeds and keeps the route, whereas a timeout fails it.
TEST_F(ScriptedTest, CloseMidReplyEndsTheReply) {
  server_.Reply("show route", {{"1007-10.1.0.0/24 blackhole [static1 10:00] * (200)"}, {"", 0ms, true}});
  auto status = Fresh();
  ASSERT_TRUE(BirdRoutes(IPFamily::V4(), paths_).Populate(status));
  ASSERT_TRUE(status.status.routes.routesV4);
  EXPECT_EQ(status.status.routes.routesV4->size(), 1u);
}

// A status reply is read up to the first line it does not expect, here 0024. The router ID before
// it stays, the boot time after it is not taken, and the call still succeeds, whereas the peers
// and routes populators turn an unexpected code into an error.
TEST_F(ScriptedTest, StatusStopsAtUnexpectedLine) {
  server_.Reply("show status", Lines({"1011-Router ID is 10.0.0.1", "0024 Graceful restart in progress",
                                      " Last reboot on T0", "0013 up"}));
  auto status = Fresh();
  ASSERT_TRUE(BirdInfo(IPFamily::V4(), paths_).Populate(status));
  EXPECT_EQ(status.status.agent.birdV4.routerID, "10.0.0.1");
  EXPECT_EQ(status.status.agent.birdV4.lastBootTime, "");
}

// Code 0024 means yes and 0013 means no. A connection closed before either also counts as no,
// while a code foreign to a status reply is an error that quotes the line, without the "Error
// executing command:" of the populators.
TEST_F(ScriptedTest, GracefulRestart) {
  struct Case {
    std::vector<ScriptLine> reply;
    bool inProgress;
    std::string error;
  };
  const Case cases[] = {
      {Lines({"1000-BIRD 1.6.8", " Router ID is 1.1.1.1", "0024 Graceful restart recovery in progress"}), true, ""},
      {Lines({"1000-BIRD 1.6.8", "1011-Router ID is 1.1.1.1", "0013 Daemon is up and running"}), false, ""},
      {{{"1000-BIRD 1.6.8"}, {"", 0ms, true}}, false, ""},
      {Lines({"2002-x"}), false, "unexpected output line from BIRD: '2002-x'"},
  };
  for (const Case& c : cases) {
    server_.Reply("show status", c.reply);
    auto got = GRInProgress("4", paths_);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.inProgress);
  }
}

// Everything comes from the summary row. After the time, the first word is the BGP state and the
// rest is Info: "Active Socket: Connection refused" splits into "Active" and "Socket: Connection
// refused". The port suffix is cut from the address, and the Foo session is left out.
TEST_F(ScriptedTest, HealthPeersTakeTheSummaryColumns) {
  server_.Reply("show protocols",
                Lines({"2002-name proto table state since info", "1002-device1 Device master up 10:00",
                       " Mesh_10_0_0_2 BGP master up 10:00 Established", " Node_10_0_0_3_port_1179 BGP master start 10:01 Active Socket: Connection refused",
                       " Foo_10_0_0_4 BGP master up 10:00 Established", "0000 "}));
  auto got = GetPeers("4", paths_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<BGPPeer>{
                      {"10.0.0.2", "node-to-node mesh", "up", "10:00", "Established", ""},
                      {"10.0.0.3", "node specific", "start", "10:01", "Active", "Socket: Connection refused"},
                  }));
  // A further query for each session, as BirdBGPPeers sends, would fail this check.
  EXPECT_EQ(server_.Queries(), std::vector<std::string>{"show protocols"});
}

// With neither socket present the populators succeed and report an absent daemon, while GetPeers
// fails, so a health check can tell "no daemon" from "no peers".
TEST(NoDaemonTest, PopulatorsReportNotReadyAndHealthReadersFail) {
  tests::TempDir dir;
  SocketPaths paths{.primaryDir = dir.Path().string() + "/", .fallbackDir = dir.Path().string() + "/other/"};
  auto status = Fresh();
  // Old values are put in first, so that the checks show they are cleared and not merely left
  // empty.
  status.status.bgp.numberEstablishedV6 = 3;
  status.status.bgp.peersV6 = std::vector<api::NerovaNodePeer>{{.peerIP = "fd00::1"}};
  status.status.routes.routesV6 = std::vector<api::NerovaNodeRoute>{{.destination = "fd00::/64"}};
  status.status.bgp.numberEstablishedV4 = 2;
  for (const auto& [family, classes] : NewPopulatorRegistry(paths)) {
    if (family != "6") continue;
    for (const auto& [name, populator] : classes) ASSERT_TRUE(populator->Populate(status)) << name;
  }
  EXPECT_EQ(status.status.agent.birdV6, api::BGPDaemonStatus{.state = "NotReady"});
  EXPECT_EQ(status.status.bgp.numberEstablishedV6, 0);
  EXPECT_FALSE(status.status.bgp.peersV6);
  EXPECT_FALSE(status.status.routes.routesV6);
  EXPECT_EQ(status.status.bgp.numberEstablishedV4, 2);  // the other family is left alone

  std::ostringstream out;
  // Show prints the failure where Populate writes NotReady. The path in the message is the
  // fallback socket, the last one tried.
  BirdInfo(IPFamily::V6(), paths).Show(out);
  EXPECT_THAT(out.str(), HasSubstr("Error getting birdStatus: Error querying BIRD: unable to connect to BIRDv6 "
                                   "socket: dial unix " +
                                   dir.Path().string() + "/other/bird6.ctl: connect: No such file or directory\n"));
  auto peers = GetPeers("4", paths);
  ASSERT_FALSE(peers);
  EXPECT_THAT(peers.error().Message(), HasSubstr("error querying BIRD: unable to connect to BIRDv4 socket: dial unix " +
                                                 dir.Path().string() + "/other/bird.ctl"));
}

// ---- two real daemons ---------------------------------------------------------------------

class RealDaemonsTest : public ::testing::Test {
 protected:
  // With no daemons available this leaves daemons_ null for SetUp to deal with. A failed start
  // leaves it null too, but keeps the reason in error_.
  static void SetUpTestSuite() {
    if (!tests::BirdDaemonsAvailable()) return;
    dir_ = new tests::TempDir;
    auto started = tests::BirdDaemons::Start(dir_->Path());
    if (started) {
      daemons_ = started->release();
    } else {
      error_ = started.error().Message();
    }
  }
  static void TearDownTestSuite() {
    // The daemons go first, since they were started in the folder that dir_ owns. Deleting a null
    // pointer does nothing, so this also holds when nothing was started.
    delete daemons_;
    daemons_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // The macro has to come before the null check, because daemons_ is rightly null where none are
    // available. A fatal failure here keeps the test body, which uses daemons_ unchecked, from
    // running.
    NEROVA_REQUIRE_BIRD_DAEMONS();
    ASSERT_NE(daemons_, nullptr) << error_;
  }
  static SocketPaths A() { return {.primaryDir = daemons_->DirA(), .fallbackDir = daemons_->DirA() + "none/"}; }
  static SocketPaths B() { return {.primaryDir = daemons_->DirB(), .fallbackDir = daemons_->DirB() + "none/"}; }

  static inline tests::TempDir* dir_ = nullptr;
  static inline tests::BirdDaemons* daemons_ = nullptr;
  static inline std::string error_;
};

// Daemon A serves IPv4 alone, so the run over all six populators must also succeed for IPv6 and
// leave it NotReady, with no peers and no routes.
TEST_F(RealDaemonsTest, AgentPeersAndRoutesOfBothFamilies) {
  auto status = Fresh();
  for (const auto& [family, classes] : NewPopulatorRegistry(A())) {
    for (const auto& [name, populator] : classes) {
      ASSERT_TRUE(populator->Populate(status)) << family << " " << name;
    }
  }
  const auto& v4 = status.status.agent.birdV4;
  EXPECT_EQ(v4.state, "Ready");
  EXPECT_EQ(v4.version, "");  // a stock daemon prints "BIRD 1.6.8", not "BIRD v..."
  EXPECT_EQ(v4.routerID, "127.0.0.1");
  EXPECT_FALSE(v4.lastBootTime.empty());
  EXPECT_FALSE(v4.lastReconfigurationTime.empty());
  EXPECT_EQ(status.status.agent.birdV6, api::BGPDaemonStatus{.state = "NotReady"});

  ASSERT_TRUE(status.status.bgp.peersV4);
  ASSERT_EQ(status.status.bgp.peersV4->size(), 1u);
  const auto& peer = status.status.bgp.peersV4->at(0);
  EXPECT_EQ(peer.peerIP, "127.0.0.2");
  EXPECT_EQ(peer.type, "NodeMesh");
  EXPECT_EQ(peer.state, "Established");
  EXPECT_EQ(status.status.bgp.numberEstablishedV4, 1);
  EXPECT_EQ(status.status.bgp.numberNotEstablishedV4, 0);
  EXPECT_FALSE(status.status.bgp.peersV6);

  ASSERT_TRUE(status.status.routes.routesV4);
  std::map<std::pair<std::string, std::string>, api::NerovaNodeRoute> byDestAndSource;
  for (const auto& r : *status.status.routes.routesV4) byDestAndSource[{r.destination, r.learnedFrom.sourceType}] = r;
  auto at = [&](const std::string& dest, const std::string& source) {
    auto it = byDestAndSource.find({dest, source});
    return it == byDestAndSource.end() ? api::NerovaNodeRoute{} : it->second;
  };
  EXPECT_EQ(at("10.10.0.0/24", "Static").type, "FIB");
  EXPECT_EQ(at("10.10.0.0/24", "Static").interfaceName, "blackhole");
  // Announced by both daemons: B's path is known but not used.
  EXPECT_EQ(at("10.10.0.0/24", "NodeMesh").type, "RIB");
  EXPECT_EQ(at("10.10.0.0/24", "NodeMesh").learnedFrom.peerIP, "127.0.0.2");
  EXPECT_EQ(at("10.20.0.0/24", "Static").gateway, "192.168.50.2");
  EXPECT_EQ(at("10.30.0.0/24", "Static").interfaceName, "unreachable");
  EXPECT_EQ(at("10.40.0.0/24", "NodeMesh").type, "FIB");
  EXPECT_EQ(at("192.168.50.0/24", "Direct").interfaceName, "v0");
  EXPECT_FALSE(status.status.routes.routesV6);
}

// Daemon B has A as a node-specific peer and not as mesh, so the source type is "BGPPeer" and the
// health word "node specific". The session's port suffix must not end up in the address.
TEST_F(RealDaemonsTest, PortSuffixedSessionGivesThePeerAddress) {
  auto status = Fresh();
  ASSERT_TRUE(BirdRoutes(IPFamily::V4(), B()).Populate(status));
  ASSERT_TRUE(status.status.routes.routesV4);
  // Without this flag the test would pass when the route is missing, as the loop would then check
  // nothing.
  bool found = false;
  for (const auto& r : *status.status.routes.routesV4) {
    if (r.destination == "10.20.0.0/24") {
      found = true;
      EXPECT_EQ(r.learnedFrom, (api::NerovaNodeRouteLearnedFrom{.sourceType = "BGPPeer", .peerIP = "127.0.0.1"}));
    }
  }
  EXPECT_TRUE(found);
  auto peers = GetPeers("4", B());
  ASSERT_TRUE(peers) << peers.error().Message();
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peers->at(0).PeerIP, "127.0.0.1");
  EXPECT_EQ(peers->at(0).PeerType, "node specific");
  EXPECT_EQ(peers->at(0).BGPState, "Established");
  auto gr = GRInProgress("4", B());
  ASSERT_TRUE(gr) << gr.error().Message();
  EXPECT_FALSE(*gr);
}

}  // namespace
}  // namespace nerova::node::bird
