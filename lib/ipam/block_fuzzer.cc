// Fuzz entry point of the block operations on stored blocks as the datastore or a peer hands
// them over. The input is a stored block's JSON, then optionally a NUL byte and operation bytes.
// Any block either is refused (when read, or when wrapped) or survives every operation with its
// invariants kept; the operation bytes also make new blocks from arbitrary networks and
// reserved counts, which either fail or give a sound block.

#include "lib/ipam/block.h"

#include "lib/std/clock/fake_clock.h"
#include "lib/std/json/json.h"
#include "tests/support/fuzz_input.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ipam = nerova::ipam;
namespace model = nerova::backend::model;
namespace json = nerova::stdx::json;
namespace net = nerova::net;

using nerova::tests::FuzzCheck;

// The invariants every operation keeps, on a block that was wrapped.
void CheckInvariants(const ipam::AllocationBlock& wrapped) {
  const model::AllocationBlock& b = wrapped.Block();
  const size_t n = static_cast<size_t>(wrapped.NumAddresses());
  FuzzCheck(b.allocations && b.allocations->size() == n);
  const size_t attributes = b.attributes ? b.attributes->size() : 0;
  for (const std::optional<int64_t>& entry : *b.allocations) {
    FuzzCheck(!entry || (*entry >= 0 && static_cast<size_t>(*entry) < attributes));
  }
  if (b.unallocated) {
    for (int64_t ordinal : *b.unallocated) {
      FuzzCheck(ordinal >= 0 && static_cast<size_t>(ordinal) < n);
    }
  }
}

class Ops {
 public:
  explicit Ops(std::string_view bytes) : bytes_(bytes) {}
  bool Done() const { return next_ >= bytes_.size(); }
  uint8_t Byte() { return next_ < bytes_.size() ? static_cast<uint8_t>(bytes_[next_++]) : 0; }

 private:
  std::string_view bytes_;
  size_t next_ = 0;
};

std::optional<ipam::OwnerAttributes> Attrs(uint8_t b) {
  if (b % 3 == 0) {
    return std::nullopt;
  }
  return ipam::OwnerAttributes{{"pod", std::to_string(b % 3)}};
}

void Run(ipam::AllocationBlock& block, Ops& ops, nerova::stdx::clock::FakeClock& clock) {
  const ipam::AffinityConfig affinity{.affinityType = "host", .host = "node-a"};
  const ipam::NilAddrFilter none;
  const ipam::CIDRSliceFilter some({net::IPNet(block.OrdinalToIP(1), block.CIDR().mask)});
  for (int steps = 0; steps < 64 && !ops.Done(); ++steps) {
    const uint8_t op = ops.Byte();
    const uint8_t arg = ops.Byte();
    const ipam::IPAMConfig config{.ipCooldownSeconds = static_cast<int64_t>(op >> 4) - 4};
    const std::optional<std::string> handle = "h" + std::to_string(arg % 4);
    const net::IP ip = block.OrdinalToIP(arg % (block.NumAddresses() + 2));
    switch (op % 9) {
      case 0:
        (void)block.AutoAssign(arg % 8, handle, affinity, Attrs(arg), (op & 0x10) != 0,
                               (op & 0x20) != 0 ? static_cast<const ipam::AddrFilter&>(some) : none);
        break;
      case 1:
        (void)block.Assign((op & 0x10) != 0, ip, handle, Attrs(arg), affinity);
        break;
      case 2: {
        std::vector<ipam::ReleaseOptions> options{{.address = ip.String(), .handle = (op & 0x10) ? *handle : ""}};
        if (op & 0x20) {
          options.push_back({.address = "not an address"});
        }
        if (op & 0x40) {
          options.push_back({.address = ip.String(), .sequenceNumber = arg});
        }
        (void)block.Release(config, options);
        break;
      }
      case 3:
        (void)block.ReleaseByHandle(config, {.handle = *handle});
        break;
      case 4:
        (void)block.GarbageCollect(config.ipCooldownSeconds);
        break;
      case 5:
        (void)block.MoveIPToHandle(config, ip, {.toHandle = *handle, .attrs = Attrs(op)});
        break;
      case 6:
        (void)block.SetOwnerAttributes(config, ip, *handle, {.alternateOwnerAttrs = Attrs(op)},
                                       ipam::OwnerAttributePreconditions{.verifyAlternateOwnerEmpty = (op & 0x10) != 0});
        break;
      case 7:
        (void)block.NumFreeAddresses(some);
        (void)block.NumReservedAddresses(some);
        (void)block.Empty();
        (void)block.InUseIPs();
        (void)block.IPsByHandle(*handle);
        (void)block.AllocationAttributesForIP(ip);
        break;
      default:
        clock.Advance(std::chrono::seconds(arg));
        break;
    }
    CheckInvariants(block);
  }
}

// A new block of an arbitrary network and reserved counts: refused, or sound.
void NewBlockFrom(Ops& ops, nerova::stdx::clock::FakeClock& clock) {
  const uint8_t family = ops.Byte();
  const int bits = family % 2 == 0 ? 32 : 128;
  // Mostly small blocks, so that the operations run often; now and then any prefix length.
  const uint8_t length = ops.Byte();
  const int ones = (length & 0x80) != 0 ? length % (bits + 1) : bits - length % 11;
  const net::IPNet cidr(family % 2 == 0 ? net::IP::V4(10, 0, 0, 0) : net::MustParseIP("fd00::"),
                        *net::IPMask::CIDRMask(ones, bits));
  const auto count = [&ops] { return static_cast<int64_t>(static_cast<int8_t>(ops.Byte())); };
  const ipam::HostReservedAttr reserved{.startOfBlock = count(), .endOfBlock = count(), .handle = "r"};
  nerova::Result<model::AllocationBlock> made = ipam::NewBlock(cidr, reserved, clock);
  if (!made) {
    return;
  }
  nerova::Result<ipam::AllocationBlock> wrapped = ipam::AllocationBlock::Wrap(std::move(*made), clock);
  FuzzCheck(static_cast<bool>(wrapped));
  CheckInvariants(*wrapped);
  Run(*wrapped, ops, clock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nerova::tests::QuietLogsForFuzzing();
  const auto [text, operations] = nerova::tests::SplitAtNul(nerova::tests::FuzzText(data, size));
  Ops ops(operations);
  nerova::stdx::clock::FakeClock clock;

  nerova::Result<model::AllocationBlock> stored = json::Decode<model::AllocationBlock>(text);
  if (!stored) {
    NewBlockFrom(ops, clock);
    return 0;
  }
  nerova::Result<ipam::AllocationBlock> block = ipam::AllocationBlock::Wrap(std::move(*stored), clock);
  if (!block) {
    return 0;
  }
  CheckInvariants(*block);
  Run(*block, ops, clock);
  // What the operations leave writes back, reads back and writes the same bytes again. (An
  // empty owner map read from the input is left out when written, so the first write may differ
  // from the block in memory.)
  nerova::Result<std::string> written = json::Encode(block->Block());
  FuzzCheck(static_cast<bool>(written));
  nerova::Result<model::AllocationBlock> again = json::Decode<model::AllocationBlock>(*written);
  FuzzCheck(static_cast<bool>(again));
  nerova::Result<std::string> rewritten = json::Encode(*again);
  FuzzCheck(static_cast<bool>(rewritten) && *rewritten == *written);
  return 0;
}
