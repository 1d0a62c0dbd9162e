#pragma once
// lib/backend/syncersv1/updateprocessors/updateprocessors_testing.h: what the tests of the
// converters share: v3 pairs of resource objects and the processors' results as text.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/resource.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors::testing {

/// The v3 pair of object under its kind, name and namespace (taken from its metadata).
template <class T>
model::KVPair V3Pair(std::string kind, T object, std::string revision = "1") {
  model::ResourceKey key{.name = object.metadata.name, .namespaceName = object.metadata.namespaceName,
                         .kind = std::move(kind)};
  return model::KVPair{.key = std::move(key), .value = model::Value::Make(std::move(object)),
                       .revision = std::move(revision)};
}

/// The deletion of a v3 resource.
inline model::KVPair V3Deletion(std::string kind, std::string name, std::string namespaceName = "",
                                std::string revision = "2") {
  return model::KVPair{.key = model::ResourceKey{.name = std::move(name), .namespaceName = std::move(namespaceName),
                                                 .kind = std::move(kind)},
                       .revision = std::move(revision)};
}

/// One pair as "<key>=<value JSON>@<revision>", or "<key>@<revision>" without a value.
inline std::string Show(const model::KVPair& kv) {
  std::string out = kv.key.String();
  if (kv.value) {
    Result<std::string> json = kv.value.EncodeJson();
    out += "=" + (json ? *json : "<" + json.error().Message() + ">");
  }
  return out + "@" + kv.revision;
}

/// Every pair of a result, in order.
inline std::vector<std::string> Show(const api::ProcessResult& result) {
  std::vector<std::string> out;
  out.reserve(result.pairs.size());
  for (const model::KVPair& kv : result.pairs) {
    out.push_back(Show(kv));
  }
  return out;
}

/// The one value of a result, as T; fails the test when the result is not one pair holding a T.
template <class T>
const T* OnlyValue(const api::ProcessResult& result) {
  EXPECT_FALSE(result.error.has_value()) << result.error->Message();
  EXPECT_EQ(result.pairs.size(), 1u);
  if (result.pairs.size() != 1) {
    return nullptr;
  }
  const T* value = result.pairs[0].value.Get<T>();
  EXPECT_NE(value, nullptr) << "value of type " << result.pairs[0].value.TypeName();
  return value;
}

/// The label prefixes a rule's namespace and service-account selectors are rewritten with.
inline const std::string N = "nerova.dev/namespace";
inline const std::string S = "nerova.dev/serviceaccount";

}  // namespace nerova::backend::syncersv1::updateprocessors::testing
