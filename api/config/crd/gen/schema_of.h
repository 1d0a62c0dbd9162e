#pragma once
// api/config/crd/gen/schema_of.h: the OpenAPI schema of a record, derived from its JSON
// descriptor. Included only by the generator's per-kind sources (each kind's records are
// walked once, in one translation unit of a few kinds).
//
//   Yaml spec = SchemaOf<api::IPPoolSpec>();   // type "object", one property per JSON key
//
// Every JSON key of the record becomes a property, in declaration order, with its JSON type:
// texts "string", integers "integer", floats "number", lists "array" with their items, string
// maps "object" with additionalProperties, records "object" with their own properties (inline
// records spliced in). A field that is written as null when absent (an optional without
// omitempty) is nullable. A type with its own JSON hooks needs a mapping below; one without
// fails the build, so a new field type cannot slip past the generated schemas.

#include "api/config/crd/gen/yaml_tree.h"
#include "api/numorstring/asnumber.h"
#include "api/numorstring/dscp.h"
#include "api/numorstring/port.h"
#include "api/numorstring/protocol.h"
#include "api/numorstring/uint8_or_string.h"
#include "api/tovak_configuration.h"
#include "lib/std/json/fields.h"
#include "lib/std/secret/secret_string.h"
#include "lib/std/uniquelabels/map.h"
#include "lib/std/uniquestr/uniquestr.h"
#include "platform/k8s/meta/duration.h"
#include "platform/k8s/meta/int_or_string.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/time.h"
#include "platform/k8s/resource/quantity.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace nerova::api::crd::gen {

/// The pattern of the texts of Kubernetes durations.
inline constexpr std::string_view kDurationPattern = "^([0-9]+(\\.[0-9]+)?(ms|s|m|h))*$";

namespace internal {

template <class T>
struct Is : std::false_type {};

template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using Element = T;
};
template <class C>
struct OptionalOf<api::OptionalContainer<C>> : std::true_type {
  using Element = C;
};

template <class T>
struct ListOf : std::false_type {};
template <class T, class A>
struct ListOf<std::vector<T, A>> : std::true_type {
  using Element = T;
};

template <class T>
struct MapOf : std::false_type {};
template <class T, class C, class A>
struct MapOf<std::map<std::string, T, C, A>> : std::true_type {
  using Element = T;
};
template <class T>
struct MapOf<stdx::sortedmap::Map<T>> : std::true_type {
  using Element = T;
};

template <class T>
concept OwnHooks = requires(stdx::json::Writer& w, const T& v) { JsonEncode(w, v); };

template <class T>
concept Enumerated = std::is_base_of_v<api::EnumText<T>, T>;

template <class T>
inline constexpr bool kIntOrString =
    std::is_same_v<T, numorstring::Protocol> || std::is_same_v<T, numorstring::Port> ||
    std::is_same_v<T, numorstring::Uint8OrString> || std::is_same_v<T, numorstring::DSCP> ||
    std::is_same_v<T, platform::k8s::meta::IntOrString> || std::is_same_v<T, platform::k8s::resource::Quantity>;

template <class T>
inline constexpr bool kText = std::is_same_v<T, std::string> || std::is_same_v<T, stdx::compactstr::Text> ||
                              std::is_same_v<T, stdx::secret::SecretString> ||
                              std::is_same_v<T, stdx::uniquestr::Handle>;

template <class>
inline constexpr bool kAlwaysFalse = false;

inline Yaml Typed(std::string_view type) {
  Yaml node = Yaml::Map();
  node.Set("type", Yaml::Text(type));
  return node;
}

template <class T>
Yaml SchemaOfValue();

// A list's or map's element: an absent optional one is written null.
template <class T>
Yaml ElementSchema() {
  Yaml node = SchemaOfValue<T>();
  if constexpr (OptionalOf<T>::value || std::is_same_v<T, platform::k8s::meta::Time>) {
    node.Set("nullable", Yaml::Bool(true));
  }
  return node;
}

template <class Record>
void AddProperties(Yaml& properties) {
  stdx::json::ForEachField<Record>([&](const auto& entry) {
    using Entry = std::remove_cvref_t<decltype(entry)>;
    using Member = typename Entry::MemberType;
    if constexpr (Entry::kInline) {
      AddProperties<Member>(properties);
    } else {
      Yaml node = SchemaOfValue<Member>();
      // Written as null when absent: an optional without omitempty, or a time's zero value.
      if constexpr (OptionalOf<Member>::value || std::is_same_v<Member, platform::k8s::meta::Time>) {
        if (entry.omit == stdx::json::Omit::kNever || std::is_same_v<Member, platform::k8s::meta::Time>) {
          node.Set("nullable", Yaml::Bool(true));
        }
      }
      properties.Set(entry.key, std::move(node));
    }
  });
}

template <class T>
Yaml SchemaOfValue() {
  if constexpr (OptionalOf<T>::value) {
    return SchemaOfValue<typename OptionalOf<T>::Element>();
  } else if constexpr (std::is_same_v<T, platform::k8s::meta::ObjectMeta>) {
    return Typed("object");
  } else if constexpr (Enumerated<T>) {
    // The agent reads its mode words in any case.
    Yaml node = Typed("string");
    std::string words;
    for (std::string_view word : T::kValues) {
      words += words.empty() ? "" : "|";
      words += word;
    }
    node.Set("pattern", Yaml::Text("^(?i)(" + words + ")?$"));
    return node;
  } else if constexpr (kIntOrString<T>) {
    Yaml node = Yaml::Map();
    node.Set("x-kubernetes-int-or-string", Yaml::Bool(true));
    return node;
  } else if constexpr (std::is_same_v<T, numorstring::ASNumber>) {
    Yaml node = Typed("integer");
    node.Set("minimum", Yaml::Int(0));
    node.Set("maximum", Yaml::Int(4294967295));
    return node;
  } else if constexpr (std::is_same_v<T, platform::k8s::meta::Duration>) {
    Yaml node = Typed("string");
    node.Set("pattern", Yaml::Text(kDurationPattern));
    return node;
  } else if constexpr (std::is_same_v<T, platform::k8s::meta::Time>) {
    return Typed("string");
  } else if constexpr (std::is_same_v<T, stdx::uniquelabels::Map>) {
    Yaml node = Typed("object");
    node.Set("additionalProperties", Typed("string"));
    return node;
  } else if constexpr (kText<T>) {
    return Typed("string");
  } else if constexpr (std::is_same_v<T, stdx::json::RawJson>) {
    Yaml node = Yaml::Map();
    node.Set("x-kubernetes-preserve-unknown-fields", Yaml::Bool(true));
    return node;
  } else if constexpr (OwnHooks<T>) {
    static_assert(kAlwaysFalse<T>, "a type with its own JSON form needs its schema in schema_of.h");
  } else if constexpr (stdx::json::Record<T>) {
    Yaml node = Typed("object");
    Yaml properties = Yaml::Map();
    AddProperties<T>(properties);
    if (!properties.members().empty()) {
      node.Set("properties", std::move(properties));
    }
    return node;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Typed("boolean");
  } else if constexpr (std::is_floating_point_v<T>) {
    return Typed("number");
  } else if constexpr (std::is_integral_v<T>) {
    return Typed("integer");
  } else if constexpr (ListOf<T>::value) {
    Yaml node = Typed("array");
    node.Set("items", ElementSchema<typename ListOf<T>::Element>());
    return node;
  } else if constexpr (MapOf<T>::value) {
    Yaml node = Typed("object");
    node.Set("additionalProperties", ElementSchema<typename MapOf<T>::Element>());
    return node;
  } else {
    static_assert(kAlwaysFalse<T>, "no schema for this member type");
  }
}

}  // namespace internal

/// The schema of a record, list, map or scalar member type.
template <class T>
Yaml SchemaOf() {
  return internal::SchemaOfValue<T>();
}

}  // namespace nerova::api::crd::gen
