// platform/k8s/meta/duration.cc: the duration's JSON form.

#include "platform/k8s/meta/duration.h"

#include "lib/std/gofmt/duration.h"
#include "lib/std/json/reader.h"

#include <string>

namespace nerova::platform::k8s::meta {

void JsonEncode(stdx::json::Writer& w, const Duration& d) { w.String(stdx::gofmt::FormatDuration(d.duration)); }

Result<void> JsonDecode(const stdx::json::Value& node, Duration& d) {
  // Returning before any assignment is what keeps a preset value, say 5s, when the JSON holds
  // null.
  if (node.IsNull()) {
    return Ok();
  }
  std::string text;
  // Only a string passes, so a bare 30 fails instead of counting as nanoseconds.
  NEROVA_CHECK(stdx::json::DecodeValue(node, text));
  NEROVA_TRY(d.duration, stdx::gofmt::ParseDuration(text));
  return Ok();
}

}  // namespace nerova::platform::k8s::meta
