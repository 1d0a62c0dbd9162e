// lib/validator/v3/crd_registry.cc: loading the resource definitions, compiling each kind's
// schema, and the defaulting and validation of one object.

#include "api/config/crd/embedded.h"
#include "lib/validator/v3/crd_registry_internal.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace nerova::validator::v3::internal {

namespace cel = platform::cel;
namespace crd = platform::crd;
namespace field = platform::k8s::field;
namespace log = platform::log;

// Each call of the returned source copies the embedded texts into strings of its own. The rules
// table is added under its reserved file name, so AllCRDs handles this source just as it handles
// one that a test supplies.
CRDSource EmbeddedCRDSource() {
  return []() -> Result<std::vector<CRDFile>> {
    std::vector<CRDFile> files;
    for (const api::crd::EmbeddedFile& file : api::crd::EmbeddedFiles()) {
      files.push_back({std::string(file.name), std::string(file.text)});
    }
    files.push_back({std::string(kValidationRulesFile), std::string(api::crd::ValidationRules())});
    return files;
  };
}

namespace {

// The schema node at path ("spec.ingress[*].source", "." for the root) of a published schema.
Result<crd::Value*> SchemaNodeAt(crd::Value& root, std::string_view path) {
  NEROVA_TRY(std::vector<crd::SchemaPathStep> steps, crd::ParseSchemaPath(path));
  crd::Value* node = &root;
  // Each step goes through "properties" to the named child, and through "items" as well when the
  // step is marked with [*]. For "spec.ingress[*].source" the walk is properties, spec,
  // properties, ingress, items, properties, source. The result points into root, so it is usable
  // only while root lives.
  for (const crd::SchemaPathStep& step : steps) {
    crd::Value* properties = node->Find("properties");
    node = properties == nullptr ? nullptr : properties->Find(step.property);
    if (node != nullptr && step.items) {
      node = node->Find("items");
    }
    if (node == nullptr) {
      break;
    }
  }
  if (node == nullptr || !node->IsObject()) {
    return Error::New(fmt::format("no schema node at {}", path));
  }
  return node;
}

// Appends the rules of table (validations.yaml) to the schema nodes of crds they name.
Result<void> AttachValidationRules(std::string_view table, std::vector<crd::CustomResourceDefinition>& crds) {
  NEROVA_TRY(crd::Value rules, crd::ParseYaml(table));
  if (rules.IsNull()) {
    return {};
  }
  if (!rules.IsObject()) {
    return Error::New("expected kinds mapped to schema paths");
  }
  for (const auto& [kind, paths] : rules.AsObject()) {
    // A lambda may not name a structured binding in clang 14: compare with a plain reference.
    const std::string& wanted = kind;
    auto definition = std::find_if(crds.begin(), crds.end(), [&](const crd::CustomResourceDefinition& d) {
      return d.names.kind == wanted;
    });
    if (definition == crds.end()) {
      return Error::New(fmt::format("{}: no definition of that kind", kind));
    }
    if (!paths.IsObject()) {
      return Error::New(fmt::format("{}: expected schema paths mapped to rules", kind));
    }
    for (const auto& [path, list] : paths.AsObject()) {
      if (!list.IsArray()) {
        return Error::New(fmt::format("{} {}: expected a list of rules", kind, path));
      }
      // The shape of the whole list is checked before the first of its rules is attached to a
      // schema.
      for (const crd::Value& rule : list.AsArray()) {
        const crd::Value* text = rule.Find("rule");
        if (text == nullptr || !text->IsString()) {
          return Error::New(fmt::format("{} {}: a rule needs its expression under \"rule\"", kind, path));
        }
      }
      // The rules go to every version that has a schema, so a path must exist in each of these. A
      // path known to only one of two such versions makes the whole load fail.
      for (crd::CRDVersion& version : definition->versions) {
        if (!version.openAPIV3Schema) {
          continue;
        }
        Result<crd::Value*> node = SchemaNodeAt(*version.openAPIV3Schema, path);
        if (!node) {
          return Error::Wrap(std::move(node).error(), kind);
        }
        crd::Value::Object& members = (*node)->AsObject();
        crd::Value& attached = members["x-kubernetes-validations"];
        // A node without rules so far gets an empty list here. Rules that the definition brought
        // along stay in front, as the table's are appended.
        if (attached.IsNull()) {
          attached = crd::Value::Array{};
        }
        if (!attached.IsArray()) {
          return Error::New(fmt::format("{} {}: x-kubernetes-validations is not a list", kind, path));
        }
        for (const crd::Value& rule : list.AsArray()) {
          attached.AsArray().push_back(rule);
        }
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<crd::CustomResourceDefinition>> AllCRDs(const CRDSource& source) {
  Result<std::vector<CRDFile>> listed = source();
  if (!listed) {
    return Error::Wrap(std::move(listed).error(), "failed to read embedded CRD directory");
  }
  std::vector<CRDFile> files = std::move(*listed);
  // Sorting makes the order of the result, and which of several broken files is reported,
  // independent of how the source lists them.
  std::sort(files.begin(), files.end(), [](const CRDFile& a, const CRDFile& b) { return a.name < b.name; });
  std::vector<crd::CustomResourceDefinition> crds;
  const CRDFile* rules = nullptr;
  for (const CRDFile& file : files) {
    if (file.directory || !file.name.ends_with(".yaml")) {
      continue;
    }
    if (file.name == kValidationRulesFile) {
      // The table is only remembered here, because attaching needs every definition decoded and
      // some file names may sort after it. The pointer stays valid since files is not changed
      // after the sort.
      rules = &file;
      continue;
    }
    Result<crd::CustomResourceDefinition> decoded = crd::DecodeCustomResourceDefinition(file.text);
    if (!decoded) {
      return Error::Wrap(std::move(decoded).error(), fmt::format("failed to unmarshal CRD {}", file.name));
    }
    crds.push_back(std::move(*decoded));
  }
  if (rules != nullptr) {
    if (Result<void> attached = AttachValidationRules(rules->text, crds); !attached) {
      return Error::Wrap(std::move(attached).error(), fmt::format("failed to attach the rules of {}", rules->name));
    }
  }
  return crds;
}

CRDSchemaRegistry::CRDSchemaRegistry(CRDSource source) : source_(std::move(source)) {}

// Runs under loadOnce_, which is what allows it to fill the mutable members without a lock. A
// failure is kept in loadErr_ and not retried: every later validation through this registry
// returns it as an internal error.
void CRDSchemaRegistry::Load() const {
  loads_.fetch_add(1);
  Result<std::vector<crd::CustomResourceDefinition>> crds = AllCRDs(source_);
  if (!crds) {
    loadErr_ = fmt::format("failed to load CRDs: {}", crds.error().Message());
    return;
  }
  for (const crd::CustomResourceDefinition& definition : *crds) {
    if (definition.versions.empty()) {
      continue;
    }
    // The storage version's schema judges objects of the kind. Where no version is marked as
    // stored, the first one serves.
    auto version = std::find_if(definition.versions.begin(), definition.versions.end(),
                                [](const crd::CRDVersion& v) { return v.storage; });
    if (version == definition.versions.end()) {
      version = definition.versions.begin();
    }
    if (!version->openAPIV3Schema) {
      continue;
    }
    Result<std::shared_ptr<const crd::Schema>> converted = crd::ConvertSchema(*version->openAPIV3Schema);
    // One schema that cannot be converted does not fail the load. Its kind is left out, so Find
    // returns null for it and its objects pass without findings or defaults.
    if (!converted) {
      log::WithFields({{"error", converted.error().Message()}, {"kind", definition.names.kind}})
          .Warn("Failed to convert CRD schema to internal format");
      continue;
    }
    // The entry lives on the heap because its once-flag and atomic can be neither copied nor
    // moved, which insert_or_assign would need. A later definition of the same kind replaces the
    // earlier one.
    auto schema = std::make_unique<KindSchema>();
    schema->kind = definition.names.kind;
    schema->raw = std::move(*converted);
    schemas_.insert_or_assign(definition.names.kind, std::move(schema));
  }
}

const CRDSchemaRegistry::KindSchema* CRDSchemaRegistry::Find(std::string_view kind) const {
  const auto it = schemas_.find(kind);
  if (it == schemas_.end()) {
    return nullptr;
  }
  const KindSchema& schema = *it->second;
  // Threads that meet a kind for the first time together wait here until one of them has compiled
  // it, so the returned entry is complete and is only read from then on.
  std::call_once(schema.compileOnce, [&schema] {
    // Validation reads the converted schema as it stands.
    schema.validator = schema.raw;
    Result<std::shared_ptr<const crd::Schema>> structural = crd::Structural(schema.raw);
    // Without a structural schema the kind keeps only its OpenAPI validation: defaults, metadata
    // and list checks and rules all depend on the structural form and are skipped.
    if (!structural) {
      log::WithFields({{"error", structural.error().Message()}, {"kind", schema.kind}})
          .Warn("Failed to create structural schema from CRD");
    } else {
      schema.structural = std::move(*structural);
      schema.rules = cel::RuleSet::Build(schema.structural, {.resourceRoot = true});
      if (schema.rules) {
        // A rule that does not compile is logged, and the rule set stays in use.
        for (const std::string& error : schema.rules->CompileErrors()) {
          log::WithFields({{"error", error}, {"kind", schema.kind}}).Warn("Failed to compile CRD validation rule");
        }
      }
    }
    // Stored last, and as an atomic, because Compiled reads it without passing through the
    // once-guard.
    schema.compiled.store(true);
    log::WithField("kind", schema.kind).Debug("Compiled CRD validators");
  });
  return &schema;
}

bool CRDSchemaRegistry::Compiled(std::string_view kind) const {
  const auto it = schemas_.find(kind);
  return it != schemas_.end() && it->second->compiled.load();
}

field::ErrorList CRDSchemaRegistry::DefaultAndValidate(std::string_view kind, crd::Value& object,
                                                       const crd::Value* previous) const {
  std::call_once(loadOnce_, [this] { Load(); });
  if (loadErr_) {
    return {field::FieldError{.type = field::ErrorType::kInternal, .detail = *loadErr_}};
  }
  const KindSchema* schema = Find(kind);
  if (schema == nullptr) {
    return {};
  }
  // Defaults go in first, so every check below judges the completed object. They stay in it even
  // when findings follow.
  if (schema->structural) {
    crd::ApplyDefaults(*schema->structural, object);
  }
  field::ErrorList errors;
  if (schema->validator) {
    errors = crd::ValidateSchema(*schema->validator, object);
  }
  if (object.IsObject() && schema->structural) {
    // The loop takes each list by value because the elements of an initializer list are const, and
    // moving errors out needs a list that can be changed.
    for (field::ErrorList more : {crd::ValidateEmbeddedMetadata(*schema->structural, object),
                                  crd::ValidateListTypes(*schema->structural, object)}) {
      errors.insert(errors.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  if (schema->rules) {
    field::ErrorList more = schema->rules->Validate(object, previous, cel::kPerObjectBudget);
    errors.insert(errors.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return errors;
}

std::vector<SchemaFinding> CRDSchemaRegistry::DefaultAndValidate(std::string_view kind, void* object,
                                                                 const platform::validator::TypeInfo& type) const {
  const RecordCodec* codec = CodecOf(kind);
  // Kinds without a definition pass untouched; so does a record whose kind names another type.
  if (codec == nullptr || codec->type() != &type) {
    return {};
  }
  auto internalError = [](std::string detail) {
    field::FieldError error{.type = field::ErrorType::kInternal, .detail = std::move(detail)};
    return std::vector<SchemaFinding>{{.path = "", .detail = error.detail, .body = error.Body()}};
  };
  Result<std::string> json = codec->encode(object);
  Result<crd::Value> generic = json ? crd::ParseJson(*json) : Result<crd::Value>(json.error());
  if (!generic) {
    return internalError(fmt::format("failed to convert object to unstructured: {}", generic.error().Message()));
  }
  crd::NormalizeNumbers(*generic);
  // No previous object exists on this path, so rules that compare with oldSelf do not run for
  // records.
  field::ErrorList errors = DefaultAndValidate(kind, *generic, nullptr);
  std::vector<SchemaFinding> findings;
  // The extra place is for the one finding that a failed decoding may add below.
  findings.reserve(errors.size() + 1);
  for (const field::FieldError& error : errors) {
    findings.push_back({.path = error.path, .detail = error.detail, .body = error.Body()});
  }
  // The record is rewritten even when there are findings, so the caller sees the defaults in a
  // refused object too. A failed decoding is reported after the schema's own findings, with an
  // empty path.
  if (generic->IsObject()) {
    if (Result<void> back = codec->decode(crd::ToJson(*generic), object); !back) {
      std::vector<SchemaFinding> failed = internalError(
          fmt::format("failed to convert defaulted {} from unstructured: {}", kind, back.error().Message()));
      findings.push_back(std::move(failed.front()));
    }
  }
  return findings;
}

void EnableCRDValidationFrom(CRDSource source) {
  // The lambda holds source by reference and moves from it, so it has to be called before this
  // function returns, and at most once.
  InstallSchemaRegistryIfNone([&] { return std::make_shared<const CRDSchemaRegistry>(std::move(source)); });
}

}  // namespace nerova::validator::v3::internal
