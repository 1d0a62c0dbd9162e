#pragma once
// tovak/config/config_internal.h: the configuration record's table of fields and the
// process-wide parameter table. Included only by tovak/config/*.cc and the folder's tests.

#include "tovak/config/config.h"
#include "tovak/config/param.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace nerova::tovak::config::internal {

/// One field of Config, in declaration order. The fields that are not parameters have an empty
/// tag and no accessors.
struct FieldInfo {
  std::string_view name;
  std::string_view tag;
  std::string_view typeName;  // the value type in words, for logs and descriptions
  ParamValue (*get)(const Config&) = nullptr;
  /// Stores a value of the field's type (no value: the zero value); false for another type.
  bool (*set)(Config&, const ParamValue&) = nullptr;
  /// SafeParamsEqual of the field in two records.
  bool (*equal)(const Config&, const Config&) = nullptr;
};

/// Every field of Config in declaration order: 220 parameters and 7 other fields.
std::span<const FieldInfo> Fields();

/// One parameter with the field it sets.
struct ParamEntry {
  ParamPtr param;
  const FieldInfo* field = nullptr;
};

/// The parameters of a list of fields, keyed by lower-cased name; read-only once built.
class ParamTable {
 public:
  /// Builds a parameter for every tagged field; the Panics of ParamForField, and "Invalid
  /// default value: <error>" for a default its parameter refuses.
  explicit ParamTable(std::span<const FieldInfo> fields);

  /// The parameters in the fields' order.
  const std::vector<ParamEntry>& Entries() const { return entries_; }
  /// The parameter of a lower-cased name, or null.
  const ParamEntry* FindLower(std::string_view lowerName) const;
  /// The parameter of a canonical name (exact spelling), or null.
  const ParamEntry* FindExact(std::string_view name) const;

 private:
  std::vector<ParamEntry> entries_;
  absl::flat_hash_map<std::string, size_t> byLowerName_;
  absl::flat_hash_map<std::string_view, size_t> byName_;
};

/// The process-wide table of Config's parameters, built by the first call (from any thread;
/// later calls wait for it).
const ParamTable& Params();

/// text, or "<redacted>" when IsSensitiveParam flags name: how every log line of resolution
/// and loading shows a raw or parsed value.
std::string LoggedValue(std::string_view name, std::string_view text);

}  // namespace nerova::tovak::config::internal
