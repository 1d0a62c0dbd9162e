#pragma once
// lib/validator/v3/addresses_internal.h: the address parsing the tag rules share. Included only
// by lib/validator/v3/*.cc and the folder's tests.

#include "lib/net/validate.h"
#include "lib/std/errors/errors.h"

#include <string_view>

namespace nerova::validator::v3::internal {

// The address parsing of lib/net, under the names the tag rules use.
using net::IsStrictlyMasked;
using net::ParseNetwork;

}  // namespace nerova::validator::v3::internal
