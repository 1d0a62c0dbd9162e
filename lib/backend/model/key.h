#pragma once
// lib/backend/model/key.h: the frame every datastore key and stored value shares.
//
//   Key             any key, held by value: copies share one immutable key; compared and
//                   hashed by type and fields, so it serves as a hash-map key
//   ValueType       which record a key's stored bytes decode into (or plain text / ready flag)
//   Value           a decoded value, shared immutably by every holder; empty in a deletion
//   KVPair          a key, its value and the datastore's bookkeeping; KVPairList a list result
//   ListInterface   any list options: the path root to list and the path-to-key parser
//   KeyToDefaultPath, KeyToDefaultDeletePath, ParseValue, ListOptionsToDefaultPathRoot
//   EscapeName / UnescapeName, FamilyDigit, CIDRSegment, CombineAddrAndPort
//
//   struct TierKey { std::string name; ... };            // a key is a plain value record
//   Key key = TierKey{.name = "default"};
//   NEROVA_TRY(std::string path, KeyToDefaultPath(key));
//   NEROVA_TRY(Value value, ParseValue(key, bytes));
//   if (const auto* tier = value.Get<Tier>()) { ... }
//   absl::flat_hash_map<Key, int> seen;                   // hashed by type and fields
//
// A key type is a value record with ==, AbslHashValue and these members (KeyType below):
//   std::string String() const                       text form for logs; never parsed
//   Result<std::string> DefaultPath() const          the stored path
//   Result<std::string> DefaultDeletePath() const    the path a delete removes
//   Result<Value> ParseValue(std::string_view) const the stored bytes decoded
//   ValueType GetValueType() const                   (or Result<ValueType>, when it can fail)
// and optionally DefaultDeleteParentPaths() (else an empty list), Host() with
// WorkloadOrHostEndpointKey() (an endpoint key) and Upgrade() (a legacy key).

#include "lib/net/prefix.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"

#include <absl/hash/hash.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::meta {
struct ObjectMeta;
}  // namespace nerova::platform::k8s::meta

namespace nerova::backend::model {

using stdx::errors::Error;
using stdx::errors::Result;

class Key;
class Value;

namespace internal {

// What a Value knows of the type it holds.
struct ValueTypeInfo {
  std::type_index type;
  std::string_view name;  // the record's descriptor name, or a plain type's name
  // Appends the JSON form of *value to out.
  Result<void> (*encodeJson)(std::string& out, const void* value);
  // The object metadata of *value, or null for a type without it.
  const platform::k8s::meta::ObjectMeta* (*objectMeta)(const void* value);
};

// A resource object: a record with Kubernetes object metadata in a member named metadata.
template <class T>
concept HoldsObjectMeta = requires(const T& t) {
  { t.metadata } -> std::same_as<const platform::k8s::meta::ObjectMeta&>;
};

template <class T>
std::string_view ValueTypeName() {
  if constexpr (stdx::json::Record<T>) {
    return stdx::json::kDescriptor<T>.name;
  } else {
    static const std::string name = stdx::gofmt::TypeName<T>();
    return name;
  }
}

template <class T>
const ValueTypeInfo& InfoOf() {
  static const ValueTypeInfo info{
      std::type_index(typeid(T)), ValueTypeName<T>(),
      [](std::string& out, const void* value) { return stdx::json::EncodeTo(out, *static_cast<const T*>(value)); },
      [](const void* value) -> const platform::k8s::meta::ObjectMeta* {
        if constexpr (HoldsObjectMeta<T>) {
          return &static_cast<const T*>(value)->metadata;
        } else {
          return nullptr;
        }
      }};
  return info;
}

}  // namespace internal

/// Which form a key's value takes: plain text, the ready flag's yes/no, or a JSON record of a
/// given type. Compares by form and type.
class ValueType {
 public:
  enum class Form : uint8_t { kRawString, kRawBool, kJson };

  /// The plain-text value: stored as the text's bytes, held as std::string.
  static ValueType RawString() { return ValueType(Form::kRawString, &internal::InfoOf<std::string>()); }
  /// The ready flag's value: stored as "true" or "false", held as bool.
  static ValueType RawBool() { return ValueType(Form::kRawBool, &internal::InfoOf<bool>()); }
  /// A value stored as the JSON form of T.
  template <class T>
  static ValueType Of() {
    return ValueType(Form::kJson, &internal::InfoOf<T>());
  }

  Form GetForm() const { return form_; }
  std::type_index Type() const { return info_->type; }
  /// The record's name (its JSON descriptor name), for messages.
  std::string_view Name() const { return info_->name; }
  template <class T>
  bool Is() const {
    return info_->type == std::type_index(typeid(T));
  }

  friend bool operator==(const ValueType& a, const ValueType& b) {
    return a.form_ == b.form_ && a.info_->type == b.info_->type;
  }

 private:
  ValueType(Form form, const internal::ValueTypeInfo* info) : form_(form), info_(info) {}

  Form form_;
  const internal::ValueTypeInfo* info_;
};

/// A decoded stored value of any type, or none. Copies share one immutable object, so every
/// reader of a KVPair sees the same value without copying it.
class Value {
 public:
  /// No value (a deletion).
  Value() = default;
  /// Takes value by move into a new shared object.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value>)
  static Value Make(T&& value) {
    using Held = std::remove_cvref_t<T>;
    return Value(std::make_shared<const Held>(std::forward<T>(value)), &internal::InfoOf<Held>());
  }
  /// Shares an object someone else already holds.
  template <class T>
  static Value Share(std::shared_ptr<const T> value) {
    if (!value) {
      return Value();
    }
    return Value(std::shared_ptr<const void>(std::move(value)), &internal::InfoOf<T>());
  }

  bool HasValue() const { return value_ != nullptr; }
  explicit operator bool() const { return HasValue(); }
  /// The held value when it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    if (value_ == nullptr || info_->type != std::type_index(typeid(T))) {
      return nullptr;
    }
    return static_cast<const T*>(value_.get());
  }
  /// The held value shared as a T, else nullptr.
  template <class T>
  std::shared_ptr<const T> Shared() const {
    if (Get<T>() == nullptr) {
      return nullptr;
    }
    return std::static_pointer_cast<const T>(value_);
  }
  /// The held type; typeid(void) when empty.
  std::type_index Type() const { return info_ ? info_->type : std::type_index(typeid(void)); }
  /// The held type's name ("" when empty).
  std::string_view TypeName() const { return info_ ? info_->name : std::string_view(); }
  /// The JSON form of the held value; "null" when empty.
  Result<std::string> EncodeJson() const;
  /// The object metadata of the held value when it is a resource object (a record whose member
  /// metadata is the Kubernetes object metadata); nullptr for any other value and when empty.
  const platform::k8s::meta::ObjectMeta* Metadata() const {
    return value_ != nullptr ? info_->objectMeta(value_.get()) : nullptr;
  }
  /// True when both hold the same object.
  bool SameAs(const Value& other) const { return value_ == other.value_; }

 private:
  Value(std::shared_ptr<const void> value, const internal::ValueTypeInfo* info)
      : value_(std::move(value)), info_(info) {}

  std::shared_ptr<const void> value_;
  const internal::ValueTypeInfo* info_ = nullptr;
};

/// A type that can be held in a Key. The members are tested first, so that asking whether an
/// unrelated type is a key never reaches its comparison operators.
template <class T>
concept KeyType = requires(const T& k, std::string_view b) {
  { k.String() } -> std::convertible_to<std::string>;
  { k.DefaultPath() } -> std::same_as<Result<std::string>>;
  { k.DefaultDeletePath() } -> std::same_as<Result<std::string>>;
  { k.ParseValue(b) } -> std::same_as<Result<Value>>;
  k.GetValueType();
} && std::copy_constructible<T> && std::equality_comparable<T> && requires(const T& k) {
  { absl::HashOf(k) } -> std::convertible_to<size_t>;
};

namespace internal {

class KeyConcept {
 public:
  virtual ~KeyConcept() = default;
  virtual std::type_index Type() const = 0;
  virtual const void* Raw() const = 0;
  virtual std::string String() const = 0;
  virtual Result<std::vector<std::string>> DefaultDeleteParentPaths() const = 0;
  virtual Result<std::string> DefaultDeletePath() const = 0;
  virtual Result<std::string> DefaultPath() const = 0;
  virtual Result<Value> ParseValue(std::string_view bytes) const = 0;
  virtual Result<ValueType> GetValueType() const = 0;
  virtual bool Equals(const KeyConcept& other) const = 0;
  virtual size_t Hash() const = 0;
  virtual const std::string* EndpointHost() const = 0;
  virtual std::optional<Key> Upgrade() const = 0;
};

template <class T>
class KeyModel;

}  // namespace internal

/// Any datastore key, held by value. An empty Key (default-constructed) has no key: every
/// operation on it is a programming error except HasKey, == and hashing.
class Key {
 public:
  Key() = default;
  template <class T>
    requires(!std::same_as<T, Key> && KeyType<T>)
  Key(T key);  // NOLINT: implicit, as a Go interface takes any key

  bool HasKey() const { return impl_ != nullptr; }
  explicit operator bool() const { return HasKey(); }

  /// The held key when it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    if (impl_ == nullptr || impl_->Type() != std::type_index(typeid(T))) {
      return nullptr;
    }
    return static_cast<const T*>(impl_->Raw());
  }
  std::type_index Type() const { return impl_ ? impl_->Type() : std::type_index(typeid(void)); }

  std::string String() const { return Impl().String(); }
  Result<std::vector<std::string>> DefaultDeleteParentPaths() const { return Impl().DefaultDeleteParentPaths(); }
  Result<std::string> DefaultDeletePath() const { return Impl().DefaultDeletePath(); }
  Result<std::string> DefaultPath() const { return Impl().DefaultPath(); }
  Result<Value> ParseValue(std::string_view bytes) const { return Impl().ParseValue(bytes); }
  Result<ValueType> GetValueType() const { return Impl().GetValueType(); }

  /// An endpoint key (host or workload endpoint): true, and Host() gives its host name.
  bool IsEndpointKey() const { return impl_ != nullptr && impl_->EndpointHost() != nullptr; }
  /// The endpoint key's host name; "" for any other key.
  std::string_view Host() const;
  /// A legacy key's modern key; nothing for any other key.
  std::optional<Key> Upgrade() const { return impl_ ? impl_->Upgrade() : std::nullopt; }

  friend bool operator==(const Key& a, const Key& b) {
    if (a.impl_ == b.impl_) {
      return true;
    }
    return a.impl_ && b.impl_ && a.impl_->Equals(*b.impl_);
  }
  template <class H>
  friend H AbslHashValue(H h, const Key& key) {
    return H::combine(std::move(h), key.impl_ ? key.impl_->Hash() : size_t{0});
  }
  friend void FormatGo(stdx::gofmt::Printer& p, const Key& key);

 private:
  const internal::KeyConcept& Impl() const;

  std::shared_ptr<const internal::KeyConcept> impl_;
};

/// Prints any key type by its String form under %v, %s and %+v.
template <class T>
  requires(!std::same_as<T, Key> && KeyType<T>)
void FormatGo(stdx::gofmt::Printer& p, const T& key) {
  p.String(key.String());
}

namespace internal {

template <class T>
class KeyModel final : public KeyConcept {
 public:
  explicit KeyModel(T key) : key_(std::move(key)) {}

  std::type_index Type() const override { return std::type_index(typeid(T)); }
  const void* Raw() const override { return &key_; }
  std::string String() const override { return key_.String(); }
  Result<std::vector<std::string>> DefaultDeleteParentPaths() const override {
    if constexpr (requires { key_.DefaultDeleteParentPaths(); }) {
      return key_.DefaultDeleteParentPaths();
    } else {
      return std::vector<std::string>{};
    }
  }
  Result<std::string> DefaultDeletePath() const override { return key_.DefaultDeletePath(); }
  Result<std::string> DefaultPath() const override { return key_.DefaultPath(); }
  Result<Value> ParseValue(std::string_view bytes) const override { return key_.ParseValue(bytes); }
  Result<ValueType> GetValueType() const override { return key_.GetValueType(); }
  bool Equals(const KeyConcept& other) const override {
    return other.Type() == Type() && *static_cast<const T*>(other.Raw()) == key_;
  }
  size_t Hash() const override { return absl::HashOf(std::type_index(typeid(T)), key_); }
  const std::string* EndpointHost() const override {
    if constexpr (requires {
                    key_.WorkloadOrHostEndpointKey();
                    { key_.Host() } -> std::convertible_to<const std::string&>;
                  }) {
      return &key_.Host();
    } else {
      return nullptr;
    }
  }
  std::optional<Key> Upgrade() const override;

 private:
  T key_;
};

}  // namespace internal

template <class T>
  requires(!std::same_as<T, Key> && KeyType<T>)
Key::Key(T key) : impl_(std::make_shared<const internal::KeyModel<T>>(std::move(key))) {}

template <class T>
std::optional<Key> internal::KeyModel<T>::Upgrade() const {
  if constexpr (requires { key_.Upgrade(); }) {
    return Key(key_.Upgrade());
  } else {
    return std::nullopt;
  }
}

/// One stored object: its key, its value (none in a deletion) and the datastore's bookkeeping.
struct KVPair {
  Key key{};
  Value value{};
  /// The backend's revision of the object; "" when it gives none. An update that carries it
  /// succeeds only while the stored object still has it.
  std::string revision{};
  /// The object's Kubernetes UID, where the backend has one.
  std::optional<std::string> uid{};
  /// Time to live; zero means none.
  std::chrono::nanoseconds ttl{0};
};

/// The result of a list: the pairs in the backend's order and the revision of the list.
struct KVPairList {
  std::vector<std::shared_ptr<KVPair>> kvPairs{};
  std::string revision{};
};

/// A type that can be held in a ListInterface.
template <class T>
concept ListOptionsType = requires(const T& o, std::string_view path) {
  { o.KeyFromDefaultPath(path) } -> std::same_as<std::optional<Key>>;
  { o.DefaultPathRoot() } -> std::convertible_to<std::string>;
} && std::copy_constructible<T>;

namespace internal {

class ListConcept {
 public:
  virtual ~ListConcept() = default;
  virtual std::type_index Type() const = 0;
  virtual const void* Raw() const = 0;
  virtual std::optional<Key> KeyFromDefaultPath(std::string_view path) const = 0;
  virtual std::string DefaultPathRoot() const = 0;
  virtual std::string String() const = 0;
};

template <class T>
class ListModel final : public ListConcept {
 public:
  explicit ListModel(T options) : options_(std::move(options)) {}
  std::type_index Type() const override { return std::type_index(typeid(T)); }
  const void* Raw() const override { return &options_; }
  std::optional<Key> KeyFromDefaultPath(std::string_view path) const override {
    return options_.KeyFromDefaultPath(path);
  }
  std::string DefaultPathRoot() const override { return options_.DefaultPathRoot(); }
  std::string String() const override {
    if constexpr (requires {
                    { options_.String() } -> std::convertible_to<std::string>;
                  }) {
      return options_.String();
    } else {
      return stdx::gofmt::TypeName<T>() + "(" + options_.DefaultPathRoot() + ")";
    }
  }

 private:
  T options_;
};

}  // namespace internal

/// Any list options, held by value (copies share one immutable record).
class ListInterface {
 public:
  template <class T>
    requires(!std::same_as<T, ListInterface> && ListOptionsType<T>)
  ListInterface(T options)  // NOLINT: implicit, as a Go interface takes any list options
      : impl_(std::make_shared<const internal::ListModel<T>>(std::move(options))) {}

  /// The held options when they are a T, else nullptr.
  template <class T>
  const T* Get() const {
    if (impl_->Type() != std::type_index(typeid(T))) {
      return nullptr;
    }
    return static_cast<const T*>(impl_->Raw());
  }
  std::type_index Type() const { return impl_->Type(); }
  /// The key the path names when it is one of this list's keys; nothing otherwise.
  std::optional<Key> KeyFromDefaultPath(std::string_view path) const { return impl_->KeyFromDefaultPath(path); }
  /// The path prefix under which every key of the list is stored.
  std::string DefaultPathRoot() const { return impl_->DefaultPathRoot(); }
  /// The options' own text form when they have one, else their type and path root; for logs
  /// and errors.
  std::string String() const { return impl_->String(); }
  /// Prints String() under %v and %s, so list options can name what an error is about.
  friend void FormatGo(stdx::gofmt::Printer& p, const ListInterface& list) { p.String(list.String()); }

 private:
  std::shared_ptr<const internal::ListConcept> impl_;
};

/// The stored path of key.
inline Result<std::string> KeyToDefaultPath(const Key& key) { return key.DefaultPath(); }
/// The path that deleting key's object removes.
inline Result<std::string> KeyToDefaultDeletePath(const Key& key) { return key.DefaultDeletePath(); }
/// The stored bytes decoded by key's value type.
inline Result<Value> ParseValue(const Key& key, std::string_view bytes) { return key.ParseValue(bytes); }
/// The path prefix of a list.
inline std::string ListOptionsToDefaultPathRoot(const ListInterface& options) { return options.DefaultPathRoot(); }

/// A name as it appears in a path segment: "%" becomes "%25", then "/" becomes "%2f".
std::string EscapeName(std::string_view name);
/// The reverse: "%2f" becomes "/", then "%25" becomes "%". "%2F" is left as it is.
std::string UnescapeName(std::string_view segment);

/// The family digit of a path: 4 for an IPv4 address, 6 for every other (IPv4-mapped IPv6
/// included).
int FamilyDigit(const net::Addr& address);
/// The CIDR segment of a path: the masked prefix's text with its "/" written as "-"
/// (10.65.0.0/26 -> "10.65.0.0-26"). The prefix must be valid.
std::string CIDRSegment(const net::Prefix& prefix);
/// The peer segment of a BGP peer path: the address's text, followed by "-" and the port when
/// the port is neither 0 nor the default BGP port 179.
std::string CombineAddrAndPort(const net::Addr& address, uint16_t port);

}  // namespace nerova::backend::model
