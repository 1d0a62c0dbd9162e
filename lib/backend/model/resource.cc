/*
 * Maps resource keys and list options to datastore paths and back, with a registry of kinds at the
 * centre. The registry is built on the first look-up and gives each kind its plural, path root and
 * decoder. Keys look their kind up to write paths, decode stored bytes and report the record type;
 * list options produce the root to list and then turn each listed path back into a key. Keys
 * return an error for an unregistered kind, whereas the path functions of list options panic.
 */
#include "lib/backend/model/resource.h"

#include "api/constants/constants.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/backend/model/path_text.h"
#include "lib/backend/model/resource_registry_internal.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"

#include <absl/strings/ascii.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace nerova::backend::model {
namespace {

namespace internalapi = apis::internalapi;
namespace log = platform::log;
using stdx::gofmt::ExcerptOf;

using internal::AppendText;
using internal::GroupPathPrefix;
using internal::JoinText;
using internal::kMaxKindLength;
using internal::RegisteredResourceInfo;
using internal::Registry;

constexpr std::string_view kPathPrefix = "/nerova/resources/v3/";

Registry BuildRegistry() {
  Registry r;
  internal::RegisterPolicyKinds(r);
  internal::RegisterConfigurationKinds(r);
  internal::RegisterInternalKinds(r);
  return r;
}

// A function-local static is initialised once even when several threads arrive together, and it is
// const afterwards, so readers need no lock.
const Registry& GetRegistry() {
  static const Registry registry = BuildRegistry();
  return registry;
}

// The entry of kind, lower-cased on the stack so that a look-up allocates nothing.
const RegisteredResourceInfo* FindKind(std::string_view kind) {
  // This check must come before the copy, since the buffer has room for kMaxKindLength characters.
  // CheckLengths refuses longer kinds, so a longer name has no entry to find.
  if (kind.size() > kMaxKindLength) {
    return nullptr;
  }
  // The array starts uninitialised; only the first kind.size() characters are written, and the
  // view used for the look-up covers exactly those.
  std::array<char, kMaxKindLength> lower;
  for (size_t i = 0; i < kind.size(); ++i) {
    lower[i] = absl::ascii_tolower(kind[i]);
  }
  const Registry& registry = GetRegistry();
  const auto found = registry.byKind.find(std::string_view(lower.data(), kind.size()));
  return found == registry.byKind.end() ? nullptr : found->second;
}

// The entry of a list's kind; an unregistered kind is a programming error.
const RegisteredResourceInfo& MustFindKind(const std::string& kind) {
  const RegisteredResourceInfo* info = FindKind(kind);
  if (info == nullptr) {
    const std::string message = "Unexpected resource kind: " + kind;
    log::Panic(message);
    throw Panic(message);  // a panic-level line always throws; this keeps the promise if not
  }
  return *info;
}

// Splits text at "/" into exactly out.size() non-empty segments: true when it holds exactly
// that many, none of them empty.
template <size_t N>
bool SplitSegments(std::string_view text, std::array<std::string_view, N>& out) {
  for (size_t i = 0; i < N; ++i) {
    const size_t slash = text.find('/');
    const bool last = i + 1 == N;
    // A slash must follow every segment but the last, and none may follow the last. With N = 3,
    // "a/b" fails at the second segment for want of a slash, and "a/b/c/d" fails at the third
    // because one is left over.
    if (last != (slash == std::string_view::npos)) {
      return false;
    }
    // The segments are views into the caller's text and are valid only as long as it is. After a
    // false return, out may be partly filled.
    out[i] = last ? text : text.substr(0, slash);
    if (out[i].empty()) {
      return false;
    }
    text.remove_prefix(last ? text.size() : slash + 1);
  }
  return true;
}

}  // namespace

namespace internal {

// Built on first call, so it is ready while the registry's entries are being constructed. It ends
// in "/", which lets a plural be appended directly.
const std::string& GroupPathPrefix() {
  static const std::string prefix = JoinText(kPathPrefix, api::constants::kGroup, "/");
  return prefix;
}

// pathRoot_ is built from the member plural_, because the parameter has been moved from by then.
// This relies on plural_ being declared before pathRoot_ in the class. The root has no trailing
// slash.
RegisteredResourceInfo::RegisteredResourceInfo(std::string plural, std::string kindLower, std::string kind)
    : plural_(std::move(plural)),
      kindLower_(std::move(kindLower)),
      kind_(std::move(kind)),
      pathRoot_(JoinText(GroupPathPrefix(), plural_)) {}

// Keeps the limit that the fixed buffer in FindKind depends on, throwing Panic for a name that is
// too long.
void Registry::CheckLengths(std::string_view kind, std::string_view plural) {
  if (kind.size() > kMaxKindLength || plural.size() > kMaxKindLength) {
    throw Panic("resource kind or plural too long to register: " + std::string(kind));
  }
}

// Both maps hold plain pointers and entries owns the objects, so the move has to come last:
// entry.get() would be null after it. When a kind or plural is added twice, the later entry takes
// over in the map, while the earlier one stays owned and pointers to it remain valid.
void Registry::Add(std::unique_ptr<const RegisteredResourceInfo> entry) {
  byKind.insert_or_assign(entry->KindLower(), entry.get());
  byPlural.insert_or_assign(entry->Plural(), entry.get());
  entries.push_back(std::move(entry));
}

}  // namespace internal

const ResourceInfo* ResourceInfoForKind(std::string_view kind) { return FindKind(kind); }

// The plural is compared as given, with no lower-casing, unlike the look-up by kind.
const ResourceInfo* ResourceInfoForPlural(std::string_view plural) {
  const Registry& registry = GetRegistry();
  const auto found = registry.byPlural.find(plural);
  return found == registry.byPlural.end() ? nullptr : found->second;
}

bool IsNamespaced(std::string_view kind) {
  // This table decides the path layout, the key's text and how listed paths are split, so a new
  // namespaced kind has to be added here as well as registered.
  static constexpr std::string_view kNamespaced[] = {
      kKindNetworkSet,
      internalapi::kKindLiveMigration,
      kKindNetworkPolicy,
      internalapi::kKindWorkloadEndpoint,
      kKindKubernetesService,
      kKindStagedNetworkPolicy,
      kKindKubernetesEndpointSlice,
      kKindKubernetesNetworkPolicy,
      kKindStagedKubernetesNetworkPolicy,
  };
  for (std::string_view namespaced : kNamespaced) {
    if (kind == namespaced) {
      return true;
    }
  }
  return false;
}

std::string ResourceKey::String() const {
  if (IsNamespaced(kind)) {
    return JoinText(kind, "(", namespaceName, "/", name, ")");
  }
  // A namespace set on a cluster-wide kind is left out here, as it is from the path.
  return JoinText(kind, "(", name, ")");
}

Result<std::string> ResourceKey::DefaultPath() const { return DefaultDeletePath(); }

Result<std::string> ResourceKey::DefaultDeletePath() const {
  const RegisteredResourceInfo* info = FindKind(kind);
  if (info == nullptr) {
    return Error::New("couldn't convert key: " + String());
  }
  if (IsNamespaced(kind)) {
    return JoinText(info->PathRoot(), "/", namespaceName, "/", name);
  }
  return JoinText(info->PathRoot(), "/", name);
}

Result<Value> ResourceKey::ParseValue(std::string_view bytes) const {
  const RegisteredResourceInfo* info = FindKind(kind);
  if (info == nullptr) {
    return Error::New("unknown resource kind: " + kind);
  }
  // The key goes along with the bytes so that the decoder can use its name and mention it in a log
  // line.
  return info->ParseStoredValue(*this, bytes);
}

Result<ValueType> ResourceKey::GetValueType() const {
  const RegisteredResourceInfo* info = FindKind(kind);
  if (info == nullptr) {
    return Error::New("unknown resource kind: " + kind);
  }
  return info->TypeOf();
}

// Checks go from cheap to specific: group prefix, segment count, plural, namespace, name. The kind
// is resolved first, so an unregistered one throws even when the path would not have matched.
std::optional<Key> ResourceListOptions::KeyFromDefaultPath(std::string_view path) const {
  const RegisteredResourceInfo& info = MustFindKind(kind);
  const bool namespaced = IsNamespaced(kind);
  std::array<std::string_view, 3> segments;  // plural, [namespace,] name
  bool matched = false;
  if (namespaced) {
    log::Debugf("Get Namespaced Resource key from %s", ExcerptOf{path});
  } else {
    log::Debugf("Get Global Resource key from %s", ExcerptOf{path});
  }
  if (path.starts_with(GroupPathPrefix())) {
    const std::string_view rest = path.substr(GroupPathPrefix().size());
    if (namespaced) {
      matched = SplitSegments(rest, segments);
    } else {
      std::array<std::string_view, 2> global;
      matched = SplitSegments(rest, global);
      // Placed in the same three slots as a namespaced path, with an empty namespace, so the
      // checks below serve both layouts and the resulting key has no namespace.
      segments = {global[0], std::string_view(), global[1]};
    }
  }
  if (!matched) {
    log::Debug("Didn't match regex");
    return std::nullopt;
  }
  const auto [plural, pathNamespace, pathName] = segments;
  if (plural != info.Plural()) {
    log::Debugf("Didn't match kind %s != %s", ExcerptOf{plural}, info.Plural());
    return std::nullopt;
  }
  // An empty namespaceName accepts paths from all namespaces, and for a cluster-wide kind the
  // option is ignored.
  if (namespaced && !namespaceName.empty() && pathNamespace != namespaceName) {
    log::Debugf("Didn't match namespace %s != %s", ExcerptOf{namespaceName}, ExcerptOf{pathNamespace});
    return std::nullopt;
  }
  // With name "web", prefix accepts "web" and "web-1", while an exact match accepts "web" alone.
  // An empty name accepts any.
  if (!name.empty()) {
    if (prefix) {
      if (!pathName.starts_with(name)) {
        log::Debugf("Didn't match name prefix %s != prefix(%s)", ExcerptOf{name}, ExcerptOf{pathName});
        return std::nullopt;
      }
    } else if (pathName != name) {
      log::Debugf("Didn't match name %s != %s", ExcerptOf{name}, ExcerptOf{pathName});
      return std::nullopt;
    }
  }
  // The name and namespace are copied out of the path, so the key may outlive it.
  return Key(ResourceKey{.name = std::string(pathName), .namespaceName = std::string(pathNamespace), .kind = kind});
}

std::string ResourceListOptions::DefaultPathRoot() const {
  const RegisteredResourceInfo& info = MustFindKind(kind);
  std::string root = info.PathRoot();
  if (IsNamespaced(kind)) {
    // The name cannot follow the plural directly, because the namespace segment belongs between
    // them. The root stops at the plural, and KeyFromDefaultPath does the filtering by name.
    if (namespaceName.empty()) {
      return root;
    }
    AppendText(root, "/", namespaceName);
  }
  if (!name.empty()) {
    AppendText(root, "/", name);
  }
  return root;
}

bool ResourceListOptions::IsLastSegmentPrefix() const {
  // These conditions mirror DefaultPathRoot: without a namespace, a namespaced kind's root leaves
  // the name out, so its last segment is the whole plural. With namespace "prod" and name "web",
  // the root ends in "/prod/web", which may be just the start of a name.
  return prefix && !name.empty() && !kind.empty() && (!namespaceName.empty() || !IsNamespaced(kind));
}

std::string ResourceListOptions::String() const {
  // The text grows from the inside out: name "web" becomes "prod/web" with a namespace, then
  // "prod/web*" with prefix, and finally the kind and parentheses go around it.
  std::string text = name.empty() ? std::string("*") : name;
  if (!namespaceName.empty()) {
    text = namespaceName + "/" + text;
  }
  if (prefix) {
    text += "*";
  }
  if (labelSelector) {
    text += " matching ";
    if (auto selector = labelSelector->AsSelector()) {
      text += selector->String();
    } else {
      // A selector that does not check out is shown as it was given.
      auto given = stdx::json::Encode(*labelSelector);
      // If encoding fails too, a fixed text is used, so String() still returns something readable.
      text += given ? *given : std::string("<invalid selector>");
    }
  }
  return kind + "(" + text + ")";
}

}  // namespace nerova::backend::model
