#pragma once
// tests/support/ipam/engine.h: engines over one in-memory datastore, for tests of the
// address-management engine.
//
//   class IPAMAssign : public tests::ipam::IPAMEngineTest {};
//   INSTANTIATE_TEST_SUITE_P(Datastores, IPAMAssign, tests::ipam::BothDatastores(), tests::ipam::DatastoreName);
//   TEST_P(IPAMAssign, ...) {
//     pools_->SetPools({tests::ipam::Pool("default-ipv4", "10.0.0.0/24")});
//     std::unique_ptr<nerova::ipam::IPAMClient> engine = NewEngine();
//     ...
//     EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(*backend_));
//   }
//
// The fixture runs once per datastore mode. Its datastore starts with the configuration
// {strictAffinity: true}, written directly: on a Windows host (the default of every context)
// nothing else passes GetIPAMConfig, and SetIPAMConfig cannot write a first configuration.
// Every engine shares the datastore, the pool and reservation sources, the clock (a FakeClock
// starting at 2024-01-01T00:00:00Z) and the host name ("node-a" unless set otherwise).

#include "lib/ipam/ipam_client.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/os/hostname.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/ipam/fakes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::tests::ipam {

/// The two datastore modes, for INSTANTIATE_TEST_SUITE_P.
inline auto BothDatastores() {
  return ::testing::Values(backend::Datastore::kEtcdV3, backend::Datastore::kKubernetes);
}

/// The test name suffix of a datastore mode.
inline std::string DatastoreName(const ::testing::TestParamInfo<backend::Datastore>& info) {
  return std::string(backend::DatastoreName(info.param));
}

class IPAMEngineTest : public ::testing::TestWithParam<backend::Datastore> {
 protected:
  IPAMEngineTest();

  /// A new engine over the fixture's parts.
  std::unique_ptr<nerova::ipam::IPAMClient> NewEngine();
  /// The stored configuration replaced, directly.
  void StoreConfig(const nerova::ipam::IPAMConfig& config);
  /// A handle record with these counts per block text, stored directly.
  void StoreHandle(std::string_view id, const std::map<std::string, int64_t>& counts);
  /// The stored counts of id's record, or nothing when it has none.
  std::optional<std::map<std::string, int64_t>> HandleCounts(std::string_view id) const;
  /// A confirmed block affinity of type:host on cidr, stored directly.
  void StoreAffinity(std::string_view cidr, std::string_view host, std::string_view type = "host",
                     std::string_view state = "confirmed");

  std::shared_ptr<backend::InMemoryClient> backend_;
  std::shared_ptr<FakePoolAccessor> pools_ = std::make_shared<FakePoolAccessor>();
  std::shared_ptr<FakeReservations> reservations_ = std::make_shared<FakeReservations>();
  stdx::clock::FakeClock clock_;
  std::unique_ptr<platform::os::FakeHostName> hostName_ =
      std::make_unique<platform::os::FakeHostName>(std::string("node-a"));
};

}  // namespace nerova::tests::ipam
