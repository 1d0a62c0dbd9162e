#pragma once
// lib/backend/api/pair_error.h: the pair a backend returns beside an error.
//
//   ErrorWithPair   an error that carries a pair; its text and causes are the error's own
//   WithPair        wraps an error with a pair
//   PairOf          the pair found along an error's chain, or null
//
//   auto updated = client.Update(ctx, kv);
//   if (!updated && errors::As<errors::ErrorResourceUpdateConflict>(updated.error())) {
//     if (const model::KVPair* current = api::PairOf(updated.error())) {
//       // the object as it is stored now: retry from it without another read
//     }
//   }
//
// A conditional write that fails on an object it found may return that object, as stored
// now, beside the error (the etcd v3 backend does so for Create, Update and Delete). The
// wrapper is invisible to every other reader of the error: Message() is the carried error's
// text, and As and Is reach the carried error and its causes.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"

#include <span>
#include <string>

namespace nerova::backend::api {

/// An error with the pair returned beside it.
class ErrorWithPair : public stdx::errors::ErrorInfo {
 public:
  ErrorWithPair(Error err, model::KVPair pair) : err_(std::move(err)), pair_(std::move(pair)) {}
  /// The carried error's text, unchanged.
  std::string Message() const override { return err_.Message(); }
  std::span<const Error> Unwrap() const override { return {&err_, 1}; }
  const model::KVPair& Pair() const { return pair_; }

 private:
  Error err_;
  model::KVPair pair_;
};

/// err with pair beside it.
Error WithPair(Error err, model::KVPair pair);

/// The pair returned beside err (the first found along its chain), or nullptr when none was.
/// Valid as long as err.
const model::KVPair* PairOf(const Error& err);

}  // namespace nerova::backend::api
