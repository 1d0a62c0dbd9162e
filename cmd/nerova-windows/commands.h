#pragma once
// cmd/nerova-windows/commands.h: which component fills each slot of the command tree.

#include "cmd/nerova-windows/slots.h"

namespace nerova::cmd::nerova_windows {

/// The slots of this build: each component's entry, listed here one by one; a slot whose
/// component is not built yet keeps its stub.
Slots DefaultSlots();

}  // namespace nerova::cmd::nerova_windows
