#pragma once
// confd/pkg/tomldecode/tomldecode.h: TOML text decoded into a record through a description of
// its fields, as the daemon's configuration file and its template resource files are read.
//
//   Fields<T>   the record's keys: each a member and its kind (text, bool, integer, duration,
//               list of texts, nested table)
//   Decode      parses the text and sets the members whose keys it holds
//
//   struct Settings { std::string dir; std::chrono::nanoseconds wait{}; };
//   static const auto kFields = Fields<Settings>().Text("dir", &Settings::dir)
//                                                 .Duration("wait", &Settings::wait);
//   Settings s;
//   NEROVA_CHECK(Decode(text, "/etc/x.toml", kFields, s));
//
// A key of the text matches a field whose key is exactly the same, else the first field whose
// key equals it in any letter case; keys that match no field are ignored. A value of the wrong
// TOML type is an error naming the key's dotted path. A duration is Go duration text ("5s",
// "1m30s") or an integer count of nanoseconds. Members the text does not set keep their values.
// The input comes from files people write, so nothing here throws.
//
// Fields and Decode may be used from any thread; a Fields must outlive the Decode calls.

#include "lib/std/errors/errors.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::confd::tomldecode {

namespace internal {

enum class Kind { kText, kBool, kInt, kInt64, kDuration, kTextList, kTable };

struct FieldList;

struct Field {
  std::string key;
  Kind kind;
  // The member's address within the record at the given address.
  std::function<void*(void*)> member;
  // The nested record's fields (kTable).
  std::shared_ptr<const FieldList> table;
};

struct FieldList {
  std::vector<Field> fields;
};

Result<void> Decode(std::string_view text, std::string_view source, const FieldList& fields, void* record);

}  // namespace internal

/// The TOML keys of the record T, each bound to a member; see the file comment.
template <class T>
class Fields {
 public:
  Fields() : list_(std::make_shared<internal::FieldList>()) {}

  Fields& Text(std::string key, std::string T::*member) { return Add(std::move(key), internal::Kind::kText, member); }
  Fields& Bool(std::string key, bool T::*member) { return Add(std::move(key), internal::Kind::kBool, member); }
  /// An integer that must fit in an int.
  Fields& Int(std::string key, int T::*member) { return Add(std::move(key), internal::Kind::kInt, member); }
  Fields& Int(std::string key, int64_t T::*member) { return Add(std::move(key), internal::Kind::kInt64, member); }
  Fields& Duration(std::string key, std::chrono::nanoseconds T::*member) {
    return Add(std::move(key), internal::Kind::kDuration, member);
  }
  Fields& TextList(std::string key, std::vector<std::string> T::*member) {
    return Add(std::move(key), internal::Kind::kTextList, member);
  }
  /// A TOML table decoded into the member through the fields of its own type.
  template <class U>
  Fields& Table(std::string key, U T::*member, const Fields<U>& fields) {
    Add(std::move(key), internal::Kind::kTable, member);
    list_->fields.back().table = fields.List();
    return *this;
  }

  std::shared_ptr<const internal::FieldList> List() const { return list_; }

 private:
  template <class M>
  Fields& Add(std::string key, internal::Kind kind, M T::*member) {
    list_->fields.push_back(internal::Field{
        .key = std::move(key),
        .kind = kind,
        .member = [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); },
        .table = nullptr});
    return *this;
  }

  std::shared_ptr<internal::FieldList> list_;
};

/// Parses text (named source in errors) as a TOML document and sets the members of record
/// that its keys name. A syntax error names the source, line and column; on any error record
/// may hold some of the text's values.
template <class T>
Result<void> Decode(std::string_view text, std::string_view source, const Fields<T>& fields, T& record) {
  return internal::Decode(text, source, *fields.List(), &record);
}

}  // namespace nerova::confd::tomldecode
