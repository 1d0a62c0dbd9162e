#pragma once
// tovak/dataplane/driver.h: what the agent talks to its dataplane through.
//
//   DataplaneDriver   the two operations the agent uses: hand a message to the driver, and take
//                     the next status message (a FromDataplane envelope) from it
//
//   driver.SendMessage(event);                 // each event of the calculation graph's output
//   while (auto status = driver.RecvMessage()) Handle(*status);
//
// Implementations run their own tasks; both operations may be called from two different
// threads at once (one sender, one receiver).

#include "lib/std/errors/errors.h"
#include "tovak/calc/pipeline/event_fwd.h"
#include "tovak/proto/messages.h"

namespace nerova::tovak::dataplane {

class DataplaneDriver {
 public:
  virtual ~DataplaneDriver() = default;
  /// The next status message from the driver; waits until there is one, or fails once the
  /// driver has stopped.
  virtual Result<pb::FromDataplane> RecvMessage() = 0;
  /// Hands one dataplane message to the driver.
  virtual Result<void> SendMessage(const calc::Event& message) = 0;
};

}  // namespace nerova::tovak::dataplane
