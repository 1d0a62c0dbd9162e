#pragma once
// tests/support/backend/ipam_conformance.h: the backend contract on the IPAM keys (blocks,
// block affinities, handles, the IPAM configuration and IPAM host records), as one
// parameterised suite any backend Client can run.
//
//   IPAMConformanceBackend   a backend to run the suite on: its name, its datastore and a maker
//   IPAMBackendConformance   the suite (TEST_P rows in ipam_conformance.cc)
//
//   INSTANTIATE_TEST_SUITE_P(
//       Etcd, IPAMBackendConformance,
//       ::testing::Values(tests::backend::IPAMConformanceBackend{
//           .name = "etcdv3", .datastore = Datastore::kEtcdV3, .make = [] { return NewCleanEtcdClient(); }}),
//       tests::backend::ConformanceName);
//
// Each row asks the maker for a client over a datastore holding no IPAM data, so rows do not
// see each other's keys. Where the two datastores differ (deleting by key, deleting at a stale
// revision, Apply without a revision, reads at an older revision, listing by IP version or
// without an affinity type, affinities marked deleted, IPAM host records), a row expects what
// its datastore does. The watch rows (ipam_conformance_watch.cc) skip a backend whose Watch
// answers ErrorOperationNotSupported.
//
// A test binary runs the rows by linking the object library nerova_tests_support_backend_conformance
// and instantiating the suite as above.

#include "lib/backend/api/client.h"
#include "lib/std/errors/errors.h"
#include "tests/support/backend/in_memory_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <iosfwd>
#include <string>

namespace nerova::tests::backend {

/// A backend the suite runs on.
struct IPAMConformanceBackend {
  /// Names the rows ("etcdv3", "inmemory_kubernetes", ...): letters, digits and '_' only.
  std::string name{};
  /// Whose behaviour the backend follows where the datastores differ.
  Datastore datastore = Datastore::kEtcdV3;
  /// A client over a datastore that holds no IPAM data; called once per row. A maker that
  /// finds its server missing may skip the row (NEROVA_REQUIRE) and return an error.
  std::function<Result<nerova::backend::api::ClientSharedPtr>()> make{};
  /// Reads at an older revision give the records as they were then (the etcd v3 backend over
  /// a real etcd). A backend of the etcd datastore without history skips that row; on the
  /// Kubernetes datastore such a read gives the current record either way.
  bool keepsHistory = false;
};

/// Prints the backend's name, which gtest shows for the parameter.
void PrintTo(const IPAMConformanceBackend& backend, std::ostream* out);

/// The row name suffix: the backend's name.
std::string ConformanceName(const ::testing::TestParamInfo<IPAMConformanceBackend>& info);

/// The suite: each row gets a fresh client from the parameter's maker.
class IPAMBackendConformance : public ::testing::TestWithParam<IPAMConformanceBackend> {
 protected:
  void SetUp() override;

  nerova::backend::api::Client& Backend() { return *client_; }
  bool Kubernetes() const { return GetParam().datastore == Datastore::kKubernetes; }

 private:
  nerova::backend::api::ClientSharedPtr client_;
};

}  // namespace nerova::tests::backend
