/*
 * Throws the panics raised when an Adaptive's size field does not fit the storage form being
 * loaded.
 */
#include "lib/set/adaptive.h"

#include "lib/std/errors/panic.h"

namespace nerova::set::internal {

void PanicSliceOutOfBounds() { throw Panic("Adaptive set: trying to load slice but size is out of bounds"); }

void PanicMapNotStored() { throw Panic("Adaptive set: trying to load map but size is not sizeStoredInMap"); }

}  // namespace nerova::set::internal
