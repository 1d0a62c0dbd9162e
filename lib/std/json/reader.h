#pragma once
// lib/std/json/reader.h: the decoder, reading a Document the way Go's json.Unmarshal reads.
//
//   DecodeValue  decodes one Value of a Document into a typed value (also for decode hooks).
//
// How members are applied to a record, in input order:
//   - the key is matched exactly, else case-insensitively (ASCII letters, plus U+212A KELVIN
//     SIGN for k and U+017F LATIN SMALL LETTER LONG S for s, the two non-ASCII runes that
//     Unicode folds onto ASCII letters, so this is Go's folding for ASCII keys); the first
//     field in declaration order that folds equal wins;
//   - a later duplicate is applied after the earlier one (so it wins; for a record or map it
//     merges into what the earlier one left);
//   - unknown keys are ignored;
//   - null leaves a scalar or record as it was, and makes an optional absent and a list or map
//     absent (an optional one) or empty (a plain one);
//   - into an existing value: records and present optionals are decoded into in place, list
//     elements are decoded into the elements already there (the list takes the input's
//     length), and map members are added to the map (each member's value decoded fresh).
// Integer fields take integer literals in range for their width only: 6.0 and 1e1 are
// refused, as are 300 into uint8 and any negative literal (-0 too) into an unsigned field.
// Float fields take any number in range (float32 fields read the literal as a float32).
// The first mismatch ends decoding with a TypeError naming the field; the target is then
// left partly decoded. So does a value that would hold more memory than its budget (the
// document's MaxDecodedBytes, or what a SharedDecodeBudget has left), with a LimitError:
// decoding counts each string's bytes, each list and map element at its size and each
// out-of-line optional it fills, before it allocates them.
//
// A type with its own JSON form defines, in its namespace,
//   Result<void> JsonDecode(const json::Value& node, T& value);
// It is called for every value, null included (as Go calls UnmarshalJSON with null), except
// where the type sits in an optional: null then makes the optional absent. A TypeError it
// returns gets the field's name added; any other error is wrapped in a FieldError. It may call
// DecodeValue on the node or its parts. The type may declare
//   static constexpr std::string_view kJsonTypeName = "IntOrString";
// for error texts about lists or maps of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/std/errors/errors.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/document.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/traits_internal.h"

namespace nerova::stdx::json {

/// Decodes node into value (merging into what value holds, as Go does); a TypeError,
/// FieldError or a decode hook's own error on failure.
template <class T>
Result<void> DecodeValue(const Value& node, T& value);

namespace internal {

// What went wrong, gathered while the failed decode unwinds: the innermost record holding the
// field is recorded first, then each enclosing field key.
//
// It also holds the memory budget of the value: the document's MaxDecodedBytes, or less when a
// SharedDecodeBudget has less left. A decode that a hook starts inside another (on this thread)
// draws on the outer one's budget.
class DecodeState {
 public:
  explicit DecodeState(const Document& document);
  ~DecodeState();
  DecodeState(const DecodeState&) = delete;
  DecodeState& operator=(const DecodeState&) = delete;

  const Document& GetDocument() const { return document_; }

  // Draws bytes the decoded value will hold; false (the decode fails with a LimitError) once
  // the budget would be passed.
  bool Charge(size_t bytes) {
    if (bytes <= *left_) {
      *left_ -= bytes;
      return true;
    }
    return OverBudget();
  }

  // The value at node does not fit type. Always false, for `return st.Mismatch(...)`.
  bool Mismatch(const Node& node, std::string type);
  // A number that is not an integer or is out of range for type ("number 6.0").
  bool MismatchNumber(const Node& node, std::string type);
  bool HookFailed(const Node& node, Error error);
  void AddField(std::string_view key) { path_.push_back(key); }
  void SetStruct(std::string_view name) {
    if (!structSet_) {
      structName_ = name;
      structSet_ = true;
    }
  }
  Error TakeError();

 private:
  bool OverBudget();

  const Document& document_;
  DecodeState* outer_;
  size_t* left_;
  size_t own_ = 0;
  size_t limit_ = 0;
  bool overBudget_ = false;
  std::string value_;
  std::string type_;
  size_t offset_ = 0;
  std::optional<Error> hookError_;
  std::vector<std::string_view> path_;  // innermost first
  std::string_view structName_;
  bool structSet_ = false;
};

// The declaration position of name among keys (declaration order), or npos: an exact match
// first (trying hint before the sorted look-up), else the first case-insensitive match.
size_t FindField(std::span<const std::string_view> keys, std::span<const std::string_view> sortedKeys,
                 std::span<const uint16_t> positions, std::string_view name, size_t hint);
// Decodes a float32 literal the way Go's ParseFloat(s, 32) does; false when out of range.
bool ParseFloat32(std::string_view literal, float& out);

template <class T>
bool DecodeNode(const Node& node, T& out, DecodeState& st);

template <Record T>
using FieldDecoder = bool (*)(const Node&, T&, DecodeState&);

template <Record T>
struct FieldTable {
  std::array<std::string_view, FlatCount<T>()> keys;
  SortedKeys<T> sorted;
  std::array<FieldDecoder<T>, FlatCount<T>()> decoders;
};

template <Record T>
constexpr FieldTable<T> MakeFieldTable();

template <Record T>
inline constexpr FieldTable<T> kFieldTable = MakeFieldTable<T>();

template <Record T, size_t I>
bool DecodeLeaf(const Node& node, T& record, DecodeState& st) {
  constexpr auto entry = kDescriptor<T>.template Entry<I>();
  if (DecodeNode(node, record.*entry.member, st)) {
    return true;
  }
  st.AddField(entry.key);
  return false;
}

// Field J of the record inlined by entry I of T.
template <Record T, size_t I, size_t J>
bool DecodeInlined(const Node& node, T& record, DecodeState& st) {
  constexpr auto entry = kDescriptor<T>.template Entry<I>();
  using Inner = typename std::remove_cvref_t<decltype(entry)>::MemberType;
  return kFieldTable<Inner>.decoders[J](node, record.*entry.member, st);
}

template <Record T, size_t I>
constexpr auto EntryDecoders() {
  constexpr auto entry = kDescriptor<T>.template Entry<I>();
  using Entry = std::remove_cvref_t<decltype(entry)>;
  if constexpr (Entry::kInline) {
    using Inner = typename Entry::MemberType;
    return []<size_t... J>(std::index_sequence<J...>) {
      return std::array<FieldDecoder<T>, sizeof...(J)>{&DecodeInlined<T, I, J>...};
    }(std::make_index_sequence<FlatCount<Inner>()>{});
  } else {
    return std::array<FieldDecoder<T>, 1>{&DecodeLeaf<T, I>};
  }
}

template <Record T>
constexpr FieldTable<T> MakeFieldTable() {
  static_assert(CheckRecord<T>());
  constexpr size_t kEntries = kEntryCount<T>;
  using Decoders = std::array<FieldDecoder<T>, FlatCount<T>()>;
  return FieldTable<T>{
      FlatKeys<T>(),
      SortKeys<T>(),
      [&]<size_t... I>(std::index_sequence<I...>) { return Concat<Decoders>(EntryDecoders<T, I>()...); }(
          std::make_index_sequence<kEntries>{}),
  };
}

template <Record T>
bool DecodeRecord(const Node& node, T& record, DecodeState& st) {
  if (node.kind == Kind::kNull) {
    return true;
  }
  if (node.kind != Kind::kObject) {
    return st.Mismatch(node, TypeName<T>());
  }
  constexpr const FieldTable<T>& table = kFieldTable<T>;
  const Document& document = st.GetDocument();
  const Node* at = &node + 1;
  size_t hint = 0;
  for (uint32_t i = 0; i < node.count; ++i) {
    const Node& key = *at;
    const Node& value = *(at + 1);
    at = &value + value.span;
    const size_t field = FindField(table.keys, table.sorted.keys, table.sorted.positions, document.Text(key), hint);
    if (field == std::string_view::npos) {
      continue;
    }
    hint = field + 1;
    if (!table.decoders[field](value, record, st)) {
      st.SetStruct(kDescriptor<T>.name);
      return false;
    }
  }
  return true;
}

template <Integer T>
bool DecodeInteger(const Node& node, T& out, DecodeState& st) {
  if (node.kind == Kind::kNull) {
    return true;
  }
  if (node.kind != Kind::kNumber) {
    return st.Mismatch(node, TypeName<T>());
  }
  if (node.form == NumberForm::kUnsigned) {
    if (node.unsignedInteger <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(node.unsignedInteger);
      return true;
    }
  } else if (node.form == NumberForm::kNegative) {
    if constexpr (std::is_signed_v<T>) {
      if (node.integer >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(node.integer);
        return true;
      }
    }
  }
  return st.MismatchNumber(node, TypeName<T>());
}

template <Floating T>
bool DecodeFloating(const Node& node, T& out, DecodeState& st) {
  if (node.kind == Kind::kNull) {
    return true;
  }
  if (node.kind != Kind::kNumber) {
    return st.Mismatch(node, TypeName<T>());
  }
  switch (node.form) {
    case NumberForm::kUnsigned:
      out = static_cast<T>(node.unsignedInteger);
      return true;
    case NumberForm::kNegative:
      out = node.integer == 0 ? T(-0.0) : static_cast<T>(node.integer);  // "-0" is -0
      return true;
    case NumberForm::kFloat:
    case NumberForm::kNone:
      break;
  }
  if constexpr (std::is_same_v<T, float>) {
    if (!ParseFloat32(st.GetDocument().Source(node), out)) {
      return st.MismatchNumber(node, TypeName<T>());
    }
  } else {
    out = node.number;  // the tokenizer refuses literals beyond float64's range
  }
  return true;
}

template <class T>
bool DecodeNode(const Node& node, T& out, DecodeState& st) {
  static_assert(!kByteList<T>, "Go writes []byte as base64: give byte strings a type with their own hooks");
  if constexpr (DecodeHook<T>) {
    Result<void> done = JsonDecode(Value(st.GetDocument(), node), out);
    return done ? true : st.HookFailed(node, std::move(done).error());
  } else if constexpr (CompiledCodec<T>) {
    return T::JsonDecodeRecord(node, out, st);
  } else if constexpr (Record<T>) {
    return DecodeRecord(node, out, st);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.kind == Kind::kBool) {
      out = node.boolean;
      return true;
    }
    return node.kind == Kind::kNull || st.Mismatch(node, TypeName<T>());
  } else if constexpr (Integer<T>) {
    return DecodeInteger(node, out, st);
  } else if constexpr (Floating<T>) {
    return DecodeFloating(node, out, st);
  } else if constexpr (Text<T>) {
    if (node.kind == Kind::kString) {
      if (!st.Charge(node.textSize)) {
        return false;
      }
      out.assign(st.GetDocument().Text(node));
      return true;
    }
    return node.kind == Kind::kNull || st.Mismatch(node, TypeName<T>());
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (!st.Charge(node.sourceEnd - node.sourceBegin)) {
      return false;
    }
    out.text.assign(st.GetDocument().Source(node));  // as Go: the bytes as they were, null included
    return true;
  } else if constexpr (Optional<T>) {
    if (node.kind == Kind::kNull) {
      out.reset();
      return true;
    }
    if (!out.has_value()) {
      using E = typename OptionalOf<T>::Element;
      if constexpr (sizeof(T) < sizeof(E)) {  // the kit's out-of-line optional
        if (!st.Charge(sizeof(E))) {
          return false;
        }
      }
      out.emplace();
    }
    return DecodeNode(node, *out, st);
  } else if constexpr (List<T>) {
    using E = typename VectorOf<T>::Element;
    if (node.kind == Kind::kNull) {
      out.clear();
      return true;
    }
    if (node.kind != Kind::kArray) {
      return st.Mismatch(node, TypeName<T>());
    }
    if (!st.Charge(size_t{node.count} * sizeof(E))) {
      return false;
    }
    out.resize(node.count);
    const Node* at = &node + 1;
    for (uint32_t i = 0; i < node.count; ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        bool element = out[i];
        if (!DecodeNode(*at, element, st)) {
          return false;
        }
        out[i] = element;
      } else {
        if (!DecodeNode(*at, out[i], st)) {
          return false;
        }
      }
      at += at->span;
    }
    return true;
  } else if constexpr (StringMap<T>) {
    using E = typename StringMapOf<T>::Element;
    if (node.kind == Kind::kNull) {
      out.clear();
      return true;
    }
    if (node.kind != Kind::kObject) {
      return st.Mismatch(node, TypeName<T>());
    }
    if (!st.Charge(size_t{node.count} * (sizeof(typename T::key_type) + sizeof(E)))) {
      return false;
    }
    if constexpr (requires { out.reserve(size_t{}); }) {
      out.reserve(out.size() + node.count);  // the compact map: one array of the right size
    }
    const Node* at = &node + 1;
    for (uint32_t i = 0; i < node.count; ++i) {
      const Node& key = *at;
      const Node& value = *(at + 1);
      at = &value + value.span;
      // A new key's element is decoded in place, and taken out again when that fails; one
      // already there is decoded fresh and then replaces it.
      auto [member, inserted] = out.try_emplace(typename T::key_type(st.GetDocument().Text(key)));
      if (inserted) {
        if (!DecodeNode(value, member->second, st)) {
          out.erase(member);
          return false;
        }
        continue;
      }
      E element{};
      if (!DecodeNode(value, element, st)) {
        return false;
      }
      member->second = std::move(element);
    }
    return true;
  } else {
    static_assert(kAlwaysFalse<T>, "this type has no JSON form: describe it with JsonFields() or give it hooks");
  }
}

}  // namespace internal

template <class T>
Result<void> DecodeValue(const Value& node, T& value) {
  internal::DecodeState st(node.GetDocument());
  if (internal::DecodeNode(node.GetNode(), value, st)) {
    return Ok();
  }
  return st.TakeError();
}

}  // namespace nerova::stdx::json
