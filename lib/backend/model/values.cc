/*
 * Holds the out-of-line parts of the stored records: the quoted AS number's JSON hooks, the lookup
 * that turns a Value into an Endpoint view, and the records' codecs.
 */
#include "lib/backend/model/values.h"

#include "lib/backend/model/key.h"
#include "lib/std/json/json.h"

#include <string>

namespace nerova::backend::model {

void JsonEncode(stdx::json::Writer& w, const QuotedASNumber& as) { w.String(as.String()); }

Result<void> JsonDecode(const stdx::json::Value& node, QuotedASNumber& as) {
  // Decodes straight into the base part, which is enough because QuotedASNumber adds no members.
  return api::numorstring::JsonDecode(node, static_cast<api::numorstring::ASNumber&>(as));
}

std::optional<Endpoint> Endpoint::Of(const Value& value) {
  if (const auto* host = value.Get<HostEndpoint>()) {
    // *host is an lvalue, so this avoids the deleted rvalue constructor and stores the address of
    // the record itself.
    return Endpoint(*host);
  }
  if (const auto* workload = value.Get<WorkloadEndpoint>()) {
    return Endpoint(*workload);
  }
  return std::nullopt;
}

}  // namespace nerova::backend::model

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::EndpointPort);
// Each type listed here also carries NEROVA_JSON_CODEC in its struct; keep the two in step.
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::IPNAT);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::HostEndpoint);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::WorkloadEndpoint);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::HostMetadata);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::IPPool);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::ProfileRules);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::Profile);
// ProfileLabels has no entry, being an alias for an optional map without JsonFields.
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::NetworkSet);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::Wireguard);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::BGPPeer);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::Tier);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::StatusReport);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::HostEndpointStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::backend::model::WorkloadEndpointStatus);
