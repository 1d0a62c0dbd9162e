// The collector on a fake clock: records from DataplaneStats, the sweep that ages them out,
// expiry by protocol in BPF mode, and start-up.

#include "tovak/collector/collector_testing.h"

#include "tests/support/results.h"
#include "tovak/calc/lookups/rule_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nerova::tovak::collector {
namespace {

namespace log = platform::log;
using rules::RuleAction;
using rules::RuleDir;
using ::testing::IsEmpty;
using namespace testing;  // NOLINT: the collector's test helpers

class DataplaneStatsTest : public CollectorFixture {
 protected:
  tests::LogCapture logs;
  DataplaneStatsTest() {
    SetEndpoints({{"10.0.0.1", LocalEndpoint("ns/a", "10.0.0.1")},
                        {"10.0.0.2", LocalEndpoint("ns/b", "10.0.0.2")},
                        {"10.0.0.100", HostEndpoint("eth0", "10.0.0.100")},
                        {"10.1.0.1", RemoteEndpoint("ns/r", "10.1.0.1")}});
  }
};

// Time since the record was made: the second message comes at 2 s, the first sweep at 6 s, the
// next at 10 s and the last at 11 s. TestConfig's 5 s reporting delay and 10 s age timeout lie
// between these steps.
TEST_F(DataplaneStatsTest, ALocalWorkloadAndARemoteAddressMakeOneRecordUntilItAges) {
  auto c = Make(TestConfig());
  // The ports repeat the defaults of Stats; with other values Find would look for a different
  // record.
  const auto tuple = MakeTuple("10.0.0.1", "10.1.0.1", 6, 40000, 80);
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "TCP"));
  clock.Advance(seconds(2));
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "TCP"));
  EXPECT_EQ(c->Records(), 1u);
  ASSERT_NE(c->Find(tuple), nullptr);
  EXPECT_EQ(Metric("tovak_collector_epstats"), 1);
  EXPECT_EQ(Metric("tovak_collector_policy_eval_flows_total{reason=\"initial\"}"), 1) << "evaluated once";
  EXPECT_EQ(logs.Count(log::Level::kTrace, "The endpoint is not yet tracked by the PolicyStore",
                       "WorkloadEndpoint(node=node1, orchestrator=k8s, workload=ns/a, name=eth0)"),
            1u)
      << "the egress side only: the destination is remote";
  // The clock stands at 2 s here, so the expected time is that of the first message. Ageing
  // therefore counts from 0 s, not from the second message.
  EXPECT_EQ(c->Find(tuple)->UpdatedAt(), clock.Monotonic() - seconds(2)) << "a later message does not refresh it";

  clock.Advance(seconds(4));
  c->CheckEpStats();
  EXPECT_TRUE(c->Find(tuple)->Reported) << "marked reported after the initial delay";
  // 6 s plus 4 s is exactly the 10 s timeout. The comparison is strict, so the record goes only at
  // the next sweep, at 11 s.
  clock.Advance(seconds(4));
  c->CheckEpStats();
  EXPECT_NE(c->Find(tuple), nullptr) << "exactly the age timeout: still there";
  clock.Advance(seconds(1));
  c->CheckEpStats();
  EXPECT_EQ(c->Find(tuple), nullptr);
  EXPECT_EQ(Metric("tovak_collector_epstats"), 0);
  EXPECT_THAT(first->Updates(), IsEmpty()) << "no verdict, no update";
  EXPECT_THAT(second->Updates(), IsEmpty());
}

TEST_F(DataplaneStatsTest, WhichMessagesMakeARecord) {
  struct Case {
    std::string name, src, dst, proto;
    // Zero cannot mean "no record", because a message without a protocol makes a record whose
    // protocol is 0.
    int wantProto;  // -1: no record
    std::string wantError;
  };
  // The last three rows expect neither a record nor an error: their addresses parse, but the pair
  // is dropped silently. Either no local endpoint is involved, or one of the two is the local host
  // endpoint.
  const Case cases[] = {
      {"TCP in capitals", "10.0.0.1", "10.1.0.1", "TCP", 6, ""},
      {"udp by number", "10.1.0.1", "10.0.0.1", "17", 17, ""},
      {"no protocol", "10.0.0.1", "10.1.0.1", "", 0, ""},
      {"two local workloads", "10.0.0.1", "10.0.0.2", "udp", 17, ""},
      {"icmp", "10.0.0.1", "10.1.0.1", "icmp", -1, "unhandled protocol: \"icmp\""},
      {"bad source address", "10.0.0", "10.1.0.1", "tcp", -1, "bad source IP: 10.0.0"},
      {"bad destination address", "10.0.0.1", "", "tcp", -1, "bad destination IP: "},
      {"two addresses no local endpoint owns", "10.1.0.1", "10.2.0.2", "tcp", -1, ""},
      {"a workload and a local host endpoint", "10.0.0.1", "10.0.0.100", "tcp", -1, ""},
      {"a local host endpoint and a remote address", "10.0.0.100", "10.1.0.1", "tcp", -1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new collector for each case, so the record count starts from zero.
    auto c = Make(TestConfig());
    // The registry belongs to the fixture and outlives each collector, so the counter keeps
    // growing over the loop and only the difference says something about this case.
    const double errorsBefore = Metric("tovak_collector_dataplanestats_update_processing_errors_total");
    c->ConvertDataplaneStatsAndApplyUpdate(*Stats(k.src, k.dst, k.proto));
    if (k.wantProto >= 0) {
      ASSERT_EQ(c->Records(), 1u);
      EXPECT_NE(c->Find(MakeTuple(k.src, k.dst, k.wantProto, 40000, 80)), nullptr);
    } else {
      EXPECT_EQ(c->Records(), 0u);
    }
    EXPECT_EQ(Metric("tovak_collector_dataplanestats_update_processing_errors_total") - errorsBefore,
              k.wantError.empty() ? 0 : 1);
    if (!k.wantError.empty()) {
      // The capture also spans all cases; a count of one works because each expected error text
      // occurs in just one row.
      EXPECT_EQ(logs.Count(log::Level::kError, "unable to extract 5-tuple from DataplaneStats: " + k.wantError), 1u);
    }
  }
}

// Three records made at 0 s are swept at 19, 21, 39 and 41 s, one sweep on each side of the 20 s
// floor and of the 40 s TCP timeout.
TEST_F(DataplaneStatsTest, BPFExpiryFollowsTheProtocolTimeoutsWithAFloor) {
  Config config = TestConfig();
  config.IsBPFDataplane = true;
  // Set well below the floor, so that the floor and not the configured value decides when the UDP
  // record goes.
  config.BPFConntrackTimeouts.UDPTimeout = seconds(5);
  auto c = Make(config);
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "tcp"));
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "udp"));
  // Stats sends "1" as a protocol number, and that is accepted, whereas the name "icmp" is
  // rejected as unhandled in the cases above.
  c->ConvertDataplaneStatsAndApplyUpdate(*Stats("10.0.0.1", "10.1.0.1", "1"));
  clock.Advance(seconds(19));
  c->CheckEpStats();
  EXPECT_EQ(c->Records(), 3u) << "nothing below 20 s";
  clock.Advance(seconds(2));
  c->CheckEpStats();
  EXPECT_EQ(c->Records(), 1u) << "UDP (5 s) and ICMP (5 s) at the 20 s floor";
  EXPECT_NE(c->Find(MakeTuple("10.0.0.1", "10.1.0.1", 6, 40000, 80)), nullptr);
  // Now at 39 s, one second short of the TCP timeout; the next step reaches 41 s.
  clock.Advance(seconds(18));
  c->CheckEpStats();
  EXPECT_EQ(c->Records(), 1u) << "TCP uses the reset-seen timeout, 40 s";
  clock.Advance(seconds(2));
  c->CheckEpStats();
  EXPECT_EQ(c->Records(), 0u);
}

// A local workload at 10.0.0.1 whose ingress trace has tier1 (a staged deny at 0, a pass at 1,
// the end of tier at 2) and tier2 (an allow at 3, a deny at 4, the end of tier at 5, charged to
// the tier's default deny), then its profile at 6; and 10.0.0.2, whose egress has one allow.
TEST_F(CollectorFixture, StartWithoutReadersWarnsAndStartsTheReporters) {
  for (std::string mode : {"Disabled", "Continuous"}) {
    SCOPED_TRACE(mode);
    // Made anew for each mode, so messages logged in the first round cannot satisfy the checks of
    // the second.
    tests::LogCapture capture;
    auto c = Make(TestConfig(mode));
    EXPECT_EQ(c->HasPolicyEvalTicker(), mode == "Continuous");
    EXPECT_OK(c->Start());
    EXPECT_TRUE(capture.Logged(log::Level::kWarning, "missing PacketInfoReader"));
    EXPECT_TRUE(capture.Logged(log::Level::kWarning, "missing ConntrackInfoReader"));
    // Unlike the other two readers, this one is missed only in Continuous mode, so Disabled must
    // not log the warning.
    EXPECT_EQ(capture.Logged(log::Level::kWarning, "missing DataplaneInfoReader"), mode == "Continuous");
    EXPECT_TRUE(capture.Logged(log::Level::kInfo, mode == "Continuous"
                                                      ? "Pending policies enabled, initiating pending policy evaluation ticker"
                                                      : "Pending policies disabled"));
  }
  // Both collectors share the fixture's reporters, so one start for each of the two modes adds up
  // to 2.
  EXPECT_EQ(first->Starts(), 2);
  EXPECT_EQ(second->Starts(), 2);
  EXPECT_EQ(Make(TestConfig())->PolicyEvalMinInterval(), seconds(120));
}

// Start passes on both kinds of failure, but differently: a reader's error gets a prefix naming
// the reader, while a reporter's error comes back as it was.
TEST_F(CollectorFixture, StartFailures) {
  {
    auto c = Make(TestConfig());
    auto reader = std::make_shared<TestPacketInfoReader>();
    reader->failStart = true;
    c->SetPacketInfoReader(reader);
    auto r = c->Start();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "PacketInfoReader failed to start: no packets today");
  }
  {
    auto c = Make(TestConfig());
    first->failStart = true;
    auto r = c->Start();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "reporter did not start") << "unchanged";
    // The same reporter was registered with the collector of the block above, so zero also shows
    // that the failed reader ended Start before this reporter's turn.
    EXPECT_EQ(second->Starts(), 0) << "the rest are not started";
  }
}

// The statistics task itself: readers' values, sweeps on the reporting ticker, reports.
}  // namespace
}  // namespace nerova::tovak::collector
