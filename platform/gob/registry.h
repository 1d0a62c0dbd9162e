#pragma once
// platform/gob/registry.h: the process-wide names of the types an Any may carry.
//
//   gob::Register<MsgPing>("nerova.syncproto.MsgPing");   // once, at start-up
//
// The name travels with every interface value, so both peers must register the same type
// under the same name. The Go basic types are known from the start under Go's names
// ("string", "int64", "uint8", "float64", "bool", "[]uint8", "[]string", ...); values that a
// Go peer sends as "int" or "uint" read as int64_t or uint64_t.

#include "platform/gob/codec_internal.h"

#include <any>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace nerova::platform::gob {

namespace internal {

struct RegisteredType {
  std::string name;
  std::type_index type = typeid(void);
  TypeId (*describe)(EncoderState&) = nullptr;
  void (*encode)(EncoderState&, const std::any&) = nullptr;
  bool (*decode)(DecoderState&, TypeId, std::any&) = nullptr;
};

/// Adds an entry; encodable entries also map their C++ type back to the name. Panics on a
/// conflicting registration.
void AddRegistered(RegisteredType entry, bool encodable);
const RegisteredType* FindRegisteredByName(std::string_view name);
const RegisteredType* FindRegisteredByType(std::type_index type);

template <class T>
void EncodeRegistered(EncoderState& state, const std::any& value) {
  EncodeTop(state, *std::any_cast<T>(&value));
}

template <class T>
bool DecodeRegistered(DecoderState& state, TypeId wireId, std::any& out) {
  T value{};
  if (!DecodeTop(state, wireId, value)) {
    return false;
  }
  out = std::move(value);
  return true;
}

template <class T>
RegisteredType MakeRegistered(std::string_view name) {
  return RegisteredType{std::string(name), std::type_index(typeid(T)), &Codec<T>::Describe, &EncodeRegistered<T>,
                        &DecodeRegistered<T>};
}

}  // namespace internal

/// Registers T under name for interface values. Registering the same pair again does nothing;
/// a name already taken by another type, or a type already registered under another name,
/// panics (a start-up programming error).
template <class T>
void Register(std::string_view name) {
  internal::AddRegistered(internal::MakeRegistered<T>(name), true);
}

/// The name T is registered under, or empty.
template <class T>
std::string RegisteredName() {
  const auto* entry = internal::FindRegisteredByType(std::type_index(typeid(T)));
  return entry == nullptr ? std::string() : entry->name;
}

}  // namespace nerova::platform::gob
