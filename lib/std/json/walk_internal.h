#pragma once
// lib/std/json/walk_internal.h: decoding straight from simdjson's On-Demand walk, without the
// tree in between (reader.h's Walk* templates over the steps here, which simdjson_reader.cc
// defines; simdjson's own headers stay out of every file that decodes).
//
// The walk reads what the tree reader reads and refuses what it refuses, value by value, in
// input order. It gives up (a step returns false) wherever the tree's way must answer instead:
// a text either reader refuses, a bound of the options passed, a value of the wrong type or out
// of range, a failing hook, a nesting too deep for the fast walk, a decode started inside
// another. DecodeInto then decodes the same text again by the tree, from the value as it was,
// so every error keeps Go's words and offsets and every value its exact result.

#include <cstddef>
#include <string_view>

#include "lib/std/json/document.h"

namespace nerova::stdx::json::internal {

class DecodeState;

/// One value of the text being walked (defined in simdjson_reader.cc). Each value is read by
/// exactly one step.
class WalkValue;

/// The value's kind, without reading it.
bool WalkPeek(WalkValue& value, Kind& kind);
/// Reads a null, bool, number or string into node as the tree reader would make it, with a
/// string's decoded text in text (valid until the next step); false for a container.
bool WalkScalar(WalkValue& value, Node& node, std::string_view& text);
/// Reads the value (of any kind) and gives its bytes as they are in the input.
bool WalkRaw(WalkValue& value, std::string_view& raw);
/// Reads the value without decoding it (a member no field takes); it is still checked.
bool WalkSkip(WalkValue& value);

using WalkHookFn = bool (*)(void* context, const Value& value);
/// Reads the value into a tree of its own and calls fn with it (a type's decode hook).
bool WalkHook(WalkValue& value, void* context, WalkHookFn fn);

using WalkCountFn = bool (*)(void* context, size_t count);
using WalkMemberFn = bool (*)(void* context, std::string_view key, WalkValue& value);
using WalkElementFn = bool (*)(void* context, size_t index, WalkValue& value);
/// The members of an object in input order; count (when not null) is first told how many.
bool WalkMembers(WalkValue& value, void* context, WalkCountFn count, WalkMemberFn fn);
/// The elements of an array in order; count is first told how many.
bool WalkElements(WalkValue& value, void* context, WalkCountFn count, WalkElementFn fn);

using WalkRootFn = bool (*)(void* target, WalkValue& root, DecodeState& st);
/// Decodes text, an object or an array, into target with fn straight from the walk; false when
/// the text must be decoded by the tree (target may then be partly decoded).
bool DecodeWalking(std::string_view text, const DecodeOptions& options, void* target, WalkRootFn fn);

}  // namespace nerova::stdx::json::internal
