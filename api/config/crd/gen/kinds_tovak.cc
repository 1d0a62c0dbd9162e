// api/config/crd/gen/kinds_tovak.cc: the record schema of the agent configuration, with the
// allowed values, ranges, patterns and defaults of its field table's columns.

#include "api/config/crd/gen/generate.h"
#include "api/config/crd/gen/schema_of.h"
#include "api/tovak_configuration.h"

#include <fmt/format.h>

#include <charconv>
#include <type_traits>

namespace nerova::api::crd::gen::internal {
namespace {

// Refines a schema already derived from the record's types with limits that the types alone cannot
// express. The field table is expanded into constant rows, and each row is applied to the node
// under spec that bears its key. The tree must therefore exist first, and the first bad row ends
// the work with an error, leaving earlier rows applied.
struct SchemaColumns {
  std::string_view key;
  // Alternatives of a regular expression, joined by a bar, since they are placed inside one group.
  std::string_view values;
  // Written min..max; either side may be empty, which leaves that side unbounded.
  std::string_view range;
  std::string_view pattern;
  std::string_view schemaDefault;
  bool duration;
};

// Matches the bare and the optional form, because decltype of a member keeps the optional wrapper.
template <class T>
inline constexpr bool kDuration = std::is_same_v<T, platform::k8s::meta::Duration> ||
                                  std::is_same_v<T, std::optional<platform::k8s::meta::Duration>>;

constexpr SchemaColumns kColumns[] = {
#define NEROVA_TOVAK_FIELD(group, name, member, key, type, tags, v1Name, v1Unit, meaning, values, range, pattern, \
                           schemaDefault)                                                                       \
  {key, values, range, pattern, schemaDefault, kDuration<decltype(TovakConfigurationSpec::member)>},
#include "api/tovak_configuration_fields.inc"
#undef NEROVA_TOVAK_FIELD
};

// An empty text means no bound and is not an error, which is why the result is an optional inside
// a Result.
Result<std::optional<int64_t>> Bound(std::string_view text, std::string_view key) {
  if (text.empty()) {
    return std::optional<int64_t>();
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checking the end pointer rejects trailing characters, so 10s fails instead of passing as 10;
  // overflow is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error::New(fmt::format("TovakConfiguration {}: bad bound {:?}", key, text));
  }
  return std::optional<int64_t>(value);
}

Result<void> ApplyColumns(const SchemaColumns& c, Yaml& node) {
  const Yaml* type = node.Find("type");
  // Copied because a later Set may grow the member vector and invalidate the pointer.
  const std::string typeName = type == nullptr ? "" : type->scalar();
  if (!c.values.empty()) {
    // The group is optional, so the empty text also matches, and case is ignored.
    node.Set("pattern", Yaml::Text(fmt::format("^(?i)({})?$", c.values)));
  }
  // Runs after the values column because Set replaces the same key: an explicit pattern wins over
  // the values.
  if (!c.pattern.empty()) {
    node.Set("pattern", Yaml::Text(c.pattern));
  } else if (c.duration) {
    node.Set("pattern", Yaml::Text(kDurationPattern));
  }
  if (!c.range.empty()) {
    const size_t dots = c.range.find("..");
    if (dots == std::string_view::npos) {
      return Error::New(fmt::format("TovakConfiguration {}: a range is min..max, got {:?}", c.key, c.range));
    }
    // For 1..65535 the sides are 1 and 65535; for 0.. the high side is empty and only the lower
    // keyword is set.
    NEROVA_TRY(std::optional<int64_t> low, Bound(c.range.substr(0, dots), c.key));
    NEROVA_TRY(std::optional<int64_t> high, Bound(c.range.substr(dots + 2), c.key));
    std::string_view minKeyword, maxKeyword;
    // Text() stores scalars with their quotes, so the comparison has to include them.
    if (typeName == "\"integer\"" || typeName == "\"number\"") {
      minKeyword = "minimum", maxKeyword = "maximum";
    } else if (typeName == "\"string\"") {
      minKeyword = "minLength", maxKeyword = "maxLength";
    } else if (typeName == "\"array\"") {
      minKeyword = "minItems", maxKeyword = "maxItems";
    } else {
      return Error::New(fmt::format("TovakConfiguration {}: a range needs a number, text or list", c.key));
    }
    if (low) {
      node.Set(minKeyword, Yaml::Int(*low));
    }
    if (high) {
      node.Set(maxKeyword, Yaml::Int(*high));
    }
  }
  if (!c.schemaDefault.empty()) {
    // Parsed instead of quoted as text, so a number or list default keeps its own type.
    NEROVA_TRY(platform::crd::Value value, platform::crd::ParseYaml(c.schemaDefault));
    node.Set("default", Yaml::From(value));
  }
  return {};
}

}  // namespace

Result<void> ApplyTovakConfigurationColumns(Yaml& schema) {
  for (const SchemaColumns& c : kColumns) {
    Yaml* node = NodeAt(schema, fmt::format("spec.{}", c.key));
    // A row whose key has no node is an error, so the table and the record cannot drift apart
    // unnoticed.
    if (node == nullptr) {
      return Error::New(fmt::format("TovakConfiguration: no schema for spec.{}", c.key));
    }
    NEROVA_CHECK(ApplyColumns(c, *node));
  }
  return {};
}

std::vector<KindSchema> TovakConfigurationKindSchemas() {
  return {
      {"TovakConfiguration", [] { return RootSchema(SchemaOf<api::TovakConfiguration>()); }},
  };
}

}  // namespace nerova::api::crd::gen::internal
