#pragma once
// tovak/policysync/processor.h: the policy-sync processor, which keeps for every local workload
// endpoint the part of the dataplane state that concerns it and streams that part to the
// workload's joined client.
//
//   Processor      one task fed by the graph's output queue (capacity 0) and by JoinUpdates
//   NewProcessor   the processor over the graph's queue
//   JoinMetadata   the endpoint a stream joins and the stream's join UID (never 0)
//   JoinRequest    a stream starting: its metadata, its queue C and the call's cancel
//   LeaveRequest   a stream ending: its metadata
//   JoinUpdate     either of the two, as the server puts them on JoinUpdates
//
//   auto updates = Channel<calc::Event>::Make(0);          // the graph's output queue
//   std::unique_ptr<Processor> p = NewProcessor(updates);
//   p->Start();
//   p->JoinUpdates().Send(JoinRequest{.meta = {.endpointID = id, .joinUID = 1}, .c = queue});
//
// A joining client receives, in this order: the IP sets its endpoint's policies and profiles
// use, those policies, those profiles, the endpoint's WorkloadEndpointUpdate, every service
// account, every namespace, then InSync once the graph is in sync; afterwards every change in
// an order that never shows a reference before the thing referenced, and the removals of what
// its endpoint stops using. IP-set messages are cut by SplitIPSetUpdate and
// SplitIPSetDeltaUpdate.
//
// Every send to a client waits for room in its queue, at most ProcessorOptions::sendTimeout;
// a client that takes nothing for that long is cut off: its queue is closed, its call
// cancelled and its endpoint left without a client, so that one stalled client cannot hold up
// the graph. The client gets a full resync when it joins again.
//
// Input that breaks the graph's order does not stop the processor: removals and deltas of
// unknown objects are ignored with a warning, references to policies, profiles and IP sets not
// held are skipped until they arrive, and an object named twice is visited once.
//
// Threads: everything runs on the processor's own task; only the queues are shared. Without
// Start, a test calls HandleJoinUpdate and HandleDataplane itself, on one thread.

#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "tovak/calc/pipeline/event_fwd.h"
#include "tovak/policysync/split.h"
#include "tovak/types/types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace nerova::tovak::policysync {

struct JoinMetadata {
  types::WorkloadEndpointID endpointID;
  uint64_t joinUID = 0;
};

/// A client stream starting. C is written and closed only by the processor; cancel ends the
/// stream's call (so that a write blocked on a client that stopped reading returns).
struct JoinRequest {
  JoinMetadata meta;
  Channel<ToDataplanePtr> c;
  std::function<void()> cancel;
};

/// A client stream ending.
struct LeaveRequest {
  JoinMetadata meta;
};

using JoinUpdate = std::variant<JoinRequest, LeaveRequest>;

/// The capacity of JoinUpdates.
inline constexpr size_t kJoinUpdatesCapacity = 10;
/// How long a send waits for room in a client's queue before the client is cut off.
inline constexpr std::chrono::seconds kDefaultSendTimeout{10};

struct ProcessorOptions {
  /// The clock of the send bound; the process's real clock when null.
  stdx::clock::Clock* clock = nullptr;
  stdx::clock::Duration sendTimeout = kDefaultSendTimeout;
};

class Processor {
 public:
  virtual ~Processor() = default;

  /// Starts the processor task; it runs until the processor is destroyed, which ends every
  /// joined stream.
  virtual void Start() = 0;
  /// Where the server puts join and leave requests (capacity 10).
  virtual Channel<JoinUpdate> JoinUpdates() const = 0;

  /// One join or leave, as the task handles it.
  virtual void HandleJoinUpdate(const JoinUpdate& update) = 0;
  /// One message of the graph, as the task handles it.
  virtual void HandleDataplane(const calc::Event& event) = 0;
};

/// A processor reading updates (the graph's output queue), with a new JoinUpdates queue.
std::unique_ptr<Processor> NewProcessor(Channel<calc::Event> updates, ProcessorOptions options = {});

}  // namespace nerova::tovak::policysync
