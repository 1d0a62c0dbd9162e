#pragma once
// tovak/collector/lumivale/convert.h: a flow log as the flow record the flow aggregation
// service takes.
//
//   NEROVA_TRY(FlowPtr flow, ConvertFlowlogToLumivale(log));
//   client.Push(flow);
//
// The key carries the aggregated names and namespaces of both ends, the destination port and
// service, the protocol's name ("tcp", else the number), the reporting side, the verdict and
// the policy hits of both sets; the record carries the interval in whole Unix seconds, the
// labels of each end as one sorted "k=v,k=v" text, and the counters. Shared by the lumivale
// and the local socket reporters; safe from any thread.

#include "lib/std/errors/errors.h"
#include "lumivale/pkg/types/flow.h"
#include "tovak/collector/flowlog/flowlog.h"

#include <any>
#include <functional>
#include <string_view>

namespace nerova::tovak::collector::lumivale {

/// The record of fl. Fails with "unexpected reporter %q" or "unexpected action %q" (so a pass
/// verdict's empty action is refused); an unknown endpoint type is only warned about. A policy
/// text that does not parse as a hit is logged as "Failed to parse policy hit" and left out.
Result<::nerova::lumivale::types::FlowPtr> ConvertFlowlogToLumivale(const flowlog::FlowLog& fl);

/// A dispatcher's Report: value must hold a flowlog::FlowLogsPtr (anything else is logged as
/// "Unexpected kind of log dispatcher" at panic level). With debug logging dispatchLine is
/// logged with the field "num"; each flow log is converted and handed to push, or dropped with
/// the warning "Dropping invalid flow log".
void DispatchFlowLogs(const std::any& value, std::string_view dispatchLine,
                      const std::function<void(::nerova::lumivale::types::FlowPtr)>& push);

}  // namespace nerova::tovak::collector::lumivale
