// tests/support/k8s_apiserver/openapi.cc: the OpenAPI documents of the served resources, as
// clients read them to learn each kind's paths, operations and schema: "/openapi/v2" (one
// document) and "/openapi/v3" (an index of group-versions, each with a document of its own).

#include "tests/support/k8s_apiserver/server_internal.h"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <set>
#include <utility>

namespace nerova::tests::k8s_apiserver::internal {
namespace {

// Builds Swagger 2.0 and OpenAPI 3.0.0 documents as JSON from a list of ResourceInfo pointers.
// Document does the shared work: for each resource it has AddPaths fill one object of paths, and
// KindSchema and ListSchema fill one object of schemas, then wraps both in the layout of the
// dialect. The v2 entry point passes the whole list at once, while the v3 ones first split it with
// ByGroupVersion and build a document per group-version. Nothing is kept between calls, so each
// call reflects the list it is given.
enum class Dialect { kV2, kV3 };

// The version the documents name, as /version does.
constexpr std::string_view kInfoVersion = "v1.32.0";

// "api/v1" or "apis/<group>/<version>": how paths and the v3 index name a group-version.
std::string GroupVersionPath(const ResourceInfo& info) {
  // Group "apps" with version "v1" gives "apis/apps/v1", without a leading slash. ByGroupVersion
  // uses the same string as its key, so the form here is also what OpenApiV3Document must be asked
  // for.
  return info.group.empty() ? "api/" + info.version : fmt::format("apis/{}/{}", info.group, info.version);
}

// The schema name of a kind: the group reversed as a package ("io.k8s.api.core.v1.Pod" for the
// core group, "dev.nerova.crd.v1.IPPool" for "crd.nerova.dev").
std::string SchemaName(const ResourceInfo& info, std::string_view kind) {
  if (info.group.empty()) {
    return fmt::format("io.k8s.api.core.{}.{}", info.version, kind);
  }
  std::vector<std::string> labels;
  // Splits the group at its dots. For "crd.nerova.dev" (14 characters) start goes 0, 4, 11 and
  // yields "crd", "nerova" and "dev"; the last label finds no dot, so dot becomes 14 and start 15,
  // which ends the loop.
  for (size_t start = 0; start <= info.group.size();) {
    size_t dot = info.group.find('.', start);
    if (dot == std::string::npos) {
      dot = info.group.size();
    }
    labels.push_back(info.group.substr(start, dot - start));
    start = dot + 1;
  }
  std::string name;
  // Each label brings its own trailing dot, so the name ends as "dev.nerova.crd." and the version
  // can follow it directly.
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    name += *it + ".";
  }
  return fmt::format("{}{}.{}", name, info.version, kind);
}

// The prefix has to match where Document stores the schemas, "definitions" in v2 and
// "components.schemas" in v3, or the references would not resolve.
std::string RefTo(Dialect dialect, const std::string& schema) {
  return (dialect == Dialect::kV2 ? "#/definitions/" : "#/components/schemas/") + schema;
}

// The kind is passed apart from info because ListSchema tags its schema with listKind, not with
// kind.
Json Gvk(const ResourceInfo& info, std::string_view kind) {
  return {{"group", info.group}, {"kind", kind}, {"version", info.version}};
}

// An open object: any fields are accepted under it.
Json OpenObject(std::string_view description) {
  return {{"description", description}, {"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
}

// The top-level fields of a kind without a schema of its own besides apiVersion, kind and
// metadata: an open spec and status.
std::vector<std::pair<std::string, Json>> OpenKindFields(const ResourceInfo& info) {
  // The status field depends on the same flag that makes AddPaths publish the "/status" path, so
  // the schema and the paths agree.
  std::vector<std::pair<std::string, Json>> fields = {
      {"spec", OpenObject(fmt::format("The desired state of the {}.", info.kind))}};
  if (info.statusSubresource) {
    fields.emplace_back("status", OpenObject(fmt::format("The observed state of the {}.", info.kind)));
  }
  return fields;
}

// The schema of a kind; the definitions its fields refer to are added to schemas.
Json KindSchema(const ResourceInfo& info, Dialect dialect, Json& schemas) {
  const bool v3 = dialect == Dialect::kV3;
  Json properties = {
      {"apiVersion",
       {{"description", "APIVersion defines the versioned schema of this representation of an object."},
        {"type", "string"}}},
      {"kind", {{"description", "Kind is a string value representing the REST resource this object represents."},
                {"type", "string"}}},
      {"metadata", NativeObjectMeta(v3, schemas)},
  };
  // Fields are assigned by name, so a native property named like one of the three above replaces
  // it. A kind without native properties gets the open spec and status instead.
  if (auto native = NativeKindProperties(info, v3, schemas)) {
    for (auto& [field, schema] : native->items()) {
      properties[field] = std::move(schema);
    }
  } else {
    for (auto& [field, schema] : OpenKindFields(info)) {
      properties[field] = std::move(schema);
    }
  }
  std::string description = fmt::format("{} of {}.", info.kind, info.group.empty() ? "the core API" : info.group);
  if (auto native = NativeKindDescription(info)) {
    description = *native;
  }
  return {{"description", std::move(description)},
          {"type", "object"},
          {"properties", std::move(properties)},
          {"x-kubernetes-group-version-kind", Json::array({Gvk(info, info.kind)})}};
}

// The element reference is made with the same SchemaName call that Document uses as the key of the
// kind's schema, so both must be stored in the same document.
Json ListSchema(const ResourceInfo& info, Dialect dialect) {
  return {{"description", fmt::format("A list of {}.", info.kind)},
          {"type", "object"},
          {"required", {"items"}},
          {"properties",
           {{"apiVersion", {{"type", "string"}}},
            {"kind", {{"type", "string"}}},
            {"items", {{"type", "array"}, {"items", {{"$ref", RefTo(dialect, SchemaName(info, info.kind))}}}}},
            {"metadata", OpenObject("Standard list metadata.")}}},
          {"x-kubernetes-group-version-kind", Json::array({Gvk(info, info.listKind)})}};
}

Json Parameter(Dialect dialect, std::string_view name, std::string_view in, bool required) {
  Json parameter = {{"name", name}, {"in", in}};
  if (required) {
    parameter["required"] = true;
  }
  // Swagger 2.0 puts the type on the parameter itself, while OpenAPI 3 nests it in a schema.
  if (dialect == Dialect::kV2) {
    parameter["type"] = "string";
  } else {
    parameter["schema"] = {{"type", "string"}};
  }
  return parameter;
}

// The schema argument names what the 200 response returns, which is the list schema for a list.
// The group-version-kind stays that of the single object in either case.
Json Operation(const ResourceInfo& info, Dialect dialect, std::string_view action, std::string_view operationId,
               bool write, std::string_view schema) {
  Json response = {{"description", "OK"}};
  if (dialect == Dialect::kV2) {
    response["schema"] = {{"$ref", RefTo(dialect, std::string(schema))}};
  } else {
    response["content"] = {{"application/json", {{"schema", {{"$ref", RefTo(dialect, std::string(schema))}}}}}};
  }
  Json operation = {{"operationId", operationId},
                    {"responses", {{"200", std::move(response)}}},
                    {"x-kubernetes-action", action},
                    {"x-kubernetes-group-version-kind", Gvk(info, info.kind)}};
  if (action == "patch") {
    Json body = {{"schema", OpenObject("")}};
    Json content = {{"application/json-patch+json", body}, {"application/merge-patch+json", body}};
    // Custom resources do not support strategic merge patch, so that media type is announced for
    // the other kinds only.
    if (!info.customResource) {
      content["application/strategic-merge-patch+json"] = body;
    }
    // In v2 just the media type names survive, as the "consumes" array; v3 keeps the whole map,
    // with a body schema for each type.
    if (dialect == Dialect::kV2) {
      Json consumes = Json::array();
      for (const auto& [type, unused] : content.items()) {
        consumes.push_back(type);
      }
      operation["consumes"] = std::move(consumes);
    } else {
      operation["requestBody"] = {{"content", std::move(content)}, {"required", true}};
    }
  }
  if (write) {
    // The parameters of a write, which clients look for to learn what the server takes.
    operation["parameters"] = Json::array({Parameter(dialect, "dryRun", "query", false),
                                           Parameter(dialect, "fieldManager", "query", false),
                                           Parameter(dialect, "fieldValidation", "query", false)});
  }
  return operation;
}

// The operations of one served resource, by path.
void AddPaths(Json& paths, const ResourceInfo& info, Dialect dialect) {
  // The doubled braces are fmt escapes, so the path holds a literal "{namespace}", as in
  // "/api/v1/namespaces/{namespace}/pods". The "{name}" appended further down does not go through
  // fmt and needs no escape.
  const std::string base = info.namespaced ? fmt::format("/{}/namespaces/{{namespace}}/{}", GroupVersionPath(info), info.resource)
                                           : fmt::format("/{}/{}", GroupVersionPath(info), info.resource);
  const std::string schema = SchemaName(info, info.kind);
  const std::string list = SchemaName(info, info.listKind);
  // A core Pod in v1 gives "PodCorev1", and so operation ids such as "listPodCorev1" and
  // "readPodCorev1Status".
  const std::string id = info.kind + (info.group.empty() ? "Core" : "") + info.version;
  Json scope = Json::array();
  if (info.namespaced) {
    scope.push_back(Parameter(dialect, "namespace", "path", true));
  }
  // Path parameters are declared once per path and shared by its operations. The copy lets the
  // name be added for single objects while the collection path keeps just the namespace, or an
  // empty array when the resource is cluster-scoped.
  Json named = scope;
  named.push_back(Parameter(dialect, "name", "path", true));

  paths[base] = {{"parameters", scope},
                 {"get", Operation(info, dialect, "list", "list" + id, false, list)},
                 {"post", Operation(info, dialect, "post", "create" + id, true, schema)}};
  paths[base + "/{name}"] = {{"parameters", named},
                             {"get", Operation(info, dialect, "get", "read" + id, false, schema)},
                             {"put", Operation(info, dialect, "put", "replace" + id, true, schema)},
                             {"patch", Operation(info, dialect, "patch", "patch" + id, true, schema)},
                             {"delete", Operation(info, dialect, "delete", "delete" + id, false, schema)}};
  // The "Status" suffix keeps these operation ids distinct from those of the object itself.
  if (info.statusSubresource) {
    paths[base + "/{name}/status"] = {{"parameters", named},
                                      {"get", Operation(info, dialect, "get", "read" + id + "Status", false, schema)},
                                      {"put", Operation(info, dialect, "put", "replace" + id + "Status", true, schema)},
                                      {"patch", Operation(info, dialect, "patch", "patch" + id + "Status", true, schema)}};
  }
}

Json Document(const std::vector<const ResourceInfo*>& served, Dialect dialect) {
  Json paths = Json::object();
  Json schemas = Json::object();
  for (const ResourceInfo* info : served) {
    AddPaths(paths, *info, dialect);
    // KindSchema adds definitions to schemas while it runs, so its result is held apart and stored
    // after it returns.
    Json kind = KindSchema(*info, dialect, schemas);
    schemas[SchemaName(*info, info->kind)] = std::move(kind);
    schemas[SchemaName(*info, info->listKind)] = ListSchema(*info, dialect);
  }
  Json info = {{"title", "Kubernetes"}, {"version", kInfoVersion}};
  if (dialect == Dialect::kV2) {
    return {{"swagger", "2.0"}, {"info", std::move(info)}, {"paths", std::move(paths)}, {"definitions", std::move(schemas)}};
  }
  return {{"openapi", "3.0.0"},
          {"info", std::move(info)},
          {"paths", std::move(paths)},
          {"components", {{"schemas", std::move(schemas)}}}};
}

// The vectors borrow the caller's pointers, which must be non-null and outlive the result.
// Resources keep their served order within a group-version, and the map sorts the group-versions
// by path.
std::map<std::string, std::vector<const ResourceInfo*>> ByGroupVersion(const std::vector<const ResourceInfo*>& served) {
  std::map<std::string, std::vector<const ResourceInfo*>> groups;
  for (const ResourceInfo* info : served) {
    groups[GroupVersionPath(*info)].push_back(info);
  }
  return groups;
}

}  // namespace

Json OpenApiV2(const std::vector<const ResourceInfo*>& served) { return Document(served, Dialect::kV2); }

Json OpenApiV3Index(const std::vector<const ResourceInfo*>& served) {
  Json paths = Json::object();
  for (const auto& [path, infos] : ByGroupVersion(served)) {
    // The hash names the document's content, so a client's cache of it goes stale with it.
    size_t hash = std::hash<std::string>{}(DumpJson(Document(infos, Dialect::kV3)));
    // The hash is padded to 16 uppercase hex digits, so a value of 255 is written as
    // 00000000000000FF. It is taken over the same document that OpenApiV3Document builds for this
    // path from the same list.
    paths[path] = {{"serverRelativeURL", fmt::format("/openapi/v3/{}?hash={:016X}", path, hash)}};
  }
  return {{"paths", std::move(paths)}};
}

// The path must equal a key of the index exactly, such as "api/v1", without a leading slash or the
// hash query. A group-version with no served resource has no key and gives nullopt rather than an
// empty document.
std::optional<Json> OpenApiV3Document(const std::vector<const ResourceInfo*>& served, std::string_view groupVersionPath) {
  auto groups = ByGroupVersion(served);
  auto it = groups.find(std::string(groupVersionPath));
  if (it == groups.end()) {
    return std::nullopt;
  }
  return Document(it->second, Dialect::kV3);
}

}  // namespace nerova::tests::k8s_apiserver::internal
