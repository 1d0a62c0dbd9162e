#pragma once
// platform/gob/codec_internal.h: the wire primitives and the per-type codecs behind Encoder,
// Decoder and the registry. Included only by platform/gob headers and sources.
//
// Codec<T> exists for every supported member type and offers:
//   kIsStruct                 whether T travels as a struct (else as a one-field singleton)
//   Name()                    the type name written into type descriptions
//   Describe(EncoderState&)   the stream's type id for T, queueing descriptions not yet sent
//   IsZero(value)             whether a record field holding value is left out
//   Encode(EncoderState&, v)  appends v's encoding (no field number)
//   Decode(DecoderState&, wireId, v)  reads a value sent as type wireId into v; false on
//                             failure, with the error kept in the state

#include "lib/std/errors/errors.h"
#include "platform/gob/any.h"
#include "platform/gob/fields.h"
#include "platform/gob/time.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nerova::platform::gob::internal {

using TypeId = int32_t;

// Type ids every stream knows without a description.
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
// Ids 9 to 63 are reserved or name the description types themselves; described types start here.
inline constexpr TypeId kFirstUserId = 65;

// ---- encoding primitives -------------------------------------------------------------------

inline void PutUint(std::string& out, uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
    return;
  }
  const int bytes = 8 - std::countl_zero(value) / 8;
  out.push_back(static_cast<char>(256 - bytes));
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

inline void PutInt(std::string& out, int64_t value) {
  const auto u = static_cast<uint64_t>(value);
  PutUint(out, value < 0 ? (~u << 1) | 1 : u << 1);
}

inline void PutFloat(std::string& out, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  uint64_t reversed = 0;
  for (int i = 0; i < 8; ++i) {
    reversed = (reversed << 8) | (bits & 0xff);
    bits >>= 8;
  }
  PutUint(out, reversed);
}

inline void PutBytes(std::string& out, std::string_view data) {
  PutUint(out, data.size());
  out.append(data);
}

// Type descriptions: the (negated id, wireType) body of a definition message.
struct FieldDef {
  std::string_view name;
  TypeId id;
};
std::string StructDefinition(TypeId id, std::string_view name, std::span<const FieldDef> fields);
std::string SliceDefinition(TypeId id, std::string_view name, TypeId elem);
std::string MapDefinition(TypeId id, std::string_view name, TypeId key, TypeId elem);
std::string GobEncoderDefinition(TypeId id, std::string_view name);

/// A unique address per C++ type, keying the stream's type ids.
template <class T>
inline constexpr char kTypeKey = 0;

/// What one Encoder keeps for its stream, and the message being built.
class EncoderState {
 public:
  /// The value message being built.
  std::string body;
  /// Definition bodies not yet sent, in sending order.
  std::vector<std::string> pending;
  /// Messages completed before body: a type defined inside an interface value of the
  /// top-level value ends the message there, as Go's encoder does.
  std::vector<std::string> finished;
  /// How many interface values enclose the value being encoded.
  int interfaceDepth = 0;
  /// The first failure while building the message.
  std::optional<Error> failure;

  /// The id already given to key, or 0.
  TypeId Find(const void* key) const {
    const auto it = ids_.find(key);
    return it == ids_.end() ? 0 : it->second;
  }
  /// A new id for key, queued behind a placeholder definition that the caller fills in
  /// through pending[*slot] once its element types are described.
  TypeId Assign(const void* key, size_t* slot) {
    const TypeId id = nextId_++;
    ids_.emplace(key, id);
    added_.push_back(key);
    *slot = pending.size();
    pending.emplace_back();
    return id;
  }
  void Fail(std::string message) {
    if (!failure) {
      failure = Error::New(std::move(message));
    }
  }

  /// Starts a message: forgets the previous one's bookkeeping.
  void Begin() {
    body.clear();
    pending.clear();
    finished.clear();
    interfaceDepth = 0;
    failure.reset();
    added_.clear();
    idMark_ = nextId_;
  }
  /// Forgets the ids handed out since Begin, as their descriptions were never sent.
  void Rollback() {
    for (const void* key : added_) {
      ids_.erase(key);
    }
    added_.clear();
    nextId_ = idMark_;
  }

 private:
  std::unordered_map<const void*, TypeId> ids_;
  std::vector<const void*> added_;
  TypeId nextId_ = kFirstUserId;
  TypeId idMark_ = kFirstUserId;
};

// ---- decoding state --------------------------------------------------------------------------

enum class WireKind : uint8_t { kArray, kSlice, kStruct, kMap, kGobEncoder, kBinaryMarshaler, kTextMarshaler };

struct WireField {
  std::string name;
  TypeId id = 0;
};

/// A type description received on the stream.
struct WireType {
  WireKind kind = WireKind::kStruct;
  std::string name;
  TypeId elem = 0;
  TypeId key = 0;
  int64_t length = 0;
  std::vector<WireField> fields;
};

/// What one Decoder keeps for its stream, and the cursor over the current message.
class DecoderState {
 public:
  DecoderState(int maxDepth, size_t maxTypes, size_t maxTypeBytes, size_t maxDecodedBytes)
      : maxDepth_(maxDepth), maxTypes_(maxTypes), maxTypeBytes_(maxTypeBytes), maxDecodedBytes_(maxDecodedBytes) {}

  /// Points the cursor at a new top-level message and resets the nesting count.
  void Start(std::string_view message) {
    Continue(message);
    depth_ = 0;
    decodedBytes_ = 0;
  }
  /// Points the cursor at the next message, where the current value goes on.
  void Continue(std::string_view message) {
    pos_ = message.data();
    end_ = message.data() + message.size();
  }
  /// How the state fetches the next message of the stream when a value goes on beyond its
  /// current one (Go's encoder ends a message after a type defined inside an interface value).
  /// puller calls Continue, or Fail and returns false.
  void SetPuller(std::function<bool()> puller) { puller_ = std::move(puller); }
  size_t Remaining() const { return static_cast<size_t>(end_ - pos_); }
  bool ReadUint(uint64_t& out) {
    if (pos_ == end_) {
      return Fail("gob: unexpected end of message");
    }
    const auto first = static_cast<uint8_t>(*pos_++);
    if (first < 0x80) {
      out = first;
      return true;
    }
    const int bytes = 256 - first;
    if (bytes > 8) {
      return Fail("gob: encoded unsigned integer out of range");
    }
    if (Remaining() < static_cast<size_t>(bytes)) {
      return Fail("gob: unexpected end of message");
    }
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value = (value << 8) | static_cast<uint8_t>(*pos_++);
    }
    out = value;
    return true;
  }
  bool ReadInt(int64_t& out) {
    uint64_t u = 0;
    if (!ReadUint(u)) {
      return false;
    }
    out = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }
  bool ReadFloat(double& out) {
    uint64_t reversed = 0;
    if (!ReadUint(reversed)) {
      return false;
    }
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      bits = (bits << 8) | (reversed & 0xff);
      reversed >>= 8;
    }
    out = std::bit_cast<double>(bits);
    return true;
  }
  /// A count of list or map elements, each of which takes at least one byte: it cannot exceed
  /// what is left of the message plus the further messages the value may still go on in
  /// (Go's encoder may end a message inside a list; those messages count against the budget).
  bool ReadCount(uint64_t& out) {
    if (!ReadUint(out)) {
      return false;
    }
    const size_t further = puller_ ? maxDecodedBytes_ - std::min(decodedBytes_, maxDecodedBytes_) : 0;
    if (out > Remaining() && out - Remaining() > further) {
      return Fail("gob: element count " + std::to_string(out) + " exceeds the message");
    }
    return true;
  }
  bool ReadBytes(std::string_view& out) {
    uint64_t n = 0;
    if (!ReadUint(n)) {
      return false;
    }
    if (n > Remaining()) {
      return Fail("gob: length " + std::to_string(n) + " exceeds the message");
    }
    out = std::string_view(pos_, n);
    pos_ += n;
    return true;
  }

  /// Records the failure (the first one wins) and returns false.
  bool Fail(std::string message);
  bool Fail(Error error);
  /// Wraps the recorded failure with the field it happened in.
  bool FailInField(std::string_view record, std::string_view field);
  /// A wire type that the local type cannot take.
  bool Mismatch(std::string_view local, TypeId wireId);
  bool Failed() const { return error_.has_value(); }
  const Error& Failure() const { return *error_; }

  /// The description of id, or nullptr (with the failure kept) when the stream sent none or
  /// id is a predefined type, which local (a described type) cannot take.
  const WireType* Wire(TypeId id, std::string_view local);
  /// Reads the wireType of a definition for id and keeps it.
  bool ReadDefinition(int64_t id);
  /// Reads an interface's type definitions up to and including the concrete value's type id.
  bool ReadInterfaceTypeSequence(TypeId& concrete);
  /// Reads past one value of type id.
  bool Skip(TypeId id);
  bool SkipInside(TypeId id);
  /// Which local field (or -1) each field of a wire struct fills, computed once per pair.
  const std::vector<int>& FieldMap(TypeId wireId, const WireType& wire, std::span<const std::string_view> local);

  /// Counts one more level of nesting; fails beyond the limit.
  bool Enter() {
    if (++depth_ > maxDepth_) {
      return Fail("gob: nesting deeper than " + std::to_string(maxDepth_) + " levels");
    }
    return true;
  }
  void Leave() { --depth_; }

  /// Accounts for memory that decoding a list or map element takes beyond its wire bytes (a
  /// one-byte empty record may fill a large element), and for each further message a value
  /// goes on in; fails beyond the per-value budget.
  bool Charge(size_t bytes) {
    decodedBytes_ += bytes;
    if (decodedBytes_ > maxDecodedBytes_) {
      return Fail("gob: decoded data of one value exceeds " + std::to_string(maxDecodedBytes_) + " bytes");
    }
    return true;
  }
  /// Accounts for memory the stream's type descriptions take; fails beyond the stream's budget.
  bool ChargeType(size_t bytes) {
    typeBytes_ += bytes;
    if (typeBytes_ > maxTypeBytes_) {
      return Fail("gob: type descriptions of the stream exceed " + std::to_string(maxTypeBytes_) + " bytes");
    }
    return true;
  }

 private:
  struct PairHash {
    size_t operator()(const std::pair<TypeId, const void*>& key) const {
      return std::hash<const void*>()(key.second) * 31 + static_cast<size_t>(key.first);
    }
  };

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  int depth_ = 0;
  std::function<bool()> puller_;
  int maxDepth_;
  size_t maxTypes_;
  size_t maxTypeBytes_;
  size_t typeBytes_ = 0;
  size_t maxDecodedBytes_;
  size_t decodedBytes_ = 0;
  std::optional<Error> error_;
  std::unordered_map<TypeId, WireType> types_;
  std::unordered_map<std::pair<TypeId, const void*>, std::vector<int>, PairHash> fieldMaps_;
};

// ---- codecs --------------------------------------------------------------------------------

template <class T>
struct Codec;

/// Encodes an interface value (registry.cc).
void EncodeAny(EncoderState& state, const Any& value);
/// Decodes an interface value sent as wireId (registry.cc).
bool DecodeAny(DecoderState& state, TypeId wireId, Any& value);

template <>
struct Codec<bool> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return "bool"; }
  static TypeId Describe(EncoderState&) { return kBoolId; }
  static bool IsZero(bool value) { return !value; }
  static void Encode(EncoderState& state, bool value) { PutUint(state.body, value ? 1 : 0); }
  static bool Decode(DecoderState& state, TypeId wireId, bool& value) {
    if (wireId != kBoolId) {
      return state.Mismatch(Name(), wireId);
    }
    uint64_t u = 0;
    if (!state.ReadUint(u)) {
      return false;
    }
    value = u != 0;
    return true;
  }
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t>;

template <Integer T>
struct Codec<T> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T)); }
  static TypeId Describe(EncoderState&) { return std::is_signed_v<T> ? kIntId : kUintId; }
  static bool IsZero(T value) { return value == 0; }
  static void Encode(EncoderState& state, T value) {
    if constexpr (std::is_signed_v<T>) {
      PutInt(state.body, value);
    } else {
      PutUint(state.body, value);
    }
  }
  static bool Decode(DecoderState& state, TypeId wireId, T& value) {
    if constexpr (std::is_signed_v<T>) {
      if (wireId != kIntId) {
        return state.Mismatch(Name(), wireId);
      }
      int64_t v = 0;
      if (!state.ReadInt(v)) {
        return false;
      }
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return state.Fail("gob: value " + std::to_string(v) + " out of range for " + Name());
      }
      value = static_cast<T>(v);
    } else {
      if (wireId != kUintId) {
        return state.Mismatch(Name(), wireId);
      }
      uint64_t v = 0;
      if (!state.ReadUint(v)) {
        return false;
      }
      if (v > std::numeric_limits<T>::max()) {
        return state.Fail("gob: value " + std::to_string(v) + " out of range for " + Name());
      }
      value = static_cast<T>(v);
    }
    return true;
  }
};

template <std::floating_point T>
  requires(std::is_same_v<T, float> || std::is_same_v<T, double>)
struct Codec<T> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return std::is_same_v<T, float> ? "float32" : "float64"; }
  static TypeId Describe(EncoderState&) { return kFloatId; }
  static bool IsZero(T value) { return value == 0; }
  static void Encode(EncoderState& state, T value) { PutFloat(state.body, value); }
  static bool Decode(DecoderState& state, TypeId wireId, T& value) {
    if (wireId != kFloatId) {
      return state.Mismatch(Name(), wireId);
    }
    double v = 0;
    if (!state.ReadFloat(v)) {
      return false;
    }
    if constexpr (std::is_same_v<T, float>) {
      const double magnitude = v < 0 ? -v : v;
      if (magnitude > std::numeric_limits<float>::max() && magnitude <= std::numeric_limits<double>::max()) {
        return state.Fail("gob: value out of range for float32");
      }
    }
    value = static_cast<T>(v);
    return true;
  }
};

template <>
struct Codec<std::string> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return "string"; }
  static TypeId Describe(EncoderState&) { return kStringId; }
  static bool IsZero(const std::string& value) { return value.empty(); }
  static void Encode(EncoderState& state, const std::string& value) { PutBytes(state.body, value); }
  static bool Decode(DecoderState& state, TypeId wireId, std::string& value) {
    if (wireId != kStringId) {
      return state.Mismatch(Name(), wireId);
    }
    std::string_view bytes;
    if (!state.ReadBytes(bytes)) {
      return false;
    }
    value.assign(bytes);
    return true;
  }
};

template <>
struct Codec<std::vector<uint8_t>> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return "[]uint8"; }
  static TypeId Describe(EncoderState&) { return kBytesId; }
  static bool IsZero(const std::vector<uint8_t>& value) { return value.empty(); }
  static void Encode(EncoderState& state, const std::vector<uint8_t>& value) {
    PutBytes(state.body, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
  static bool Decode(DecoderState& state, TypeId wireId, std::vector<uint8_t>& value) {
    if (wireId != kBytesId) {
      return state.Mismatch(Name(), wireId);
    }
    std::string_view bytes;
    if (!state.ReadBytes(bytes)) {
      return false;
    }
    value.assign(reinterpret_cast<const uint8_t*>(bytes.data()),
                 reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
    return true;
  }
};

template <>
struct Codec<Time> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return "Time"; }
  static TypeId Describe(EncoderState& state) {
    if (const TypeId id = state.Find(&kTypeKey<Time>)) {
      return id;
    }
    size_t slot = 0;
    const TypeId id = state.Assign(&kTypeKey<Time>, &slot);
    state.pending[slot] = GobEncoderDefinition(id, Name());
    return id;
  }
  static bool IsZero(const Time& value) { return value.IsZero(); }
  static void Encode(EncoderState& state, const Time& value) {
    auto bytes = value.MarshalBinary();
    if (!bytes) {
      state.Fail(bytes.error().Message());
      return;
    }
    PutBytes(state.body, *bytes);
  }
  static bool Decode(DecoderState& state, TypeId wireId, Time& value) {
    const WireType* wire = state.Wire(wireId, Name());
    if (wire == nullptr) {
      return false;
    }
    if (wire->kind != WireKind::kGobEncoder && wire->kind != WireKind::kBinaryMarshaler) {
      return state.Mismatch(Name(), wireId);
    }
    std::string_view bytes;
    if (!state.ReadBytes(bytes)) {
      return false;
    }
    auto decoded = Time::UnmarshalBinary(bytes);
    if (!decoded) {
      return state.Fail("gob: " + decoded.error().Message());
    }
    value = *decoded;
    return true;
  }
};

template <>
struct Codec<Any> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return "interface"; }
  static TypeId Describe(EncoderState&) { return kInterfaceId; }
  static bool IsZero(const Any& value) { return !value.HasValue(); }
  static void Encode(EncoderState& state, const Any& value) { EncodeAny(state, value); }
  static bool Decode(DecoderState& state, TypeId wireId, Any& value) {
    if (wireId != kInterfaceId) {
      return state.Mismatch(Name(), wireId);
    }
    return DecodeAny(state, wireId, value);
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kIsStruct = Codec<T>::kIsStruct;
  static std::string Name() { return Codec<T>::Name(); }
  static TypeId Describe(EncoderState& state) { return Codec<T>::Describe(state); }
  static bool IsZero(const std::optional<T>& value) { return !value || Codec<T>::IsZero(*value); }
  static void Encode(EncoderState& state, const std::optional<T>& value) {
    if (value) {
      Codec<T>::Encode(state, *value);
    } else {
      Codec<T>::Encode(state, T{});
    }
  }
  static bool Decode(DecoderState& state, TypeId wireId, std::optional<T>& value) {
    if (!value) {
      value.emplace();
    }
    return Codec<T>::Decode(state, wireId, *value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return "[]" + Codec<T>::Name(); }
  static TypeId Describe(EncoderState& state) {
    if (const TypeId id = state.Find(&kTypeKey<std::vector<T>>)) {
      return id;
    }
    size_t slot = 0;
    const TypeId id = state.Assign(&kTypeKey<std::vector<T>>, &slot);
    const TypeId elem = Codec<T>::Describe(state);
    state.pending[slot] = SliceDefinition(id, Name(), elem);
    return id;
  }
  static bool IsZero(const std::vector<T>& value) { return value.empty(); }
  static void Encode(EncoderState& state, const std::vector<T>& value) {
    PutUint(state.body, value.size());
    for (const T& element : value) {
      Codec<T>::Encode(state, element);
    }
  }
  static bool Decode(DecoderState& state, TypeId wireId, std::vector<T>& value) {
    const WireType* wire = state.Wire(wireId, Name());
    if (wire == nullptr) {
      return false;
    }
    if (wire->kind != WireKind::kSlice) {
      return state.Mismatch(Name(), wireId);
    }
    const TypeId elem = wire->elem;
    uint64_t count = 0;
    if (!state.ReadCount(count) || !state.Enter()) {
      return false;
    }
    value.clear();
    for (uint64_t i = 0; i < count; ++i) {
      T element{};
      if (!state.Charge(sizeof(T)) || !Codec<T>::Decode(state, elem, element)) {
        return false;
      }
      value.push_back(std::move(element));
    }
    state.Leave();
    return true;
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static constexpr bool kIsStruct = false;
  static std::string Name() { return "map[" + Codec<K>::Name() + "]" + Codec<V>::Name(); }
  static TypeId Describe(EncoderState& state) {
    if (const TypeId id = state.Find(&kTypeKey<std::map<K, V>>)) {
      return id;
    }
    size_t slot = 0;
    const TypeId id = state.Assign(&kTypeKey<std::map<K, V>>, &slot);
    const TypeId key = Codec<K>::Describe(state);
    const TypeId elem = Codec<V>::Describe(state);
    state.pending[slot] = MapDefinition(id, Name(), key, elem);
    return id;
  }
  static bool IsZero(const std::map<K, V>& value) { return value.empty(); }
  static void Encode(EncoderState& state, const std::map<K, V>& value) {
    PutUint(state.body, value.size());
    for (const auto& [key, element] : value) {
      Codec<K>::Encode(state, key);
      Codec<V>::Encode(state, element);
    }
  }
  static bool Decode(DecoderState& state, TypeId wireId, std::map<K, V>& value) {
    const WireType* wire = state.Wire(wireId, Name());
    if (wire == nullptr) {
      return false;
    }
    if (wire->kind != WireKind::kMap) {
      return state.Mismatch(Name(), wireId);
    }
    const TypeId keyId = wire->key;
    const TypeId elemId = wire->elem;
    uint64_t count = 0;
    if (!state.ReadCount(count) || !state.Enter()) {
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      K key{};
      V element{};
      // Key, element and the tree node around them.
      if (!state.Charge(sizeof(K) + sizeof(V) + 4 * sizeof(void*)) || !Codec<K>::Decode(state, keyId, key) ||
          !Codec<V>::Decode(state, elemId, element)) {
        return false;
      }
      value.insert_or_assign(std::move(key), std::move(element));
    }
    state.Leave();
    return true;
  }
};

template <Record T>
struct Codec<T> {
  static constexpr bool kIsStruct = true;
  static constexpr size_t kSize = kFieldCount<T>;

  static std::string Name() { return std::string(kDescriptor<T>.name); }

  static TypeId Describe(EncoderState& state) {
    if (const TypeId id = state.Find(&kTypeKey<T>)) {
      return id;
    }
    size_t slot = 0;
    const TypeId id = state.Assign(&kTypeKey<T>, &slot);
    std::array<FieldDef, kSize> fields{};
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((fields[I] = FieldDef{kDescriptor<T>.template Entry<I>().name, Codec<MemberOf<I>>::Describe(state)}), ...);
    }(std::make_index_sequence<kSize>{});
    state.pending[slot] = StructDefinition(id, kDescriptor<T>.name, fields);
    return id;
  }

  static bool IsZero(const T&) { return false; }

  static void Encode(EncoderState& state, const T& value) {
    size_t last = static_cast<size_t>(-1);
    [&]<size_t... I>(std::index_sequence<I...>) {
      (EncodeField<I>(state, value, last), ...);
    }(std::make_index_sequence<kSize>{});
    PutUint(state.body, 0);
  }

  static bool Decode(DecoderState& state, TypeId wireId, T& value) {
    const WireType* wire = state.Wire(wireId, Name());
    if (wire == nullptr) {
      return false;
    }
    if (wire->kind != WireKind::kStruct) {
      return state.Mismatch(Name(), wireId);
    }
    const std::vector<int>& map = state.FieldMap(wireId, *wire, LocalNames());
    if (!state.Enter()) {
      return false;
    }
    uint64_t field = static_cast<uint64_t>(-1);
    for (;;) {
      uint64_t delta = 0;
      if (!state.ReadUint(delta)) {
        return false;
      }
      if (delta == 0) {
        break;
      }
      field += delta;
      if (delta > wire->fields.size() || field >= wire->fields.size()) {
        return state.Fail("gob: field number out of range in " + Name());
      }
      const WireField& wireField = wire->fields[field];
      const int local = map[field];
      if (local < 0) {
        if (!state.Skip(wireField.id)) {
          return false;
        }
        continue;
      }
      if (!kDecoders[local](state, wireField.id, value)) {
        return state.FailInField(kDescriptor<T>.name, wireField.name);
      }
    }
    state.Leave();
    return true;
  }

 private:
  template <size_t I>
  using MemberOf = typename std::remove_cvref_t<decltype(kDescriptor<T>.template Entry<I>())>::MemberType;

  template <size_t I>
  static void EncodeField(EncoderState& state, const T& value, size_t& last) {
    const auto& member = value.*(kDescriptor<T>.template Entry<I>().member);
    if (Codec<MemberOf<I>>::IsZero(member)) {
      return;
    }
    PutUint(state.body, I - last);
    last = I;
    Codec<MemberOf<I>>::Encode(state, member);
  }

  template <size_t I>
  static bool DecodeField(DecoderState& state, TypeId wireId, T& value) {
    return Codec<MemberOf<I>>::Decode(state, wireId, value.*(kDescriptor<T>.template Entry<I>().member));
  }

  using FieldDecoder = bool (*)(DecoderState&, TypeId, T&);
  static constexpr auto kDecoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldDecoder, kSize>{&DecodeField<I>...};
  }(std::make_index_sequence<kSize>{});

  static std::span<const std::string_view> LocalNames() {
    static constexpr auto kNames = []<size_t... I>(std::index_sequence<I...>) {
      return std::array<std::string_view, kSize>{kDescriptor<T>.template Entry<I>().name...};
    }(std::make_index_sequence<kSize>{});
    return kNames;
  }
};

/// Encodes value as a message's or an interface's top-level value: a struct directly, any
/// other type as the single field (number 0) of an implicit struct.
template <class T>
void EncodeTop(EncoderState& state, const T& value) {
  if constexpr (!Codec<T>::kIsStruct) {
    PutUint(state.body, 0);
  }
  Codec<T>::Encode(state, value);
}

/// Decodes a top-level value sent as wireId.
template <class T>
bool DecodeTop(DecoderState& state, TypeId wireId, T& value) {
  if constexpr (!Codec<T>::kIsStruct) {
    uint64_t delta = 0;
    if (!state.ReadUint(delta)) {
      return false;
    }
    if (delta != 0) {
      return state.Fail("gob: corrupted data: non-zero field number for a single value");
    }
  }
  return Codec<T>::Decode(state, wireId, value);
}

}  // namespace nerova::platform::gob::internal
