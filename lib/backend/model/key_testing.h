#pragma once
// lib/backend/model/key_testing.h: checks the model's tests share.
//
//   ExpectMissingIdentifier(key.DefaultPath(), "name");
//   V4(10, 0, 0, 1), V6("fd00::1")                        addresses of the keys under test
//   Net("10.0.0.0/24")                                    a network of the values under test

#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::backend::model {

/// result is the insufficient-identifiers error naming the field `name`.
inline void ExpectMissingIdentifier(const stdx::errors::Result<std::string>& result, std::string_view name) {
  ASSERT_FALSE(result);
  const auto* insufficient = errors::As<errors::ErrorInsufficientIdentifiers>(result.error());
  ASSERT_NE(insufficient, nullptr) << result.error();
  EXPECT_EQ(insufficient->Name(), name);
}

/// An IPv4 address from its four bytes.
inline net::Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return net::Addr::V4({a, b, c, d}); }

/// A network from its text ("10.0.0.0/24").
inline net::IPNet Net(std::string_view text) { return net::MustParseCIDR(text); }

/// An IPv6 address from its text; an IPv4-mapped text stays IPv6.
inline net::Addr V6(std::string_view text) {
  const net::IP ip = net::MustParseIP(text);
  std::array<uint8_t, 16> bytes{};
  if (ip.Bytes().size() == 4) {
    bytes[10] = bytes[11] = 0xff;
    std::copy(ip.Bytes().begin(), ip.Bytes().end(), bytes.begin() + 12);
  } else {
    std::copy(ip.Bytes().begin(), ip.Bytes().end(), bytes.begin());
  }
  return net::Addr::V6(bytes);
}

}  // namespace nerova::backend::model
