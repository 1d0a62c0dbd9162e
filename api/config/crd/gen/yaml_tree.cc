// api/config/crd/gen/yaml_tree.cc: the ordered YAML tree and its writer.

#include "api/config/crd/gen/yaml_tree.h"

#include <algorithm>

namespace nerova::api::crd::gen {

// Builds a tree whose scalars are stored as finished YAML text, so the writer copies them without
// further quoting. Mappings are vectors of pairs, which keeps insertion order at the price of a
// linear search. Writing is a mutual recursion: WriteMembers emits keys, and WriteValue puts a
// value on the same line when Flat accepts it or else opens an indented block.
Yaml Yaml::Scalar(std::string text) {
  Yaml y;
  y.scalar_ = std::move(text);
  return y;
}

// A JSON string is also a valid double-quoted YAML scalar, so ToJson supplies both quotes and
// escapes.
Yaml Yaml::Text(std::string_view text) { return Scalar(platform::crd::ToJson(platform::crd::Value(std::string(text)))); }

Yaml Yaml::List(std::vector<Yaml> items) {
  Yaml y;
  y.kind_ = Kind::kList;
  y.items_ = std::move(items);
  return y;
}

Yaml Yaml::Map() {
  Yaml y;
  y.kind_ = Kind::kMap;
  return y;
}

Yaml Yaml::From(const platform::crd::Value& value) {
  if (value.IsArray()) {
    Yaml list = List();
    for (const platform::crd::Value& item : value.AsArray()) {
      list.items_.push_back(From(item));
    }
    return list;
  }
  if (value.IsObject()) {
    Yaml map = Map();
    for (const auto& [key, member] : value.AsObject()) {
      // Appends directly, without the search for an existing key that Set makes.
      map.members_.emplace_back(key, From(member));
    }
    return map;
  }
  // JSON scalars are YAML scalars of the same type and value.
  return Scalar(platform::crd::ToJson(value));
}

Yaml* Yaml::Find(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == key; });
  return it == members_.end() ? nullptr : &it->second;
}

Yaml& Yaml::Set(std::string_view key, Yaml value) {
  if (Yaml* present = Find(key)) {
    *present = std::move(value);
    return *present;
  }
  members_.emplace_back(std::string(key), std::move(value));
  // The reference lasts only until another member is appended, which may move the vector's
  // elements.
  return members_.back().second;
}

void Yaml::Erase(std::string_view key) {
  std::erase_if(members_, [&](const auto& m) { return m.first == key; });
}

namespace {

// Accepts scalars, empty mappings, and lists of these; a list holding another list goes to block
// style. An empty list passes too and is written as [].
bool Flat(const Yaml& node) {
  return node.kind() == Yaml::Kind::kScalar ||
         (node.kind() == Yaml::Kind::kList && std::all_of(node.items().begin(), node.items().end(), Flat) &&
          std::none_of(node.items().begin(), node.items().end(),
                       [](const Yaml& y) { return y.kind() == Yaml::Kind::kList; })) ||
         (node.kind() == Yaml::Kind::kMap && node.members().empty());
}

void WriteFlat(std::string& out, const Yaml& node) {
  switch (node.kind()) {
    case Yaml::Kind::kScalar:
      out += node.scalar();
      return;
    case Yaml::Kind::kMap:
      out += "{}";
      return;
    case Yaml::Kind::kList:
      out += '[';
      for (size_t i = 0; i < node.items().size(); ++i) {
        out += i == 0 ? "" : ", ";
        WriteFlat(out, node.items()[i]);
      }
      out += ']';
      return;
  }
}

void WriteMembers(std::string& out, const Yaml& map, int indent, bool firstInline);

void WriteValue(std::string& out, const Yaml& value, int indent) {
  if (Flat(value)) {
    out += ' ';
    WriteFlat(out, value);
    out += '\n';
    return;
  }
  out += '\n';
  if (value.kind() == Yaml::Kind::kMap) {
    WriteMembers(out, value, indent + 2, false);
    return;
  }
  for (const Yaml& item : value.items()) {
    // With indent 0 the dash stands at column 2 and its text at column 4, so the item's further
    // keys are written at indent + 4 to line up.
    out.append(indent + 2, ' ');
    out += "- ";
    if (item.kind() == Yaml::Kind::kMap && !item.members().empty()) {
      WriteMembers(out, item, indent + 4, true);
    } else {
      WriteFlat(out, item);
      out += '\n';
    }
  }
}

// With firstInline the first key follows a dash already written, so its indentation is skipped.
void WriteMembers(std::string& out, const Yaml& map, int indent, bool firstInline) {
  for (const auto& [key, value] : map.members()) {
    if (!firstInline) {
      out.append(indent, ' ');
    }
    firstInline = false;
    out += key;
    out += ':';
    WriteValue(out, value, indent);
  }
}

}  // namespace

// Starts from the members, so the root has to be a mapping; one without members gives an empty
// text.
std::string WriteYaml(const Yaml& node) {
  std::string out;
  WriteMembers(out, node, 0, false);
  return out;
}

}  // namespace nerova::api::crd::gen
