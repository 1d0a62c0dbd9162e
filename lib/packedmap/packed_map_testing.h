#pragma once
// lib/packedmap/packed_map_testing.h (tests only): the value type and encoder chains the packed-map
// tests share.

#include "lib/packedmap/encoder.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::packedmap::fixtures {

// A record shaped like the stored rules: a name, an omitempty list and a bulky payload.
struct Rules {
  std::string name;
  std::optional<std::vector<int32_t>> ports;
  std::string payload;
  double weight = 0;

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Rules", json::Field("name", &Rules::name), json::Field("ports", &Rules::ports, json::kOmitEmpty),
                        json::Field("payload", &Rules::payload, json::kOmitEmpty),
                        json::Field("weight", &Rules::weight, json::kOmitEmpty));
  }
  bool operator==(const Rules&) const = default;
};
using RulesPtr = std::shared_ptr<Rules>;

using SnappyJson = SnappyEncoderWrapper<RulesPtr, JSONEncoder<RulesPtr>>;
using DedupedSnappyJson = DedupingEncoderWrapper<RulesPtr, SnappyJson>;

// Strings packed as themselves, to look at one wrapper alone.
struct StringEncoder {
  Result<std::string> Pack(const std::string& value) const { return value; }
  Result<std::string> Unpack(const std::string& packed) const { return packed; }
};

// n characters that Snappy cannot shrink (seeded, so runs repeat).
inline std::string Incompressible(size_t n, uint32_t seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) {
    c = kAlphabet[rng() % 64];
  }
  return out;
}

// n characters of repeated policy-like text, which Snappy shrinks a lot.
inline std::string Compressible(size_t n) {
  static constexpr std::string_view kUnit = "allow tcp from app == 'web' to ports 80,443; ";
  std::string out;
  while (out.size() < n) {
    out.append(kUnit);
  }
  out.resize(n);
  return out;
}

}  // namespace nerova::packedmap::fixtures
