// Release, cooldown, collection and owner changes of AllocationBlock (block.h).

#include "lib/ipam/block.h"

#include "lib/errors/errors.h"
#include "lib/ipam/block_internal.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/k8s/meta/time.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

namespace nerova::ipam {

namespace model = backend::model;
namespace {

namespace log = platform::log;
using platform::k8s::meta::Time;

// Whether releasedAt lies strictly before now less cooldownSeconds, computed without overflow
// for any cooldown.
bool ReleasedBefore(const Time& releasedAt, stdx::clock::WallTime now, int64_t cooldownSeconds) {
  using Wide = __int128;
  // The largest 64-bit count of seconds times this is about 9.2e27, too big for 64 bits but far
  // inside 128.
  constexpr Wide kNanos = 1'000'000'000;
  // Only whole seconds count: a release at 10.9 s reads as 10 s.
  const Wide released = Wide{releasedAt.Unix()} * kNanos;
  const Wide cutOff =
      Wide{std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()} -
      Wide{cooldownSeconds} * kNanos;
  // Strict: with released at 10 s and a cooldown of 2, the answer is no at 12.0 s (cut-off 10.0)
  // and yes at 12.1 s (cut-off 10.1).
  return released < cutOff;
}

// An absent set and a missing key both give the empty view. The view points into attrs, which must
// outlive it.
std::string_view AttrOrEmpty(const std::optional<OwnerAttributes>& attrs, std::string_view key) {
  if (!attrs) {
    return {};
  }
  const auto it = attrs->find(std::string(key));
  return it == attrs->end() ? std::string_view() : std::string_view(it->second);
}

// Gives a bad sequence number, a wrong handle, an unexpected owner and a change to a cooling
// address one error type, with the particular cause wrapped inside.
Error UpdateConflict(Error cause, const net::IP& address) {
  return Error::Make<errors::ErrorResourceUpdateConflict>(std::move(cause), address.String());
}

}  // namespace

// The ordinal must be allocated; freeing a free one would list it twice and let it be handed out
// twice. The attribute it pointed at stays in the table until GarbageCollect compacts it.
void AllocationBlock::Free(int64_t ordinal) {
  log::Debugf("Deallocating ordinal %d", ordinal);
  (*block_.allocations)[static_cast<size_t>(ordinal)].reset();
  if (!block_.unallocated) {
    block_.unallocated.emplace();
  }
  // Appended at the back, behind the addresses that have been free for longer.
  block_.unallocated->push_back(ordinal);
  block_.ClearSequenceNumberForOrdinal(ordinal);
}

// Works in two passes: the first checks every option and changes nothing, the second puts the
// addresses into cooldown. An error therefore leaves the block as it was, with no address half
// released.
Result<ReleaseResult> AllocationBlock::Release(const IPAMConfig& config, std::span<const ReleaseOptions> options) {
  // The list of addresses is built only when the line will be printed.
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    std::vector<std::string> addresses;
    for (const ReleaseOptions& option : options) {
      addresses.push_back(option.address);
    }
    log::WithField("block", block_.cidr).Debugf("Releasing addresses from block: %v", addresses);
  }
  // Per ordinal the last option that names it; an address written two ways is one address.
  std::map<int64_t, std::pair<net::IP, const ReleaseOptions*>> byOrdinal;
  // An address that does not parse or has no ordinal in this block ends the call here. The map
  // keeps pointers into options, which stay valid for the length of the call.
  for (const ReleaseOptions& option : options) {
    NEROVA_TRY(const net::IP ip, option.AsNetIP());
    NEROVA_TRY(const int64_t ordinal, block_.IPToOrdinal(ip));
    byOrdinal[ordinal] = {ip, &option};
  }

  ReleaseResult result;
  std::vector<int64_t> toRelease;
  for (const auto& [ordinal, entry] : byOrdinal) {
    const auto& [ip, option] = entry;
    // Checked before the allocation itself, so a request made for an earlier allocation is a
    // conflict even if the address is free by now. With 7 asked for and 9 recorded the call fails.
    if (option->sequenceNumber) {
      const uint64_t recorded = block_.GetSequenceNumberForOrdinal(ordinal);
      if (*option->sequenceNumber != recorded) {
        return UpdateConflict(Error::Make<errors::ErrorBadSequenceNumber>(*option->sequenceNumber, recorded), ip);
      }
    }
    const model::AllocationAttribute* attribute = AttributeOf(ordinal);
    // Releasing twice is no error: the address is reported as unallocated and adds nothing to
    // releasedByHandle, so its handle is not counted a second time.
    if (attribute == nullptr || attribute->releasedAt) {
      log::Debug("Asked to release address that was not allocated or is in cooldown");
      result.unallocated.push_back(ip);
      continue;
    }
    const std::string part(HandlePart(attribute->handleID.value_or("")));
    // An empty handle in the option asks for no check.
    if (!option->handle.empty() && option->handle != part) {
      return UpdateConflict(Error::Make<errors::ErrorBadHandle>(option->handle, part), ip);
    }
    // An address held without a handle is released but not counted.
    if (!part.empty()) {
      ++result.releasedByHandle[part];
    }
    toRelease.push_back(ordinal);
  }

  // Skipped when there is nothing to release, so that such a call leaves the block unchanged.
  if (!toRelease.empty()) {
    // All addresses of one call share a single attribute, and so one release time. Adding it may
    // move the table, so pointers from AttributeOf must not be used from here on.
    const int64_t cooldown = AddCooldownAttribute();
    for (int64_t ordinal : toRelease) {
      (*block_.allocations)[static_cast<size_t>(ordinal)] = cooldown;
      // Records the block's current number for the release, in place of the one from the
      // allocation.
      block_.SetSequenceNumberForOrdinal(ordinal);
    }
    // Has to follow the loop: only now are the old attributes without users. With a negative
    // cooldown the addresses just released are free again on return.
    GarbageCollect(config.ipCooldownSeconds);
  }
  return result;
}

// Releases every address of a handle, returning how many. Only the handle and sequence number of
// options are read, not the address; the handle must be in its HandlePart form.
int64_t AllocationBlock::ReleaseByHandle(const IPAMConfig& config, const ReleaseOptions& options) {
  const std::vector<int64_t> indexes = AttributeIndexesByHandle(options.handle);
  log::Debugf("Attribute indexes to release: %v", indexes);
  // Returns before any collection, so an unknown handle leaves the block untouched.
  if (indexes.empty()) {
    log::Debugf("No addresses assigned to handle '%s'", options.handle);
    return 0;
  }
  // Created at the first match, so that no attribute is added when the sequence number rules out
  // every address.
  std::optional<int64_t> cooldown;
  int64_t released = 0;
  for (int64_t ordinal = 0; ordinal < size_; ++ordinal) {
    // Refers into allocations, not the attribute table, so it stays valid when
    // AddCooldownAttribute grows that table.
    std::optional<int64_t>& entry = (*block_.allocations)[static_cast<size_t>(ordinal)];
    if (!entry || !std::binary_search(indexes.begin(), indexes.end(), *entry)) {
      continue;
    }
    // A mismatch skips the address, where Release would fail the whole call.
    if (options.sequenceNumber && *options.sequenceNumber != block_.GetSequenceNumberForOrdinal(ordinal)) {
      continue;
    }
    if (!cooldown) {
      cooldown = AddCooldownAttribute();
    }
    entry = *cooldown;
    ++released;
  }
  GarbageCollect(config.ipCooldownSeconds);
  return released;
}

// Sets nothing but the release time, so a cooling address has no handle or owner and is not found
// by handle. The caller must point an ordinal at the returned index, or the next collection drops
// the attribute. Growing the table invalidates pointers into it.
int64_t AllocationBlock::AddCooldownAttribute() {
  if (!block_.attributes) {
    block_.attributes.emplace();
  }
  block_.attributes->push_back({.releasedAt = Time(clock_->Now())});
  return static_cast<int64_t>(block_.attributes->size() - 1);
}

// Frees the ordinals whose cooldown is over, then drops attributes nobody uses and renumbers the
// rest. Returns whether the block changed in either way.
bool AllocationBlock::GarbageCollect(int64_t cooldownSeconds) {
  const stdx::clock::WallTime now = clock_->Now();
  // Without a table the count is 0, inUse is empty and the test after the loop holds at once.
  const size_t attributeCount = block_.attributes ? block_.attributes->size() : 0;
  std::vector<bool> inUse(attributeCount, false);
  bool freed = false;
  for (int64_t ordinal = 0; ordinal < size_; ++ordinal) {
    const std::optional<int64_t>& entry = (*block_.allocations)[static_cast<size_t>(ordinal)];
    if (!entry) {
      continue;
    }
    const model::AllocationAttribute& attribute = (*block_.attributes)[static_cast<size_t>(*entry)];
    // A negative cooldown frees the address whatever the clock says; zero still needs the clock to
    // be past the release second.
    if (attribute.releasedAt && (cooldownSeconds < 0 || ReleasedBefore(*attribute.releasedAt, now, cooldownSeconds))) {
      Free(ordinal);
      freed = true;
    } else {
      // Marked only for ordinals that stay, so the attribute of those just freed falls out below.
      inUse[static_cast<size_t>(*entry)] = true;
    }
  }
  if (std::all_of(inUse.begin(), inUse.end(), [](bool used) { return used; })) {
    return freed;
  }
  // Maps old index to new. If attribute 1 of three is unused this becomes 0, -1, 1, and an entry
  // of 2 turns into 1. The -1 is never stored, because every remaining entry was marked in use.
  std::vector<int64_t> renumbered(attributeCount, -1);
  std::vector<model::AllocationAttribute> kept;
  for (size_t i = 0; i < attributeCount; ++i) {
    if (inUse[i]) {
      renumbered[i] = static_cast<int64_t>(kept.size());
      kept.push_back(std::move((*block_.attributes)[i]));
    }
  }
  *block_.attributes = std::move(kept);
  // Has to accompany the new table: an old index would now name another attribute or lie past the
  // end.
  for (std::optional<int64_t>& entry : *block_.allocations) {
    if (entry) {
      entry = renumbered[static_cast<size_t>(*entry)];
    }
  }
  // Dropping an attribute changes the block even when no address was freed.
  return true;
}

// Several attributes can share a handle, for instance with different owners. The result is in
// ascending order, which the binary searches of its callers depend on.
std::vector<int64_t> AllocationBlock::AttributeIndexesByHandle(std::string_view handleID) const {
  std::vector<int64_t> out;
  if (!block_.attributes) {
    return out;
  }
  for (size_t i = 0; i < block_.attributes->size(); ++i) {
    const std::optional<std::string>& handle = (*block_.attributes)[i].handleID;
    // An attribute without a handle does not match, not even when handleID is empty.
    if (handle && HandlePart(*handle) == handleID) {
      out.push_back(static_cast<int64_t>(i));
    }
  }
  return out;
}

// The addresses come in ascending order of ordinal; handleID is compared with the HandlePart of
// the stored handle.
std::vector<net::IP> AllocationBlock::IPsByHandle(std::string_view handleID) const {
  const std::vector<int64_t> indexes = AttributeIndexesByHandle(handleID);
  std::vector<net::IP> out;
  if (indexes.empty()) {
    return out;
  }
  for (int64_t ordinal = 0; ordinal < size_; ++ordinal) {
    const std::optional<int64_t>& entry = (*block_.allocations)[static_cast<size_t>(ordinal)];
    if (entry && std::binary_search(indexes.begin(), indexes.end(), *entry)) {
      out.push_back(OrdinalToIP(ordinal));
    }
  }
  return out;
}

// Returns a copy that stays valid when the block changes, its handle cut to the HandlePart. A
// cooling address has an error type of its own, distinct from an unassigned one.
Result<model::AllocationAttribute> AllocationBlock::AllocationAttributesForIP(const net::IP& address) const {
  NEROVA_TRY(const int64_t ordinal, block_.IPToOrdinal(address));
  const model::AllocationAttribute* attribute = AttributeOf(ordinal);
  if (attribute == nullptr) {
    log::Debugf("IP %s is not currently assigned in block", address);
    return Error::Make<errors::ErrorResourceDoesNotExist>(Error::New("IP is unassigned"), address.String());
  }
  if (attribute->releasedAt) {
    log::Debugf("IP %s is currently in cooldown", address);
    return Error::Make<errors::ErrorIPInCooldown>(address.String());
  }
  model::AllocationAttribute out{.activeOwnerAttrs = attribute->activeOwnerAttrs,
                                 .alternateOwnerAttrs = attribute->alternateOwnerAttrs};
  if (attribute->handleID) {
    out.handleID = std::string(HandlePart(*attribute->handleID));
  }
  return out;
}

// Checks every expectation before the first change, so a refusal leaves the block as it was.
// Returns the HandlePart the address had before, empty if it had no handle.
Result<std::string> AllocationBlock::UpdateAllocationOwnership(const IPAMConfig& config, const net::IP& address,
                                                               const OwnershipChange& change) {
  NEROVA_TRY(const int64_t ordinal, block_.IPToOrdinal(address));
  const model::AllocationAttribute* attribute = AttributeOf(ordinal);
  if (attribute == nullptr) {
    return Error::Make<errors::ErrorResourceDoesNotExist>(Error::New("address is not allocated"), address.String());
  }
  if (attribute->releasedAt) {
    return UpdateConflict(Error::New("address is in cooldown until " + attribute->releasedAt->RFC3339()), address);
  }
  // A copy, because it is returned after the table may have moved or been compacted.
  const std::string current(HandlePart(attribute->handleID.value_or("")));
  // An empty expectedHandle asks for no check.
  if (!change.expectedHandle.empty() && change.expectedHandle != current) {
    return UpdateConflict(Error::Make<errors::ErrorBadHandle>(change.expectedHandle, current), address);
  }
  NEROVA_CHECK(VerifyExpectedOwner(attribute->activeOwnerAttrs, change.expectedActiveOwner, address, "ActiveOwnerAttrs"));
  NEROVA_CHECK(
      VerifyExpectedOwner(attribute->alternateOwnerAttrs, change.expectedAlternateOwner, address, "AlternateOwnerAttrs"));

  const std::optional<std::string> handle =
      change.newHandle ? std::string(HandlePart(*change.newHandle)) : std::string(current);
  // Clearing wins over a new set, and a new set over the present one; the alternate owner below
  // follows the same order.
  std::optional<OwnerAttributes> active = change.clearActiveOwner ? std::nullopt
                                          : change.activeOwnerAttrs ? change.activeOwnerAttrs
                                                                    : attribute->activeOwnerAttrs;
  std::optional<OwnerAttributes> alternate = change.clearAlternateOwner ? std::nullopt
                                             : change.alternateOwnerAttrs ? change.alternateOwnerAttrs
                                                                          : attribute->alternateOwnerAttrs;
  // attribute may move when the table grows: nothing below reads it.
  const int64_t index = FindOrAddAttribute(handle, active, alternate);
  std::optional<int64_t>& entry = (*block_.allocations)[static_cast<size_t>(ordinal)];
  // An equal index means that handle and owners are already as wanted: no sequence number is
  // recorded and nothing is collected.
  if (index != *entry) {
    // Only this entry is redirected. Editing the attribute in place would change every other
    // address that shares it.
    entry = index;
    block_.SetSequenceNumberForOrdinal(ordinal);
    // Drops the former attribute if this was its last address, and also frees other addresses
    // whose cooldown is over.
    GarbageCollect(config.ipCooldownSeconds);
  }
  return current;
}

Result<std::string> AllocationBlock::MoveIPToHandle(const IPAMConfig& config, const net::IP& address,
                                                    const MoveOptions& move) {
  // Without attrs the active owner is cleared, not kept, so the old owner does not follow the
  // address to its new handle. The alternate owner stays.
  return UpdateAllocationOwnership(config, address,
                                   {.expectedHandle = move.expectedHandle,
                                    .expectedActiveOwner = move.expectedOwner,
                                    .newHandle = move.toHandle,
                                    .activeOwnerAttrs = move.attrs,
                                    .clearActiveOwner = !move.attrs.has_value()});
}

// Changes the owner sets but not the handle, which must already be handleID.
Result<void> AllocationBlock::SetOwnerAttributes(const IPAMConfig& config, const net::IP& address,
                                                 std::string_view handleID, const OwnerAttributeUpdates& updates,
                                                 const std::optional<OwnerAttributePreconditions>& preconditions) {
  NEROVA_TRY(const int64_t ordinal, block_.IPToOrdinal(address));
  const model::AllocationAttribute* attribute = AttributeOf(ordinal);
  if (attribute == nullptr) {
    log::Debug("IP is not currently assigned in block");
    return Error::Make<errors::ErrorResourceDoesNotExist>(Error::New("IP is unassigned"), address.String());
  }
  // A cooling address has no handle, so it is refused here and does not reach the cooldown check
  // of UpdateAllocationOwnership.
  if (!attribute->handleID || HandlePart(*attribute->handleID) != handleID) {
    return Error::New(
        fmt::format("IP {} is not assigned to handle {}", address.String(), stdx::gofmt::Excerpt(handleID)));
  }
  OwnershipChange change{.activeOwnerAttrs = updates.activeOwnerAttrs,
                         .clearActiveOwner = updates.clearActiveOwner,
                         .alternateOwnerAttrs = updates.alternateOwnerAttrs,
                         .clearAlternateOwner = updates.clearAlternateOwner};
  // A precondition counts only if its set is being changed; one on an untouched set is ignored.
  if (preconditions && (updates.activeOwnerAttrs || updates.clearActiveOwner)) {
    // Asking for an empty owner takes precedence over a named one and is passed on as an
    // AttributeOwner with nothing filled in.
    change.expectedActiveOwner =
        preconditions->verifyActiveOwnerEmpty ? std::optional<AttributeOwner>(AttributeOwner{})
                                              : preconditions->expectedActiveOwner;
  }
  if (preconditions && (updates.alternateOwnerAttrs || updates.clearAlternateOwner)) {
    change.expectedAlternateOwner =
        preconditions->verifyAlternateOwnerEmpty ? std::optional<AttributeOwner>(AttributeOwner{})
                                                 : preconditions->expectedAlternateOwner;
  }
  NEROVA_TRY(const std::string previous, UpdateAllocationOwnership(config, address, change));
  (void)previous;
  return Ok();
}

Result<void> VerifyExpectedOwner(const std::optional<OwnerAttributes>& attrs,
                                 const std::optional<AttributeOwner>& expected, const net::IP& address,
                                 std::string_view setName) {
  // Without an expectation any owner is accepted.
  if (!expected || AttributeOwner::Matches(&*expected, attrs)) {
    return Ok();
  }
  return UpdateConflict(
      Error::New(fmt::format("cannot set {}: expected pod={} namespace={} but found pod={} namespace={}", setName,
                             stdx::gofmt::Excerpt(expected->name), stdx::gofmt::Excerpt(expected->namespaceName),
                             stdx::gofmt::Excerpt(AttrOrEmpty(attrs, "pod")),
                             stdx::gofmt::Excerpt(AttrOrEmpty(attrs, "namespace")))),
      address);
}

}  // namespace nerova::ipam
