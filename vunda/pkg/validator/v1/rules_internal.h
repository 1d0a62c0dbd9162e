#pragma once
// vunda/pkg/validator/v1/rules_internal.h: the legacy validator's patterns and rules. Included
// only by vunda/pkg/validator/v1/*.cc and the folder's tests.

#include "lib/net/ip.h"
#include "platform/validator/validator.h"

#include <re2/re2.h>

namespace nerova::vunda::pkg::validator::v1::internal {

/// The patterns and the two link-local networks, made once on first use.
struct Patterns {
  Patterns();

  RE2 labelValue;
  /// name, tag.
  RE2 name;
  RE2 namespacedName;
  RE2 interfaceName;
  RE2 action;
  RE2 backendAction;
  RE2 protocolName;
  RE2 ipIpMode;
  net::IPNet linkLocalV4;
  net::IPNet linkLocalV6;
};
const Patterns& GetPatterns();

/// Registers the 14 tag rules; a registration that fails is logged at panic level.
void RegisterTagRules(platform::validator::Validator& validator);
/// Registers the struct rules of the legacy records.
void RegisterRecordRules(platform::validator::Validator& validator);
/// Registers the struct rules of protocols, ports and the model's rules and endpoint ports.
void RegisterModelRules(platform::validator::Validator& validator);

/// The process-wide instance.
const platform::validator::Validator& Instance();

}  // namespace nerova::vunda::pkg::validator::v1::internal
