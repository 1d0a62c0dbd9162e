#pragma once
// lib/apis/v1/unversioned/metadata.h: the type and object metadata of the legacy v1 records.
//
//   TypeMetadata      kind and API version, written as "kind" and "apiVersion"
//   ObjectMetadata    what every legacy object's metadata holds: the datastore revision, never
//                     written to JSON
//   ResourceMetadata  a view of a legacy object's metadata, whatever record carries it
//
//   IPPoolMetadata meta{.cidr = net::MustParseCIDR("10.0.0.0/16")};
//   ResourceMetadata view(meta);
//   view.GetObjectMetadata().revision;   // meta's revision

#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"

#include <string>

namespace nerova::apis::v1::unversioned {

struct TypeMetadata {
  std::string kind{};
  std::string apiVersion{};

  /// The record itself (legacy records embed it, and so answer it too).
  const TypeMetadata& GetTypeMetadata() const { return *this; }

  friend bool operator==(const TypeMetadata&, const TypeMetadata&) = default;
  NEROVA_JSON_CODEC(TypeMetadata);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("TypeMetadata", json::Field("kind", &TypeMetadata::kind),
                        json::Field("apiVersion", &TypeMetadata::apiVersion));
  }
};

struct ObjectMetadata {
  /// The datastore revision the object was read at; kept out of the JSON form.
  std::string revision{};

  /// The record itself (metadata records embed it, and so answer it too).
  const ObjectMetadata& GetObjectMetadata() const { return *this; }

  friend bool operator==(const ObjectMetadata&, const ObjectMetadata&) = default;
  NEROVA_JSON_CODEC(ObjectMetadata);
  static constexpr auto JsonFields() { return stdx::json::Fields("ObjectMetadata"); }
};

/// Any legacy metadata record, seen through its object metadata. A view: the record must
/// outlive it.
class ResourceMetadata {
 public:
  template <class M>
    requires requires(const M& m) {
      { m.GetObjectMetadata() } -> std::same_as<const ObjectMetadata&>;
    }
  ResourceMetadata(const M& metadata)  // NOLINT: implicit, so any record's metadata passes as it
      : object_(&metadata.GetObjectMetadata()) {}

  const ObjectMetadata& GetObjectMetadata() const { return *object_; }

 private:
  const ObjectMetadata* object_;
};

}  // namespace nerova::apis::v1::unversioned
