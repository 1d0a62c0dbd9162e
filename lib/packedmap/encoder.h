#pragma once
// lib/packedmap/encoder.h: the encoders that turn values into their packed forms and back.
//
//   Encoder<E, V, P>               an encoder E packs a V into a P and unpacks it again
//   JSONEncoder<V>                 V to its JSON text
//   SnappyEncoderWrapper<V, E>     E's string compressed with Snappy block compression
//   DedupingEncoderWrapper<V, E>   E's string interned, so equal packed forms are held once
//   CorruptInputError              packed bytes that are not a valid Snappy block
//
//   using PolicyEncoder = SnappyEncoderWrapper<PolicyPtr, JSONEncoder<PolicyPtr>>;
//   NEROVA_TRY(std::string packed, PolicyEncoder().Pack(policy));
//   NEROVA_TRY(PolicyPtr copy, PolicyEncoder().Unpack(packed));   // a new, equal value
//
// Encoders keep no state that changes between calls, so one encoder chain may serve calls from
// several tasks at once. Unpack of a packed form made by the same chain does not fail; bytes from
// anywhere else are checked and give an error, never undefined behaviour.

#include "lib/packedmap/interner.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/json.h"

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nerova::packedmap {

/// E packs values of type V into packed forms of type P, and unpacks them into new values.
template <class E, class V, class P>
concept Encoder = requires(const E& encoder, const V& value, const P& packed) {
  { encoder.Pack(value) } -> std::same_as<Result<P>>;
  { encoder.Unpack(packed) } -> std::same_as<Result<V>>;
};

/// The packed bytes are not a valid Snappy block. Message: "snappy: corrupt input".
class CorruptInputError : public stdx::errors::ErrorInfo {
 public:
  std::string Message() const override { return "snappy: corrupt input"; }
};

namespace internal {

template <class T>
struct SharedPtrOf : std::false_type {};
template <class T>
struct SharedPtrOf<std::shared_ptr<T>> : std::true_type {
  using Element = std::remove_const_t<T>;
};

Error PackJsonError(const Error& cause);
Error UnpackJsonError(const Error& cause);
// Snappy block compression of raw, through a per-thread 16384-byte scratch area when the worst
// case fits in it; the result holds exactly the compressed bytes. The block's length header has
// 32 bits, so raw longer than 4294967295 bytes is refused rather than packed into a block that
// could never be read back.
Result<std::string> SnappyCompress(std::string_view raw);
// The bytes of a Snappy block, or CorruptInputError. A length header that claims more than the
// scratch area is checked against the whole block before anything is allocated for it.
Result<std::string> SnappyUncompress(std::string_view packed);

}  // namespace internal

/// V as its JSON text (the codec of lib/std/json, byte-compatible with Go's encoding/json).
/// For V = std::shared_ptr<T>, a null pointer packs as "null" and "null" unpacks as a null
/// pointer; any other text unpacks into a newly allocated T.
template <class V>
struct JSONEncoder {
  /// The JSON text of value, or "failed to pack value as JSON: <writer's message>".
  Result<std::string> Pack(const V& value) const {
    Result<std::string> text = [&]() -> Result<std::string> {
      if constexpr (internal::SharedPtrOf<V>::value) {
        if (value == nullptr) {
          return std::string("null");
        }
        return stdx::json::Encode(*value);
      } else {
        return stdx::json::Encode(value);
      }
    }();
    if (!text) {
      return internal::PackJsonError(text.error());
    }
    return text;
  }

  /// A new value decoded from packed, or "failed to unpack value as JSON: <reader's message>".
  Result<V> Unpack(const std::string& packed) const {
    if constexpr (internal::SharedPtrOf<V>::value) {
      using T = typename internal::SharedPtrOf<V>::Element;
      Result<std::optional<T>> decoded = stdx::json::Decode<std::optional<T>>(packed);
      if (!decoded) {
        return internal::UnpackJsonError(decoded.error());
      }
      if (!decoded->has_value()) {
        return V(nullptr);
      }
      return V(std::make_shared<T>(std::move(**decoded)));
    } else {
      Result<V> decoded = stdx::json::Decode<V>(packed);
      if (!decoded) {
        return internal::UnpackJsonError(decoded.error());
      }
      return decoded;
    }
  }
};

/// The inner encoder's string, compressed with Snappy block compression.
template <class V, class Inner>
  requires Encoder<Inner, V, std::string>
class SnappyEncoderWrapper {
 public:
  explicit SnappyEncoderWrapper(Inner encoder = Inner()) : encoder_(std::move(encoder)) {}

  /// The compressed inner form; fails when the inner encoder fails or its string is longer
  /// than a Snappy block can hold (4294967295 bytes).
  Result<std::string> Pack(const V& value) const {
    NEROVA_TRY(const std::string raw, encoder_.Pack(value));
    return internal::SnappyCompress(raw);
  }

  /// The inner encoder's value of the decompressed bytes; CorruptInputError when packed is not
  /// a valid Snappy block.
  Result<V> Unpack(const std::string& packed) const {
    NEROVA_TRY(const std::string raw, internal::SnappyUncompress(packed));
    return encoder_.Unpack(raw);
  }

 private:
  Inner encoder_;
};

/// The inner encoder's string, interned: values with equal packed strings share one copy.
template <class V, class Inner>
  requires Encoder<Inner, V, std::string>
class DedupingEncoderWrapper {
 public:
  /// Interns into its own new pool.
  explicit DedupingEncoderWrapper(Inner encoder = Inner()) : encoder_(std::move(encoder)) {}
  /// Interns into pool (shared with whoever else holds a copy of it).
  DedupingEncoderWrapper(Inner encoder, Interner pool) : encoder_(std::move(encoder)), pool_(std::move(pool)) {}

  Result<InternedString> Pack(const V& value) const {
    NEROVA_TRY(std::string raw, encoder_.Pack(value));
    return pool_.Intern(std::move(raw));
  }

  Result<V> Unpack(const InternedString& packed) const { return encoder_.Unpack(packed.Value()); }

 private:
  Inner encoder_;
  Interner pool_;
};

}  // namespace nerova::packedmap
