#pragma once
// platform/k8s/runtime/register.h: the API machinery's own kinds in a group version.
//
//   NEROVA_CHECK(AddToGroupVersion(scheme, gv));   // WatchEvent, ListOptions, ... under gv

#include "lib/std/errors/errors.h"
#include "platform/k8s/runtime/scheme.h"
#include "platform/k8s/runtime/schema.h"

namespace nerova::platform::k8s::runtime {

/// Registers the watch-event, request-option and status kinds (WatchEvent, ListOptions,
/// GetOptions, DeleteOptions, Status) under gv, so that a client of gv's kinds can read watch
/// streams and send options. Refused only when gv already holds another type under one of
/// those kinds.
Result<void> AddToGroupVersion(Scheme& scheme, const GroupVersion& gv);

}  // namespace nerova::platform::k8s::runtime
