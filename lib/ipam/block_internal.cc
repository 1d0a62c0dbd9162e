#include "lib/ipam/block_internal.h"

#include "lib/backend/model/ipam.h"

#include <fmt/format.h>

#include <algorithm>

#include <array>
#include <optional>
#include <string>
#include <utility>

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

model::KVPair WithChangedBlock(const model::KVPair& kv, model::AllocationBlock block) {
  ++block.sequenceNumber;
  model::KVPair out = kv;
  out.value = model::Value::Make(std::move(block));
  return out;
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

Result<model::KVPair> WithAffinityState(const model::KVPair& kv, std::string_view state) {
  const auto* stored = kv.value.Get<model::BlockAffinity>();
  if (stored == nullptr) {
    return Error::New(fmt::format("{} holds no block affinity but {:?}", kv.key ? kv.key.String() : "the pair",
                                  kv.value.TypeName()));
  }
  model::BlockAffinity changed = *stored;
  changed.state = std::string(state);
  model::KVPair out = kv;
  out.value = model::Value::Make(std::move(changed));
  return out;
}

bool PoolAllowsUse(const api::IPPool& pool, std::string_view use) {
  const auto& uses = pool.spec.allowedUses;
  return uses && std::find(uses->begin(), uses->end(), use) != uses->end();
}

}  // namespace nerova::ipam::internal
