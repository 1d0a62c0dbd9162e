#pragma once
// api/config/crd/gen/yaml_tree.h: an ordered YAML tree and its writer, in the style of the
// definition files: two-space indents, block mappings, texts double-quoted, lists of scalars
// in flow style, lists of mappings as "- key: ...".
//
//   Yaml node = Yaml::Map();
//   node.Set("type", Yaml::Text("string"));
//   node.Set("enum", Yaml::List({Yaml::Text("A"), Yaml::Text("B")}));
//   std::string text = WriteYaml(node);   // type: "string"\nenum: ["A", "B"]\n

#include "platform/crd/value.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::api::crd::gen {

class Yaml {
 public:
  enum class Kind { kScalar, kList, kMap };

  /// A scalar already written in its YAML form.
  static Yaml Scalar(std::string text);
  static Yaml Text(std::string_view text);
  static Yaml Bool(bool b) { return Scalar(b ? "true" : "false"); }
  static Yaml Int(int64_t i) { return Scalar(std::to_string(i)); }
  static Yaml List(std::vector<Yaml> items = {});
  static Yaml Map();
  /// The YAML form of a generic value; mapping members in key order.
  static Yaml From(const platform::crd::Value& value);

  Kind kind() const { return kind_; }
  const std::string& scalar() const { return scalar_; }
  std::vector<Yaml>& items() { return items_; }
  const std::vector<Yaml>& items() const { return items_; }
  std::vector<std::pair<std::string, Yaml>>& members() { return members_; }
  const std::vector<std::pair<std::string, Yaml>>& members() const { return members_; }

  /// The member key of a mapping, or null.
  Yaml* Find(std::string_view key);
  /// Sets member key, keeping its place when present, else appending it.
  Yaml& Set(std::string_view key, Yaml value);
  void Erase(std::string_view key);

 private:
  Kind kind_ = Kind::kScalar;
  std::string scalar_;
  std::vector<Yaml> items_;
  std::vector<std::pair<std::string, Yaml>> members_;
};

/// The document text of node (a mapping), ending in a newline.
std::string WriteYaml(const Yaml& node);

}  // namespace nerova::api::crd::gen
