// The viewer's text of a flow: the exact layout, endpoint short names, a flow without a
// service, hit lists read back through protobuf's text parser, and the time column against Go.
#include "node/pkg/flows/flows.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "lumivale/pkg/types/policy_hit_testing.h"
#include "tests/support/go_reference.h"
#include "tests/support/results.h"

#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace nerova::node::flows {
namespace {

namespace pb = ::lumivale;
namespace types = lumivale::types;
using types::testing::Hit;

// Sets TZ for the test's span (both this process's local time and Go's read it).
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ"); old != nullptr) {
      old_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

types::Flow Flow(const types::FlowKeySource& src, const types::FlowKeyDestination& dst, const pb::PolicyTrace* trace) {
  types::Flow flow;
  flow.Key = types::NewFlowKey(src, dst, {.Proto = "tcp", .Reporter = pb::Dst, .Action = pb::Allow}, trace);
  flow.StartTime = 1740830400;  // 2025-03-01 12:00:00 UTC
  flow.EndTime = flow.StartTime + 15;
  flow.PacketsIn = 10;
  flow.BytesIn = 1200;
  flow.PacketsOut = 7;
  flow.BytesOut = 640;
  flow.NumConnectionsStarted = 2;
  flow.NumConnectionsCompleted = 1;
  flow.NumConnectionsLive = 1;
  return flow;
}

// The hits of a list line: each "  - " item parsed back with protobuf's text parser.
std::vector<pb::PolicyHit> ParseHits(const std::string& line) {
  std::vector<pb::PolicyHit> hits;
  if (line.empty()) {
    return hits;
  }
  EXPECT_TRUE(line.starts_with("  - ")) << line;
  for (const std::string& item : std::vector<std::string>(absl::StrSplit(std::string(line.substr(4)), "  - "))) {
    pb::PolicyHit hit;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(item, &hit)) << item;
    hits.push_back(hit);
  }
  return hits;
}

void ExpectSameHits(const std::vector<pb::PolicyHit>& got, const std::vector<pb::PolicyHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got[i], want[i]))
        << i << ": " << got[i].ShortDebugString() << " != " << want[i].ShortDebugString();
  }
}

// A whole flow in the exact layout; two enforced hits share one line (the second's "  - "
// right after the first's text, in policy-index order whatever the trace's order), and no
// pending hits leave an empty line under their heading.
TEST(FlowToString, PrintsTheWholeFlow) {
  ScopedZone zone("UTC");
  pb::PolicyTrace trace;
  const pb::PolicyHit second = Hit(pb::GlobalNetworkPolicy, "", "deny-db", "security", pb::Deny, 1, 0);
  const pb::PolicyHit first = Hit(pb::NerovaNetworkPolicy, "shop", "allow-web", "default", pb::Allow, 0, 2);
  *trace.add_enforced_policies() = second;
  *trace.add_enforced_policies() = first;
  const types::Flow flow =
      Flow({.SourceName = "web-*", .SourceNamespace = "shop", .SourceType = pb::WorkloadEndpoint},
           {.DestName = "db-*", .DestNamespace = "data", .DestType = pb::HostEndpoint, .DestPort = 5432,
            .DestServiceName = "db", .DestServiceNamespace = "data", .DestServicePortName = "pg", .DestServicePort = 5433},
           &trace);
  const std::string text = FlowToString(flow);
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0], "- Time=2025-03-01 12:00:00 +0000 UTC Reporter=Dst Action=Allow");
  EXPECT_EQ(lines[1], "  Src={wep(shop/web-*)} Dst={hep(data/db-*) Svc:data/db} Proto={tcp(5432) Svc:pg/5433}");
  EXPECT_EQ(lines[2], "  Counts={Ingress: 10Pkts/1200Bytes Egress:7Pkts/640Bytes} Connections={Started:2 Completed:1 Live:1}");
  EXPECT_EQ(lines[3], "  Enforced:");
  ExpectSameHits(ParseHits(lines[4]), {first, second});
  EXPECT_EQ(lines[5], "  Pending:");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "");  // after the format's last line feed
}

// A pending hit is listed under its own heading; enforced none gives the empty line.
TEST(FlowToString, PendingOnly) {
  ScopedZone zone("UTC");
  pb::PolicyTrace trace;
  const pb::PolicyHit staged = Hit(pb::StagedNetworkPolicy, "shop", "try", "default", pb::Deny, 0, 1);
  *trace.add_pending_policies() = staged;
  const std::string text = FlowToString(Flow({}, {}, &trace));
  std::vector<std::string> lines = absl::StrSplit(text, '\n');
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[3], "  Enforced:");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "  Pending:");
  ExpectSameHits(ParseHits(lines[6]), {staged});
}

// Each endpoint type's short name; unspecified and values no name is declared for: "unknown".
TEST(FlowToString, EndpointTypeShortNames) {
  struct Row {
    pb::EndpointType type;
    std::string_view shortName;
  };
  const Row rows[] = {{pb::EndpointTypeUnspecified, "unknown"},
                      {pb::WorkloadEndpoint, "wep"},
                      {pb::HostEndpoint, "hep"},
                      {pb::NetworkSet, "ns"},
                      {pb::Network, "net"},
                      {static_cast<pb::EndpointType>(5), "unknown"},
                      {static_cast<pb::EndpointType>(-1), "unknown"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    const std::string text = FlowToString(Flow({.SourceName = "a", .SourceNamespace = "n", .SourceType = row.type},
                                               {.DestName = "b", .DestNamespace = "m", .DestType = row.type}, nullptr));
    EXPECT_NE(text.find(fmt::format("Src={{{0}(n/a)}} Dst={{{0}(m/b) Svc:/}}", row.shortName)), std::string::npos)
        << text;
  }
}

// A flow without a service (and without a key at all) keeps the braces and slashes.
TEST(FlowToString, WithoutService) {
  ScopedZone zone("UTC");
  const std::string text = FlowToString(Flow({.SourceName = "web-*", .SourceNamespace = "shop"},
                                             {.DestName = "pub", .DestType = pb::Network, .DestPort = 443}, nullptr));
  EXPECT_NE(text.find("  Src={unknown(shop/web-*)} Dst={net(/pub) Svc:/} Proto={tcp(443) Svc:/0}\n"), std::string::npos)
      << text;
  const std::string keyless = FlowToString(types::Flow{});
  EXPECT_EQ(keyless,
            "- Time=1970-01-01 00:00:00 +0000 UTC Reporter=ReporterUnspecified Action=ActionUnspecified\n"
            "  Src={unknown(/)} Dst={unknown(/) Svc:/} Proto={(0) Svc:/0}\n"
            "  Counts={Ingress: 0Pkts/0Bytes Egress:0Pkts/0Bytes} Connections={Started:0 Completed:0 Live:0}\n"
            "  Enforced:\n\n  Pending:\n\n");
}

// The time column is Go's time.Time String in the local zone: for UTC and a half-hour offset,
// whole seconds as the viewer prints them, and fractions (only when present) as the same
// helper prints other times.
TEST(FlowToString, TimeAsGoPrintsIt) {
  NEROVA_REQUIRE_GO();
  const std::vector<std::pair<int64_t, int64_t>> times = {
      {1740830400, 0}, {0, 0}, {1700000000, 500000000}, {1700000000, 123456789}, {951782400, 1000}, {-86401, 0}};
  std::string input;
  for (const auto& [sec, nsec] : times) {
    input += fmt::format("{} {}\n", sec, nsec);
  }
  for (const char* name : {"UTC", "Asia/Kolkata", "Australia/Adelaide"}) {
    SCOPED_TRACE(name);
    ScopedZone zone(name);
    NEROVA_ASSERT_OK_AND_ASSIGN(const std::string goOut,
                                tests::RunGoReferenceFile("node/pkg/flows/testdata/time_string.go", input));
    std::vector<std::string> want = absl::StrSplit(goOut, '\n');
    ASSERT_EQ(want.size(), times.size() + 1) << goOut;
    for (size_t i = 0; i < times.size(); ++i) {
      const auto [sec, nsec] = times[i];
      const auto at = stdx::clock::WallTime(std::chrono::seconds(sec)) +
                      std::chrono::duration_cast<stdx::clock::WallTime::duration>(std::chrono::nanoseconds(nsec));
      EXPECT_EQ(logrusr::TimeString(at), want[i]);
      if (nsec == 0) {
        types::Flow flow;
        flow.StartTime = sec;
        const std::string text = FlowToString(flow);
        EXPECT_EQ(text.substr(0, text.find(" Reporter=")), "- Time=" + want[i]);
      }
    }
  }
}

}  // namespace
}  // namespace nerova::node::flows
