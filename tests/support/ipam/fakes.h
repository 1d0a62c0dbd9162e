#pragma once
// tests/support/ipam/fakes.h: the resource client's pool and reservation sources, in memory.
//
//   FakePoolAccessor    pools as the resource client serves them: GetEnabledPools selects the
//                       usable pools of a version (or gives a literal list), with defaults
//   FakeReservations    a fixed list of IP reservations
//
//   tests::ipam::FakePoolAccessor pools({tests::ipam::Pool("default-ipv4", "10.0.0.0/16")});
//   auto enabled = pools.GetEnabledPools(ctx, 4);   // the pool, block size 26 filled in
//   EXPECT_EQ(pools.EnabledPoolsCalls(), 1);
//
// Both are safe from several tasks at once, count their calls and can be made to fail.

#include "api/ippool.h"
#include "api/ipreservation.h"
#include "lib/ipam/interface.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tests::ipam {

/// An enabled pool named name over cidr, with no status and nothing else set.
api::IPPool Pool(std::string_view name, std::string_view cidr);

/// Pools served as the resource client serves them. Every pool handed out has the client's
/// defaults (api::SetIPPoolDefaults). GetEnabledPools gives, in the order stored, the pools of
/// the version that are enabled, not being deleted and not marked not allocatable, less those
/// not marked allocatable that overlap an enabled pool marked allocatable or being deleted;
/// unless a literal list was set for that version.
class FakePoolAccessor final : public nerova::ipam::PoolAccessorInterface {
 public:
  FakePoolAccessor() = default;
  explicit FakePoolAccessor(std::vector<api::IPPool> pools) : pools_(std::move(pools)) {}

  void SetPools(std::vector<api::IPPool> pools);
  /// GetEnabledPools(ipVersion) gives exactly these (defaults filled in) from now on.
  void SetEnabledPools(int ipVersion, std::vector<api::IPPool> pools);
  /// Both operations fail with err from now on (nothing: they succeed again).
  void FailListing(std::optional<Error> err);

  int AllPoolsCalls() const { return allCalls_.load(); }
  int EnabledPoolsCalls() const { return enabledCalls_.load(); }

  // nerova::ipam::PoolAccessorInterface
  Result<std::vector<api::IPPool>> GetAllPools(const Context& ctx) override;
  Result<std::vector<api::IPPool>> GetEnabledPools(const Context& ctx, int ipVersion) override;

 private:
  mutable std::mutex mu_;
  std::vector<api::IPPool> pools_;
  std::map<int, std::vector<api::IPPool>> literal_;
  std::optional<Error> failure_;
  std::atomic<int> allCalls_{0};
  std::atomic<int> enabledCalls_{0};
};

/// A fixed list of IP reservations.
class FakeReservations final : public nerova::ipam::IPReservationInterface {
 public:
  FakeReservations() = default;
  explicit FakeReservations(std::vector<api::IPReservation> reservations) : reservations_(std::move(reservations)) {}

  void SetReservations(std::vector<api::IPReservation> reservations);
  /// List fails with err from now on (nothing: it succeeds again).
  void FailListing(std::optional<Error> err);
  int ListCalls() const { return listCalls_.load(); }

  // nerova::ipam::IPReservationInterface
  Result<api::IPReservationList> List(const Context& ctx) override;

 private:
  mutable std::mutex mu_;
  std::vector<api::IPReservation> reservations_;
  std::optional<Error> failure_;
  std::atomic<int> listCalls_{0};
};

/// A reservation named name of the given entries.
api::IPReservation Reservation(std::string_view name, std::vector<std::string> reservedCIDRs);

}  // namespace nerova::tests::ipam
