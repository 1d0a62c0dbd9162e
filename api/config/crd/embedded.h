#pragma once
// api/config/crd/embedded.h: the resource definition files of this folder, embedded in the
// executable at build time.
//
//   for (const EmbeddedFile& file : EmbeddedFiles()) { Use(file.name, file.text); }

#include <string_view>
#include <vector>

namespace nerova::api::crd {

struct EmbeddedFile {
  /// The file's name, "nerova.dev_ippools.yaml".
  std::string_view name;
  std::string_view text;
};

/// The embedded files in name order.
std::vector<EmbeddedFile> EmbeddedFiles();

/// The text of validations.yaml: the rule expressions of the definitions' schemas, by kind and
/// schema path, attached to the definitions when they are read.
std::string_view ValidationRules();

}  // namespace nerova::api::crd
