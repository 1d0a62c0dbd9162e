/*
 * Converts between apiVersion texts and their group and version parts, joining with a slash only
 * when the group is not empty. ParseGroupVersion reports malformed text as an error;
 * FromAPIVersionAndKind builds on it but drops that error, so its callers see an empty group
 * version instead.
 */
#include "platform/k8s/runtime/schema.h"

#include "lib/std/gofmt/excerpt.h"

#include <string>

namespace nerova::platform::k8s::runtime {

std::string GroupVersion::String() const {
  if (group.empty()) {
    return version;
  }
  return group + "/" + version;
}

GroupVersionKind GroupVersion::WithKind(std::string_view kind) const { return {group, version, std::string(kind)}; }

std::string GroupVersionKind::String() const { return group + "/" + version + ", Kind=" + kind; }

Result<GroupVersion> ParseGroupVersion(std::string_view text) {
  if (text.empty() || text == "/") {
    return GroupVersion{};
  }
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return GroupVersion{"", std::string(text)};
  }
  // The split below cuts at the first slash, so without this check "a/b/c" would become group "a"
  // and version "b/c".
  if (text.find('/', slash + 1) != std::string_view::npos) {
    return Error::New("invalid group version " + stdx::gofmt::QuoteExcerpt(text) + ": more than one \"/\"");
  }
  return GroupVersion{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

GroupVersionKind FromAPIVersionAndKind(std::string_view apiVersion, std::string_view kind) {
  auto gv = ParseGroupVersion(apiVersion);
  if (!gv) {
    return {"", "", std::string(kind)};
  }
  return gv->WithKind(kind);
}

}  // namespace nerova::platform::k8s::runtime
