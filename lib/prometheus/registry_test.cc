// The metrics registry: a name is taken once and never merged, the shared summary objectives,
// and a scrape that promtool accepts.

#include "lib/prometheus/registry.h"

#include "tests/support/process.h"
#include "tests/support/require.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::prometheus {
namespace {

// A second family under a taken name fails, whatever its type or labels, and the first
// keeps its metrics; an invalid metric or label name fails with the metric's name.
TEST(Registry, NameTakenOnceNeverMerged) {
  Registry registry;
  auto first = registry.RegisterGauge({.name = "tovak_things", .help = "Things."});
  ASSERT_TRUE(first) << first.error();
  (*first)->Add({{"kind", "a"}}).Set(3);

  const std::string name = "tovak_things";
  EXPECT_FALSE(registry.RegisterGauge({.name = name, .help = "Things."})) << "same type, same labels";
  EXPECT_FALSE(registry.RegisterGauge({.name = name, .help = "Other.", .constLabels = {{"x", "y"}}}));
  EXPECT_FALSE(registry.RegisterCounter({.name = name, .help = "Things."})) << "another type";
  auto bad = registry.RegisterCounter({.name = "tovak-bad name", .help = "x"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("\"tovak-bad name\""), std::string::npos) << bad.error();
  EXPECT_FALSE(registry.RegisterCounter({.name = "tovak_ok_total", .help = "x", .constLabels = {{"bad-label", "v"}}}));

  const std::string scrape = registry.Scrape();
  EXPECT_NE(scrape.find("# HELP tovak_things Things.\n# TYPE tovak_things gauge\ntovak_things{kind=\"a\"} 3"),
            std::string::npos)
      << scrape;
  EXPECT_EQ(scrape.find("Other."), std::string::npos) << "the refused family left no trace";
}

// The shared objectives are the three quantiles with their errors, and a summary built on
// them scrapes those quantiles.
TEST(Registry, DefaultSummaryObjectives) {
  const auto& objectives = DefaultSummaryObjectives();
  ASSERT_EQ(objectives.size(), 3u);
  const double want[][2] = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  for (size_t i = 0; i < objectives.size(); ++i) {
    EXPECT_EQ(objectives[i].quantile, want[i][0]);
    EXPECT_EQ(objectives[i].error, want[i][1]);
  }
  EXPECT_EQ(&DefaultSummaryObjectives(), &objectives) << "built once";

  Registry registry;
  auto summary = registry.RegisterSummary({.name = "tovak_flush_seconds", .help = "Flush time."});
  ASSERT_TRUE(summary) << summary.error();
  (*summary)->Add({}, objectives).Observe(0.25);
  const std::string scrape = registry.Scrape();
  for (const char* q : {"quantile=\"0.5\"", "quantile=\"0.9\"", "quantile=\"0.99\""}) {
    EXPECT_NE(scrape.find(q), std::string::npos) << q << " in\n" << scrape;
  }
}

// promtool accepts a scrape of every metric type, with labels and with families that have no
// series yet; the process registry is one object.
TEST(Registry, ScrapePassesPromtool) {
  const bool havePromtool = tests::RunProcess({"promtool", "--version"}).value_or(tests::ProcessResult{}).exitCode == 0;
  NEROVA_REQUIRE(havePromtool, "promtool", "prometheus");
  Registry registry;
  auto counter = registry.RegisterCounter({.name = "tovak_events_total", .help = "Events seen."});
  auto gauge = registry.RegisterGauge({.name = "tovak_ipsets", .help = "IP sets.", .constLabels = {{"family", "4"}}});
  auto summary = registry.RegisterSummary({.name = "tovak_scan_seconds", .help = "Scan time."});
  auto histogram = registry.RegisterHistogram({.name = "tovak_batch_size", .help = "Batch sizes."});
  auto empty = registry.RegisterGauge({.name = "tovak_unused", .help = "No series yet."});
  ASSERT_TRUE(counter && gauge && summary && histogram && empty);
  (*counter)->Add({{"type", "update"}}).Increment(2);
  (*gauge)->Add({}).Set(7);
  (*summary)->Add({}, DefaultSummaryObjectives()).Observe(0.5);
  (*histogram)->Add({}, ::prometheus::Histogram::BucketBoundaries{1, 10, 100}).Observe(5);
  auto check = tests::RunProcess({"promtool", "check", "metrics"}, {.stdinText = registry.Scrape()});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->exitCode, 0) << check->out << check->err << "\n" << registry.Scrape();
  EXPECT_EQ(&ProcessRegistry(), &ProcessRegistry());
}

}  // namespace
}  // namespace nerova::prometheus
