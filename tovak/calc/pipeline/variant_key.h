#pragma once
// tovak/calc/pipeline/variant_key.h: a key that is one of several key types, usable as a hash-map key.
//
//   VariantKey<A, B>   a std::variant of key values with == and absl hashing; String() gives
//                      the held alternative's String()
//
//   using EndpointKey = VariantKey<model::WorkloadEndpointKey, model::HostEndpointKey>;
//   absl::flat_hash_set<EndpointKey> seen{EndpointKey(wepKey)};
//   if (const auto* wep = std::get_if<model::WorkloadEndpointKey>(&key)) { ... }
//
// The standard variant has no absl hash (the packaged absl hashes only its own variant), so
// the graph's mixed keys use this.

#include <absl/hash/hash.h>

#include <string>
#include <utility>
#include <variant>

namespace nerova::tovak::calc {

template <class... Ts>
class VariantKey : public std::variant<Ts...> {
 public:
  using std::variant<Ts...>::variant;
  using Variant = std::variant<Ts...>;

  const Variant& AsVariant() const { return *this; }
  /// The held alternative's String().
  std::string String() const {
    return std::visit([](const auto& alt) { return std::string(alt.String()); }, AsVariant());
  }

  friend bool operator==(const VariantKey& a, const VariantKey& b) { return a.AsVariant() == b.AsVariant(); }
  template <class H>
  friend H AbslHashValue(H h, const VariantKey& key) {
    return std::visit([&h, &key](const auto& alt) { return H::combine(std::move(h), key.index(), alt); },
                      key.AsVariant());
  }
};

}  // namespace nerova::tovak::calc
