#include "lib/ipam/block_internal.h"

#include <array>
#include <optional>
#include <string>

namespace nerova::ipam::internal {

namespace model = backend::model;

net::IP AddOrdinal(const net::IP& address, uint64_t offset) {
  const net::IP four = address.To4();
  const net::IP& base = four.IsEmpty() ? address : four;
  if (base.Size() != net::kIPv4Len && base.Size() != net::kIPv6Len) {
    return net::IP();
  }
  std::array<uint8_t, net::kIPv6Len> bytes{};
  const auto in = base.Bytes();
  std::copy(in.begin(), in.end(), bytes.begin());
  uint64_t carry = offset;
  for (size_t i = in.size(); i-- > 0 && carry != 0;) {
    const uint64_t sum = bytes[i] + (carry & 0xff);
    bytes[i] = static_cast<uint8_t>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
  if (carry != 0) {
    return net::IP();
  }
  return net::IP::FromBytes(std::span<const uint8_t>(bytes.data(), in.size()));
}

void FormatGo(stdx::gofmt::Printer& p, const AttributeForLog& a) {
  namespace gofmt = stdx::gofmt;
  const model::AllocationAttribute& attribute = *a.attribute;
  std::optional<std::string> releasedAt;
  if (attribute.releasedAt) {
    releasedAt = attribute.releasedAt->RFC3339();
  }
  p.Struct(gofmt::Field("HandleID", attribute.handleID), gofmt::Field("ActiveOwnerAttrs", attribute.activeOwnerAttrs),
           gofmt::Field("AlternateOwnerAttrs", attribute.alternateOwnerAttrs), gofmt::Field("ReleasedAt", releasedAt));
}

}  // namespace nerova::ipam::internal
