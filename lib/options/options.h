#pragma once
// lib/options/options.h: the options every resource-client operation takes.
//
//   SetOptions      Create, Update, UpdateStatus, UnsafeCreate: the stored entry's time to live
//   GetOptions      Get: the revision to read
//   DeleteOptions   Delete, UnsafeDelete: the revision and UID the stored object must still have
//   ListOptions     List and Watch: namespace, name (or name prefix) and the revision
//
//   auto list = client->WorkloadEndpoints()->List(ctx, {.namespaceName = "ns1",
//                                                       .name = "node1-k8s-", .prefix = true});
//   auto gone = client->Profiles()->Delete(ctx, "p1", {.resourceVersion = stored.metadata.resourceVersion});

#include <chrono>
#include <optional>
#include <string>

namespace nerova::options {

/// Options of the writes.
struct SetOptions {
  /// How long the stored entry lives; zero: it does not expire.
  std::chrono::nanoseconds ttl{0};
};

/// Options of Get.
struct GetOptions {
  /// The revision to read; empty for the latest.
  std::string resourceVersion{};
};

/// Options of Delete: preconditions on the stored object.
struct DeleteOptions {
  /// The revision the stored object must still have; empty: any.
  std::string resourceVersion{};
  /// The Kubernetes UID the stored object must still have; absent: any.
  std::optional<std::string> uid{};
};

/// Options of List and Watch. Empty texts do not restrict.
struct ListOptions {
  std::string namespaceName{};
  std::string name{};
  /// The revision to list at, or to watch from.
  std::string resourceVersion{};
  /// name is a name prefix; honoured by List only (a watch always matches the exact name).
  bool prefix = false;
};

}  // namespace nerova::options
