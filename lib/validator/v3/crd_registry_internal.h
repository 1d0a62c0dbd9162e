#pragma once
// lib/validator/v3/crd_registry_internal.h: the schema layer over the embedded resource
// definitions. Included only by lib/validator/v3/*.cc and the folder's tests.
//
//   CRDFile / CRDSource   one entry of the definitions folder, and what lists the folder: the
//                         embedded files, or a test's own
//   AllCRDs               every definition file of a source, decoded, in name order
//   CRDSchemaRegistry     loads the definitions once, compiles each kind's schema once on its
//                         first object, then defaults and validates objects of that kind
//
// The registry is shared by every thread validating while it is installed: the load and each
// kind's compilation run once behind their own once-guards, and what they made is only read
// afterwards.

#include "lib/validator/v3/schema_internal.h"
#include "platform/cel/rules.h"
#include "platform/crd/schema.h"
#include "platform/crd/value.h"
#include "platform/k8s/field/field.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nerova::validator::v3::internal {

struct CRDFile {
  std::string name;
  std::string text{};
  bool directory = false;
};

/// Lists the definitions folder; an error stands for a folder that cannot be read.
using CRDSource = std::function<Result<std::vector<CRDFile>>()>;

/// The file of a source that holds rule expressions by kind and schema path, not a definition.
inline constexpr std::string_view kValidationRulesFile = "validations.yaml";

/// The definition files embedded at build time, and their rules table.
CRDSource EmbeddedCRDSource();

/// The definitions of source's ".yaml" files (directories skipped) in name order, with the
/// rules of its kValidationRulesFile attached to the schema nodes they name, or the first
/// failure: a table naming a kind without a definition or a path without a schema node fails.
Result<std::vector<platform::crd::CustomResourceDefinition>> AllCRDs(const CRDSource& source);

/// Converts a record to its generic form, and a generic form back into such a record.
struct RecordCodec {
  std::string_view kind;
  const platform::validator::TypeInfo* (*type)();
  Result<std::string> (*encode)(const void* record);
  /// Replaces the record by the one decoded from json (fields it does not know are dropped).
  Result<void> (*decode)(std::string_view json, void* record);
};
/// The codec of kind's record; null for a kind with no definition file.
const RecordCodec* CodecOf(std::string_view kind);

class CRDSchemaRegistry final : public SchemaRegistry {
 public:
  explicit CRDSchemaRegistry(CRDSource source);

  /// toUnstructured, the generic defaulting and validation, and the decoding back into object.
  std::vector<SchemaFinding> DefaultAndValidate(std::string_view kind, void* object,
                                                const platform::validator::TypeInfo& type) const override;

  /// Defaults object (generic form of a kind's object) and gives its findings: OpenAPI
  /// validation, then the embedded-metadata and list-type checks, then the rule expressions
  /// within the per-object budget (those reading oldSelf only with previous). previous is the stored
  /// object of an update, or null.
  platform::k8s::field::ErrorList DefaultAndValidate(std::string_view kind, platform::crd::Value& object,
                                                     const platform::crd::Value* previous) const;

  /// For tests: how often the definitions were decoded, and whether kind's schema is compiled.
  int Loads() const { return loads_.load(); }
  bool Compiled(std::string_view kind) const;

  struct KindSchema {
    std::string kind;
    std::shared_ptr<const platform::crd::Schema> raw;
    mutable std::once_flag compileOnce;
    mutable std::atomic<bool> compiled{false};
    mutable std::shared_ptr<const platform::crd::Schema> validator;
    mutable std::shared_ptr<const platform::crd::Schema> structural;
    /// The schema's rule expressions, compiled; null when it has none.
    mutable std::shared_ptr<const platform::cel::RuleSet> rules;
  };

 private:
  void Load() const;
  const KindSchema* Find(std::string_view kind) const;

  CRDSource source_;
  mutable std::once_flag loadOnce_;
  mutable std::atomic<int> loads_{0};
  mutable std::optional<std::string> loadErr_;
  mutable std::map<std::string, std::unique_ptr<KindSchema>, std::less<>> schemas_;
};

/// Installs a registry over source when none is installed, as SetCRDValidationEnabled(true)
/// does over the embedded files.
void EnableCRDValidationFrom(CRDSource source);

}  // namespace nerova::validator::v3::internal
