/*
 * Serves pools and reservations from memory, each fake guarding its lists and its failure with one
 * mutex. Tests replace the lists or set a failure, and later listing calls see the change.
 * GetEnabledPools answers from a literal list when one is set for the version and otherwise runs
 * Select over the stored pools. Pools get their defaults on the way out, on copies, so the stored
 * ones stay as the test wrote them.
 */
#include "tests/support/ipam/fakes.h"

#include "lib/net/ip.h"

#include <utility>

namespace nerova::tests::ipam {
namespace {

// The two marks are not opposites: a pool without the condition carries neither, and one with
// several conditions can carry both.
bool MarkedAllocatable(const api::IPPool& pool) { return api::IPPoolMarkedAllocatable(pool); }
bool MarkedNotAllocatable(const api::IPPool& pool) { return api::IPPoolMarkedNotAllocatable(pool); }

bool BeingDeleted(const api::IPPool& pool) {
  // A timestamp that is present but zero does not count as a deletion.
  return pool.metadata.deletionTimestamp && !pool.metadata.deletionTimestamp->IsZero();
}

api::IPPool WithDefaults(api::IPPool pool) {
  api::SetIPPoolDefaults(pool.spec);
  return pool;
}

std::vector<api::IPPool> Select(const std::vector<api::IPPool>& pools, int ipVersion) {
  std::vector<net::IPNet> shadowing;
  // The pointers refer into pools, so that vector must not change during the call; GetEnabledPools
  // holds the mutex throughout.
  std::vector<std::pair<const api::IPPool*, net::IPNet>> candidates;
  for (const api::IPPool& pool : pools) {
    Result<net::ParsedCIDR> cidr = net::ParseCIDR(pool.spec.cidr);
    if (!cidr || cidr->net.Version() != ipVersion) {
      continue;
    }
    // A pool being deleted still shadows others although it cannot be a candidate itself.
    if (!pool.spec.disabled && (MarkedAllocatable(pool) || BeingDeleted(pool))) {
      shadowing.push_back(cidr->net);
    }
    if (!BeingDeleted(pool) && !pool.spec.disabled && !MarkedNotAllocatable(pool)) {
      candidates.emplace_back(&pool, cidr->net);
    }
  }
  std::vector<api::IPPool> out;
  for (const auto& [pool, cidr] : candidates) {
    bool overlapped = false;
    for (const net::IPNet& other : shadowing) {
      overlapped = overlapped || other.IsNetOverlap(cidr);
    }
    // A marked candidate is also in shadowing and overlaps itself, so the mark has to override the
    // overlap or no marked pool would be selected.
    if (MarkedAllocatable(*pool) || !overlapped) {
      out.push_back(WithDefaults(*pool));
    }
  }
  return out;
}

}  // namespace

api::IPPool Pool(std::string_view name, std::string_view cidr) {
  api::IPPool pool;
  pool.metadata.name = std::string(name);
  pool.spec.cidr = std::string(cidr);
  return pool;
}

api::IPReservation Reservation(std::string_view name, std::vector<std::string> reservedCIDRs) {
  api::IPReservation reservation;
  reservation.metadata.name = std::string(name);
  reservation.spec.reservedCIDRs = std::move(reservedCIDRs);
  return reservation;
}

void FakePoolAccessor::SetPools(std::vector<api::IPPool> pools) {
  std::lock_guard lock(mu_);
  pools_ = std::move(pools);
}

void FakePoolAccessor::SetEnabledPools(int ipVersion, std::vector<api::IPPool> pools) {
  std::lock_guard lock(mu_);
  literal_[ipVersion] = std::move(pools);
}

void FakePoolAccessor::FailListing(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

Result<std::vector<api::IPPool>> FakePoolAccessor::GetAllPools(const Context&) {
  // Counted before the failure check, so failed calls count too. The counter is atomic because it
  // is changed and read outside the mutex.
  ++allCalls_;
  std::lock_guard lock(mu_);
  if (failure_) {
    return *failure_;
  }
  std::vector<api::IPPool> out;
  for (const api::IPPool& pool : pools_) {
    out.push_back(WithDefaults(pool));
  }
  return out;
}

Result<std::vector<api::IPPool>> FakePoolAccessor::GetEnabledPools(const Context&, int ipVersion) {
  ++enabledCalls_;
  std::lock_guard lock(mu_);
  if (failure_) {
    return *failure_;
  }
  // The presence of an entry decides, so an empty literal list yields no pools instead of falling
  // back to Select. Neither version nor status is checked for literal pools.
  if (auto it = literal_.find(ipVersion); it != literal_.end()) {
    std::vector<api::IPPool> out;
    for (const api::IPPool& pool : it->second) {
      out.push_back(WithDefaults(pool));
    }
    return out;
  }
  return Select(pools_, ipVersion);
}

void FakeReservations::SetReservations(std::vector<api::IPReservation> reservations) {
  std::lock_guard lock(mu_);
  reservations_ = std::move(reservations);
}

void FakeReservations::FailListing(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

Result<api::IPReservationList> FakeReservations::List(const Context&) {
  ++listCalls_;
  std::lock_guard lock(mu_);
  if (failure_) {
    return *failure_;
  }
  api::IPReservationList list;
  list.items = reservations_;
  return list;
}

}  // namespace nerova::tests::ipam
