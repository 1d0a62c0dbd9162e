#pragma once
// lib/std/json/writer.h: the encoder, writing exactly what Go's json.Marshal writes.
//
//   Writer      appends compact JSON to one std::string; the first failure sticks.
//   Encoding    records by their descriptor (fields.h), scalars, optionals, lists, maps,
//               RawJson and types with their own hooks.
//
// What is written, as Go writes it:
//   - members in descriptor order, no blanks; omitempty as described in fields.h;
//   - strings with \" \\ \n \r \t, other control bytes as \u00XX (lower-case hex), < > & as
//     \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 and \u2029, each byte of invalid UTF-8
//     as \ufffd, and every other character as is;
//   - float64 and float32 with the shortest digits that read back to the same value, in
//     exponent form below 1e-6 and from 1e21 ("1e-7", "1e+21"), -0 as -0; NaN and the
//     infinities cannot be written (UnsupportedValueError);
//   - integers in decimal, exactly; map members in ascending byte order of their keys.
//
// A type with its own JSON form defines, in its namespace,
//   void JsonEncode(json::Writer& w, const T& value);   // writes exactly one JSON value
//   bool JsonIsEmpty(const T& value);                    // optional; without it, omitempty never
//                                                        // leaves the value out (a Go struct)

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/std/errors/errors.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/traits_internal.h"

namespace nerova::stdx::json {

/// Appends compact JSON to a string it does not own; out must outlive the Writer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null() { out_.append("null", 4); }
  void Bool(bool value) { value ? out_.append("true", 4) : out_.append("false", 5); }
  void Int(int64_t value);
  void Uint(uint64_t value);
  /// Go's float64 form; NaN and the infinities fail the Writer.
  void Double(double value);
  /// Go's float32 form (shortest digits for a float32); NaN and the infinities fail the Writer.
  void Float(float value);
  /// A quoted, escaped string.
  void String(std::string_view text);
  /// Any value the codec knows, as its JSON form.
  template <class T>
  void Write(const T& value);

  /// Records the failure; the first one is kept and the output is to be discarded.
  void Fail(Error error);
  bool Failed() const { return error_.has_value(); }
  /// The first failure; only meaningful when Failed().
  const Error& Failure() const { return *error_; }

  /// The output string (for the codec itself).
  std::string& Out() { return out_; }

 private:
  std::string& out_;
  std::optional<Error> error_;
};

namespace internal {

void AppendQuoted(std::string& out, std::string_view text);
// False when value is not finite.
bool AppendFloat(std::string& out, double value, bool float32);
Error UnsupportedFloat(double value);
// Checks raw is one JSON value and appends it compacted, with Go's HTML escaping.
bool AppendRawJson(std::string& out, std::string_view raw);
Error InvalidRawJson();

template <class T>
void EncodeValue(Writer& w, const T& value);

// Go's isEmptyValue, over our shapes.
template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (EncodeHook<T>) {
    if constexpr (EmptyHook<T>) {
      return JsonIsEmpty(value);
    } else {
      return false;
    }
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (Integer<T> || Floating<T>) {
    return value == 0;
  } else if constexpr (Text<T>) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return value.text.empty();
  } else if constexpr (Optional<T>) {
    using E = typename OptionalOf<T>::Element;
    if constexpr (List<E> || StringMap<E>) {
      return !value.has_value() || value->empty();
    } else {
      return !value.has_value();
    }
  } else if constexpr (List<T> || StringMap<T>) {
    return value.empty();
  } else {
    return false;
  }
}

// `,"key":` for entry I of T, built at compile time so that writing a key is one append.
template <Record T, size_t I>
struct KeyText {
  static constexpr std::string_view kKey = kDescriptor<T>.template Entry<I>().key;
  static constexpr std::array<char, kKey.size() + 4> kText = [] {
    std::array<char, kKey.size() + 4> text{};
    text[0] = ',';
    text[1] = '"';
    std::copy(kKey.begin(), kKey.end(), text.begin() + 2);
    text[kKey.size() + 2] = '"';
    text[kKey.size() + 3] = ':';
    return text;
  }();
};

template <Record T, size_t I>
void AppendKey(std::string& out, bool& first) {
  constexpr auto& text = KeyText<T, I>::kText;
  if (first) {
    out.append(text.data() + 1, text.size() - 1);
    first = false;
  } else {
    out.append(text.data(), text.size());
  }
}

template <Record T, size_t... I>
void EncodeEntries(Writer& w, const T& record, bool& first, std::index_sequence<I...>);

template <Record T, size_t I>
void EncodeEntry(Writer& w, const T& record, bool& first) {
  constexpr auto entry = kDescriptor<T>.template Entry<I>();
  using Entry = std::remove_cvref_t<decltype(entry)>;
  const auto& member = record.*entry.member;
  if constexpr (Entry::kInline) {
    using Inner = typename Entry::MemberType;
    constexpr size_t kCount = kEntryCount<Inner>;
    EncodeEntries(w, member, first, std::make_index_sequence<kCount>{});
  } else {
    if constexpr (entry.omit == Omit::kEmpty) {
      if (IsEmptyValue(member)) {
        return;
      }
    }
    AppendKey<T, I>(w.Out(), first);
    EncodeValue(w, member);
  }
}

template <Record T, size_t... I>
void EncodeEntries(Writer& w, const T& record, bool& first, std::index_sequence<I...>) {
  (EncodeEntry<T, I>(w, record, first), ...);
}

template <Record T>
void EncodeRecord(Writer& w, const T& record) {
  static_assert(CheckRecord<T>());
  constexpr size_t kCount = kEntryCount<T>;
  w.Out().push_back('{');
  bool first = true;
  EncodeEntries(w, record, first, std::make_index_sequence<kCount>{});
  w.Out().push_back('}');
}

template <class T>
void EncodeValue(Writer& w, const T& value) {
  static_assert(!kByteList<T>, "Go writes []byte as base64: give byte strings a type with their own hooks");
  if constexpr (EncodeHook<T>) {
    JsonEncode(w, value);
  } else if constexpr (CompiledCodec<T>) {
    T::JsonEncodeRecord(w, value);
  } else if constexpr (Record<T>) {
    EncodeRecord(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(value);
    } else {
      w.Uint(value);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(value);
  } else if constexpr (Text<T>) {
    AppendQuoted(w.Out(), value);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (value.text.empty()) {
      w.Null();
    } else if (!AppendRawJson(w.Out(), value.text)) {
      w.Fail(InvalidRawJson());
    }
  } else if constexpr (Optional<T>) {
    if (value.has_value()) {
      EncodeValue(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (List<T>) {
    std::string& out = w.Out();
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      EncodeValue(w, static_cast<const typename VectorOf<T>::Element&>(element));
    }
    out.push_back(']');
  } else if constexpr (StringMap<T>) {
    // Both string maps iterate in byte order of their keys, which is the order Go writes.
    std::string& out = w.Out();
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      AppendQuoted(out, key);
      out.push_back(':');
      EncodeValue(w, element);
    }
    out.push_back('}');
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form: describe it with JsonFields() or give it hooks");
  }
}

}  // namespace internal

template <class T>
void Writer::Write(const T& value) {
  internal::EncodeValue(*this, value);
}

}  // namespace nerova::stdx::json
