#pragma once
// lib/backend/syncersv1/updateprocessors/endpoints.h: endpoints, network sets and IP pools as
// the v1 values the policy agent reads.
//
//   ConvertWorkloadEndpointV3ToV1Key / ...V2ToV1Value   workload endpoints (simple processor)
//   ConvertNetworkSetV2ToV1Key / ...V2ToV1Value         namespaced network sets (simple)
//   ConvertHostEndpointV3ToV1, ConvertGlobalNetworkSetV3ToV1, ConvertIPPoolV2ToV1
//                                                       whole pairs (conflict-resolving caches)
//   ConvertV2ToV1IPNAT, HandleQoSControlsAnnotations, EndpointPortProtocol
//   New...UpdateProcessor                               the processor of each kind
//
//   auto processor = NewHostEndpointUpdateProcessor();
//   api::ProcessResult r = processor->Process(pair);
//   // r.pairs[0]: HostEndpointKey{spec.node, name} holding a model::HostEndpoint
//
// Endpoint ports name their protocol as the v1 model does: a name lower-cased, and the port
// protocols 6, 17 and 132 (as numbers or numeric texts) as "tcp", "udp" and "sctp", so that the
// legacy validator downstream accepts every port a resource may carry. Bad entries inside
// lists degrade instead of failing: unparsable expected addresses, NAT pairs and set nets are
// dropped, and a bad DSCP annotation drops the QoS controls. Converters are stateless.

#include "api/numorstring/protocol.h"
#include "lib/apis/internalapi/qos_controls.h"
#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/values.h"
#include "lib/backend/syncersv1/updateprocessors/updateprocessors.h"
#include "lib/std/errors/errors.h"
#include "lib/std/sortedmap/map.h"

#include <optional>
#include <string_view>

namespace nerova::backend::syncersv1::updateprocessors {

/// WorkloadEndpointKey from the four parts of the name and the namespace; "not enough
/// information provided to create v1 Workload Endpoint Key" otherwise.
Result<model::Key> ConvertWorkloadEndpointV3ToV1Key(std::string_view name, std::string_view namespaceName,
                                                    std::string_view kind);
/// A workload endpoint as a model::WorkloadEndpoint; no value while it has no IP network; the
/// parser's error for a network, gateway, MAC or allowed source prefix that does not parse.
Result<model::Value> ConvertWorkloadEndpointV2ToV1Value(const model::Value& value);

/// NetworkSetKey "<namespace>/<name>"; "Missing Name or Namespace field to create a v1
/// NetworkSet Key" without either.
Result<model::Key> ConvertNetworkSetV2ToV1Key(std::string_view name, std::string_view namespaceName,
                                              std::string_view kind);
/// A namespaced network set as a model::NetworkSet: its nets, its labels with the namespace
/// label set to its namespace, and the namespace's profile "kns.<namespace>".
Result<model::Value> ConvertNetworkSetV2ToV1Value(const model::Value& value);

/// A host endpoint as HostEndpointKey{node, name} holding a model::HostEndpoint.
Result<model::KVPair> ConvertHostEndpointV3ToV1(const model::KVPair& kv);
/// A global network set as NetworkSetKey{name} holding a model::NetworkSet.
Result<model::KVPair> ConvertGlobalNetworkSetV3ToV1(const model::KVPair& kv);
/// An IP pool as IPPoolKey{CIDR} holding a model::IPPool (the v1 pool conversion).
Result<model::KVPair> ConvertIPPoolV2ToV1(const model::KVPair& kv);

/// The NAT pair of two address texts; nothing when either does not parse.
std::optional<model::IPNAT> ConvertV2ToV1IPNAT(std::string_view internalIP, std::string_view externalIP);

/// The QoS controls of a host endpoint's annotations: only the DSCP of the DSCP annotation
/// (a class name in any case as the table spells it); nothing without the annotation; nothing
/// and the joined "error parsing DSCP annotation: ..." error when it does not validate.
Result<std::optional<apis::internalapi::QoSControls>> HandleQoSControlsAnnotations(
    const stdx::sortedmap::StringMap& annotations);

/// The protocol of an endpoint port in v1 form: 6, 17 and 132 (number or numeric text) as
/// "tcp", "udp" and "sctp", a name lower-cased, another number unchanged.
nerova::api::numorstring::Protocol EndpointPortProtocol(const nerova::api::numorstring::Protocol& protocol);

/// The processors of these kinds.
api::SyncerUpdateProcessorPtr NewWorkloadEndpointUpdateProcessor();
api::SyncerUpdateProcessorPtr NewNetworkSetUpdateProcessor();
api::SyncerUpdateProcessorPtr NewHostEndpointUpdateProcessor();
api::SyncerUpdateProcessorPtr NewGlobalNetworkSetUpdateProcessor();
api::SyncerUpdateProcessorPtr NewIPPoolUpdateProcessor();

}  // namespace nerova::backend::syncersv1::updateprocessors
