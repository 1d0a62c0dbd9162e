#pragma once
// lib/apis/crdv1/register_internal.h: the pieces behind register.h. Included only by
// lib/apis/crdv1/*.cc and the folder's tests.

#include "platform/k8s/runtime/scheme.h"

#include <atomic>
#include <mutex>
#include <span>

namespace nerova::apis::crdv1::internal {

// The known types of each group of kinds, with their codecs. Each group is compiled in its own
// file, so that no one file instantiates many records' codecs.
std::span<const platform::k8s::runtime::KnownType> TovakTypes();
std::span<const platform::k8s::runtime::KnownType> ConfigurationTypes();
std::span<const platform::k8s::runtime::KnownType> GlobalPolicyTypes();
std::span<const platform::k8s::runtime::KnownType> PolicyTypes();
std::span<const platform::k8s::runtime::KnownType> SetTypes();
std::span<const platform::k8s::runtime::KnownType> PoolTypes();
std::span<const platform::k8s::runtime::KnownType> BGPTypes();
std::span<const platform::k8s::runtime::KnownType> IPAMTypes();

/// The once-only guard of a global registration.
class OnceRegistration {
 public:
  /// Runs AddNerovaResourcesToScheme on scheme on the first call only; see
  /// AddNerovaResourcesToGlobalScheme for what happens on failure.
  void Run(platform::k8s::runtime::Scheme& scheme);
  /// How many times the registration ran.
  int RunsForTest() const { return runs_.load(); }

 private:
  std::once_flag once_;
  std::atomic<int> runs_{0};
};

}  // namespace nerova::apis::crdv1::internal
