/*
 * Puts the shared meta records into a scheme through its plain template overload, which brings no
 * JSON codec and stops at the first refused type.
 */
#include "platform/k8s/runtime/register.h"

#include "platform/k8s/meta/options.h"
#include "platform/k8s/meta/status.h"
#include "platform/k8s/meta/watch_event.h"

namespace nerova::platform::k8s::runtime {

Result<void> AddToGroupVersion(Scheme& scheme, const GroupVersion& gv) {
  return scheme.AddKnownTypes<meta::WatchEvent, meta::ListOptions, meta::GetOptions, meta::DeleteOptions, meta::Status>(
      gv);
}

}  // namespace nerova::platform::k8s::runtime
