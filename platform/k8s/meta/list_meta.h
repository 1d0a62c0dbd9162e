#pragma once
// platform/k8s/meta/list_meta.h: the metadata of a list (and of a Status).
//
// A list frame holds it by value under "metadata", so it is written as {} when empty:
//   {"resourceVersion":"42","continue":"eyJ2IjoxfQ","remainingItemCount":7}

#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nerova::platform::k8s::meta {

/// Revision and paging of a list; every member left out when empty or absent.
struct ListMeta {
  std::string selfLink{};
  /// The revision the list was read at.
  std::string resourceVersion{};
  /// The opaque token that continues a paged list ("continue").
  std::string continueToken{};
  /// Items left after this page, when the server knows; a present 0 is written.
  std::optional<int64_t> remainingItemCount{};
  /// The server's shard description, carried as is.
  std::optional<stdx::json::RawJson> shardInfo{};

  friend bool operator==(const ListMeta&, const ListMeta&) = default;
  NEROVA_JSON_CODEC(ListMeta);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("ListMeta", json::Field("selfLink", &ListMeta::selfLink, json::kOmitEmpty),
                        json::Field("resourceVersion", &ListMeta::resourceVersion, json::kOmitEmpty),
                        json::Field("continue", &ListMeta::continueToken, json::kOmitEmpty),
                        json::Field("remainingItemCount", &ListMeta::remainingItemCount, json::kOmitEmpty),
                        json::Field("shardInfo", &ListMeta::shardInfo, json::kOmitEmpty));
  }
};

}  // namespace nerova::platform::k8s::meta
