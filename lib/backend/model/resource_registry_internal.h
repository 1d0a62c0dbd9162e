#pragma once
// lib/backend/model/resource_registry_internal.h: the resource registry's entries, shared by
// resource.cc (the look-ups) and the files that register the kinds of one subject each.
//
//   RegisteredResourceInfo          an entry: kind, plural, path root and the stored value's parsing
//   ResourceInfoTyped<T>            the entry of a record type decoded as it stands
//   Registry::Register<Info>(k, p)  adds an entry under kind k and plural p (both lower-cased)
//   RegisterPolicyKinds(r)          policies, tiers, profiles, network sets and host endpoints
//   RegisterConfigurationKinds(r)   BGP, cluster and component configuration, pools and node status
//   RegisterInternalKinds(r)        the internal records and the Kubernetes service kinds
//
// Each kind file compiles the entries of its own records; their codecs are compiled in the
// records' own files.

#include "lib/backend/model/decode.h"
#include "lib/backend/model/resource.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/json/json.h"

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::backend::model::internal {

/// Every registered kind and plural is shorter; a longer text cannot name an entry.
inline constexpr size_t kMaxKindLength = 64;

/// "/nerova/resources/v3/<group>/": where every resource path begins.
const std::string& GroupPathPrefix();

/// A registry entry with what the keys need beyond the entry's own operations.
class RegisteredResourceInfo : public ResourceInfo {
 public:
  RegisteredResourceInfo(std::string plural, std::string kindLower, std::string kind);

  std::string_view Kind() const final { return kind_; }
  std::string_view KindLower() const final { return kindLower_; }
  std::string_view Plural() const final { return plural_; }

  /// "/nerova/resources/v3/<group>/<plural>".
  const std::string& PathRoot() const { return pathRoot_; }
  /// ParseValue, with the stored names of policy records restored.
  virtual Result<Value> ParseStoredValue(const ResourceKey& key, std::string_view bytes) const = 0;

 private:
  std::string plural_;
  std::string kindLower_;
  std::string kind_;
  std::string pathRoot_;
};

/// The entry of one record type whose stored value is decoded as it stands. The record's codec
/// is compiled in the record's own file.
template <class T>
class ResourceInfoTyped final : public RegisteredResourceInfo {
  static_assert(stdx::json::internal::CompiledCodec<T>, "a registered record declares NEROVA_JSON_CODEC");

 public:
  using RegisteredResourceInfo::RegisteredResourceInfo;

  Result<Value> ParseValue(const ResourceKey& key, std::string_view bytes) const override {
    return ParseJSON<T>(key, bytes);
  }
  ValueType TypeOf() const override { return ValueType::Of<T>(); }
  Result<Value> ParseStoredValue(const ResourceKey& key, std::string_view bytes) const override {
    return ParseJSON<T>(key, bytes);
  }
};

struct Registry {
  std::vector<std::unique_ptr<const RegisteredResourceInfo>> entries;
  // Keyed by views of the entries' own texts.
  absl::flat_hash_map<std::string_view, const RegisteredResourceInfo*> byKind;
  absl::flat_hash_map<std::string_view, const RegisteredResourceInfo*> byPlural;

  /// Adds the entry Info (a RegisteredResourceInfo) of kind and plural; a kind or plural
  /// longer than kMaxKindLength is a programming error (Panic).
  template <class Info>
  void Register(std::string_view kind, std::string_view plural) {
    CheckLengths(kind, plural);
    Add(std::make_unique<const Info>(stdx::ascii::ToLower(plural), stdx::ascii::ToLower(kind), std::string(kind)));
  }

 private:
  static void CheckLengths(std::string_view kind, std::string_view plural);
  void Add(std::unique_ptr<const RegisteredResourceInfo> entry);
};

void RegisterPolicyKinds(Registry& registry);
void RegisterConfigurationKinds(Registry& registry);
void RegisterInternalKinds(Registry& registry);

}  // namespace nerova::backend::model::internal
