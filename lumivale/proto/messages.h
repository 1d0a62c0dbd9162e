#pragma once
// lumivale/proto/messages.h: the flow aggregation protocol's messages.
//
//   pb::Flow, pb::FlowKey, pb::PolicyTrace, pb::PolicyHit, ...  the generated messages of
//                          api.proto, which live in ::lumivale (pb is that namespace)
//   NewFlow()              a Flow whose Key and the key's policies are present and empty
//   EnumText(pb::Action(7)) "7"; a declared value gives its name (pb::Allow -> "Allow")
//
// Inside nerova, lumivale:: names our own folders (nerova::lumivale::types, ...), so the
// generated namespace is reached as pb:: from anywhere under nerova::lumivale, or as
// ::lumivale:: elsewhere.
//
// Messages are plain values; everything here may be called from any thread.

#include "api.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <memory>
#include <string>
#include <type_traits>

namespace nerova::lumivale {
namespace pb = ::lumivale;
}  // namespace nerova::lumivale

namespace nerova::lumivale::proto {

/// A new Flow whose Key is a new FlowKey whose policies is a new, empty PolicyTrace.
std::unique_ptr<pb::Flow> NewFlow();

/// The declared name of value in its enumeration, or the value in decimal when it has none
/// (the generated _Name functions give an empty text there).
std::string EnumText(const google::protobuf::EnumDescriptor& type, int value);

template <class E>
  requires std::is_enum_v<E>
std::string EnumText(E value) {
  return EnumText(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace nerova::lumivale::proto
