#pragma once
// platform/gotemplate/builtins_internal.h: the built-in functions of the template
// language. Internal to platform/gotemplate.

#include "lib/std/errors/errors.h"
#include "platform/gotemplate/value.h"

namespace nerova::platform::gotemplate::internal {

/// and, call, html, index, slice, js, len, not, or, print, printf, println, urlquery, eq,
/// ge, gt, le, lt and ne. The executor evaluates and and or itself (they stop at the first
/// deciding argument); their entries give the argument rules.
const FuncMap& Builtins();

/// Whether value may be passed for a parameter of type (nil aside).
bool IsAssignable(const Value& value, Type type);
/// Whether nil may be passed for type (interface, list and map types).
bool CanBeNil(Type type);
/// What nil becomes for type: an empty list or map, or nil.
Value ZeroOf(Type type);

/// Go's conversion of a call argument to a parameter type: nil becomes the empty list or
/// map where the type allows it; otherwise "value is nil; should be of type T" or
/// "value has type U; should be T".
Result<Value> PrepareArg(const Value& value, Type type);

}  // namespace nerova::platform::gotemplate::internal
