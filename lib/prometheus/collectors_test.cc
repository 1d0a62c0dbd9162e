// The process's own figures as metrics, a family removed, and the refresh before each scrape.

#include "lib/prometheus/collectors.h"

#include "tests/support/promtool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace nerova::prometheus {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The value of a metric without labels in a scrape; -1 when absent.
double ValueOf(const std::string& scrape, const std::string& name) {
  const size_t at = scrape.find("\n" + name + " ");
  if (at == std::string::npos) {
    return -1;
  }
  return std::strtod(scrape.c_str() + at + name.size() + 2, nullptr);
}

// Every figure is there, promtool reads it, and each scrape reads the process anew: a thread
// started in between shows.
TEST(Collectors, ReadTheProcessAtEachScrape) {
  Registry registry;
  auto process = NewProcessCollector(registry);
  auto runtime = NewRuntimeCollector(registry);
  ASSERT_TRUE(process && runtime);
  const std::string scrape = registry.Scrape();
  EXPECT_GT(ValueOf(scrape, "process_resident_memory_bytes"), 0) << scrape;
  EXPECT_GT(ValueOf(scrape, "process_virtual_memory_bytes"), 0);
  EXPECT_GT(ValueOf(scrape, "process_open_fds"), 2);
  EXPECT_GT(ValueOf(scrape, "process_max_fds"), 0);
  EXPECT_GT(ValueOf(scrape, "process_start_time_seconds"), 1.6e9);
  EXPECT_GE(ValueOf(scrape, "process_cpu_seconds_total"), 0);
  const double threads = ValueOf(scrape, "runtime_threads");
  EXPECT_GE(threads, 1);
  std::atomic<bool> done = false;
  std::jthread other([&] {
    while (!done)
      std::this_thread::yield();
  });
  // At least one more: a sanitizer may start threads of its own meanwhile.
  EXPECT_GE(ValueOf(registry.Scrape(), "runtime_threads"), threads + 1);
  done = true;
  tests::ExpectPromtoolReads(scrape);
}

// Unregistering takes the families and their refresh away and frees the names; the rest of the
// registry stays.
TEST(Collectors, UnregisterRemovesTheirFamilies) {
  Registry registry;
  auto own = registry.RegisterGauge({.name = "tovak_things", .help = "Things."});
  ASSERT_TRUE(own);
  (*own)->Add({}).Set(1);
  auto runtime = NewRuntimeCollector(registry);
  ASSERT_TRUE(runtime);
  (*runtime)->Unregister();
  (*runtime)->Unregister();
  EXPECT_FALSE((*runtime)->Registered());
  const std::string scrape = registry.Scrape();
  EXPECT_THAT(scrape, Not(HasSubstr("runtime_threads")));
  EXPECT_THAT(scrape, HasSubstr("tovak_things 1"));
  EXPECT_TRUE(registry.RegisterGauge({.name = "runtime_threads", .help = "Reused."}));
  EXPECT_TRUE(registry.Remove(**own));
  EXPECT_THAT(registry.Scrape(), Not(HasSubstr("tovak_things")));
}

// A collection by a metrics server refreshes too; a removed refresh runs no more.
TEST(Registry, RefreshRunsBeforeEachCollection) {
  Registry registry;
  auto gauge = registry.RegisterGauge({.name = "tovak_refreshed", .help = "Refreshes."});
  ASSERT_TRUE(gauge);
  ::prometheus::Gauge& g = (*gauge)->Add({});
  const uint64_t id = registry.AddRefresh([&g] { g.Increment(); });
  registry.Collectable()->Collect();
  EXPECT_THAT(registry.Scrape(), HasSubstr("tovak_refreshed 2"));
  registry.RemoveRefresh(id);
  EXPECT_THAT(registry.Scrape(), HasSubstr("tovak_refreshed 2"));
}

// The process registry is made with both collectors.
TEST(Collectors, TheProcessRegistryHasBoth) {
  EXPECT_TRUE(ProcessCollector().Registered());
  EXPECT_TRUE(RuntimeCollector().Registered());
  EXPECT_THAT(ProcessRegistry().Scrape(), HasSubstr("process_resident_memory_bytes"));
}

}  // namespace
}  // namespace nerova::prometheus
