#pragma once
// tovak/calc/pipeline/event_fwd.h: the calculation graph's output element, with its messages known by
// name only. Enough to hold, copy, queue and drop events (an output queue, a driver, a test's
// drainer); what reads a message or makes an event includes tovak/calc/pipeline/event.h.
//
//   Event               a dataplane message, shared and read-only, or the DatastoreNotReady
//                       marker
//   DatastoreNotReady   the in-process marker that the datastore became unready; never
//                       serialised
//   EventHandler        where the event sequencer hands each event it emits

#include <functional>
#include <memory>
#include <variant>

// The generated messages of tovakbackend.proto (tovak/proto/messages.h defines them).
namespace tovak {
class InSync;
class ConfigUpdate;
class IPSetUpdate;
class IPSetDeltaUpdate;
class IPSetRemove;
class ActivePolicyUpdate;
class ActivePolicyRemove;
class ActiveProfileUpdate;
class ActiveProfileRemove;
class WorkloadEndpointUpdate;
class WorkloadEndpointRemove;
class HostEndpointUpdate;
class HostEndpointRemove;
class ServiceAccountUpdate;
class ServiceAccountRemove;
class NamespaceUpdate;
class NamespaceRemove;
class RouteUpdate;
class RouteRemove;
class VXLANTunnelEndpointUpdate;
class VXLANTunnelEndpointRemove;
class WireguardEndpointUpdate;
class WireguardEndpointRemove;
class WireguardEndpointV6Update;
class WireguardEndpointV6Remove;
class HostMetadataUpdate;
class HostMetadataRemove;
class IPAMPoolUpdate;
class IPAMPoolRemove;
class Encapsulation;
class GlobalBGPConfigUpdate;
class ServiceUpdate;
class ServiceRemove;
}  // namespace tovak

namespace nerova::tovak {
namespace pb = ::tovak;
}  // namespace nerova::tovak

namespace nerova::tovak::calc {

/// The datastore was reported not ready: the agent must restart.
struct DatastoreNotReady {
  friend bool operator==(DatastoreNotReady, DatastoreNotReady) = default;
};

template <class M>
using EventOf = std::shared_ptr<const M>;

/// The alternatives an Event holds.
using EventVariant = std::variant<
    DatastoreNotReady, EventOf<pb::InSync>, EventOf<pb::ConfigUpdate>, EventOf<pb::IPSetUpdate>,
    EventOf<pb::IPSetDeltaUpdate>, EventOf<pb::IPSetRemove>, EventOf<pb::ActivePolicyUpdate>,
    EventOf<pb::ActivePolicyRemove>, EventOf<pb::ActiveProfileUpdate>, EventOf<pb::ActiveProfileRemove>,
    EventOf<pb::WorkloadEndpointUpdate>, EventOf<pb::WorkloadEndpointRemove>, EventOf<pb::HostEndpointUpdate>,
    EventOf<pb::HostEndpointRemove>, EventOf<pb::ServiceAccountUpdate>, EventOf<pb::ServiceAccountRemove>,
    EventOf<pb::NamespaceUpdate>, EventOf<pb::NamespaceRemove>, EventOf<pb::RouteUpdate>, EventOf<pb::RouteRemove>,
    EventOf<pb::VXLANTunnelEndpointUpdate>, EventOf<pb::VXLANTunnelEndpointRemove>,
    EventOf<pb::WireguardEndpointUpdate>, EventOf<pb::WireguardEndpointRemove>, EventOf<pb::WireguardEndpointV6Update>,
    EventOf<pb::WireguardEndpointV6Remove>, EventOf<pb::HostMetadataUpdate>, EventOf<pb::HostMetadataRemove>,
    EventOf<pb::IPAMPoolUpdate>, EventOf<pb::IPAMPoolRemove>, EventOf<pb::Encapsulation>,
    EventOf<pb::GlobalBGPConfigUpdate>, EventOf<pb::ServiceUpdate>, EventOf<pb::ServiceRemove>>;

/// A std::variant of the alternatives above, read with std::get_if, std::holds_alternative and
/// std::visit. Copies, moves and destruction are compiled once, in event.cc: each visits all
/// the alternatives, which is costly to compile again in every file that keeps events.
class Event : public EventVariant {
 public:
  using EventVariant::EventVariant;
  using EventVariant::operator=;

  /// The DatastoreNotReady marker.
  Event();
  Event(const Event& other);
  Event(Event&& other) noexcept;
  Event& operator=(const Event& other);
  Event& operator=(Event&& other) noexcept;
  ~Event();
};

/// Receives each emitted event, in order; returns once every output has taken it.
using EventHandler = std::function<void(const Event&)>;

}  // namespace nerova::tovak::calc
