/*
 * Attaches a pair to an error by wrapping it, and finds it again by searching the error's chain.
 */
#include "lib/backend/api/pair_error.h"

namespace nerova::backend::api {

Error WithPair(Error err, model::KVPair pair) { return Error::Make<ErrorWithPair>(std::move(err), std::move(pair)); }

const model::KVPair* PairOf(const Error& err) {
  const auto* carried = stdx::errors::As<ErrorWithPair>(err);
  return carried != nullptr ? &carried->Pair() : nullptr;
}

}  // namespace nerova::backend::api
