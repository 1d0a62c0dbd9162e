#pragma once
// lib/ipam/handles.h: handle records, which count per block how many addresses a handle
// holds, and the form of pod handle IDs.
//
//   AllocationHandle    the engine's working copy of a stored handle record
//   ParsePodHandleID    the network and container of a pod's handle ID
//   HandleRecordID      the ID a handle's record is stored under
//
//   AllocationHandle handle(stored);
//   handle.IncrementBlock(net::MustParseCIDR("10.0.0.0/26"), 1);       // 1
//   NEROVA_TRY(int64_t left, handle.DecrementBlock(cidr, 1));          // 0: the entry is gone
//   ParsePodHandleID("k8s-pod-network.abc", "k8s-pod-network");         // {network, "abc"}
//
// A handle is identified by the text of its ID before the first carriage return
// (HandlePart, records.h), and its record is stored under that text. Records are shared by
// every host; the engine changes them only through compare-and-swap (IPAMClient). A record
// keeps no entry with a count of 0 and is deleted when its last entry goes.

#include "lib/backend/model/ipam.h"
#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::ipam {

/// The ID a handle's record is stored under: its handle part.
inline std::string HandleRecordID(std::string_view handleID) { return std::string(HandlePart(handleID)); }

/// A stored handle record taken out of its pair for one attempt. Copies are deep.
class AllocationHandle {
 public:
  explicit AllocationHandle(backend::model::IPAMHandle handle) : handle_(std::move(handle)) {}

  const backend::model::IPAMHandle& Handle() const { return handle_; }
  backend::model::IPAMHandle TakeHandle() && { return std::move(handle_); }

  /// Adds num to block's entry (created at num) and gives the new count.
  int64_t IncrementBlock(const net::IPNet& block, int64_t num);
  /// Subtracts num from block's entry and gives the new count; an entry that reaches 0 is
  /// removed. A missing entry or a count that would drop below 0 fails and changes nothing.
  Result<int64_t> DecrementBlock(const net::IPNet& block, int64_t num);
  /// The sum of the entries of IPv6 blocks (keys holding ":") for 6, of the others for 4; 0
  /// for any other version.
  int64_t TotalCountByVersion(int ipVersion) const;
  /// Whether no entry is left.
  bool Empty() const { return !handle_.block || handle_.block->empty(); }

 private:
  backend::model::IPAMHandle handle_;
};

/// The network and container ID of a pod's handle ID: the ID (up to its first carriage
/// return) is network, ".", and a non-empty container ID without "."; nothing otherwise.
struct PodHandleID {
  std::string network{};
  std::string containerID{};
  friend bool operator==(const PodHandleID&, const PodHandleID&) = default;
};
std::optional<PodHandleID> ParsePodHandleID(std::string_view handleID, std::string_view network);

}  // namespace nerova::ipam
