/*
 * Builds the messages of the block and handle errors from the values each error carries, and holds
 * the three fixed errors of assignment. Affinities and handle IDs go through Excerpt before they
 * enter a text, while CIDRs and counts are formatted as they are.
 */
#include "lib/ipam/errors.h"

#include "lib/std/gofmt/excerpt.h"

#include <fmt/format.h>

namespace nerova::ipam {

std::string ErrBlockClaimConflict::Message() const {
  if (Block().affinity) {
    return fmt::format("{} already claimed by {}", Block().cidr, stdx::gofmt::Excerpt(*Block().affinity));
  }
  return fmt::format("{} already claimed", Block().cidr);
}

std::string ErrBlockNotEmpty::Message() const { return fmt::format("block '{}' is not empty", Block().cidr); }

std::string ErrInsufficientIPsByHandle::Message() const {
  return fmt::format("handle {} has {} IPs allocated but requires {} (concurrent operation in progress)", stdx::gofmt::Excerpt(handleID_),
                     existingCount_, requiredCount_);
}

std::string ErrMaxAllocReached::Message() const {
  return fmt::format("handle {} already has {} allocation(s), cannot allocate more (maxAlloc={})",
                     stdx::gofmt::Excerpt(handleID_),
                     currentCount_, maxAlloc_);
}

const Error& ErrNoQualifiedPool() {
  // Made on first use, which C++ guards against concurrent callers, and never deleted, so the
  // reference stays valid even while other static objects are destroyed at exit.
  static const Error* const err = new Error(Error::New("cannot find a qualified ippool"));
  return *err;
}

const Error& ErrBlockLimit() {
  static const Error* const err = new Error(Error::New("cannot allocate new block due to per host block limit"));
  return *err;
}

const Error& ErrMissingIntendedUse() {
  static const Error* const err = new Error(Error::New("must specify the intended use when assigning an IP"));
  return *err;
}

}  // namespace nerova::ipam
