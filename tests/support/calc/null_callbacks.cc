/*
 * Gives each pipeline callback an empty body, so a graph can report into an object that drops what
 * it is told. Parameters stay unnamed because nothing reads them, which also avoids
 * unused-parameter warnings. No body touches a member or another callback, so calls may repeat,
 * stay away or come in whichever order without changing the object. A harness derives from the
 * class and overrides what it wants to see; the remaining calls end here.
 */
#include "tests/support/calc/null_callbacks.h"

namespace nerova::tests::calc {

namespace model = backend::model;
namespace pb = tovak::pb;
using tovak::calc::ConfigMap;
using tovak::calc::EndpointBGPPeer;
using tovak::calc::EndpointComputedDataPtr;
using tovak::calc::EndpointKey;
using tovak::calc::HostInfo;
using tovak::calc::ParsedRules;
using tovak::calc::TierInfo;
using tovak::labelindex::ipsetmember::IPSetMember;

NullPipelineCallbacks::NullPipelineCallbacks() = default;
// Defined here rather than inline: under the Itanium C++ ABI this is the class's first non-inline
// virtual function, so the vtable is emitted in this one object file.
NullPipelineCallbacks::~NullPipelineCallbacks() = default;

void NullPipelineCallbacks::OnConfigUpdate(const ConfigMap&, const ConfigMap&, const ConfigMap&) {}
void NullPipelineCallbacks::OnDatastoreNotReady() {}
void NullPipelineCallbacks::OnEncapUpdate(const tovak::config::EncapsulationFlags&) {}
void NullPipelineCallbacks::OnEndpointTierUpdate(const EndpointKey&, const model::Value&,
                                                 const std::vector<EndpointComputedDataPtr>&,
                                                 const std::optional<EndpointBGPPeer>&, const std::vector<TierInfo>&) {}
// The pointer is never dereferenced, so null is accepted as readily as a configuration.
void NullPipelineCallbacks::OnGlobalBGPConfigUpdate(const api::BGPConfiguration*) {}
void NullPipelineCallbacks::OnHostMetadataRemove(const std::string&) {}
void NullPipelineCallbacks::OnHostMetadataUpdate(const std::string&, const HostInfo&) {}
void NullPipelineCallbacks::OnIPPoolRemove(const model::IPPoolKey&) {}
// The pool arrives as a shared_ptr by value, so this call holds a share while it runs and drops it
// on return; nothing here keeps the pool alive afterwards.
void NullPipelineCallbacks::OnIPPoolUpdate(const model::IPPoolKey&, std::shared_ptr<const model::IPPool>) {}
void NullPipelineCallbacks::OnNamespaceRemove(const tovak::types::NamespaceID&) {}
void NullPipelineCallbacks::OnNamespaceUpdate(std::shared_ptr<const pb::NamespaceUpdate>) {}
void NullPipelineCallbacks::OnServiceAccountRemove(const tovak::types::ServiceAccountID&) {}
void NullPipelineCallbacks::OnServiceAccountUpdate(std::shared_ptr<const pb::ServiceAccountUpdate>) {}
void NullPipelineCallbacks::OnServiceRemove(std::shared_ptr<const pb::ServiceRemove>) {}
void NullPipelineCallbacks::OnServiceUpdate(std::shared_ptr<const pb::ServiceUpdate>) {}
void NullPipelineCallbacks::OnWireguardRemove(const std::string&) {}
void NullPipelineCallbacks::OnWireguardUpdate(const std::string&, std::shared_ptr<const model::Wireguard>) {}
void NullPipelineCallbacks::OnIPSetAdded(const std::string&, pb::IPSetUpdate::IPSetType) {}
void NullPipelineCallbacks::OnIPSetMemberAdded(const std::string&, const IPSetMember&) {}
void NullPipelineCallbacks::OnIPSetMemberRemoved(const std::string&, const IPSetMember&) {}
void NullPipelineCallbacks::OnIPSetRemoved(const std::string&) {}
void NullPipelineCallbacks::OnPolicyActive(const model::PolicyKey&, const ParsedRules&) {}
void NullPipelineCallbacks::OnPolicyInactive(const model::PolicyKey&) {}
void NullPipelineCallbacks::OnProfileActive(const model::ProfileRulesKey&, const ParsedRules&) {}
void NullPipelineCallbacks::OnProfileInactive(const model::ProfileRulesKey&) {}
void NullPipelineCallbacks::OnRouteRemove(const std::string&) {}
void NullPipelineCallbacks::OnRouteUpdate(std::shared_ptr<const pb::RouteUpdate>) {}
void NullPipelineCallbacks::OnVTEPRemove(const std::string&) {}
void NullPipelineCallbacks::OnVTEPUpdate(std::shared_ptr<const pb::VXLANTunnelEndpointUpdate>) {}

}  // namespace nerova::tests::calc
