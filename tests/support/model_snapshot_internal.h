#pragma once
// tests/support/model_snapshot_internal.h: what model_snapshot.cc shares with
// model_snapshot_kinds.cc, which makes the v3 objects of every registered kind.
//
//   N(42), V4(10, 0, 0, 1)           "42", "10.0.0.1"
//   Endpoint(i)                      the i-th v3 workload endpoint
//   AsResource(kind, object)         the object with its key and value type
//   V3Kinds()                        every registered kind and the maker of its i-th object
//   TovakConfigurationResource(n)    the TovakConfiguration n with every field set

#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tests::model_snapshot::internal {

std::string N(int64_t n);
/// The dotted text of an IPv4 address.
std::string V4(int a, int b, int c, int d);
/// The i-th v3 workload endpoint (of 50,000: namespace ns-<i % 200>, node node-<i % 500>).
apis::internalapi::WorkloadEndpoint Endpoint(int i);

/// One v3 object, ready to be stored under its key.
struct Resource {
  backend::model::ResourceKey key;
  backend::model::Value value;
  backend::model::ValueType type;
};

template <class T>
Resource AsResource(std::string_view kind, T object) {
  backend::model::ResourceKey key{
      .name = object.metadata.name, .namespaceName = object.metadata.namespaceName, .kind = std::string(kind)};
  return {std::move(key), backend::model::Value::Make(std::move(object)), backend::model::ValueType::Of<T>()};
}

using MakeResource = Resource (*)(std::string_view kind, int i);

/// Every registered kind and how to make its objects. The registry gives no list of its kinds,
/// so they are named here, and each is checked against its registry entry when the snapshot is
/// built.
const std::vector<std::pair<std::string_view, MakeResource>>& V3Kinds();

/// The TovakConfiguration name with every field set.
Resource TovakConfigurationResource(std::string name);

}  // namespace nerova::tests::model_snapshot::internal
