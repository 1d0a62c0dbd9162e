#pragma once
// tovak/dataplane/windows/manager.h: what the Windows dataplane driver calls on each of its
// managers: every message, then the deferred HNS and HCN work at each apply.
//
// Managers run on the driver's one task; no locks. OnUpdate only records (no HNS or HCN call);
// CompleteDeferredWork does the work.

#include "lib/std/errors/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace nerova::tovak::dataplane::windows {

class Manager {
 public:
  virtual ~Manager() = default;
  /// Pushes everything recorded since the last call into HNS/HCN.
  virtual Result<void> CompleteDeferredWork() = 0;
  /// Records what the manager needs of one message; ignores types it does not handle.
  virtual void OnUpdate(const google::protobuf::Message& message) = 0;
};

}  // namespace nerova::tovak::dataplane::windows
