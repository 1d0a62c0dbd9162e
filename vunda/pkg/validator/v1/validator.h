#pragma once
// vunda/pkg/validator/v1/validator.h: the legacy v1 validator, the check the agent's validation
// filter makes of every datastore value that is not a v3 resource (the v1 model values) and of
// the legacy v1 records.
//
//   Validate   the value's tag rules and struct rules; one ErrorValidation listing every
//              offending field, none when it passes
//
//   backend::model::EndpointPort port{.name = "http", .protocol = Protocol::FromName("TCP"), .port = 80};
//   Result<void> r = v1::Validate(port);
//   // ErrorValidation, one field: EndpointPort.Protocol = 'TCP'
//   //   (EndpointPort protocol must be 'tcp' or 'udp' or 'sctp'.)
//
// A failed tag rule gives its field with an empty reason; a struct rule's finding its own
// reason. The instance, its rules and patterns are made once, on first use, and never change;
// Validate may be called from any number of threads at once.

#include "lib/std/errors/errors.h"
#include "platform/validator/validator.h"

namespace nerova::vunda::pkg::validator::v1 {

namespace internal {
Result<void> Validate(platform::validator::Value value);
}  // namespace internal

/// value is a record (or a present reference to one); anything else fails with one field
/// naming what it is.
template <class T>
Result<void> Validate(const T& value) {
  return internal::Validate(platform::validator::Value::Of(value));
}
/// The same for a reference; a null one fails with one field.
template <class T>
Result<void> Validate(const T* value) {
  return value == nullptr ? internal::Validate(platform::validator::Value()) : Validate(*value);
}

}  // namespace nerova::vunda::pkg::validator::v1
