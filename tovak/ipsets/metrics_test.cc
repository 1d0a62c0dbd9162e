#include "tovak/ipsets/metrics.h"

#include "tests/support/promtool.h"

#include <absl/strings/str_split.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nerova::tovak::ipsets {
namespace {

// The 13 metrics scrape with their names, help texts and types, the plain ones at zero, the
// summary without observations and the vectors without series; promtool reads the scrape
// without error, its only remarks being on the fixed names' "_total" suffixes (counters
// without one, a gauge with one).
TEST(IPSetMetrics, ScrapeOfTheThirteen) {
  prometheus::Registry registry;
  ASSERT_TRUE(RegisterMetrics(registry));
  const std::string scrape = registry.Scrape();
  struct Family {
    std::string name, type, help;
    std::vector<std::string> samples;
  };
  const Family families[] = {
      {"tovak_ipsets_nerova", "gauge", "Number of active Nerova IP sets.", {}},
      {"tovak_ipsets_total", "gauge", "Total number of active IP sets.", {"tovak_ipsets_total 0"}},
      {"tovak_ipset_calls", "counter", "Number of ipset commands executed.", {"tovak_ipset_calls 0"}},
      {"tovak_ipset_errors", "counter", "Number of ipset command failures.", {"tovak_ipset_errors 0"}},
      {"tovak_ipset_lines_executed", "counter", "Number of ipset operations executed.",
       {"tovak_ipset_lines_executed 0"}},
      {"tovak_exec_time_micros", "summary", "Summary of time taken to fork/exec child processes",
       {"tovak_exec_time_micros_count 0", "tovak_exec_time_micros_sum 0"}},
      {"tovak_iptables_restore_calls", "counter", "Number of iptables-restore calls.",
       {"tovak_iptables_restore_calls 0"}},
      {"tovak_iptables_restore_errors", "counter", "Number of iptables-restore errors.",
       {"tovak_iptables_restore_errors 0"}},
      {"tovak_iptables_save_calls", "counter", "Number of iptables-save calls.", {"tovak_iptables_save_calls 0"}},
      {"tovak_iptables_save_errors", "counter", "Number of iptables-save errors.", {"tovak_iptables_save_errors 0"}},
      {"tovak_iptables_chains", "gauge", "Number of active iptables chains.", {}},
      {"tovak_iptables_rules", "gauge", "Number of active iptables rules.", {}},
      {"tovak_iptables_lines_executed", "counter", "Number of iptables rule updates executed.", {}},
  };
  const std::vector<std::string> lines = absl::StrSplit(scrape, '\n', absl::SkipEmpty());
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    // A vector without series is registered but has nothing to show.
    const std::string header = "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
    EXPECT_EQ(scrape.find(header) != std::string::npos, !f.samples.empty()) << scrape;
    EXPECT_FALSE(registry.RegisterGauge({.name = f.name, .help = "again"})) << "the name is taken";
    std::vector<std::string> samples;
    for (const std::string& line : lines) {
      if (line.starts_with(f.name + " ") || line.starts_with(f.name + "{") || line.starts_with(f.name + "_count") ||
          line.starts_with(f.name + "_sum")) {
        samples.push_back(line);
      }
    }
    // A summary without observations has quantile series reading NaN, and its count and sum.
    std::erase_if(samples, [](const std::string& s) { return s.find("quantile=") != std::string::npos; });
    EXPECT_EQ(samples, f.samples) << scrape;
  }
  EXPECT_EQ(std::count(scrape.begin(), scrape.end(), '#'), 18) << "9 families with series, nothing else";

  tests::ExpectPromtoolReads(scrape);
}

// A name already taken stops the registration with an error.
TEST(IPSetMetrics, DuplicateNameFails) {
  prometheus::Registry registry;
  ASSERT_TRUE(registry.RegisterCounter({.name = "tovak_iptables_save_calls", .help = "taken"}));
  EXPECT_FALSE(RegisterMetrics(registry));
  prometheus::Registry twice;
  ASSERT_TRUE(RegisterMetrics(twice));
  EXPECT_FALSE(RegisterMetrics(twice));
}

}  // namespace
}  // namespace nerova::tovak::ipsets
