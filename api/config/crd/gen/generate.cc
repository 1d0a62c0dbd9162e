// api/config/crd/gen/generate.cc: the definition documents, built from the record schemas and
// the constraints table.

#include "api/config/crd/gen/generate.h"

#include "api/kinds.h"
#include "platform/crd/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nerova::api::crd::gen {

namespace internal {

// The text of constraints.yaml, embedded at build time.
std::string_view ConstraintsText();

// Builds a new root and moves the chosen members into it. The record is taken by value, so
// emptying its properties this way does not touch the caller's tree. Members outside the five
// names are dropped, and the fixed list sets the order of those that stay.
Yaml RootSchema(Yaml record) {
  Yaml root = Yaml::Map();
  root.Set("type", Yaml::Text("object"));
  Yaml properties = Yaml::Map();
  Yaml* members = record.Find("properties");
  for (std::string_view key : {"apiVersion", "kind", "metadata", "spec", "status"}) {
    // A record with no such member, for example no status, just gets no property for it. The
    // required list below does not depend on this and names metadata and spec in every case.
    if (Yaml* member = members == nullptr ? nullptr : members->Find(key)) {
      properties.Set(key, std::move(*member));
    }
  }
  root.Set("properties", std::move(properties));
  root.Set("required", Yaml::List({Yaml::Text("metadata"), Yaml::Text("spec")}));
  return root;
}

// Each step goes down through "properties" to the named field and, when the step is marked [*], on
// into that field's "items". "spec.allowedUses[*]" thus visits spec, then allowedUses, then its
// element schema. The result is null when the path does not parse or a step is missing. It points
// into the given schema, so it must not outlive that tree.
Yaml* NodeAt(Yaml& schema, std::string_view path) {
  Result<std::vector<platform::crd::SchemaPathStep>> steps = platform::crd::ParseSchemaPath(path);
  if (!steps) {
    return nullptr;
  }
  Yaml* node = &schema;
  for (const platform::crd::SchemaPathStep& step : *steps) {
    Yaml* properties = node->kind() == Yaml::Kind::kMap ? node->Find("properties") : nullptr;
    node = properties == nullptr ? nullptr : properties->Find(step.property);
    if (node != nullptr && step.items) {
      node = node->Find("items");
    }
    if (node == nullptr) {
      return nullptr;
    }
  }
  return node;
}

}  // namespace internal

namespace {

// The order of a schema node's keywords in the files; others follow in their own order.
constexpr std::array<std::string_view, 28> kKeywordOrder = {
    "type",      "nullable",         "x-kubernetes-int-or-string", "x-kubernetes-preserve-unknown-fields",
    "x-kubernetes-embedded-resource", "format", "enum", "default", "pattern", "minimum", "exclusiveMinimum",
    "maximum",   "exclusiveMaximum", "minLength",                  "maxLength",
    "properties", "additionalProperties", "items", "minItems", "maxItems", "uniqueItems",
    "x-kubernetes-list-type", "x-kubernetes-list-map-keys", "minProperties", "maxProperties", "required",
    "x-kubernetes-validations", "description"};

// A keyword that is not in the table gets the table's size, 28, as its rank. That is one more than
// "description", the last entry, so unlisted keywords come after all listed ones.
size_t Rank(std::string_view keyword) {
  auto it = std::find(kKeywordOrder.begin(), kKeywordOrder.end(), keyword);
  return static_cast<size_t>(it - kKeywordOrder.begin());
}

// Sorts the keywords of a schema node and then of the schemas below it. The children of
// "properties" are field names, not keywords, so they are visited but keep their order. The sort
// is stable because unlisted keywords share one rank and must stay in the order they came in.
void OrderKeywords(Yaml& node) {
  if (node.kind() != Yaml::Kind::kMap) {
    return;
  }
  std::stable_sort(node.members().begin(), node.members().end(),
                   [](const auto& a, const auto& b) { return Rank(a.first) < Rank(b.first); });
  // Looked up only after the sort, which moves the members around and would leave an earlier
  // pointer on the wrong entry.
  if (Yaml* properties = node.Find("properties")) {
    for (auto& [_, property] : properties->members()) {
      OrderKeywords(property);
    }
  }
  for (std::string_view child : {"items", "additionalProperties"}) {
    if (Yaml* schema = node.Find(child)) {
      OrderKeywords(*schema);
    }
  }
}

Yaml Document(const KindInfo& info, Yaml schema) {
  Yaml doc = Yaml::Map();
  doc.Set("apiVersion", Yaml::Text("apiextensions.k8s.io/v1"));
  doc.Set("kind", Yaml::Text("CustomResourceDefinition"));
  Yaml metadata = Yaml::Map();
  // Kubernetes requires a definition's name to be its plural and group joined by a dot, so this
  // must agree with the group and plural set below.
  metadata.Set("name", Yaml::Text(fmt::format("{}.nerova.dev", info.plural)));
  doc.Set("metadata", std::move(metadata));
  Yaml spec = Yaml::Map();
  spec.Set("group", Yaml::Text("nerova.dev"));
  Yaml names = Yaml::Map();
  names.Set("kind", Yaml::Text(info.kind));
  names.Set("listKind", Yaml::Text(info.listKind));
  names.Set("plural", Yaml::Text(info.plural));
  names.Set("singular", Yaml::Text(info.singular));
  if (!info.shortNames.empty()) {
    std::vector<Yaml> shortNames;
    for (std::string_view name : info.shortNames) {
      shortNames.push_back(Yaml::Text(name));
    }
    names.Set("shortNames", Yaml::List(std::move(shortNames)));
  }
  spec.Set("names", std::move(names));
  spec.Set("scope", Yaml::Text(info.scope == Scope::kNamespaced ? "Namespaced" : "Cluster"));
  Yaml version = Yaml::Map();
  version.Set("name", Yaml::Text("v3"));
  version.Set("served", Yaml::Bool(true));
  // Kubernetes wants exactly one storage version in a definition. With v3 as the single version,
  // it has to be both served and stored.
  version.Set("storage", Yaml::Bool(true));
  Yaml versionSchema = Yaml::Map();
  versionSchema.Set("openAPIV3Schema", std::move(schema));
  version.Set("schema", std::move(versionSchema));
  if (info.statusSubresource) {
    Yaml subresources = Yaml::Map();
    // The empty map is what turns the status subresource on; it has no settings of its own.
    subresources.Set("status", Yaml::Map());
    version.Set("subresources", std::move(subresources));
  }
  spec.Set("versions", Yaml::List({std::move(version)}));
  doc.Set("spec", std::move(spec));
  return doc;
}

}  // namespace

// Edits the schema in place and stops at the first error, leaving the keywords set up to then.
// After a failure the caller should discard the schema.
Result<void> ApplyConstraints(std::string_view kind, const platform::crd::Value& constraints, Yaml& schema) {
  if (!constraints.IsObject()) {
    return Error::New(fmt::format("{}: expected schema paths mapped to keywords", kind));
  }
  for (const auto& [path, keywords] : constraints.AsObject()) {
    Yaml* node = internal::NodeAt(schema, path);
    if (node == nullptr) {
      return Error::New(fmt::format("{}: the record has no field at {}", kind, path));
    }
    if (!keywords.IsObject()) {
      return Error::New(fmt::format("{} {}: expected keywords", kind, path));
    }
    for (const auto& [keyword, value] : keywords.AsObject()) {
      // These keywords hold the structure that comes from the record. Setting one here would
      // replace a whole subtree and could bring in fields the record does not have.
      if (keyword == "properties" || keyword == "items" || keyword == "additionalProperties") {
        return Error::New(fmt::format("{} {}: {} come from the record", kind, path, keyword));
      }
      // Since null means removal, a keyword cannot be given a literal null as its value through
      // the constraints.
      if (value.IsNull()) {
        node->Erase(keyword);
      } else {
        node->Set(keyword, Yaml::From(value));
      }
    }
  }
  return {};
}

// Collects the kinds, checks the constraints against them, then builds one document per kind. The
// first error ends the run and no files are returned, so a caller never gets a partial set.
Result<std::vector<GeneratedFile>> GenerateDefinitions() {
  NEROVA_TRY(platform::crd::Value constraints, platform::crd::ParseYaml(internal::ConstraintsText()));
  if (!constraints.IsObject()) {
    return Error::New("constraints.yaml: expected kinds mapped to schema paths");
  }
  std::vector<internal::KindSchema> kinds;
  for (auto part : {internal::PolicyKindSchemas, internal::NetworkKindSchemas, internal::ConfigurationKindSchemas,
                    internal::TovakConfigurationKindSchemas}) {
    for (internal::KindSchema& kind : part()) {
      kinds.push_back(kind);
    }
  }
  // The loop over the kinds below looks constraints up by kind and would pass over an entry with a
  // misspelled or removed kind. This check in the other direction turns such an entry into an
  // error.
  for (const auto& [kind, _] : constraints.AsObject()) {
    if (std::none_of(kinds.begin(), kinds.end(), [&name = kind](const internal::KindSchema& k) { return k.kind == name; })) {
      return Error::New(fmt::format("constraints.yaml: {} has no definition", kind));
    }
  }
  std::vector<GeneratedFile> files;
  for (const internal::KindSchema& kind : kinds) {
    const KindInfo* info = FindKind(kind.kind);
    if (info == nullptr) {
      return Error::New(fmt::format("{} is not a served kind", kind.kind));
    }
    Yaml schema = kind.schema();
    // The columns go in before the constraints, so where both set the same keyword on a node the
    // constraint wins.
    if (kind.kind == "TovakConfiguration") {
      NEROVA_CHECK(internal::ApplyTovakConfigurationColumns(schema));
    }
    if (const platform::crd::Value* own = constraints.Find(kind.kind)) {
      NEROVA_CHECK(ApplyConstraints(kind.kind, *own, schema));
    }
    // Has to follow both steps above, as they can add keywords that would otherwise be left out of
    // order.
    OrderKeywords(schema);
    files.push_back({fmt::format("nerova.dev_{}.yaml", info->plural), WriteYaml(Document(*info, std::move(schema)))});
  }
  std::sort(files.begin(), files.end(), [](const GeneratedFile& a, const GeneratedFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace nerova::api::crd::gen
