#pragma once
// api/bgp_testing.h: what the tests of the BGP and kube-controllers kinds share: a check of
// a record against its golden file and its round trip, the comparison with Go's re-encoding of
// the same JSON through the mirror records, and a runner for check tables.

#include "api/crd_check.h"
#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::bgp_testing {

inline constexpr std::string_view kGoReference = "api/testdata/bgp/bgp_reference.go";
inline constexpr std::string_view kMetaTypes = "platform/k8s/meta/testdata/meta_types.go";
inline constexpr std::string_view kNumOrStringTypes = "api/numorstring/testdata/numorstring_types.go";

using tests::ExpectGoldenJsonRoundTrip;

/// Fails the test for each case that Go's encoding/json, through the mirror records, writes
/// differently.
inline void ExpectGoWritesSameJson(const std::vector<tests::GoJsonCase>& cases) {
  tests::ExpectGoWritesSameJson({kGoReference, kMetaTypes, kNumOrStringTypes}, cases);
}

/// One record and whether each check of a table passes on it.
template <class T>
struct CheckCase {
  std::string_view name;
  T record;
  /// The messages of the checks expected to fail, in table order; empty when every check passes.
  std::vector<std::string_view> failing;
};

/// Runs every case against the table: exactly the named checks fail.
template <class T, size_t N>
void ExpectChecks(const CrdCheck<T> (&table)[N], std::span<const CheckCase<T>> cases) {
  for (const CheckCase<T>& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailedCheckMessages(std::span<const CrdCheck<T>>(table), c.record), c.failing);
  }
}

}  // namespace nerova::api::bgp_testing
