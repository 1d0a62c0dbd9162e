#pragma once
// lib/logrusr/flush_field_internal.h: the field that marks a flush request among log lines.
// Included only by lib/logrusr/*.cc.

#include <string_view>

namespace nerova::logrusr::internal {

/// A line carrying this field set to true asks the destinations to flush; it is never written.
inline constexpr std::string_view kFlushField = "__flush__";

}  // namespace nerova::logrusr::internal
