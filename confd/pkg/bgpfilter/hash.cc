/*
 * Derives short, repeatable texts from names by SHA-256: a name cut to a length limit, and an IPv4
 * address for a text. The same input gives the same output.
 */
#include "confd/pkg/bgpfilter/bgpfilter.h"

#include "lib/std/hash/digest.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/hash/encoding.h"

#include <fmt/format.h>


namespace nerova::confd::bgpfilter {
namespace {

// "_" and 16 hexadecimal digits.
constexpr size_t kHashSuffixLength = 17;

}  // namespace

Result<std::string> TruncateAndHashName(std::string_view name, size_t maxLength) {
  if (name.size() <= maxLength) {
    return std::string(name);
  }
  if (maxLength <= kHashSuffixLength) {
    return Error::New(
        fmt::format("max truncated string length must be greater than the minimum size of {}", kHashSuffixLength));
  }
  // The digest covers the whole name, so names that share their kept part still differ.
  const std::string hex = stdx::ascii::ToUpper(stdx::hash::HexEncode(stdx::hash::Sha256(name)));
  return fmt::format("{}_{}", name.substr(0, maxLength - kHashSuffixLength), std::string_view(hex).substr(0, 16));
}

Result<std::string> HashToIPv4(std::string_view text) {
  const stdx::hash::Sha256Digest sum = stdx::hash::Sha256(text);
  // Only 224 to 255 move, to 192 to 223, so the address stays below multicast.
  const int first = sum[0] >= 224 ? sum[0] - 32 : sum[0];
  return fmt::format("{}.{}.{}.{}", first, sum[1], sum[2], sum[3]);
}

}  // namespace nerova::confd::bgpfilter
