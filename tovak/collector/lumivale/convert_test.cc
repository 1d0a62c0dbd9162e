// Flow logs as lumivale flow records: what is refused, and how labels, protocols, times and
// policy hits are written.
#include "tovak/collector/lumivale/convert.h"

#include "lumivale/pkg/types/policy_hit.h"
#include "tests/support/log_capture.h"
#include "tests/support/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nerova::tovak::collector::lumivale {
namespace {

using namespace std::chrono_literals;
namespace pb = ::lumivale;
namespace ltypes = ::nerova::lumivale::types;
namespace log = platform::log;

// 2024-01-02T10:00:00Z.
const flowlog::Time kTen = flowlog::Time(std::chrono::seconds(1704189600));

// A log that converts as it stands, for the cases to edit. The seven counters hold the different
// values 1 to 7, so two swapped fields would show.
flowlog::FlowLog BaseLog() {
  flowlog::FlowLog fl;
  fl.Tuple.Proto = 6;
  fl.Tuple.L4Src = -1;
  fl.Tuple.L4Dst = 5432;
  fl.SrcMeta = {"wep", "shop", "-", "web-7d9-*"};
  fl.DstMeta = {"wep", "shop", "-", "db-0"};
  fl.DstService = {"shop", "db", "pg", 5432};
  fl.Action = "allow";
  fl.Reporter = "dst";
  fl.StartTime = kTen;
  fl.EndTime = kTen + 15s;
  fl.PacketsIn = 1;
  fl.PacketsOut = 2;
  fl.BytesIn = 3;
  fl.BytesOut = 4;
  fl.NumFlows = 5;
  fl.NumFlowsStarted = 6;
  fl.NumFlowsCompleted = 7;
  return fl;
}

// Each case edits its own copy of the base log, converts it, and then expects either the exact
// error text or a record that passes its check.
TEST(ConvertFlowlogToLumivale, Cases) {
  struct Case {
    std::string name;
    std::function<void(flowlog::FlowLog&)> edit;
    std::string wantError;  // empty: converted
    // May be null when wantError is set, since the loop moves on before calling it.
    std::function<void(const ltypes::Flow&)> check;
  };
  const Case cases[] = {
      {"every field", [](flowlog::FlowLog&) {}, "",
       [](const ltypes::Flow& f) {
         EXPECT_EQ(f.Key->SourceName(), "web-7d9-*");
         EXPECT_EQ(f.Key->SourceNamespace(), "shop");
         EXPECT_EQ(f.Key->SourceType(), pb::WorkloadEndpoint);
         EXPECT_EQ(f.Key->DestName(), "db-0");
         EXPECT_EQ(f.Key->DestPort(), 5432);
         EXPECT_EQ(f.Key->DestServiceName(), "db");
         EXPECT_EQ(f.Key->DestServiceNamespace(), "shop");
         EXPECT_EQ(f.Key->DestServicePortName(), "pg");
         EXPECT_EQ(f.Key->DestServicePort(), 5432);
         EXPECT_EQ(f.Key->Reporter(), pb::Dst);
         EXPECT_EQ(f.Key->Action(), pb::Allow);
         // The live count comes before started and completed here, following the 5, 6, 7 of
         // BaseLog rather than the order in which the converter assigns them.
         EXPECT_EQ((std::vector<int64_t>{f.PacketsIn, f.PacketsOut, f.BytesIn, f.BytesOut, f.NumConnectionsLive,
                                         f.NumConnectionsStarted, f.NumConnectionsCompleted}),
                   (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
         EXPECT_EQ(f.SourceLabels.Value(), "");  // labels not included
         EXPECT_EQ(f.DestLabels.Value(), "");
       }},
      {"the empty action of a pass is refused", [](flowlog::FlowLog& fl) { fl.Action = ""; },
       "unexpected action \"\"", nullptr},
      {"the reporter is tested first", [](flowlog::FlowLog& fl) { fl.Reporter = "x"; fl.Action = "pass"; },
       "unexpected reporter \"x\"", nullptr},
      {"deny from the source side", [](flowlog::FlowLog& fl) { fl.Action = "deny"; fl.Reporter = "src"; }, "",
       [](const ltypes::Flow& f) {
         // Takes the other accepted branch of both tests; the base log covers allow and dst.
         EXPECT_EQ(f.Key->Action(), pb::Deny);
         EXPECT_EQ(f.Key->Reporter(), pb::Src);
       }},
      {"labels sorted and joined",
       [](flowlog::FlowLog& fl) {
         // Given as b before a, so the expected "a=1,b=2" can only come from sorting.
         fl.SrcLabels = stdx::uniquelabels::Make({{"b", "2"}, {"a", "1"}});
         // An empty map rather than labels left unset: both must end as the empty text.
         fl.DstLabels = stdx::uniquelabels::Make(stdx::uniquelabels::StringMap{});
       },
       "",
       [](const ltypes::Flow& f) {
         EXPECT_EQ(f.SourceLabels.Value(), "a=1,b=2");
         EXPECT_EQ(f.DestLabels.Value(), "");
       }},
      {"tcp by name", [](flowlog::FlowLog&) {}, "", [](const ltypes::Flow& f) { EXPECT_EQ(f.Key->Proto(), "tcp"); }},
      {"47 by number", [](flowlog::FlowLog& fl) { fl.Tuple.Proto = 47; }, "",
       [](const ltypes::Flow& f) { EXPECT_EQ(f.Key->Proto(), "47"); }},
      {"whole seconds",
       [](flowlog::FlowLog& fl) {
         // The start of 1704189600.7 drops to 1704189600 and the end of 1704189615.2 to
         // 1704189615, so the record spans 15 s although the log spans 14.5 s.
         fl.StartTime = kTen + 700ms;
         fl.EndTime = kTen + 15200ms;
       },
       "",
       [](const ltypes::Flow& f) {
         EXPECT_EQ(f.StartTime, 1704189600);
         EXPECT_EQ(f.EndTime, 1704189615);
       }},
      {"endpoint types",
       [](flowlog::FlowLog& fl) {
         fl.SrcMeta.Type = "net";
         // No known type matches, so this takes the warning path, and the conversion must still
         // succeed.
         fl.DstMeta.Type = "bogus";
       },
       "",
       [](const ltypes::Flow& f) {
         EXPECT_EQ(f.Key->SourceType(), pb::Network);
         EXPECT_EQ(f.Key->DestType(), pb::EndpointTypeUnspecified);
       }},
      {"hits that do not parse are skipped, the others kept",
       [](flowlog::FlowLog& fl) {
         // Only the first of the three texts parses. The two bad ones come after it, so the count
         // of 1 shows that they are left out without undoing the hit already added.
         fl.FlowEnforcedPolicySet = flowlog::FlowPolicySet{"0|default|gnp:allow-db|allow|0",
                                                           "1|default|eot:__NO_MATCH__|deny|-1",
                                                           "2|__PROFILE__|pro:__PROFILE__|deny|-1"};
         // The pending set has its own list: this hit must not turn up among the enforced ones.
         fl.FlowPendingPolicySet = flowlog::FlowPolicySet{"0|default|knp:shop/p1|allow|2"};
       },
       "",
       [](const ltypes::Flow& f) {
         // The key's policies are turned back into a trace so that the hits can be read field by
         // field.
         pb::PolicyTrace trace = ltypes::FlowLogPolicyToProto(f.Key->Policies());
         // ASSERT rather than EXPECT, so that entry 0 is not read from an empty list.
         ASSERT_EQ(trace.enforced_policies_size(), 1);
         EXPECT_EQ(trace.enforced_policies(0).name(), "allow-db");
         ASSERT_EQ(trace.pending_policies_size(), 1);
         EXPECT_EQ(trace.pending_policies(0).namespace_(), "shop");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tests::LogCapture logs;
    // Built anew for each case, so no edit carries over into the next one.
    flowlog::FlowLog fl = BaseLog();
    c.edit(fl);
    auto got = ConvertFlowlogToLumivale(fl);
    if (!c.wantError.empty()) {
      // Stops the test if the conversion succeeded, as there would be no error to read below.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
      continue;
    }
    ASSERT_OK(got);
    // The first star opens the Result, the second the shared pointer in it.
    c.check(**got);
  }
}

// The conversion succeeds although its only policy text is bad; the loss shows only in the
// warning, which carries the whole text as its label.
TEST(ConvertFlowlogToLumivale, SkippedHitIsLogged) {
  tests::LogCapture logs;
  flowlog::FlowLog fl = BaseLog();
  fl.FlowEnforcedPolicySet = flowlog::FlowPolicySet{"1|default|eot:__NO_MATCH__|deny|-1"};
  ASSERT_OK(ConvertFlowlogToLumivale(fl));
  // The limiter behind this warning lives as long as the process. Cases sends two bad hits through
  // it, so in a shared run this is the third, still within the burst of 10.
  EXPECT_EQ(logs.Count(log::Level::kWarning, "Failed to parse policy hit", "label=\"1|default|eot:__NO_MATCH__|deny|-1\""),
            1u);
}

}  // namespace
}  // namespace nerova::tovak::collector::lumivale
