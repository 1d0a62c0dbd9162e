/*
 * Builds and reads the dynamic values that templates work on. A value is a variant holding nil or
 * a scalar directly, while lists, maps, objects and functions sit behind shared pointers to const
 * data. Code that reads a value asks for its kind first and then calls the matching accessor,
 * since the wrong accessor throws. Records add named fields and methods on top, and JSON text is
 * turned into the same values by a recursive walk.
 */
#include "platform/gotemplate/value.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/json/document.h"
#include "platform/gotemplate/format_internal.h"

namespace nerova::platform::gotemplate {

Value::Value(List v) : rep_(ListRep{std::make_shared<const List>(std::move(v)), false}) {}

Value::Value(Map v) : rep_(std::make_shared<const Map>(std::move(v))) {}

// A null pointer leaves the variant at its first alternative, so the value is nil. AsObject can
// therefore dereference a held object pointer without a check.
Value::Value(std::shared_ptr<const Object> v) {
  if (v != nullptr) {
    rep_ = std::move(v);
  }
}

Value::Value(Function v) : rep_(std::make_shared<const Function>(std::move(v))) {}

Value Value::StringList(std::vector<std::string> items) {
  List list;
  list.reserve(items.size());
  for (auto& item : items) {
    list.emplace_back(std::move(item));
  }
  Value v;
  // The flag alone marks a string list. The List constructor sets it to false even when every
  // element is a string, so List{Value("x")} has the type name []interface {}.
  v.rep_ = ListRep{std::make_shared<const List>(std::move(list)), true};
  return v;
}

// The case numbers are positions in the variant, so reordering its alternatives must be matched
// here. Any index above 7 counts as a function, so an added alternative needs its own case.
Kind Value::GetKind() const {
  switch (rep_.index()) {
    case 0:
      return Kind::kNil;
    case 1:
      return Kind::kBool;
    case 2:
      return Kind::kInt;
    case 3:
      return Kind::kFloat;
    case 4:
      return Kind::kString;
    case 5:
      return Kind::kList;
    case 6:
      return Kind::kMap;
    case 7:
      return Kind::kObject;
    default:
      return Kind::kFunction;
  }
}

namespace {

// The match is exact, with no conversion: AsFloat on a value holding the int 1 throws a Panic
// instead of returning 1.0.
template <class T, class Rep>
const T& Get(const Rep& rep, const char* what) {
  const T* p = std::get_if<T>(&rep);
  if (p == nullptr) {
    throw stdx::errors::Panic(std::string("gotemplate: value is not ") + what);
  }
  return *p;
}

}  // namespace

bool Value::AsBool() const { return Get<bool>(rep_, "a bool"); }
int64_t Value::AsInt() const { return Get<int64_t>(rep_, "an int"); }
double Value::AsFloat() const { return Get<double>(rep_, "a float"); }
const std::string& Value::AsString() const { return Get<std::string>(rep_, "a string"); }
// The reference points into the shared list, so it must not outlive the last owner of that list.
const List& Value::AsList() const { return *Get<ListRep>(rep_, "a list").items; }
// Unlike the As accessors, this may be asked of any kind and answers false for a non-list.
bool Value::IsStringList() const {
  const ListRep* p = std::get_if<ListRep>(&rep_);
  return p != nullptr && p->strings;
}
const Map& Value::AsMap() const { return *Get<std::shared_ptr<const Map>>(rep_, "a map"); }
const Object& Value::AsObject() const { return *ObjectPtr(); }
const std::shared_ptr<const Object>& Value::ObjectPtr() const {
  return Get<std::shared_ptr<const Object>>(rep_, "an object");
}
const Function& Value::AsFunction() const { return *Get<std::shared_ptr<const Function>>(rep_, "a function"); }

std::string Value::TypeName() const {
  switch (GetKind()) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return IsStringList() ? "[]string" : "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kObject:
      return AsObject().TypeName();
    case Kind::kFunction:
      return "func";
  }
  return "?";
}

// Containers are judged by size, not content: a list holding a single nil is true. Both 0.0 and
// -0.0 are false, but NaN is true because it compares unequal to 0.
bool Truth(const Value& v) {
  switch (v.GetKind()) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kInt:
      return v.AsInt() != 0;
    case Kind::kFloat:
      return v.AsFloat() != 0;
    case Kind::kString:
      return !v.AsString().empty();
    case Kind::kList:
      return !v.AsList().empty();
    case Kind::kMap:
      return !v.AsMap().empty();
    case Kind::kObject:
    case Kind::kFunction:
      return true;
  }
  return false;
}

std::string ToText(const Value& v) {
  if (v.GetKind() == Kind::kString) {
    return v.AsString();
  }
  std::vector<Value> one{v};
  return internal::Sprint(one, false);
}

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kAny:
      return "interface {}";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kFloat:
      return "float64";
    case Type::kString:
      return "string";
    case Type::kStringList:
      return "[]string";
    case Type::kList:
      return "[]interface {}";
    case Type::kMap:
      return "map[string]interface {}";
  }
  return "?";
}

// Replacing a field keeps its original position: adding A, B and then A again leaves the order A,
// B with the new A.
Record& Record::Add(std::string name, Value value) {
  for (auto& [fieldName, fieldValue] : fields_) {
    if (fieldName == name) {
      fieldValue = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Record& Record::AddMethod(std::string name, Function fn) {
  methods_.insert_or_assign(std::move(name), std::move(fn));
  return *this;
}

// An empty optional means there is no such field, which differs from a field that holds nil.
std::optional<Value> Record::Field(std::string_view name) const {
  for (const auto& [fieldName, fieldValue] : fields_) {
    if (fieldName == name) {
      return fieldValue;
    }
  }
  return std::nullopt;
}

// The pointer refers to a function owned by the record, so it must not outlive the record.
const Function* Record::Method(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

namespace internal {

// The caller must have checked the argument: a non-list, nil included, or any element that is not
// a string makes an accessor throw.
std::vector<std::string> TypeOf<std::vector<std::string>>::From(const Value& v) {
  std::vector<std::string> out;
  out.reserve(v.AsList().size());
  for (const Value& item : v.AsList()) {
    out.push_back(item.AsString());
  }
  return out;
}

}  // namespace internal

namespace {

// Go's decoding into interface{}: every number a float64 read from its literal as
// strconv.ParseFloat reads it (so -0 keeps its sign), the last of duplicate keys kept.
Value FromJson(const stdx::json::Value& v) {
  switch (v.GetKind()) {
    case stdx::json::Kind::kNull:
      return Value();
    case stdx::json::Kind::kBool:
      return Value(v.AsBool());
    case stdx::json::Kind::kNumber:
      // The reader accepted the literal, so it is a finite float64.
      return Value(stdx::gofmt::ParseFloat(v.Raw()).value_or(0));
    case stdx::json::Kind::kString:
      // The text is copied because the result outlives the document, which is local to ParseJson.
      return Value(std::string(v.AsString()));
    case stdx::json::Kind::kArray: {
      List list;
      list.reserve(v.Size());
      v.ForEachElement([&](const stdx::json::Value& item) { list.push_back(FromJson(item)); });
      return Value(std::move(list));
    }
    case stdx::json::Kind::kObject: {
      Map map;
      v.ForEachMember([&](std::string_view key, const stdx::json::Value& item) {
        // Assigning over an existing key makes the later member win: {"dup": 1, "dup": 2} yields
        // 2, where a plain insert would keep 1.
        map.insert_or_assign(std::string(key), FromJson(item));
      });
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

Result<Value> ParseJson(std::string_view text) {
  auto document = stdx::json::Document::Parse(text);
  if (!document) {
    return Error::Wrap(std::move(document).error(), "invalid JSON");
  }
  return FromJson(document->Root());
}

}  // namespace nerova::platform::gotemplate
