#pragma once
// lib/std/json/traits_internal.h: the member shapes the codec knows, the flattened key list of
// a record, and Go's type names for error texts. Only lib/std/json may name these.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/std/json/fields.h"
#include "lib/std/compactstr/text.h"
#include "lib/std/sortedmap/map.h"

namespace nerova::stdx::json {
class Writer;
class Value;
}  // namespace nerova::stdx::json

namespace nerova::stdx::json::internal {

template <class T>
struct OptionalOf : std::false_type {};
template <class T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using Element = T;
};

template <class T>
struct VectorOf : std::false_type {};
template <class T, class A>
struct VectorOf<std::vector<T, A>> : std::true_type {
  using Element = T;
};

template <class T>
struct StringMapOf : std::false_type {};
// Only byte-order comparators: Go writes map members in byte order of their keys.
template <class T, class A>
struct StringMapOf<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {
  using Element = T;
};
template <class T, class A>
struct StringMapOf<std::map<std::string, T, std::less<>, A>> : std::true_type {
  using Element = T;
};
// The kit's compact map keeps the same order.
template <class T>
struct StringMapOf<sortedmap::Map<T>> : std::true_type {
  using Element = T;
};

template <class T>
concept Optional = OptionalOf<T>::value;
// Go's string: std::string, or the kit's compact text.
template <class T>
concept Text = std::is_same_v<T, std::string> || std::is_same_v<T, compactstr::Text>;
template <class T>
concept List = VectorOf<T>::value;
template <class T>
concept StringMap = StringMapOf<T>::value;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t>;
template <class T>
concept Floating = std::is_same_v<T, float> || std::is_same_v<T, double>;

// A type's own JSON form, found by argument-dependent lookup in the type's namespace:
//   void JsonEncode(json::Writer& w, const T& value);
//   Result<void> JsonDecode(const json::Value& node, T& value);
//   bool JsonIsEmpty(const T& value);                  optional: omitempty test (default: never)
//   static constexpr std::string_view kJsonTypeName;   optional: the name in error texts
template <class T>
concept EncodeHook = requires(Writer& w, const T& v) { JsonEncode(w, v); };
template <class T>
concept DecodeHook = requires(const Value& node, T& v) { JsonDecode(node, v); };
template <class T>
concept EmptyHook = requires(const T& v) {
  { JsonIsEmpty(v) } -> std::convertible_to<bool>;
};
template <class T>
concept NamedHookType = requires {
  { T::kJsonTypeName } -> std::convertible_to<std::string_view>;
};

template <class>
inline constexpr bool kAlwaysFalse = false;

// Go's []byte is written as base64; a list of bytes here would be written as numbers.
template <class T>
inline constexpr bool kByteList = false;
template <class A>
inline constexpr bool kByteList<std::vector<uint8_t, A>> = true;
template <class A>
inline constexpr bool kByteList<std::vector<std::byte, A>> = true;

// The number of keys a record contributes once inline entries are spliced in.
template <Record T>
constexpr size_t FlatCount();

template <class Entry>
constexpr size_t EntryCount() {
  if constexpr (Entry::kInline) {
    static_assert(Record<typename Entry::MemberType>, "json::Inline needs a member record with JsonFields()");
    return FlatCount<typename Entry::MemberType>();
  } else {
    return 1;
  }
}

template <Record T>
constexpr size_t FlatCount() {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (size_t{0} + ... + EntryCount<std::remove_cvref_t<decltype(kDescriptor<T>.template Entry<I>())>>());
  }(std::make_index_sequence<kEntryCount<T>>{});
}

template <Record T>
constexpr std::array<std::string_view, FlatCount<T>()> FlatKeys();

template <Record T, size_t I>
constexpr auto EntryKeys() {
  constexpr auto entry = kDescriptor<T>.template Entry<I>();
  if constexpr (decltype(entry)::kInline) {
    return FlatKeys<typename decltype(entry)::MemberType>();
  } else {
    return std::array<std::string_view, 1>{entry.key};
  }
}

template <class Out, class... Parts>
constexpr Out Concat(const Parts&... parts) {
  Out out{};
  [[maybe_unused]] size_t at = 0;  // unused when there are no parts (a record without fields)
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += parts.size()), ...);
  return out;
}

template <Record T>
constexpr std::array<std::string_view, FlatCount<T>()> FlatKeys() {
  using Out = std::array<std::string_view, FlatCount<T>()>;
  constexpr size_t kEntries = kEntryCount<T>;
  return [&]<size_t... I>(std::index_sequence<I...>) { return Concat<Out>(EntryKeys<T, I>()...); }(
      std::make_index_sequence<kEntries>{});
}

// Keys are written without escaping, so they must not need any.
constexpr bool PlainKey(std::string_view key) {
  if (key.empty()) {
    return false;
  }
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// The flattened keys of T sorted, with their declaration positions, for exact look-up.
template <Record T>
struct SortedKeys {
  std::array<std::string_view, FlatCount<T>()> keys{};
  std::array<uint16_t, FlatCount<T>()> positions{};
};

template <Record T>
constexpr SortedKeys<T> SortKeys() {
  constexpr auto flat = FlatKeys<T>();
  std::array<std::pair<std::string_view, uint16_t>, flat.size()> pairs{};
  for (size_t i = 0; i < flat.size(); ++i) {
    pairs[i] = {flat[i], static_cast<uint16_t>(i)};
  }
  std::sort(pairs.begin(), pairs.end());
  SortedKeys<T> out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    out.keys[i] = pairs[i].first;
    out.positions[i] = pairs[i].second;
  }
  return out;
}

template <Record T>
constexpr bool KeysArePlain() {
  for (std::string_view key : FlatKeys<T>()) {
    if (!PlainKey(key)) {
      return false;
    }
  }
  return true;
}

template <Record T>
constexpr bool KeysAreUnique() {
  constexpr auto sorted = SortKeys<T>();
  for (size_t i = 1; i < sorted.keys.size(); ++i) {
    if (sorted.keys[i] == sorted.keys[i - 1]) {
      return false;
    }
  }
  return true;
}

// Checks made once per record type, wherever the codec is instantiated for it.
template <Record T>
constexpr bool CheckRecord() {
  static_assert(FlatCount<T>() < 65535, "a record has too many JSON fields");
  static_assert(KeysArePlain<T>(),
                "JSON keys must be non-empty printable ASCII without '\"', '\\\\', '<', '>' or '&'");
  static_assert(KeysAreUnique<T>(), "two fields of the record (inline entries included) share a JSON key");
  return true;
}

// Go's name for T in error texts ("int32", "[]string", "map[string]Inner").
template <class T>
std::string TypeName() {
  if constexpr (Record<T>) {
    return std::string(kDescriptor<T>.name);
  } else if constexpr (NamedHookType<T>) {
    return std::string(T::kJsonTypeName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (Text<T>) {
    return "string";
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return "json.RawMessage";
  } else if constexpr (Optional<T>) {
    using E = typename OptionalOf<T>::Element;
    // Go's slices and maps have no pointer; other optionals are pointers.
    if constexpr (List<E> || StringMap<E>) {
      return TypeName<E>();
    } else {
      return "*" + TypeName<E>();
    }
  } else if constexpr (List<T>) {
    return "[]" + TypeName<typename VectorOf<T>::Element>();
  } else if constexpr (StringMap<T>) {
    return "map[string]" + TypeName<typename StringMapOf<T>::Element>();
  } else {
    return "value";
  }
}

}  // namespace nerova::stdx::json::internal
