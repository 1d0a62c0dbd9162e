#pragma once
// lib/ipam/release.h: the per-block steps of the engine's releases (ReleaseIPs and
// ReleaseByHandle, in release.cc), reachable by the folder's tests.
//
//   RetVal                 what one block's release task hands back to ReleaseIPs
//   ReleaseIPsFromBlock    releases the options of one block
//   ReleaseByHandleInBlock releases every address of one handle in one block
//
// Both read the block, collect its cooled addresses in memory, release in the copy and write
// it back with compare-and-swap (deleting it when it is left empty without affinity),
// repeating on an update conflict; then they count the released addresses off the handle
// records and check the block's affinity, whose failures are only logged.

#include "lib/backend/model/key.h"
#include "lib/ipam/ipam_client.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nerova::ipam {

/// One block's result in ReleaseIPs: its error, or the addresses it found unallocated and the
/// options it was given.
struct RetVal {
  std::optional<Error> error{};
  std::vector<net::IP> unallocated{};
  std::vector<ReleaseOptions> released{};
};

/// Handle records read once for a whole call, by handle part.
using HandleRecords = std::map<std::string, backend::model::KVPair, std::less<>>;

/// Releases options (whose handles are already cut at their carriage return) from the block
/// cidr; the addresses that were not allocated (all of them when the block does not exist).
/// A decrement starts from the record in handles when there is one, on a copy of its own.
Result<std::vector<net::IP>> ReleaseIPsFromBlock(const IPAMClient& engine, const Context& ctx,
                                                 const IPAMConfig& config, const HandleRecords& handles,
                                                 std::span<const ReleaseOptions> options, const net::IPNet& cidr);

/// Releases every address of options.handle in the block cidr. A missing block, or one in
/// which the handle holds nothing, is success with nothing written. When every attempt meets
/// an update conflict, a second phase deletes the block if it is an empty load-balancer block
/// and ends with "Hit max retries".
Result<void> ReleaseByHandleInBlock(const IPAMClient& engine, const Context& ctx, const IPAMConfig& config,
                                    const net::IPNet& cidr, const ReleaseOptions& options);

}  // namespace nerova::ipam
