#pragma once
// lib/backend/k8s/resources/errors.h: failures of the Kubernetes API server as the typed
// datastore errors.
//
//   auto created = rest.Create(ctx, {.resource = "ippools"}, body);
//   if (!created) return K8sErrorToNerova(std::move(created).error(), key);
//   // AlreadyExists -> errors::ErrorResourceAlreadyExists{err, key}, ...
//
// Every per-kind client of the Kubernetes backend passes each failure of the API server
// through K8sErrorToNerova, so that callers react to "already exists", "does not exist",
// "update conflict" and "unauthorized" the same way with either backend.

#include "lib/errors/any_value.h"
#include "lib/std/errors/errors.h"

namespace nerova::backend::k8s::resources {

/// The typed error of an API failure, deciding by the first of these that holds (the reason
/// and code are those of the status the error or any error it wraps carries; a reason counts
/// as undefined when it is not one the API defines, the empty one included):
///   1. reason "AlreadyExists": ErrorResourceAlreadyExists;
///   2. reason "NotFound", or code 404 with an undefined reason: ErrorResourceDoesNotExist;
///   3. "Forbidden" or "Unauthorized" (or 403 or 401 with an undefined reason):
///      ErrorConnectionUnauthorized, which carries no identifier;
///   4. "Conflict" (or 409 with an undefined reason) whose message holds "UID in precondition":
///      ErrorResourceDoesNotExist; any other conflict: ErrorResourceUpdateConflict;
///   5. reason "Expired": err itself, unchanged, so callers can start again without a revision;
///   6. err itself (not one it wraps) is a status error whose details list causes, each of type
///      "FieldValueInvalid" on "metadata.uid" or "metadata.resourceVersion": with one on
///      "metadata.uid", ErrorResourceDoesNotExist; with all on "metadata.resourceVersion",
///      ErrorResourceUpdateConflict;
///   7. anything else: ErrorDatastoreError.
/// Each typed error wraps err (it unwraps to it) and, but for 3, carries identifier (a key or
/// list options).
Error K8sErrorToNerova(Error err, const errors::AnyValue& identifier);

}  // namespace nerova::backend::k8s::resources
