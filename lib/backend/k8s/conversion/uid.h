#pragma once
// lib/backend/k8s/conversion/uid.h: the UID of a resource stored as, or built from, a
// Kubernetes object.
//
//   NEROVA_TRY(std::string uid, ConvertUID("01020304-0506-4708-890a-0b0c0d0e0f10"));
//   // uid == "8040c020-a060-4710-8950-d030b070f008"; ConvertUID(uid) gives the first back
//
// The system's resource does not carry its Kubernetes object's UID but another UUID derived
// from it: every byte with its bit order reversed, except bytes 6 and 8, which hold the
// version and the variant, so the result is a UUID of the same version and variant. The
// mapping is its own inverse. Pure functions, safe from any thread.

#include "lib/std/errors/errors.h"
#include "lib/std/uuid/uuid.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::backend::k8s::conversion {

/// The converted UID in canonical form (36 characters, lower case). uid may be any form the
/// UUID parser reads: canonical in either case, in braces, behind "urn:uuid:", or 32 digits
/// without dashes. "failed to parse UID for resource: <the parser's error>" otherwise, exposing
/// that error.
Result<std::string> ConvertUID(std::string_view uid);
/// ConvertUID, except that the empty uid gives the empty text.
Result<std::string> ConvertUIDIfSet(std::string_view uid);

/// The UUID of bytes with each byte's bits reversed (bit 0 becomes bit 7 and so on), except
/// bytes 6 and 8, which are kept.
stdx::uuid::UUID ReverseUID(const std::array<uint8_t, 16>& bytes);

}  // namespace nerova::backend::k8s::conversion
