#include "tovak/labelindex/selector_index.h"

#include "lib/prometheus/registry.h"
#include "lib/std/uniquelabels/map.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/require.h"
#include "tovak/labelindex/selector_index_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nerova::tovak::labelindex {
namespace {

namespace model = backend::model;
using namespace testing;  // the fixtures of selector_index_testing.h
using ::testing::ElementsAre;

// ---------------------------------------------------------------------------------------
// Metrics and scan strategies.

double CounterValue(::prometheus::Family<::prometheus::Counter>* family, const std::string& strategy) {
  return family->Add({{"strategy", strategy}}).Value();
}

// An index with its own registry, for counting.
struct MeteredIndex {
  prometheus::Registry registry;
  std::shared_ptr<const LabelIndexMetrics> metrics = *RegisterMetrics(registry);
  SelectorAndNamedPortIndex index{{.metrics = metrics}};

  // The strategy counts an UpdateIPSet adds, as "name=count" for each strategy counted.
  std::vector<std::string> StrategiesOf(const std::string& selectorText) {
    static const Strings kNames = {"endpoint-full-scan", "endpoint-label-name", "endpoint-single-value",
                                   "endpoint-multi-value", "endpoint-no-match", "parent-full-scan",
                                   "parent-label-name", "parent-single-value", "parent-multi-value"};
    std::map<std::string, double> before;
    for (const std::string& name : kNames) before[name] = CounterValue(metrics->strategyEvals, name);
    index.UpdateIPSet("probe", Sel(selectorText), Protocol::kNone, "");
    std::vector<std::string> counted;
    for (const std::string& name : kNames) {
      const double delta = CounterValue(metrics->strategyEvals, name) - before[name];
      if (delta != 0) counted.push_back(name + "=" + std::to_string(static_cast<int>(delta)));
    }
    index.DeleteIPSet("probe");
    return counted;
  }
};

TEST(SelectorAndNamedPortIndex, CountsScanStrategies) {
  MeteredIndex m;
  tests::LogCapture quiet;  // the deletes' info lines
  m.index.UpdateParentLabels("pa", Labels{{"pns", "a"}, {"env", "prod"}});
  m.index.UpdateParentLabels("pb", Labels{{"pns", "b"}});
  m.index.UpdateEndpointOrSet(Wep("w1"), stdx::uniquelabels::Make(Labels{{"app", "web"}, {"env", "prod"}}),
                              Cidrs({"10.0.0.1"}), {}, {"pa", "pb"});
  m.index.UpdateEndpointOrSet(Wep("w2"), stdx::uniquelabels::Make(Labels{{"app", "db"}}), Cidrs({"10.0.0.2"}), {}, {"pa"});
  m.index.UpdateEndpointOrSet(Wep("w3"), stdx::uniquelabels::Make(Labels{{"app", "api"}}), Cidrs({"10.0.0.3"}), {}, {});
  m.index.UpdateEndpointOrSet(Wep("w4"), stdx::uniquelabels::Make(Labels{{"x", "1"}}), Cidrs({"10.0.0.4"}), {}, {});
  const struct {
    std::string selector;
    std::vector<std::string> counted;
  } cases[] = {
      {"all()", {"endpoint-full-scan=1"}},
      {"app == 'web'", {"endpoint-single-value=1"}},
      {"app in {'web', 'db'}", {"endpoint-multi-value=1"}},
      {"has(app)", {"endpoint-label-name=1"}},
      // Only profiles carry pns; w1 has two such profiles and is visited once.
      {"has(pns)", {"parent-label-name=1"}},
      {"pns == 'a'", {"parent-single-value=1"}},
      // Nothing can satisfy it: no scan at all.
      {"missing == 'x'", {}},
      {"app == 'nope'", {}},
      // On endpoints and profiles both: the label cannot narrow the scan.
      {"env == 'prod'", {"endpoint-full-scan=1"}},
      // The cheaper of two labels: x is on one endpoint, app on three.
      {"has(app) && x == '1'", {"endpoint-single-value=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.StrategiesOf(c.selector), c.counted) << c.selector;
  }
}

// The parent estimate samples ten profiles and extrapolates: 25 profiles of two endpoints
// each estimate 50, 7 such profiles exactly 14. An equal endpoint estimate wins the tie.
TEST(SelectorAndNamedPortIndex, ParentEstimatesAndTheTieGoingToEndpoints) {
  for (int profiles : {25, 7}) {
    const int estimate = profiles == 25 ? 50 : 14;
    for (int tagged : {estimate, estimate + 1}) {
      SCOPED_TRACE(std::to_string(profiles) + " profiles, " + std::to_string(tagged) + " tagged endpoints");
      MeteredIndex m;
      tests::LogCapture quiet;
      for (int p = 0; p < profiles; ++p) {
        const std::string id = "grp" + std::to_string(p);
        m.index.UpdateParentLabels(id, Labels{{"grp", "g"}});
        for (int e = 0; e < 2; ++e) {
          m.index.UpdateEndpointOrSet(Wep(id + "-" + std::to_string(e)), {}, Cidrs({"10.0.0.1"}), {}, {id});
        }
      }
      for (int e = 0; e < tagged; ++e) {
        m.index.UpdateEndpointOrSet(Wep("tagged" + std::to_string(e)), stdx::uniquelabels::Make(Labels{{"team", "t"}}),
                                    Cidrs({"10.0.0.2"}), {}, {});
      }
      const std::string want = tagged == estimate ? "endpoint-single-value=1" : "parent-label-name=1";
      EXPECT_THAT(m.StrategiesOf("has(grp) && team == 't'"), ElementsAre(want));
    }
  }
}

TEST(SelectorAndNamedPortIndex, MaintainsItsMetrics) {
  MeteredIndex m;
  tests::LogCapture quiet;
  const auto web = stdx::uniquelabels::Make(Labels{{"app", "web"}});
  m.index.UpdateEndpointOrSet(Wep("a"), web, Cidrs({"10.0.0.1"}), {}, {});
  m.index.UpdateEndpointOrSet(Wep("b"), web, Cidrs({"10.0.0.2"}), {}, {});
  m.index.UpdateEndpointOrSet(EndpointOrSetKey(model::NetworkSetKey{"n"}), {}, Cidrs({"10.1.0.0/16"}), {}, {});
  EXPECT_EQ(m.metrics->numEndpoints->Value(), 3);
  m.index.DeleteEndpoint(Wep("b"));
  m.index.DeleteEndpoint(Wep("unknown"));
  EXPECT_EQ(m.metrics->numEndpoints->Value(), 2);

  m.index.UpdateIPSet("web", Sel("app == 'web'"), Protocol::kNone, "");
  m.index.UpdateIPSet("all", Sel("all()"), Protocol::kNone, "");
  m.index.UpdateIPSet("notweb", Sel("app != 'web'"), Protocol::kNone, "");
  // One evaluation per candidate: a (single value), a and n (full scan), then a (false) and n
  // (true, having no app label).
  EXPECT_EQ(m.metrics->selectorEvalsTrue->Value(), 4);
  EXPECT_EQ(m.metrics->selectorEvalsFalse->Value(), 1);
  EXPECT_EQ(m.metrics->activeSelectorsOptimized->Value(), 1);
  EXPECT_EQ(m.metrics->activeSelectorsUnoptimized->Value(), 2);
  m.index.DeleteIPSet("all");
  EXPECT_EQ(m.metrics->activeSelectorsUnoptimized->Value(), 1);
  EXPECT_EQ(CounterValue(m.metrics->strategyEvals, "endpoint-full-scan"), 3) << "two activations and a delete";

  const std::string scrape = m.registry.Scrape();
  for (const char* name : {"tovak_label_index_num_endpoints", "tovak_label_index_selector_evals",
                           "tovak_label_index_num_active_selectors", "tovak_label_index_strategy_evals"}) {
    EXPECT_NE(scrape.find(std::string("# TYPE ") + name), std::string::npos) << name << "\n" << scrape;
  }
  EXPECT_NE(scrape.find("tovak_label_index_selector_evals{result=\"true\"} 4"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("tovak_label_index_strategy_evals{strategy=\"endpoint-single-value\"} 1"), std::string::npos)
      << scrape;
  const bool havePromtool = tests::RunProcess({"promtool", "--version"}).value_or(tests::ProcessResult{}).exitCode == 0;
  NEROVA_REQUIRE(havePromtool, "promtool", "prometheus");
  auto check = tests::RunProcess({"promtool", "check", "metrics"}, {.stdinText = scrape});
  ASSERT_TRUE(check) << check.error();
  // Exit code 3: lint remarks only (the counters' names lack "_total"); 1 is an unreadable scrape.
  EXPECT_TRUE(check->exitCode == 0 || check->exitCode == 3) << check->out << check->err << "\n" << scrape;
  EXPECT_EQ((check->out + check->err).find("error"), std::string::npos) << check->out << check->err;

  // Each name is registered once per registry.
  EXPECT_FALSE(RegisterMetrics(m.registry));
}

}  // namespace
}  // namespace nerova::tovak::labelindex
