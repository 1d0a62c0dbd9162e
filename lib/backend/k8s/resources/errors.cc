/*
 * Maps a failure of the Kubernetes client to the datastore's typed errors, handing the original
 * error on to the new one along with the caller's identifier, which only authorization failures
 * omit. The checks run in order and the first match decides: status predicates first, then the
 * fields named in the error's causes, and a general datastore error for the rest. An expired error
 * is returned as it came.
 */
#include "lib/backend/k8s/resources/errors.h"

#include "lib/errors/errors.h"
#include "platform/k8s/client/status_error.h"

#include <string_view>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;

constexpr std::string_view kCauseFieldValueInvalid = "FieldValueInvalid";
constexpr std::string_view kFieldUID = "metadata.uid";
constexpr std::string_view kFieldResourceVersion = "metadata.resourceVersion";

enum class InvalidField { kNone, kUID, kResourceVersion };

// Which of the two identity fields the top error's causes all name, if they do.
InvalidField InvalidIdentityField(const Error& err) {
  const auto* statusError = dynamic_cast<const client::StatusError*>(&err.Info());
  if (statusError == nullptr || !statusError->GetStatus().details) {
    return InvalidField::kNone;
  }
  const auto& causes = statusError->GetStatus().details->causes;
  // Without this check an empty list would pass the loop and be reported as a resourceVersion
  // problem.
  if (causes.empty()) {
    return InvalidField::kNone;
  }
  bool uid = false;
  for (const auto& cause : causes) {
    if (cause.type != kCauseFieldValueInvalid) {
      return InvalidField::kNone;
    }
    if (cause.field == kFieldUID) {
      uid = true;
    } else if (cause.field != kFieldResourceVersion) {
      // One cause about another field makes the whole error an ordinary one.
      return InvalidField::kNone;
    }
  }
  // When the causes name both fields the UID wins, so the result is a missing resource, not an
  // update conflict.
  return uid ? InvalidField::kUID : InvalidField::kResourceVersion;
}

}  // namespace

Error K8sErrorToNerova(Error err, const errors::AnyValue& identifier) {
  // The client's predicates match a reason, or a bare code when the reason is undefined;
  // "AlreadyExists" and "Expired" are matched by their reason alone.
  if (client::IsAlreadyExists(err)) {
    return Error::Make<errors::ErrorResourceAlreadyExists>(std::move(err), identifier);
  }
  if (client::IsNotFound(err)) {
    return Error::Make<errors::ErrorResourceDoesNotExist>(std::move(err), identifier);
  }
  if (client::IsForbidden(err) || client::IsUnauthorized(err)) {
    return Error::Make<errors::ErrorConnectionUnauthorized>(std::move(err));
  }
  if (client::IsConflict(err)) {
    // A failed UID precondition means the name now belongs to a different object, so the one the
    // caller meant no longer exists.
    if (err.Message().find("UID in precondition") != std::string::npos) {
      return Error::Make<errors::ErrorResourceDoesNotExist>(std::move(err), identifier);
    }
    return Error::Make<errors::ErrorResourceUpdateConflict>(std::move(err), identifier);
  }
  if (client::IsExpired(err)) {
    return err;
  }
  switch (InvalidIdentityField(err)) {
    case InvalidField::kUID:
      return Error::Make<errors::ErrorResourceDoesNotExist>(std::move(err), identifier);
    case InvalidField::kResourceVersion:
      return Error::Make<errors::ErrorResourceUpdateConflict>(std::move(err), identifier);
    case InvalidField::kNone:
      break;
  }
  return Error::Make<errors::ErrorDatastoreError>(std::move(err), identifier);
}

}  // namespace nerova::backend::k8s::resources
