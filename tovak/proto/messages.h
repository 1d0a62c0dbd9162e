#pragma once
// tovak/proto/messages.h: the dataplane protocol's messages and their text helpers.
//
//   pb::ToDataplane, pb::IPSetUpdate, ...  the generated messages of tovakbackend.proto,
//                                          which live in ::tovak (pb is that namespace)
//   EnumText(pb::IPVersion(5))             "5"; a named value gives its name ("IPV4")
//   LegacyDescriptorOf<pb::Rule>()         the gzipped schema and the type's index path
//
// Inside nerova, tovak:: names our own folders (nerova::tovak::calc, ...), so the generated
// namespace is reached as pb:: from anywhere under nerova::tovak, or as ::tovak:: elsewhere.
//
// Messages are plain values; once emitted, one instance is shared read-only by every
// consumer. Everything here may be called from any thread.

#include "tovakbackend.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>
#include <vector>

namespace nerova::tovak {
namespace pb = ::tovak;
}  // namespace nerova::tovak

namespace nerova::tovak::proto {

/// The name of value in its enumeration, or the value in decimal when it has no name.
std::string EnumText(const google::protobuf::EnumDescriptor& type, int value);

template <class E>
  requires std::is_enum_v<E>
std::string EnumText(E value) {
  return EnumText(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

/// The older form of a type's descriptor: the whole serialized schema, gzip-compressed once
/// for the process, and the type's index path in it (top-level messages and enumerations
/// are counted separately; a nested type appends its index inside its parent's path).
struct LegacyDescriptor {
  const std::string* gzippedFile = nullptr;  // shared, lives for the process
  std::vector<int> path;
};

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::Descriptor& type);
LegacyDescriptor LegacyDescriptorOf(const google::protobuf::EnumDescriptor& type);

template <class T>
LegacyDescriptor LegacyDescriptorOf() {
  if constexpr (std::is_enum_v<T>) {
    return LegacyDescriptorOf(*google::protobuf::GetEnumDescriptor<T>());
  } else {
    return LegacyDescriptorOf(*T::descriptor());
  }
}

}  // namespace nerova::tovak::proto
