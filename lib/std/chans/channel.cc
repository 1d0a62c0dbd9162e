#include "lib/std/chans/channel.h"

namespace nerova::stdx::chans::internal {

Status WaitNil(const Context* ctx) {
  if (ctx == nullptr) {
    Context::Background().Wait();  // never returns, as an operation on a nil Go channel
  } else {
    ctx->Wait();
  }
  return Status::kCanceled;
}

}  // namespace nerova::stdx::chans::internal
