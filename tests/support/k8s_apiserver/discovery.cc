// tests/support/k8s_apiserver/discovery.cc: the discovery documents, plain (/api, /api/v1, /apis,
// /apis/<group>, /apis/<group>/<version>) and aggregated (apidiscovery.k8s.io/v2, one document
// for /api and one for /apis, which kubectl asks for first). Both list the groups as a cluster
// does: the built-in groups in its own order, then every other group (aggregated APIs and custom
// resources) by name; a group's versions by version priority.

#include "tests/support/k8s_apiserver/server_internal.h"

#include "lib/std/ascii/ascii.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <tuple>
#include <vector>

namespace nerova::tests::k8s_apiserver::internal {
namespace {

// The built-in groups in the order a cluster lists them in /apis.
constexpr std::string_view kBuiltInGroups[] = {
    "apiregistration.k8s.io",  "apps",
    "events.k8s.io",           "authentication.k8s.io",
    "authorization.k8s.io",    "autoscaling",
    "batch",                   "certificates.k8s.io",
    "networking.k8s.io",       "policy",
    "rbac.authorization.k8s.io", "storage.k8s.io",
    "admissionregistration.k8s.io", "apiextensions.k8s.io",
    "scheduling.k8s.io",       "coordination.k8s.io",
    "node.k8s.io",             "discovery.k8s.io",
    "flowcontrol.apiserver.k8s.io",
};

// The parameters tell the client that the body is the aggregated form, not a plain list. They are
// the same three that WantsAggregated looks for in the Accept header.
constexpr std::string_view kAggregatedType = "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList";


// Where a group stands: built-in groups by their index, every other after them by name.
std::tuple<size_t, std::string_view> GroupRank(std::string_view group) {
  // std::find gives the end for a group not in the table, so all such groups share the index just
  // past the last entry, 19, and the name decides between them. "apps" ranks as 1, while
  // "crd.nerova.dev" and "kubevirt.io" both get 19 and sort by name.
  const auto* found = std::find(std::begin(kBuiltInGroups), std::end(kBuiltInGroups), group);
  return {static_cast<size_t>(found - std::begin(kBuiltInGroups)), group};
}

// Version priority: "v<major>" before "v<major>beta<minor>" before "v<major>alpha<minor>", higher
// numbers first within each; versions of another form last, by name.
std::tuple<int, int64_t, int64_t, std::string_view> VersionRank(std::string_view version) {
  // Succeeds only if the whole text is one number that fits. Empty text, a leading zero, trailing
  // characters and overflow all fail.
  auto number = [](std::string_view text, int64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != '0';
  };
  // Sorts behind the levels used below: 0 for stable, 1 for beta and 2 for alpha.
  constexpr int kOther = 3;
  if (version.size() < 2 || version[0] != 'v') {
    return {kOther, 0, 0, version};
  }
  std::string_view rest = version.substr(1);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    ++digits;
  }
  int64_t major = 0;
  // Also catches a "v" with no digit after it, since number refuses empty text.
  if (!number(rest.substr(0, digits), major)) {
    return {kOther, 0, 0, version};
  }
  std::string_view suffix = rest.substr(digits);
  if (suffix.empty()) {
    // The numbers are negated so that an ascending sort puts the higher first. v2 gives (0, -2,
    // 0), v1 gives (0, -1, 0) and v1beta2 gives (1, -1, -2). The level is compared before the
    // major number, so v1 comes ahead of v2beta1.
    return {0, -major, 0, version};
  }
  for (auto [level, word] : {std::pair{1, std::string_view("beta")}, std::pair{2, std::string_view("alpha")}}) {
    int64_t minor = 0;
    // The word needs a number after it. "v1beta" alone fails here and falls through to the other
    // forms.
    if (suffix.starts_with(word) && number(suffix.substr(word.size()), minor)) {
      return {level, -major, -minor, version};
    }
  }
  return {kOther, 0, 0, version};
}

// The resource pointers lead into the collections passed to Groups, so a Group must not outlive
// them. Groups adds a group only together with a version, so versions is never empty.
struct Group {
  std::string name;
  // Each version with its resources in name order.
  std::vector<std::pair<std::string, std::vector<const ResourceInfo*>>> versions;
};

// The installed groups ("" the core group first), ordered as discovery lists them.
std::vector<Group> Groups(const std::map<ResourceId, Collection>& collections) {
  std::vector<Group> groups;
  for (const auto& [resource, c] : collections) {
    // A collection can be in the map without being installed, and discovery must not list it.
    if (!c.installed) {
      continue;
    }
    const ResourceId& id = resource;  // a named reference the lambdas below can capture
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == id.group; });
    if (group == groups.end()) {
      // insert returns an iterator to the new element. Growing the vector invalidates the earlier
      // ones, so the result of the search cannot be kept.
      group = groups.insert(groups.end(), Group{id.group, {}});
    }
    auto version = std::find_if(group->versions.begin(), group->versions.end(),
                                [&](const auto& v) { return v.first == id.version; });
    if (version == group->versions.end()) {
      version = group->versions.insert(group->versions.end(), {id.version, {}});
    }
    // Resources are added in map order and not sorted later, so their order in the documents comes
    // from the map's key order.
    version->second.push_back(&c.info);
  }
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.name.empty() || b.name.empty()) {
      // Puts the core group first. Two empty names give false, as std::sort needs for equal
      // elements.
      return a.name.empty() && !b.name.empty();
    }
    return GroupRank(a.name) < GroupRank(b.name);
  });
  for (Group& group : groups) {
    // The order matters beyond display, because GroupEntry names the first version as the
    // preferred one.
    std::sort(group.versions.begin(), group.versions.end(),
              [](const auto& a, const auto& b) { return VersionRank(a.first) < VersionRank(b.first); });
  }
  return groups;
}

// Both discovery forms advertise the same verbs for each resource, so a client learns the same
// from either.
const std::vector<std::string> kVerbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
const std::vector<std::string> kStatusVerbs = {"get", "patch", "update"};

// Builds one line of a plain resource list. With status set it describes the subresource, for
// example "virtualmachineinstances/status", which has its own shorter verb list, an empty singular
// name and no short names.
Json ResourceEntry(const ResourceInfo& info, bool status) {
  Json entry;
  entry["name"] = status ? info.resource + "/status" : info.resource;
  // The singular name is derived from the kind: IPPool gives "ippool".
  entry["singularName"] = status ? "" : stdx::ascii::ToLower(info.kind);
  entry["namespaced"] = info.namespaced;
  entry["kind"] = info.kind;
  entry["verbs"] = status ? kStatusVerbs : kVerbs;
  if (!status && !info.shortNames.empty()) {
    entry["shortNames"] = info.shortNames;
  }
  return entry;
}

// The aggregated counterpart of ResourceEntry. Here the status subresource is nested inside its
// resource, while the plain form lists it as an entry of its own.
Json AggregatedResource(const ResourceInfo& info) {
  const Json kind = {{"group", info.group}, {"version", info.version}, {"kind", info.kind}};
  Json entry = {{"resource", info.resource},
                {"responseKind", kind},
                {"scope", info.namespaced ? "Namespaced" : "Cluster"},
                {"singularResource", stdx::ascii::ToLower(info.kind)},
                {"verbs", kVerbs}};
  if (!info.shortNames.empty()) {
    entry["shortNames"] = info.shortNames;
  }
  if (info.statusSubresource) {
    entry["subresources"] = Json::array({{{"subresource", "status"}, {"responseKind", kind}, {"verbs", kStatusVerbs}}});
  }
  return entry;
}

// Whether accept takes the aggregated form before the plain one.
bool WantsAggregated(std::string_view accept) {
  // The first JSON range that settles the question wins. A plain application/json ahead of the
  // aggregated form gives false, and the reverse order gives true. Other media types are passed
  // over, and if nothing matches the plain form is used.
  for (const MediaRange& range : ParseAccept(accept)) {
    if (range.type != "application/json") {
      continue;
    }
    if (range.params.empty()) {
      return false;
    }
    auto param = [&](const char* key) {
      // A missing parameter reads as empty text, which equals none of the wanted values. A JSON
      // range with other parameters, such as v=v2beta1, therefore does not end the search.
      auto it = range.params.find(key);
      return it == range.params.end() ? std::string_view() : std::string_view(it->second);
    };
    if (param("g") == "apidiscovery.k8s.io" && param("v") == "v2" && param("as") == "APIGroupDiscoveryList") {
      return true;
    }
  }
  return false;
}

// Meant for named groups only, as the core group would give "/v1". Both paths to GroupEntry leave
// that group out.
Json VersionEntry(const std::string& group, const std::string& version) {
  return {{"groupVersion", group + "/" + version}, {"version", version}};
}

Json GroupEntry(const Group& group) {
  Json versions = Json::array();
  for (const auto& [version, resources] : group.versions) {
    versions.push_back(VersionEntry(group.name, version));
  }
  // front() relies on the group having at least one version. As they are sorted by priority, the
  // first is the preferred one.
  return {{"name", group.name}, {"versions", versions}, {"preferredVersion", versions.front()}};
}

}  // namespace

// document selects the reply: "api", "apis", "group", or otherwise the resource list of the group
// and version in id. Only the first two have an aggregated form, so accept plays no part in the
// others. The groups are worked out anew on each call, so a change in what is installed shows in
// the next reply.
Reply DiscoveryReply(const std::map<ResourceId, Collection>& collections, std::string_view document,
                     const ResourceId& id, std::string_view accept, uint16_t port) {
  const std::vector<Group> groups = Groups(collections);
  const bool core = document == "api";
  if ((core || document == "apis") && WantsAggregated(accept)) {
    Json items = Json::array();
    for (const Group& group : groups) {
      // One test serves both documents: /api keeps only the group with the empty name, and /apis
      // keeps only the others.
      if (group.name.empty() != core) {
        continue;
      }
      Json versions = Json::array();
      for (const auto& [version, resources] : group.versions) {
        Json entries = Json::array();
        for (const ResourceInfo* info : resources) {
          entries.push_back(AggregatedResource(*info));
        }
        versions.push_back({{"version", version}, {"resources", entries}, {"freshness", "Current"}});
      }
      Json meta = {{"creationTimestamp", nullptr}};
      // The core group has no name to report, so its metadata leaves the field out.
      if (!core) {
        meta = {{"name", group.name}, {"creationTimestamp", nullptr}};
      }
      items.push_back({{"metadata", meta}, {"versions", versions}});
    }
    return JsonReply(200,
                     {{"kind", "APIGroupDiscoveryList"},
                      {"apiVersion", "apidiscovery.k8s.io/v2"},
                      {"metadata", Json::object()},
                      {"items", items}},
                     kAggregatedType);
  }
  if (core) {
    return JsonReply(200, {{"kind", "APIVersions"},
                           {"versions", {"v1"}},
                           {"serverAddressByClientCIDRs",
                            {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", fmt::format("127.0.0.1:{}", port)}}}}});
  }
  if (document == "apis") {
    Json list = Json::array();
    for (const Group& group : groups) {
      if (!group.name.empty()) {
        list.push_back(GroupEntry(group));
      }
    }
    return JsonReply(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}});
  }
  // The search may end without a match, so both branches below check for that before they use the
  // iterator.
  auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == id.group; });
  if (document == "group") {
    // The core group is served under /api, so an empty name has no group document even though the
    // group exists.
    if (id.group.empty() || group == groups.end()) {
      return NoSuchResource();
    }
    Json doc{{"kind", "APIGroup"}, {"apiVersion", "v1"}};
    const Json entry = GroupEntry(*group);
    // An APIGroup document holds the fields of a list entry at its top level, next to kind and
    // apiVersion.
    for (const auto& [key, value] : entry.items()) {
      doc[key] = value;
    }
    return JsonReply(200, doc);
  }
  if (group == groups.end()) {
    return NoSuchResource();
  }
  auto version = std::find_if(group->versions.begin(), group->versions.end(),
                              [&](const auto& v) { return v.first == id.version; });
  // A known group with an unknown version is answered like an unknown group.
  if (version == group->versions.end()) {
    return NoSuchResource();
  }
  Json resources = Json::array();
  for (const ResourceInfo* info : version->second) {
    resources.push_back(ResourceEntry(*info, false));
    if (info->statusSubresource) {
      resources.push_back(ResourceEntry(*info, true));
    }
  }
  // The core group's version stands alone, as in "v1", while others read like "crd.nerova.dev/v1".
  std::string gv = id.group.empty() ? id.version : id.group + "/" + id.version;
  return JsonReply(200,
                   {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv}, {"resources", resources}});
}

}  // namespace nerova::tests::k8s_apiserver::internal
