/*
 * Reads resource definitions and turns published schemas into trees of Schema nodes. The small
 * readers at the top fetch one keyword each and treat an absent key like a null one.
 * DecodeCustomResourceDefinition leaves each version's schema in generic form; ConvertSchema then
 * builds the tree, and Structural checks rules that conversion lets pass. A failure ends the work
 * at once with an error that starts with the path of the offending node or key.
 */
#include "platform/crd/schema.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

namespace nerova::platform::crd {
namespace {

// Absent, null and a written "" all come back as the empty string, so callers cannot tell them
// apart.
Result<std::string> Text(const Value& node, std::string_view key, std::string_view where) {
  const Value* v = node.Find(key);
  if (v == nullptr || v->IsNull()) {
    return std::string();
  }
  if (!v->IsString()) {
    return Error::New(fmt::format("{}.{}: expected a string, got {}", where, key, v->TypeName()));
  }
  return v->AsString();
}

// Absent and null read as false. A quoted "true" is a string and fails instead of being converted.
Result<bool> Flag(const Value& node, std::string_view key, std::string_view where) {
  const Value* v = node.Find(key);
  if (v == nullptr || v->IsNull()) {
    return false;
  }
  if (!v->IsBool()) {
    return Error::New(fmt::format("{}.{}: expected a boolean, got {}", where, key, v->TypeName()));
  }
  return v->AsBool();
}

// Absence has to stay distinct from zero: maxItems: 0 is a real limit that admits only an empty
// list. Negative numbers must be refused here because Validate casts these limits to size_t, where
// -1 would turn into an enormous bound.
Result<std::optional<int64_t>> Count(const Value& node, std::string_view key, std::string_view where) {
  const Value* v = node.Find(key);
  if (v == nullptr || v->IsNull()) {
    return std::optional<int64_t>();
  }
  if (!v->IsInt() || v->AsInt() < 0) {
    return Error::New(fmt::format("{}.{}: expected a non-negative integer", where, key));
  }
  return std::optional<int64_t>(v->AsInt());
}

// Integers are accepted too and kept as double, the type in which Validate compares values with
// their bounds.
Result<std::optional<double>> Number(const Value& node, std::string_view key, std::string_view where) {
  const Value* v = node.Find(key);
  if (v == nullptr || v->IsNull()) {
    return std::optional<double>();
  }
  if (!v->IsNumber()) {
    return Error::New(fmt::format("{}.{}: expected a number, got {}", where, key, v->TypeName()));
  }
  return std::optional<double>(v->AsNumber());
}

// Absent or null gives an empty list; a single element that is not a string fails the whole list.
Result<std::vector<std::string>> Texts(const Value& node, std::string_view key, std::string_view where) {
  std::vector<std::string> out;
  const Value* v = node.Find(key);
  if (v == nullptr || v->IsNull()) {
    return out;
  }
  if (!v->IsArray()) {
    return Error::New(fmt::format("{}.{}: expected a list", where, key));
  }
  for (const Value& element : v->AsArray()) {
    if (!element.IsString()) {
      return Error::New(fmt::format("{}.{}: expected a list of strings", where, key));
    }
    out.push_back(element.AsString());
  }
  return out;
}

// Being listed only means a keyword is accepted. Convert never reads description, title, example
// and x-kubernetes-map-type, so they are dropped. A new keyword needs an entry here as well as
// code in Convert, or schemas that use it are refused.
const std::set<std::string_view, std::less<>> kKeywords = {
    "type", "properties", "required", "items", "additionalProperties", "enum", "pattern", "format",
    "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "minLength", "maxLength", "minItems",
    "maxItems", "minProperties", "maxProperties", "uniqueItems", "nullable", "default", "description",
    "title", "example", "x-kubernetes-int-or-string", "x-kubernetes-preserve-unknown-fields",
    "x-kubernetes-embedded-resource", "x-kubernetes-list-type", "x-kubernetes-list-map-keys",
    "x-kubernetes-validations", "x-kubernetes-map-type"};

// Builds one node and recurses for its properties, items and additionalProperties. The where
// argument grows on the way down, so an error deep inside reads like
// openAPIV3Schema.properties[spec].items.type.
Result<std::shared_ptr<const Schema>> Convert(const Value& node, const std::string& where) {
  if (!node.IsObject()) {
    return Error::New(fmt::format("{}: a schema must be an object, got {}", where, node.TypeName()));
  }
  // Unknown keywords are refused before anything is read, so a misspelt constraint fails the
  // conversion instead of quietly not applying.
  for (const auto& [key, _] : node.AsObject()) {
    if (!kKeywords.contains(key)) {
      return Error::New(fmt::format("{}: unknown schema keyword {}", where, key));
    }
  }
  auto s = std::make_shared<Schema>();
  NEROVA_TRY(s->type, Text(node, "type", where));
  // The empty name lets untyped nodes through. Whether a node may go without a type depends on its
  // other flags, which CheckStructural weighs later.
  static const std::set<std::string_view, std::less<>> kTypes = {"",       "object", "array",  "string",
                                                                 "integer", "number", "boolean"};
  if (!kTypes.contains(s->type)) {
    return Error::New(fmt::format("{}.type: unknown type {}", where, s->type));
  }
  if (const Value* props = node.Find("properties")) {
    if (!props->IsObject()) {
      return Error::New(fmt::format("{}.properties: expected an object", where));
    }
    for (const auto& [name, sub] : props->AsObject()) {
      NEROVA_TRY(std::shared_ptr<const Schema> child, Convert(sub, where + ".properties[" + name + "]"));
      s->properties.emplace_back(name, std::move(child));
    }
  }
  NEROVA_TRY(s->required, Texts(node, "required", where));
  if (const Value* items = node.Find("items")) {
    NEROVA_TRY(s->items, Convert(*items, where + ".items"));
  }
  // Only the object form yields a child schema. A boolean leaves the pointer null, which the
  // walkers read as having no schema for undeclared members.
  if (const Value* extra = node.Find("additionalProperties"); extra != nullptr && extra->IsObject()) {
    NEROVA_TRY(s->additionalProperties, Convert(*extra, where + ".additionalProperties"));
  }
  if (const Value* values = node.Find("enum")) {
    if (!values->IsArray()) {
      return Error::New(fmt::format("{}.enum: expected a list", where));
    }
    // Values are kept in generic form since an enum may list any JSON type; Validate compares them
    // as whole values.
    s->enumValues = values->AsArray();
  }
  NEROVA_TRY(s->pattern, Text(node, "pattern", where));
  if (!s->pattern.empty()) {
    // Compiling once here spares Validate the work for every string and makes a broken pattern
    // such as '([' fail the conversion. Quiet stops RE2 from logging the error, which is returned
    // instead. Without a pattern compiledPattern stays null, and Validate skips the match.
    auto re = std::make_shared<re2::RE2>(s->pattern, re2::RE2::Quiet);
    if (!re->ok()) {
      return Error::New(fmt::format("{}.pattern: {}", where, re->error()));
    }
    s->compiledPattern = std::move(re);
  }
  NEROVA_TRY(s->format, Text(node, "format", where));
  NEROVA_TRY(s->minimum, Number(node, "minimum", where));
  NEROVA_TRY(s->maximum, Number(node, "maximum", where));
  // The exclusive keywords are flags that sharpen minimum and maximum, not bounds of their own, so
  // a number here is an error.
  NEROVA_TRY(s->exclusiveMinimum, Flag(node, "exclusiveMinimum", where));
  NEROVA_TRY(s->exclusiveMaximum, Flag(node, "exclusiveMaximum", where));
  NEROVA_TRY(s->minLength, Count(node, "minLength", where));
  NEROVA_TRY(s->maxLength, Count(node, "maxLength", where));
  NEROVA_TRY(s->minItems, Count(node, "minItems", where));
  NEROVA_TRY(s->maxItems, Count(node, "maxItems", where));
  NEROVA_TRY(s->minProperties, Count(node, "minProperties", where));
  NEROVA_TRY(s->maxProperties, Count(node, "maxProperties", where));
  NEROVA_TRY(s->uniqueItems, Flag(node, "uniqueItems", where));
  NEROVA_TRY(s->nullable, Flag(node, "nullable", where));
  // Stored unchecked: an integer node with default x converts without error and is refused only by
  // CheckStructural.
  if (const Value* d = node.Find("default")) {
    s->defaultValue = *d;
  }
  NEROVA_TRY(s->intOrString, Flag(node, "x-kubernetes-int-or-string", where));
  NEROVA_TRY(s->preserveUnknownFields, Flag(node, "x-kubernetes-preserve-unknown-fields", where));
  NEROVA_TRY(s->embeddedResource, Flag(node, "x-kubernetes-embedded-resource", where));
  NEROVA_TRY(s->listType, Text(node, "x-kubernetes-list-type", where));
  // Validation compares these names as plain strings, so an unknown one would silently switch the
  // duplicate check off if it got past this point.
  if (!s->listType.empty() && s->listType != "atomic" && s->listType != "set" && s->listType != "map") {
    return Error::New(fmt::format("{}.x-kubernetes-list-type: unknown list type {}", where, s->listType));
  }
  NEROVA_TRY(s->listMapKeys, Texts(node, "x-kubernetes-list-map-keys", where));
  if (const Value* rules = node.Find("x-kubernetes-validations")) {
    if (!rules->IsArray()) {
      return Error::New(fmt::format("{}.x-kubernetes-validations: expected a list", where));
    }
    for (const Value& rule : rules->AsArray()) {
      // Rules are only stored, not evaluated. Each of the three texts may be absent and is then
      // empty.
      ValidationRule r;
      NEROVA_TRY(r.rule, Text(rule, "rule", where + ".x-kubernetes-validations"));
      NEROVA_TRY(r.message, Text(rule, "message", where + ".x-kubernetes-validations"));
      NEROVA_TRY(r.reason, Text(rule, "reason", where + ".x-kubernetes-validations"));
      s->validations.push_back(std::move(r));
    }
  }
  return std::shared_ptr<const Schema>(std::move(s));
}

// Checks the node itself before its children, so the outermost problem on a branch is reported
// first. Being the root lifts only the demand for a type; the other rules hold there too.
Result<void> CheckStructural(const Schema& s, const std::string& where, bool root) {
  // A property such as spec: {description: x} stops here. One marked int-or-string passes without
  // a type because the marker already says which values fit.
  if (!root && s.type.empty() && !s.intOrString && !s.preserveUnknownFields) {
    return Error::New(fmt::format("{}.type: Required value: must not be empty for specified object fields", where));
  }
  // Compares only the JSON type of the default, so bounds, enum and nested members play no part. A
  // node that names no type takes any default.
  if (s.defaultValue && !HasSchemaType(s, *s.defaultValue)) {
    return Error::New(fmt::format("{}.default: Invalid value: must be of type {}", where, s.type));
  }
  if (!s.properties.empty() && s.type != "object" && !s.type.empty()) {
    return Error::New(fmt::format("{}.properties: Forbidden: only allowed on objects", where));
  }
  // Without keys ListTypes would reduce every entry to the same empty object and report all but
  // the first as duplicates.
  if (s.listType == "map" && s.listMapKeys.empty()) {
    return Error::New(fmt::format("{}.x-kubernetes-list-map-keys: Required value: a map list needs keys", where));
  }
  for (const auto& [name, child] : s.properties) {
    NEROVA_CHECK(CheckStructural(*child, where + ".properties[" + name + "]", false));
  }
  if (s.items) {
    NEROVA_CHECK(CheckStructural(*s.items, where + ".items", false));
  }
  if (s.additionalProperties) {
    NEROVA_CHECK(CheckStructural(*s.additionalProperties, where + ".additionalProperties", false));
  }
  return Ok();
}

}  // namespace

// Searches linearly and returns null for an undeclared name. The pointer is owned by this node and
// must not outlive it.
const Schema* Schema::Property(std::string_view name) const {
  for (const auto& [key, child] : properties) {
    if (key == name) {
      return child.get();
    }
  }
  return nullptr;
}

// A spec object is the one part that must be present. An absent name, group, scope or versions
// list just leaves its field empty, so callers that depend on one have to check it themselves.
Result<CustomResourceDefinition> DecodeCustomResourceDefinition(std::string_view text) {
  NEROVA_TRY(const Value doc, ParseYaml(text));
  if (!doc.IsObject()) {
    return Error::New(fmt::format("a definition must be an object, got {}", doc.TypeName()));
  }
  CustomResourceDefinition crd;
  NEROVA_TRY(crd.apiVersion, Text(doc, "apiVersion", ""));
  NEROVA_TRY(crd.kind, Text(doc, "kind", ""));
  if (const Value* metadata = doc.Find("metadata")) {
    NEROVA_TRY(crd.name, Text(*metadata, "name", "metadata"));
  }
  const Value* spec = doc.Find("spec");
  if (spec == nullptr || !spec->IsObject()) {
    return Error::New("spec: a definition needs a spec object");
  }
  NEROVA_TRY(crd.group, Text(*spec, "group", "spec"));
  NEROVA_TRY(crd.scope, Text(*spec, "scope", "spec"));
  if (const Value* names = spec->Find("names")) {
    NEROVA_TRY(crd.names.kind, Text(*names, "kind", "spec.names"));
    NEROVA_TRY(crd.names.listKind, Text(*names, "listKind", "spec.names"));
    NEROVA_TRY(crd.names.plural, Text(*names, "plural", "spec.names"));
    NEROVA_TRY(crd.names.singular, Text(*names, "singular", "spec.names"));
  }
  if (const Value* versions = spec->Find("versions")) {
    if (!versions->IsArray()) {
      return Error::New("spec.versions: expected a list");
    }
    for (const Value& v : versions->AsArray()) {
      CRDVersion version;
      NEROVA_TRY(version.name, Text(v, "name", "spec.versions"));
      NEROVA_TRY(version.served, Flag(v, "served", "spec.versions"));
      NEROVA_TRY(version.storage, Flag(v, "storage", "spec.versions"));
      // The schema is copied without being converted, so an unsupported keyword in it does not
      // stop the definition from decoding; that error appears in ConvertSchema.
      if (const Value* schema = v.Find("schema")) {
        if (const Value* openAPI = schema->Find("openAPIV3Schema")) {
          version.openAPIV3Schema = *openAPI;
        }
      }
      if (const Value* sub = v.Find("subresources")) {
        // Presence of the key is what counts, since the subresource is normally written as an
        // empty object, status: {}.
        version.statusSubresource = sub->Find("status") != nullptr;
      }
      crd.versions.push_back(std::move(version));
    }
  }
  return crd;
}

// The steps hold views into path, so the caller must keep that text alive as long as the steps.
// "spec.ingress[*].source" gives spec, ingress with items set, and source.
Result<std::vector<SchemaPathStep>> ParseSchemaPath(std::string_view path) {
  std::vector<SchemaPathStep> steps;
  if (path == ".") {
    return steps;
  }
  for (std::string_view rest = path;;) {
    const size_t dot = rest.find('.');
    // On the last step dot is npos, and substr then takes everything that remains.
    SchemaPathStep step{.property = rest.substr(0, dot)};
    if (step.property.ends_with("[*]")) {
      step.property.remove_suffix(3);
      step.items = true;
    }
    // Tested after the suffix is cut so that a bare "[*]" counts as empty too. It also catches an
    // empty path, "a..b" and a trailing dot, which leaves an empty rest for one more round.
    if (step.property.empty()) {
      return Error::New(fmt::format("schema path {:?} has an empty step", path));
    }
    steps.push_back(step);
    if (dot == std::string_view::npos) {
      return steps;
    }
    rest.remove_prefix(dot + 1);
  }
}

// The name passed here becomes the start of every path in conversion errors.
Result<std::shared_ptr<const Schema>> ConvertSchema(const Value& published) {
  return Convert(published, "openAPIV3Schema");
}

// Hands back the same pointer after the check, with nothing copied or changed. The schema must not
// be null, as it is dereferenced at once.
Result<std::shared_ptr<const Schema>> Structural(std::shared_ptr<const Schema> schema) {
  NEROVA_CHECK(CheckStructural(*schema, "openAPIV3Schema", true));
  return schema;
}

}  // namespace nerova::platform::crd
