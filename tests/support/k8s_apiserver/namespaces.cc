// tests/support/k8s_apiserver/namespaces.cc: namespaces as a cluster keeps them: the four it
// starts with, no object created in a namespace that does not exist or is being deleted, and the
// deletion of a namespace, which deletes everything in it before the namespace goes.

#include "tests/support/k8s_apiserver/server_internal.h"

#include "lib/std/gofmt/rfc3339.h"
#include "lib/std/uuid/uuid.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace nerova::tests::k8s_apiserver {
namespace {

const ResourceId kNamespaces{"", "v1", "namespaces"};

// The namespaces a cluster starts with.
constexpr std::string_view kInitialNamespaces[] = {"default", "kube-node-lease", "kube-public", "kube-system"};
// Those it never deletes.
constexpr std::string_view kImmortalNamespaces[] = {"default", "kube-public", "kube-system"};

// The metadata field of ns, or null.
const Json& Meta(const Json& ns, std::string_view field) {
  // Static because the function returns a reference, which must outlive the call. A field that is
  // absent and one that is explicitly null look the same to callers.
  static const Json kNone;
  auto meta = ns.find("metadata");
  if (meta == ns.end() || !meta->is_object()) {
    return kNone;
  }
  auto it = meta->find(std::string(field));
  return it == meta->end() ? kNone : *it;
}

// Goes by the timestamp alone; status.phase is not consulted.
bool Terminating(const Json& ns) { return !Meta(ns, "deletionTimestamp").is_null(); }

// Reads metadata.finalizers, not spec.finalizers, so the "kubernetes" entry that SeedNamespaces
// puts in spec does not hold a namespace back.
bool HeldByFinalizers(const Json& ns) {
  const Json& finalizers = Meta(ns, "finalizers");
  return finalizers.is_array() && !finalizers.empty();
}

}  // namespace

// The switch for the namespace rules below: when this is false, creates and deletes are not
// refused here and DeleteNamespace leaves the work to its caller.
bool ApiServer::State::KeepsNamespaces() {
  const internal::Collection* namespaces = Find(kNamespaces);
  return !options.freeNamespaces && namespaces != nullptr && namespaces->installed;
}

std::string ApiServer::State::Now() const {
  return stdx::gofmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now()));
}

// Stores each namespace under its bare name, the same key RefuseCreateIn looks up. The last
// argument is nullopt because there is no previous object.
void ApiServer::State::SeedNamespaces() {
  internal::Collection* namespaces = Find(kNamespaces);
  if (options.freeNamespaces || namespaces == nullptr) {
    return;
  }
  for (std::string_view name : kInitialNamespaces) {
    Commit(*namespaces, std::string(name), "ADDED",
           {{"apiVersion", "v1"},
            {"kind", "Namespace"},
            {"metadata", {{"name", name}, {"uid", stdx::uuid::New().String()}, {"creationTimestamp", Now()}}},
            {"spec", {{"finalizers", {"kubernetes"}}}},
            {"status", {{"phase", "Active"}}}},
           std::nullopt);
  }
}

// Gives the error reply for a create in ns, or nullopt to let it go on. A namespace that does not
// exist gives 404; one that is being deleted gives 403 with a NamespaceTerminating cause.
std::optional<internal::Reply> ApiServer::State::RefuseCreateIn(const ResourceInfo& info, std::string_view ns,
                                                                 std::string_view name) {
  if (!info.namespaced || !KeepsNamespaces()) {
    return std::nullopt;
  }
  // Find cannot return null here, as KeepsNamespaces has just tested for it.
  internal::Collection& namespaces = *Find(kNamespaces);
  auto it = namespaces.objects.find(std::string(ns));
  if (it == namespaces.objects.end()) {
    return internal::StatusReply(404, "NotFound", fmt::format("namespaces \"{}\" not found", ns),
                                 internal::Details(namespaces.info, ns, "namespaces"));
  }
  if (!Terminating(it->second)) {
    return std::nullopt;
  }
  const std::string why = fmt::format("unable to create new content in namespace {} because it is being terminated", ns);
  Json details = internal::Details(info, name, info.resource);
  details["causes"] = Json::array({{{"reason", "NamespaceTerminating"},
                                    {"message", fmt::format("namespace {} is being terminated", ns)},
                                    {"field", "metadata.namespace"}}});
  return internal::StatusReply(
      403, "Forbidden",
      name.empty() ? fmt::format("{} is forbidden: {}", internal::Qualified(info), why)
                   : fmt::format("{} \"{}\" is forbidden: {}", internal::Qualified(info), name, why),
      details);
}

// Only the immortal names are refused, so kube-node-lease can be deleted although a cluster starts
// with it.
std::optional<internal::Reply> ApiServer::State::RefuseNamespaceDelete(const ResourceInfo& info,
                                                                        std::string_view name) {
  if (ResourceId{info.group, info.version, info.resource} != kNamespaces || !KeepsNamespaces() ||
      std::find(std::begin(kImmortalNamespaces), std::end(kImmortalNamespaces), name) == std::end(kImmortalNamespaces)) {
    return std::nullopt;
  }
  return internal::StatusReply(403, "Forbidden",
                               fmt::format("namespaces \"{}\" is forbidden: this namespace may not be deleted", name),
                               internal::Details(info, name, "namespaces"));
}

// Returns nullopt when c is not the namespaces collection or the rules are off; otherwise the
// namespace as it stands afterwards. The key must exist, since at() throws without it.
std::optional<Json> ApiServer::State::DeleteNamespace(internal::Collection& c, const std::string& key) {
  if (ResourceId{c.info.group, c.info.version, c.info.resource} != kNamespaces || !KeepsNamespaces()) {
    return std::nullopt;
  }
  Json ns = c.objects.at(key);
  // The mark is committed before the contents go, so RefuseCreateIn already turns new objects
  // away. A second delete of a namespace held by finalizers keeps its first timestamp but clears
  // the contents again.
  if (!Terminating(ns)) {
    Json previous = ns;
    ns["metadata"]["deletionTimestamp"] = Now();
    ns["status"]["phase"] = "Terminating";
    Commit(c, key, "MODIFIED", ns, std::move(previous));
  }
  // Everything in it goes, each with its own event, as a cluster's namespace controller does.
  const std::string prefix = key + "/";
  for (auto& [id, collection] : collections) {
    if (!collection.info.namespaced || !collection.installed) {
      continue;
    }
    // Keys are sorted, so a namespace's objects stand side by side. The slash in the prefix
    // matters: "demo/" matches "demo/web" but not "demo2/web".
    for (auto it = collection.objects.lower_bound(prefix);
         it != collection.objects.end() && it->first.starts_with(prefix);) {
      // Steps past the entry and copies its key before Commit, so the loop does not stand on an
      // entry that the deletion takes away.
      const std::string objectKey = (it++)->first;
      Json stored = collection.objects.at(objectKey);
      Commit(collection, objectKey, "DELETED", stored, stored);
    }
  }
  return FinishNamespace(c, key);
}

// Removes a terminating namespace once metadata.finalizers is empty. In the other cases it returns
// the stored object and changes nothing.
Json ApiServer::State::FinishNamespace(internal::Collection& c, const std::string& key) {
  const Json& stored = c.objects.at(key);
  if (ResourceId{c.info.group, c.info.version, c.info.resource} != kNamespaces || !KeepsNamespaces() ||
      !Terminating(stored) || HeldByFinalizers(stored)) {
    return stored;
  }
  // A copy, since stored refers to the entry that the commit deletes.
  Json ns = stored;
  Commit(c, key, "DELETED", ns, ns);
  // Set after Commit, so the returned object carries the server's resource version as it is once
  // the deletion is recorded.
  ns["metadata"]["resourceVersion"] = std::to_string(rv);
  return ns;
}

}  // namespace nerova::tests::k8s_apiserver
