#include "lib/backend/model/values.h"

#include "lib/backend/model/key.h"

#include <string>

namespace nerova::backend::model {

void JsonEncode(stdx::json::Writer& w, const QuotedASNumber& as) { w.String(as.String()); }

Result<void> JsonDecode(const stdx::json::Value& node, QuotedASNumber& as) {
  return api::numorstring::JsonDecode(node, static_cast<api::numorstring::ASNumber&>(as));
}

std::optional<Endpoint> Endpoint::Of(const Value& value) {
  if (const auto* host = value.Get<HostEndpoint>()) {
    return Endpoint(*host);
  }
  if (const auto* workload = value.Get<WorkloadEndpoint>()) {
    return Endpoint(*workload);
  }
  return std::nullopt;
}

}  // namespace nerova::backend::model
