// Operations that bind or unbind whole blocks: claims and releases of affinities over a CIDR,
// of one block, of a host's or a pool's blocks, and the removal of a host's IPAM data.
//
// A listing of affinities without a type reaches only host affinities on the etcd datastore
// but every type on the Kubernetes one; so wherever every type is meant, each type is listed
// on its own, and both datastores leave nothing behind.

#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/block.h"
#include "lib/ipam/block_internal.h"
#include "lib/ipam/block_search.h"
#include "lib/ipam/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/prefix.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;

namespace {

namespace log = platform::log;

// True when errors::As finds a claim conflict in err. The methods below take it to mean that the
// block has another owner.
bool ClaimConflict(const Error& err) { return errors::As<ErrBlockClaimConflict>(err) != nullptr; }
bool NotSupported(const Error& err) { return errors::As<errors::ErrorOperationNotSupported>(err) != nullptr; }

// Wherever every type is meant, the code below goes through this list, so a type missing here
// would be left out of listings and releases. The order counts too, as AffinityConfigsByBlocks
// lets a later type replace an earlier one.
constexpr std::array<std::string_view, 2> kAffinityTypes = {kAffinityTypeHost, kAffinityTypeVirtual};

// The affinities one listing gives: their owner and block, in the order listed.
struct ListedAffinity {
  AffinityConfig affinity;
  net::IPNet cidr;
};

Result<std::vector<ListedAffinity>> ListAffinities(backend::api::Client& client, const Context& ctx,
                                                   const model::BlockAffinityListOptions& options) {
  NEROVA_TRY(model::KVPairList listed, client.List(ctx, options, ""));
  std::vector<ListedAffinity> out;
  out.reserve(listed.kvPairs.size());
  for (const auto& kv : listed.kvPairs) {
    // Keys of another kind are passed over without an error.
    if (const auto* key = kv->key.Get<model::BlockAffinityKey>()) {
      // An affinity stored without a type is taken as a host's, so callers get a type they can
      // pass on to a release.
      out.push_back({.affinity = {.affinityType = key->affinityType.empty() ? std::string(kAffinityTypeHost)
                                                                            : key->affinityType,
                                  .host = key->host},
                     .cidr = net::IPNetFromPrefix(key->cidr)});
    }
  }
  return out;
}

// The checks ClaimAffinity and ReleaseAffinity share: the CIDR's pool, its size against the
// pool's blocks, and the host the request is for.
struct CIDRRequest {
  api::IPPool pool;
  std::string host;
};

}  // namespace

namespace internal {

// Maps each block's CIDR text to its owner, for blocks whose address lies in pool. One failed
// listing fails the whole call, since a partial map could let ReleasePoolAffinities finish with
// blocks still bound.
Result<std::map<std::string, AffinityConfig>> AffinityConfigsByBlocks(backend::api::Client& client,
                                                                      const Context& ctx, const net::IPNet& pool) {
  std::map<std::string, AffinityConfig> out;
  for (std::string_view type : kAffinityTypes) {
    Result<std::vector<ListedAffinity>> listed =
        ListAffinities(client, ctx, model::BlockAffinityListOptions{.host = "", .affinityType = std::string(type), .ipVersion = 0});
    if (!listed) {
      log::Errorf("Error querying block affinities: %v", listed.error());
      return std::move(listed).error();
    }
    for (const ListedAffinity& a : *listed) {
      log::Debugf("Block %s -> %s", a.cidr.String(), stdx::gofmt::Excerpt(a.affinity.host));
      if (pool.Contains(a.cidr.ip)) {
        // One entry per block: if both listings name it, the virtual affinity, listed second,
        // replaces the host one.
        out.insert_or_assign(a.cidr.String(), a.affinity);
      }
    }
  }
  return out;
}

}  // namespace internal

namespace {

// Runs before any block is touched. The hostname is resolved last, so a CIDR outside the pools or
// of the wrong size is reported ahead of a problem with the host.
Result<CIDRRequest> CheckCIDRRequest(const IPAMClient& engine, const Context& ctx, const net::IPNet& cidr,
                                     std::string_view host) {
  NEROVA_TRY(std::optional<api::IPPool> pool, engine.BlockStore().GetPoolForIP(ctx, cidr.ip, nullptr));
  if (!pool) {
    return Error::New(fmt::format("The requested CIDR ({}) is not within any configured pools.", cidr.String()));
  }
  // Claims and releases work on whole blocks, so a CIDR smaller than one is refused: with /26
  // blocks a /28 fails, while a /24 spans four.
  if (!LargerThanOrEqualToBlock(cidr, *pool)) {
    return Error::Make<InvalidSizeError>(
        fmt::format("The requested CIDR ({}) is smaller than the minimum.", cidr.String()));
  }
  NEROVA_TRY(std::string resolved, engine.DecideHostname(host));
  return CIDRRequest{.pool = *std::move(pool), .host = std::move(resolved)};
}

}  // namespace

// Walks the blocks of cidr and sorts them into claimed and failed. A block of another owner does
// not stop the walk. An error that is neither that nor an update conflict does, and it is returned
// beside the blocks claimed so far, which stay claimed; a caller must therefore read claimed even
// when error is set.
ClaimAffinityResult IPAMClient::ClaimAffinity(const Context& ctx, const net::IPNet& cidr,
                                              const AffinityConfig& requested) {
  ClaimAffinityResult out;
  const log::Entry logger = log::WithFields({{requested.affinityType, requested.host}, {"cidr", cidr.String()}});
  Result<CIDRRequest> request = CheckCIDRRequest(*this, ctx, cidr, requested.host);
  if (!request) {
    out.error = std::move(request).error();
    return out;
  }
  Result<IPAMConfig> config = GetIPAMConfig(ctx);
  if (!config) {
    logger.Errorf("Failed to get IPAM Config: %v", config.error());
    out.error = std::move(config).error();
    return out;
  }
  // Takes the host that DecideHostname settled on, which may differ from the requested one.
  const AffinityConfig affinity{.affinityType = requested.affinityType, .host = request->host};

  SequentialBlockWalk walk = BlockGenerator(request->pool, cidr);
  while (std::optional<net::IPNet> block = walk.Next()) {
    // Each attempt starts again from the pending affinity, so after a conflict the claim works on
    // a newly fetched pair. Conflicts in either step use up the same kMaxRetries, counted anew for
    // each block.
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
      Result<model::KVPair> pending = blockReaderWriter_.GetPendingAffinity(ctx, affinity, *block);
      if (!pending) {
        if (errors::IsResourceUpdateConflict(pending.error())) {
          logger.Debug("CAS error getting pending affinity - retry");
          continue;
        }
        out.error = std::move(pending).error();
        return out;
      }
      Result<model::KVPair> claimed =
          blockReaderWriter_.ClaimAffineBlock(ctx, *pending, *config, std::nullopt, affinity);
      if (claimed) {
        logger.Debugf("Claimed CIDR %s", block->String());
        out.claimed.push_back(*block);
        break;
      }
      // Another owner is an outcome for this block and not an error of the call, so the block is
      // noted and the walk goes on.
      if (ClaimConflict(claimed.error())) {
        logger.Debugf("Block %s is claimed by another host", block->String());
        out.failed.push_back(*block);
        break;
      }
      if (errors::IsResourceUpdateConflict(claimed.error())) {
        logger.Debug("CAS error claiming affine block - retry");
        continue;
      }
      logger.Errorf("Failed to claim block: %v", claimed.error());
      out.error = std::move(claimed).error();
      return out;
    }
  }
  return out;
}

// Releases block by block and undoes nothing: after an error the blocks released earlier stay
// released and the rest are not tried. A later call over the same CIDR can carry on, because
// blocks that are already gone count as done.
Result<void> IPAMClient::ReleaseAffinity(const Context& ctx, const net::IPNet& cidr, std::string_view host,
                                         bool mustBeEmpty) {
  log::WithFields({{"cidr", cidr.String()}, {"host", stdx::gofmt::Excerpt(host)}, {"mustBeEmpty", mustBeEmpty}})
      .Debug("Releasing affinity for CIDR");
  NEROVA_TRY(CIDRRequest request, CheckCIDRRequest(*this, ctx, cidr, host));
  NEROVA_TRY(IPAMConfig config, GetIPAMConfig(ctx));
  // The type is fixed to host, so this method does not ask for the release of virtual affinities
  // in the CIDR.
  const AffinityConfig affinity{.affinityType = std::string(kAffinityTypeHost), .host = request.host};

  SequentialBlockWalk walk = BlockGenerator(request.pool, cidr);
  while (std::optional<net::IPNet> block = walk.Next()) {
    for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
      Result<void> released =
          blockReaderWriter_.ReleaseBlockAffinity(ctx, config, mustBeEmpty, std::nullopt, affinity, *block);
      // Released, owned by another or not there: in each case nothing is left to do for this host
      // and block.
      if (released || ClaimConflict(released.error()) || errors::IsResourceDoesNotExist(released.error())) {
        break;
      }
      if (errors::IsResourceUpdateConflict(released.error())) {
        log::Debug("CAS error releasing block affinity - retry");
        continue;
      }
      log::WithFields({{"cidr", block->String()}, {"error", released.error()}}).Error("Error releasing affinity");
      return released;
    }
  }
  return {};
}

// Works from the block as the caller read it, whose own affinity names the owner to release. It
// makes one attempt, so an update conflict goes back to the caller as an error, unlike in the
// loops of the other release methods.
Result<void> IPAMClient::ReleaseBlockAffinity(const Context& ctx, const model::AllocationBlock& block,
                                              bool mustBeEmpty) {
  // A block without an affinity is a success, so a repeated release does no harm.
  if (!block.affinity || block.affinity->empty()) {
    log::WithField("cidr", stdx::gofmt::Excerpt(block.cidr)).Info("Block is already released");
    return {};
  }
  NEROVA_TRY(AffinityConfig affinity, GetAffinityConfig(block));
  NEROVA_TRY(IPAMConfig config, GetIPAMConfig(ctx));
  // The block holds its CIDR as text; text that does not parse ends the call before anything is
  // released.
  NEROVA_TRY(net::ParsedCIDR cidr, net::ParseCIDR(block.cidr));
  Result<void> released =
      blockReaderWriter_.ReleaseBlockAffinity(ctx, config, mustBeEmpty, std::nullopt, affinity, cidr.net);
  if (released || ClaimConflict(released.error()) || errors::IsResourceDoesNotExist(released.error())) {
    return {};
  }
  log::WithFields({{"cidr", cidr.net.String()}, {"error", released.error()}}).Error("Failed to release block affinity");
  return released;
}

// Goes on past a block that fails to release, so that one failure does not keep the others bound;
// of several such errors the last is returned. An error from a listing, by contrast, ends the call
// at once.
Result<void> IPAMClient::ReleaseHostAffinities(const Context& ctx, const AffinityConfig& requested, bool mustBeEmpty) {
  log::Debugf("Releasing block affinities of %s, mustBeEmpty=%v", stdx::gofmt::Excerpt(requested.String()), mustBeEmpty);
  NEROVA_TRY(std::string host, DecideHostname(requested.host));
  NEROVA_TRY(IPAMConfig config, GetIPAMConfig(ctx));

  // A request without a type means the host's affinities of every type.
  std::vector<std::string> types;
  if (requested.affinityType.empty()) {
    types.assign(kAffinityTypes.begin(), kAffinityTypes.end());
  } else {
    types.push_back(requested.affinityType);
  }
  std::optional<Error> last;
  // Each listing takes one version and one type, so a request without a type makes 2 * 2 = 4
  // listings.
  for (const int version : {4, 6}) {
    for (const std::string& type : types) {
      const AffinityConfig affinity{.affinityType = type, .host = host};
      NEROVA_TRY(std::vector<net::IPNet> blocks, blockReaderWriter_.GetAffineBlocks(ctx, affinity, version));
      for (const net::IPNet& block : blocks) {
        for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
          Result<void> released =
              blockReaderWriter_.ReleaseBlockAffinity(ctx, config, mustBeEmpty, std::nullopt, affinity, block);
          if (released || ClaimConflict(released.error()) || errors::IsResourceDoesNotExist(released.error())) {
            break;
          }
          if (errors::IsResourceUpdateConflict(released.error())) {
            log::Debug("CAS error releasing block affinity - retry");
            continue;
          }
          // Kept and not returned here; the break leaves only this block's attempts, and the next
          // block follows.
          last = std::move(released).error();
          break;
        }
      }
    }
  }
  if (last) {
    return *std::move(last);
  }
  return {};
}

// Lists and releases in passes. A pass without a claim conflict ends the call with success; after
// one, the owners are listed again, as the affinity listed may no longer be the block's.
// mustBeEmpty is false throughout, so blocks need not be empty.
Result<void> IPAMClient::ReleasePoolAffinities(const Context& ctx, const net::IPNet& pool) {
  log::Infof("Releasing block affinities within pool '%s'", pool.String());
  NEROVA_TRY(IPAMConfig config, GetIPAMConfig(ctx));
  for (int pass = 0; pass < kMaxRetries; ++pass) {
    NEROVA_TRY(auto blocks, internal::AffinityConfigsByBlocks(*client_, ctx, pool));
    if (blocks.empty()) {
      log::Debug("No blocks have affinity");
      return {};
    }
    bool again = false;
    for (const auto& [cidrText, affinity] : blocks) {
      NEROVA_TRY(net::ParsedCIDR cidr, net::ParseCIDR(cidrText));
      for (int attempt = 0; attempt < kMaxRetries; ++attempt) {
        Result<void> released =
            blockReaderWriter_.ReleaseBlockAffinity(ctx, config, false, std::nullopt, affinity, cidr.net);
        if (released) {
          break;
        }
        // Another attempt would use the same outdated owner, so the block waits for the next pass
        // while the other blocks of this one are still handled.
        if (ClaimConflict(released.error())) {
          again = true;
          break;
        }
        if (errors::IsResourceDoesNotExist(released.error())) {
          log::WithField("cidr", cidrText).Debug("No such block");
          break;
        }
        // Unlike a claim conflict, this one is tried again at once with the same owner.
        if (errors::IsResourceUpdateConflict(released.error())) {
          log::Debug("CAS error releasing block affinity - retry");
          continue;
        }
        log::WithFields({{"cidr", cidrText}, {"error", released.error()}}).Error("Error releasing affinity");
        return released;
      }
    }
    if (!again) {
      return {};
    }
  }
  // Reached only when each of the kMaxRetries passes met a claim conflict.
  return MaxRetriesError();
}

// Releases the host's affinities first and deletes its record after that, so a failed release
// leaves the record in place and the call can be repeated. An empty affinityType is passed on and
// stands for every type.
Result<void> IPAMClient::RemoveIPAMHost(const Context& ctx, const AffinityConfig& requested) {
  NEROVA_TRY(std::string host, DecideHostname(requested.host));
  const log::Entry logger = log::WithField("host", host);
  logger.Debug("Removing IPAM data for host");
  const AffinityConfig affinity{.affinityType = requested.affinityType, .host = host};
  // The loop header has no step: only a conflict on the delete counts up and goes round again, and
  // the other paths return.
  for (int conflicts = 0; conflicts < kMaxRetries;) {
    // Runs again after each conflict, so affinities the host gained in the meantime are released
    // too.
    if (Result<void> released = ReleaseHostAffinities(ctx, affinity, false); !released) {
      logger.WithField("error", released.error()).Error("Failed to release IPAM affinities for host");
      return released;
    }
    const model::IPAMHostKey key{.host = host};
    Result<model::KVPair> stored = client_->Get(ctx, key, "");
    if (stored) {
      // Passing the revision just read ties the delete to that state of the record; if it has
      // changed since, the conflict below starts the round over.
      Result<model::KVPair> deleted = client_->Delete(ctx, key, stored->revision);
      if (deleted || errors::IsResourceDoesNotExist(deleted.error())) {
        logger.Debug("Successfully deleted IPAM host data");
        return {};
      }
      if (errors::IsResourceUpdateConflict(deleted.error())) {
        ++conflicts;
        continue;
      }
      logger.Errorf("Error removing IPAM host: %v", deleted.error());
      return std::move(deleted).error();
    }
    // With no such record in this datastore there is nothing to delete, and releasing the
    // affinities was the whole work.
    if (NotSupported(stored.error())) {
      logger.Debug("No need to remove IPAM host for this datastore");
      return {};
    }
    if (errors::IsResourceDoesNotExist(stored.error())) {
      logger.Debug("IPAM host data does not exist");
      return {};
    }
    logger.WithField("error", stored.error()).Error("Failed to get IPAM host");
    return std::move(stored).error();
  }
  return Error::New("Max retries hit");
}

}  // namespace nerova::ipam
