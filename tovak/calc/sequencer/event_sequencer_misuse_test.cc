/*
 * Checks that the event sequencer throws Panic for IP set callbacks that contradict the sets it
 * knows, and for an endpoint value that does not fit its key. The sets move from unknown to sent
 * to pending removal, because each check depends on that state, and the log capture made at the
 * start collects the panic messages compared at the end.
 */
#include "tovak/calc/sequencer/event_sequencer.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tovak/calc/sequencer/event_sequencer_testing.h"

#include <gtest/gtest.h>

namespace nerova::tovak::calc {
namespace {

using namespace sequencertesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
namespace log = platform::log;

TEST_F(EventSequencerFixture, MisusesArePanics) {
  tests::LogCapture logs;
  EXPECT_THROW(seq_.OnIPSetRemoved("s:unknown"), Panic);
  EXPECT_THROW(seq_.OnIPSetMemberAdded("s:unknown", Member("10.0.0.1")), Panic);
  EXPECT_THROW(seq_.OnIPSetMemberRemoved("s:unknown", Member("10.0.0.1")), Panic);
  seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET);
  // The flush marks the set as sent, which the check for an existing set looks at.
  Flush();
  EXPECT_THROW(seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET), Panic);
  // A set pending removal may be added again.
  seq_.OnIPSetRemoved("s:a");
  // No flush comes in between, so the removal is still pending and this call cancels it.
  EXPECT_NO_THROW(seq_.OnIPSetAdded("s:a", pb::IPSetUpdate::NET));
  // A host endpoint value under a workload endpoint key.
  EXPECT_THROW(
      seq_.OnEndpointTierUpdate(Wep("web"), model::Value::Make(model::HostEndpoint{}), {}, std::nullopt, NoTiers()),
      Panic);
  // Every misuse throws the same type, so the logged texts show which check fired.
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "OnIPSetAdded called for existing IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "IPSetRemoved called for unknown IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "Member added to unknown IP set"));
  EXPECT_TRUE(logs.Logged(log::Level::kPanic, "Member removed from unknown IP set"));
}

}  // namespace
}  // namespace nerova::tovak::calc
