#pragma once
// lib/backend/syncersv1/updateprocessors/tovak_config_render_internal.h: the texts the agent's
// v1 configuration gives each kind of `spec` value. Included only by this folder's sources and
// tests (the configuration processor and ExtractTovakConfigFields share them).

#include "api/tovak_configuration.h"

#include <absl/functional/function_ref.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::syncersv1::updateprocessors::internal {

/// The v1 names of the `spec` fields that have one, in declaration order.
const std::vector<std::string_view>& TovakConfigNames();

/// Calls visit(v1 name, text) for every `spec` field that has a v1 name, in declaration order;
/// text is empty when the field has no value (unset, an empty text, or a form that gives none).
void VisitTovakConfigFields(const nerova::api::TovakConfigurationSpec& spec,
                            absl::FunctionRef<void(std::string_view name, std::optional<std::string>&& text)> visit);

/// d as a number of seconds (whole seconds plus the remaining nanoseconds / 1e9) or of
/// milliseconds (whole milliseconds plus the remaining nanoseconds / 1e6), in Go's shortest
/// float form.
std::string DurationNumber(std::chrono::nanoseconds d, nerova::api::DurationUnit unit);

/// "none" for an empty list; else "proto:port", "proto:net:port" or "proto:[net]:port" (IPv6
/// net) per entry, protocol lower-cased, joined with ",". An entry whose net does not parse is
/// logged and left out (never opened to every address); when every entry is left out the text
/// is "none" as well.
std::string ProtoPortsText(const std::vector<nerova::api::ProtoPort>& ports);

/// Nothing for an empty list; else "name=timeout" per override (Go's duration text), joined
/// with ",".
std::optional<std::string> HealthTimeoutOverridesText(const std::vector<nerova::api::HealthTimeoutOverride>& overrides);

/// "Name=value" for each set timeout, in declaration order, joined with ",".
std::string ConntrackTimeoutsText(const nerova::api::BPFConntrackTimeouts& timeouts);

}  // namespace nerova::backend::syncersv1::updateprocessors::internal
