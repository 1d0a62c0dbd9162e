#pragma once
// lib/backend/k8s/resources/groups_testing.h: the two backing groups as the folder's tests
// run a client in each, and the next event of a client's watch. Included only by tests.
//
//   for (const TestGroup& group : {kCRDGroup, kPrimaryGroup}) {
//     auto pools = NewIPPoolClient(clients->RestFor(group.group, group.version), group.backing);
//   }

#include "lib/backend/k8s/resources/custom_resource_client.h"

#include "lib/backend/api/watch.h"
#include "lib/std/context/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace nerova::backend::k8s::resources::testing {

/// A backing group and the API group and version of its REST client.
struct TestGroup {
  /// Letters and '_' only, so that it can name a parameterised test.
  std::string_view name;
  BackingAPIGroup backing;
  std::string group;
  std::string version;

  bool V3() const { return backing.IsV3(); }
};

inline void PrintTo(const TestGroup& group, std::ostream* out) { *out << group.name; }

inline const TestGroup kCRDGroup{"crd_group", BackingAPIGroup::V1(), "crd.nerova.dev", "v1"};
inline const TestGroup kPrimaryGroup{"primary_group", BackingAPIGroup::V3(), "nerova.dev", "v3"};

/// The next event of watch within 30 s; a test failure and nothing when none comes.
inline std::optional<api::WatchEvent> Next(const api::WatchInterface& watch) {
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto event = watch.ResultChan().Recv(ctx);
  if (!event) {
    ADD_FAILURE() << "no event";
  }
  return event;
}

}  // namespace nerova::backend::k8s::resources::testing
