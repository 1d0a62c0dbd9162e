#pragma once
// tests/support/ipam/invariants.h: what must hold of the stored IPAM data after any mix of
// engine operations, checked over any backend Client.
//
//   EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend));
//   EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend, {.allowMidProtocolAffinities = true}));
//
// The invariants:
//   1. no two blocks overlap (so no address is allocated twice);
//   2. each block is whole: one allocation entry per address, every allocation naming an
//      attribute that exists, the free list holding exactly the free ordinals, each once;
//   3. each handle record counts, per block, exactly the block's allocations under that handle
//      (cooling addresses are under no handle);
//   4. each block whose affinity text is "<type>:<host>" has that host's affinity record of
//      that type, confirmed (or of an older form without state, which counts as confirmed);
//   5. no handle record is empty.
// Records marked deleted count as gone. The options admit the documented leftovers of a
// process that stopped between the steps of a protocol.

#include "lib/backend/api/client.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tests::ipam {

struct InvariantOptions {
  /// A handle's count may exceed its allocations (a failed undo, or a stop between the handle
  /// write and the block write), never fall short of them.
  bool allowHandleDriftUp = false;
  /// A block's affinity record may be pending or pending deletion instead of confirmed (a stop
  /// in the middle of a claim or a release).
  bool allowMidProtocolAffinities = false;
};

/// Every violation found, one line each; empty when the invariants hold. An error when the
/// stored data cannot be listed.
Result<std::vector<std::string>> IPAMInvariantViolations(const Context& ctx, nerova::backend::api::Client& client,
                                                         const InvariantOptions& options = {});

/// Success when the invariants hold; otherwise a failure listing the violations.
::testing::AssertionResult IPAMInvariantsHold(nerova::backend::api::Client& client,
                                              const InvariantOptions& options = {});

}  // namespace nerova::tests::ipam
