#pragma once
// platform/k8s/client/raw_object.h: an API object read for writing back, kept whole.
//
//   RawObject<T>     the typed view of an object and the JSON document it came as
//   ApplyMergePatch  a JSON merge patch applied onto a document
//   SetAnnotations   a document's metadata.annotations replaced
//
//   NEROVA_TRY(auto node, nodes.GetRaw(ctx, "node-1"));
//   auto annotations = node.typed.metadata.annotations;
//   annotations["nerova.dev/IPv4Address"] = "10.0.0.1/24";
//   NEROVA_CHECK(node.SetAnnotations(annotations));
//   NEROVA_TRY(node, nodes.UpdateRaw(ctx, node));   // taints, conditions, unknown fields kept
//
// A record models only some of an object's fields, so writing the record back would erase
// the rest on the server. Changes are therefore made on the kept document, which is what is
// sent; the typed view is decoded again after each change. Key order is kept; numbers keep
// their value (a float may be rewritten in another, equal, form).

#include "lib/std/errors/errors.h"
#include "lib/std/json/json.h"
#include "lib/std/sortedmap/map.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::platform::k8s::client {

/// doc with patch applied (RFC 7386: objects merge, null removes a member, anything else
/// replaces); both must be JSON, doc an object.
Result<std::string> ApplyMergePatch(std::string_view doc, std::string_view patch);
/// doc with metadata.annotations replaced by annotations (left out when empty).
Result<std::string> SetAnnotations(std::string_view doc, const stdx::sortedmap::StringMap& annotations);

template <class T>
struct RawObject {
  T typed{};
  std::string raw;

  /// Decodes raw into the typed view; an error names what did not decode.
  static Result<RawObject> Parse(std::string raw) {
    RawObject object;
    NEROVA_CHECK(stdx::json::DecodeInto(raw, object.typed));
    object.raw = std::move(raw);
    return object;
  }

  /// Applies a JSON merge patch to the document and decodes the view again. On failure
  /// nothing changes.
  Result<void> MergePatch(std::string_view patch) {
    NEROVA_TRY(std::string patched, ApplyMergePatch(raw, patch));
    return Replace(std::move(patched));
  }

  /// Replaces metadata.annotations in the document and decodes the view again.
  Result<void> SetAnnotations(const stdx::sortedmap::StringMap& annotations) {
    NEROVA_TRY(std::string patched, client::SetAnnotations(raw, annotations));
    return Replace(std::move(patched));
  }

 private:
  Result<void> Replace(std::string patched) {
    T view{};
    NEROVA_CHECK(stdx::json::DecodeInto(patched, view));
    typed = std::move(view);
    raw = std::move(patched);
    return Ok();
  }
};

}  // namespace nerova::platform::k8s::client
