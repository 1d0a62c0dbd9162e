#pragma once
// lib/ipam/errors.h: the error types address management defines besides the typed datastore
// errors (lib/errors).
//
//   InvalidSizeError            a CIDR smaller than one block of its pool
//   NoFreeBlocksError           no block is left to claim
//   ErrStaleAffinity            an affinity whose block no longer carries it
//   ErrBlockClaimConflict       a block another owner holds (or that has no affinity)
//   ErrBlockNotEmpty            a block that must be empty still holds addresses
//   ErrInsufficientIPsByHandle  a handle at its limit holds fewer addresses than it needs
//   ErrMaxAllocReached          a handle already holds as many addresses as it may
//   ErrNoQualifiedPool, ErrBlockLimit, ErrMissingIntendedUse   fixed error values of
//                               assignment, found with errors::Is also when wrapped
//
//   return Error::Make<ipam::ErrMaxAllocReached>("h1", 1, 1);
//   if (const auto* full = errors::As<ipam::ErrMaxAllocReached>(err)) { ... full->MaxAlloc() ... }
//
// Callers tell these apart by type (errors::As), never by text; the texts are fixed because
// people and logs read them.

#include "lib/backend/model/block.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <string>
#include <utility>

namespace nerova::ipam {

/// A CIDR smaller than one block of its pool, in an affinity claim or release. Its text is
/// the one raised: "The requested CIDR (<cidr>) is smaller than the minimum.".
class InvalidSizeError final : public stdx::errors::TextError {
 public:
  using TextError::TextError;
};

/// No block is left for a host to claim; a retry helps only once blocks are released. Its
/// text is the one raised: "No Free Blocks".
class NoFreeBlocksError final : public stdx::errors::TextError {
 public:
  using TextError::TextError;
};

/// The block behind an affinity no longer carries it; the affinity is to be dropped. Its
/// text is the one raised: "Affinity is stale: <affinity record>".
class ErrStaleAffinity final : public stdx::errors::TextError {
 public:
  using TextError::TextError;
};

namespace internal {

// An error about one block, which it keeps.
class BlockError : public stdx::errors::ErrorInfo {
 public:
  explicit BlockError(backend::model::AllocationBlock block) : block_(std::move(block)) {}
  const backend::model::AllocationBlock& Block() const { return block_; }

 private:
  backend::model::AllocationBlock block_;
};

}  // namespace internal

/// A block another owner holds, or one without affinity where an affinity was expected.
class ErrBlockClaimConflict final : public internal::BlockError {
 public:
  using BlockError::BlockError;
  /// "<cidr> already claimed by <affinity>", or "<cidr> already claimed" without affinity.
  std::string Message() const override;
};

/// A block whose affinity was to be released only when empty still holds addresses.
class ErrBlockNotEmpty final : public internal::BlockError {
 public:
  using BlockError::BlockError;
  /// "block '<cidr>' is not empty".
  std::string Message() const override;
};

/// A handle at its limit holds fewer addresses than the request needs: another operation on
/// the same handle is under way.
class ErrInsufficientIPsByHandle final : public stdx::errors::ErrorInfo {
 public:
  ErrInsufficientIPsByHandle(std::string handleID, int64_t existingCount, int64_t requiredCount)
      : handleID_(std::move(handleID)), existingCount_(existingCount), requiredCount_(requiredCount) {}
  /// "handle <id> has <existing> IPs allocated but requires <required> (concurrent operation
  /// in progress)".
  std::string Message() const override;
  const std::string& HandleID() const { return handleID_; }
  int64_t ExistingCount() const { return existingCount_; }
  int64_t RequiredCount() const { return requiredCount_; }

 private:
  std::string handleID_;
  int64_t existingCount_;
  int64_t requiredCount_;
};

/// A handle already holds as many addresses of a version as it may.
class ErrMaxAllocReached final : public stdx::errors::ErrorInfo {
 public:
  ErrMaxAllocReached(std::string handleID, int64_t currentCount, int64_t maxAlloc)
      : handleID_(std::move(handleID)), currentCount_(currentCount), maxAlloc_(maxAlloc) {}
  /// "handle <id> already has <current> allocation(s), cannot allocate more (maxAlloc=<max>)".
  std::string Message() const override;
  const std::string& HandleID() const { return handleID_; }
  int64_t CurrentCount() const { return currentCount_; }
  int64_t MaxAlloc() const { return maxAlloc_; }

 private:
  std::string handleID_;
  int64_t currentCount_;
  int64_t maxAlloc_;
};

/// "cannot find a qualified ippool": no enabled pool can serve the request.
const Error& ErrNoQualifiedPool();
/// "cannot allocate new block due to per host block limit": the host holds as many blocks as
/// it may and they are full.
const Error& ErrBlockLimit();
/// "must specify the intended use when assigning an IP".
const Error& ErrMissingIntendedUse();

}  // namespace nerova::ipam
