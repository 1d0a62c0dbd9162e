/*
 * Fills in missing fields of an IP pool spec, reads a pool's allocatable condition, and supplies
 * the predicates that the check table in the header points to. Each predicate that depends on the
 * network parses the cidr text anew into a 16-byte address, a family flag and a prefix length,
 * then works on single bits. Nothing is stored between calls, so the checks do not depend on one
 * another's order. Only the two functions that set defaults change the spec they are given.
 */
#include "api/ippool.h"

#include "lib/std/inet/inet.h"
#include "lib/std/json/json.h"

#include <algorithm>
#include <string>

namespace nerova::api {
namespace {

void FillIfEmpty(std::string& value, std::string_view fallback) {
  if (value.empty()) {
    value = std::string(fallback);
  }
}

// Whether the first `bits` bits of a and b agree.
bool SamePrefix(const uint8_t* a, const uint8_t* b, int bits) {
  // Bits count from the top of each byte: for fe80::/10 this compares all of byte 0 and the masks
  // 0x80 and 0x40 of byte 1. With zero bits nothing is compared and any two addresses agree.
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((a[byte] & mask) != (b[byte] & mask)) {
      return false;
    }
  }
  return true;
}

// Whether the network net contains the address held in the same 16-byte layout.
bool Contains(const internal::PoolNet& net, bool ipv6, const uint8_t* address) {
  if (net.ipv6 != ipv6) {
    return false;
  }
  const int offset = net.ipv6 ? 0 : 12;
  return SamePrefix(net.bytes + offset, address + offset, net.prefix);
}

}  // namespace

void SetIPPoolDefinitionDefaults(IPPoolSpec& spec) {
  FillIfEmpty(spec.vxlanMode, kEncapNever);
  FillIfEmpty(spec.ipipMode, kEncapNever);
  FillIfEmpty(spec.nodeSelector, kSelectAll);
  if (!spec.assignmentMode || spec.assignmentMode->empty()) {
    spec.assignmentMode = std::string(kAssignmentModeAutomatic);
  }
}

void SetIPPoolDefaults(IPPoolSpec& spec) {
  if (spec.blockSize == 0) {
    // The parse is needed only to learn the family, so a spec with a block size never gets here.
    // Leaving before the first write keeps the spec wholly unchanged.
    const std::optional<internal::PoolNet> net = internal::ParsePoolNet(spec.cidr);
    if (!net) {
      return;
    }
    spec.blockSize = net->ipv6 ? kDefaultIPv6BlockSize : kDefaultIPv4BlockSize;
  }
  if (!spec.allowedUses || spec.allowedUses->empty()) {
    spec.allowedUses =
        std::vector<IPPoolAllowedUse>{std::string(kIPPoolAllowedUseWorkload), std::string(kIPPoolAllowedUseTunnel)};
  }
  FillIfEmpty(spec.nodeSelector, kSelectAll);
  FillIfEmpty(spec.ipipMode, kEncapNever);
  FillIfEmpty(spec.vxlanMode, kEncapNever);
  // Unlike in SetIPPoolDefinitionDefaults, a mode that is present but empty stays empty.
  if (!spec.assignmentMode) {
    spec.assignmentMode = std::string(kAssignmentModeAutomatic);
  }
}

bool IPPoolMarkedAllocatable(const IPPool& pool) {
  if (!pool.status || !pool.status->conditions) {
    return false;
  }
  for (const platform::k8s::meta::Condition& condition : *pool.status->conditions) {
    if (condition.type == kIPPoolConditionAllocatable) {
      // The first match decides, even when a later condition of the same type differs.
      return condition.status == platform::k8s::meta::kConditionTrue;
    }
  }
  return false;
}

bool IPPoolMarkedNotAllocatable(const IPPool& pool) {
  if (!pool.status || !pool.status->conditions) {
    return false;
  }
  for (const platform::k8s::meta::Condition& condition : *pool.status->conditions) {
    // The search goes on past a "True", so this is not the negation of IPPoolMarkedAllocatable:
    // "True" then "False" satisfies both, "Unknown" neither.
    if (condition.type == kIPPoolConditionAllocatable && condition.status == platform::k8s::meta::kConditionFalse) {
      return true;
    }
  }
  return false;
}

namespace internal {

std::optional<PoolNet> ParsePoolNet(std::string_view text) {
  namespace inet = stdx::inet;
  const std::optional<inet::Prefix> parsed = inet::ParsePrefix(text, inet::LeadingZeros::kRefused);
  if (!parsed) {
    return std::nullopt;
  }
  PoolNet net;
  net.ipv6 = !parsed->address.writtenAsIPv4;
  // IPv4 keeps zeros ahead of its four bytes.
  const size_t from = net.ipv6 ? 0 : 12;
  std::copy(parsed->address.bytes.begin() + from, parsed->address.bytes.end(), net.bytes + from);
  net.prefix = parsed->length;
  return net;
}

bool PoolCIDRHasFormat(const IPPoolSpec& s) { return ParsePoolNet(s.cidr).has_value(); }

bool PoolIPIPOffForIPv6(const IPPoolSpec& s) {
  const std::optional<PoolNet> net = ParsePoolNet(s.cidr);
  return !net || !net->ipv6 || ModeOff(s.ipipMode);
}

bool PoolStrictlyMasked(const IPPoolSpec& s) {
  const std::optional<PoolNet> net = ParsePoolNet(s.cidr);
  if (!net) {
    return true;
  }
  const int width = net->ipv6 ? 128 : 32;
  const int offset = net->ipv6 ? 0 : 12;
  for (int i = net->prefix; i < width; ++i) {
    if ((net->bytes[offset + i / 8] & (0x80 >> (i % 8))) != 0) {
      return false;
    }
  }
  return true;
}

namespace {

// Holds unless the pool's address lies inside range or the pool contains range's address.
bool ClearOf(const IPPoolSpec& s, std::string_view rangeText) {
  const std::optional<PoolNet> net = ParsePoolNet(s.cidr);
  const std::optional<PoolNet> range = ParsePoolNet(rangeText);
  if (!net || !range) {
    return true;
  }
  return !Contains(*range, net->ipv6, net->bytes) && !Contains(*net, range->ipv6, range->bytes);
}

}  // namespace

bool PoolOutsideIPv4LinkLocal(const IPPoolSpec& s) { return ClearOf(s, "169.254.0.0/16"); }

bool PoolOutsideIPv6LinkLocal(const IPPoolSpec& s) { return ClearOf(s, "fe80::/10"); }

bool PoolBlockSizeInRange(const IPPoolSpec& s) {
  if (s.blockSize == 0) {
    return true;
  }
  const std::optional<PoolNet> net = ParsePoolNet(s.cidr);
  if (!net) {
    return true;
  }
  // Both ranges leave 0 to 12 host bits, so a block holds 1 to 4096 addresses.
  return net->ipv6 ? (s.blockSize >= 116 && s.blockSize <= 128) : (s.blockSize >= 20 && s.blockSize <= 32);
}

bool PoolHoldsABlock(const IPPoolSpec& s) {
  if (s.disabled) {
    return true;
  }
  const std::optional<PoolNet> net = ParsePoolNet(s.cidr);
  if (!net) {
    return true;
  }
  const int64_t blockSize =
      s.blockSize != 0 ? s.blockSize : (net->ipv6 ? kDefaultIPv6BlockSize : kDefaultIPv4BlockSize);
  return net->prefix <= blockSize;
}

bool ModeOff(const std::string& mode) { return mode.empty() || mode == kEncapNever; }

bool HasUse(const IPPoolSpec& s, std::string_view use) {
  // An absent list holds no use at all; the default uses are not assumed.
  return s.allowedUses && std::find(s.allowedUses->begin(), s.allowedUses->end(), use) != s.allowedUses->end();
}

bool UsesAreKnownAndDistinct(const IPPoolSpec& s) {
  if (!s.allowedUses) {
    return true;
  }
  const std::vector<IPPoolAllowedUse>& uses = *s.allowedUses;
  for (size_t i = 0; i < uses.size(); ++i) {
    if (uses[i] != kIPPoolAllowedUseWorkload && uses[i] != kIPPoolAllowedUseTunnel &&
        uses[i] != kIPPoolAllowedUseLoadBalancer) {
      return false;
    }
    // Searches only the entries before i, so the second of two equal uses is the one that fails.
    if (std::find(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(i), uses[i]) !=
        uses.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

}  // namespace internal
}  // namespace nerova::api

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPPoolSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPPoolStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPPool);
NEROVA_JSON_CODEC_DEFINE(nerova::api::IPPoolList);
