#pragma once
// tovak/proto/messages_fwd.h: the protocol's messages and enums that interfaces name only by
// reference or by value of an enum, declared without the generated header (messages.h), which
// the code that builds or reads them includes.
//
//   void OnIPSetAdded(const std::string& setID, pb::IPSetUpdate_IPSetType type);
//   virtual void ApplyTo(pb::WorkloadEndpoint& endpoint) const = 0;
//
// pb::IPSetUpdate_IPSetType is the type that messages.h names pb::IPSetUpdate::IPSetType.

namespace tovak {
class WorkloadEndpoint;
enum IPSetUpdate_IPSetType : int;
}  // namespace tovak

namespace pb = ::tovak;
