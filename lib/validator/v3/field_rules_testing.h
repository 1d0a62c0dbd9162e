#pragma once
// lib/validator/v3/field_rules_testing.h: the list of field rules the resource records must
// carry, record by record, compiled once in field_rules_testing.cc (it names the description
// of every record). Test code only.

#include "platform/validator/type_info.h"

#include <string_view>
#include <vector>

namespace nerova::validator::v3::testing {

struct FieldRule {
  std::string_view name;
  std::string_view key;
  std::string_view tags;
};

struct RecordRules {
  const platform::validator::TypeInfo* type;
  std::string_view record;
  std::vector<FieldRule> fields;
};

// Every field rule that has an effect (tags of omitempty alone are left out), record by record.
const std::vector<RecordRules>& Expected();

}  // namespace nerova::validator::v3::testing
