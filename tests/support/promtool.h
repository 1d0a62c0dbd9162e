#pragma once
// tests/support/promtool.h: a metrics scrape checked by promtool itself.
//
//   tests::ExpectPromtoolReads(registry.Scrape());
//
// promtool must read the scrape; its only remarks may be on the "_total" suffix and on
// abbreviated units ("_ms"), which names fixed by the agent's metrics tables (counters without
// the suffix, a gauge with it, summaries in milliseconds) draw. Without
// promtool the calling test is skipped, or fails under CI.

#include <string>

namespace nerova::tests {

void ExpectPromtoolReads(const std::string& scrape);

}  // namespace nerova::tests
