#include "lib/set/set.h"

#include "lib/std/errors/panic.h"
#include "platform/log/log.h"

namespace nerova::set {

const Error& IterStop() {
  static const Error* const stop = new Error(Error::New("stop iteration"));
  return *stop;
}

const Error& IterRemove() {
  static const Error* const remove = new Error(Error::New("remove item"));
  return *remove;
}

namespace internal {

void PanicUnexpectedIterationError(const Error& err) {
  // A panic-level line is written to every destination and then raised as a Panic.
  platform::log::WithError(err).Panic("Unexpected iteration error");
  throw Panic("Unexpected iteration error");  // not reached: the logger has thrown
}

}  // namespace internal

}  // namespace nerova::set
