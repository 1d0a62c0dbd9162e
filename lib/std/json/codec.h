#pragma once
// lib/std/json/codec.h: a record's codec compiled once, in the record's own .cc.
//
//   NEROVA_JSON_CODEC(T)         inside record T, beside JsonFields(): declares T's compiled
//                                encoder and decoder, which every file that encodes or decodes
//                                a T (or a record holding one) then calls
//   NEROVA_JSON_CODEC_DEFINE(T)  in T's .cc, at namespace scope, with T's qualified name:
//                                compiles them there
//
//   // api/tier.h
//   struct Tier {
//     ...
//     static constexpr auto JsonFields() { ... }
//     NEROVA_JSON_CODEC(Tier);
//   };
//   // api/tier.cc
//   NEROVA_JSON_CODEC_DEFINE(nerova::api::Tier);
//
// A record's codec walks its descriptor at compile time and instantiates the codec of each of
// its members: without these lines the compiler does that work again in every file that
// encodes, decodes, registers or lists the record. A record declared so encodes and decodes
// exactly as one that is not; a missing definition is a link error naming the record.
// This header only declares: it is cheap to include in every record's header.

#include "lib/std/json/document.h"

#include <concepts>

namespace nerova::stdx::json {

class Writer;

namespace internal {

class DecodeState;

/// A record whose codec is compiled in its own .cc (NEROVA_JSON_CODEC).
template <class T>
concept CompiledCodec = requires(Writer& w, const T& in, T& out, const Node& node, DecodeState& st) {
  T::JsonEncodeRecord(w, in);
  { T::JsonDecodeRecord(node, out, st) } -> std::same_as<bool>;
};

}  // namespace internal
}  // namespace nerova::stdx::json

#define NEROVA_JSON_CODEC(T)                                                                          \
  static void JsonEncodeRecord(::nerova::stdx::json::Writer& w, const T& record);                     \
  static bool JsonDecodeRecord(const ::nerova::stdx::json::internal::Node& node, T& record,           \
                               ::nerova::stdx::json::internal::DecodeState& st)

#define NEROVA_JSON_CODEC_DEFINE(T)                                                                   \
  void T::JsonEncodeRecord(::nerova::stdx::json::Writer& w, const T& record) {                        \
    ::nerova::stdx::json::internal::EncodeRecord(w, record);                                          \
  }                                                                                                   \
  bool T::JsonDecodeRecord(const ::nerova::stdx::json::internal::Node& node, T& record,               \
                           ::nerova::stdx::json::internal::DecodeState& st) {                         \
    return ::nerova::stdx::json::internal::DecodeRecord(node, record, st);                            \
  }                                                                                                   \
  static_assert(true, "a semicolon follows")
