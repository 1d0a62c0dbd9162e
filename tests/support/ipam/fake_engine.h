#pragma once
// tests/support/ipam/fake_engine.h: an address-management engine that records what it is
// asked, for the callers of the engine (the pool and node clients).
//
//   FakeEngine        ReleasePoolAffinities, ReleaseIPs and RemoveIPAMHost record their
//                     arguments and contexts and can be made to fail; the configuration read
//                     they start with follows the strict-affinity switch; every other operation
//                     fails with "not served by the fake engine"
//   FakeEngineRecord  what a FakeEngine recorded; shared by every engine a factory made
//
//   auto record = std::make_shared<tests::ipam::FakeEngineRecord>();
//   auto client = clientv3::NewFromBackend(config, backend, {.newIPAM = record->Factory()});
//   client->IPPools()->Delete(ctx, "pool1", {});
//   EXPECT_EQ(record->PoolReleases().size(), 1u);
//
// As the real engine, each of the three operations first reads the configuration: when
// strict affinity is off and the context does not name a non-Windows host (nerova::ipam::
// kWindowsHostKey), it fails with "global strict affinity should not be false for Windows
// node" and records nothing else. Safe from several tasks at once.

#include "lib/ipam/interface.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nerova::tests::ipam {

/// One call of the fake engine: its context and its arguments.
struct PoolRelease {
  Context ctx;
  net::IPNet pool;
};
struct IPsRelease {
  Context ctx;
  std::vector<nerova::ipam::ReleaseOptions> options;
};
struct HostRemoval {
  Context ctx;
  nerova::ipam::AffinityConfig affinity;
};

class FakeEngineRecord : public std::enable_shared_from_this<FakeEngineRecord> {
 public:
  /// Strict affinity on (the default) lets every call through on any host.
  void SetStrictAffinity(bool on);
  /// The operation fails with err from now on (nothing: it succeeds again).
  void FailPoolReleases(std::optional<Error> err);
  void FailIPsReleases(std::optional<Error> err);
  void FailHostRemovals(std::optional<Error> err);

  std::vector<PoolRelease> PoolReleases() const;
  std::vector<IPsRelease> IPsReleases() const;
  std::vector<HostRemoval> HostRemovals() const;
  /// How many engines Factory made.
  int Engines() const;
  /// What the engines were built from, in order.
  std::vector<nerova::ipam::IPAMClientOptions> Built() const;

  /// A maker of engines that record here (for clientv3::ClientSeams::newIPAM). The record must
  /// outlive the clients the maker is given to.
  std::function<nerova::ipam::InterfacePtr(nerova::ipam::IPAMClientOptions)> Factory();

 private:
  friend class FakeEngine;
  Result<void> CheckConfig(const Context& ctx) const;

  mutable std::mutex mu_;
  bool strictAffinity_ = true;
  std::optional<Error> poolFailure_, ipsFailure_, hostFailure_;
  std::vector<PoolRelease> poolReleases_;
  std::vector<IPsRelease> ipsReleases_;
  std::vector<HostRemoval> hostRemovals_;
  std::vector<nerova::ipam::IPAMClientOptions> built_;
};

/// An engine recording into record.
nerova::ipam::InterfacePtr NewFakeEngine(std::shared_ptr<FakeEngineRecord> record);

}  // namespace nerova::tests::ipam
