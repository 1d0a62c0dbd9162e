// platform/validator/type_info.cc: zero tests, equality and Go's %v text over type descriptions,
// and Go's spelling of field names.

#include "platform/validator/type_info.h"

#include "lib/std/gofmt/format.h"
#include "platform/validator/tags_internal.h"

#include <absl/strings/ascii.h>

#include <utility>

namespace nerova::platform::validator {
namespace {

// Turns type-erased values into text, tests them for zero, compares them, and builds the field
// tables that records are walked by. The value operations switch on the kind in the description,
// read through its function pointers and recurse into elements and fields. AppendText and
// AppendNested call each other for nested data; PrintValue sends scalars straight to the printer
// and falls back to that text for containers. BuildFields runs while a record's description is
// being made, deriving names with GoFieldName and rules with ParseTags, so later walks reuse both.
void AppendText(std::string& out, const Value& value);

// The %v text of a value nested in a list, map or record.
void AppendNested(std::string& out, const Value& value) {
  // References unwrap here until a value or an absent one is met, so AppendText handing its
  // kReference case to this function cannot loop between the two.
  if (value.Kind() == Kind::kReference) {
    if (!value.IsPresent()) {
      out += "<nil>";
      return;
    }
    AppendNested(out, value.Deref());
    return;
  }
  AppendText(out, value);
}

void AppendText(std::string& out, const Value& value) {
  switch (value.Kind()) {
    case Kind::kBool:
      out += value.Bool() ? "true" : "false";
      return;
    case Kind::kInt:
      out += std::to_string(value.Int());
      return;
    case Kind::kUint:
      out += std::to_string(value.Uint());
      return;
    case Kind::kFloat:
      // The accessor widened the float to double; narrowing it again lets %v choose digits for 32
      // bits, so 0.1f reads 0.1 and not 0.10000000149011612.
      out += value.Type().bits == 32 ? stdx::gofmt::Sprintf("%v", static_cast<float>(value.Float()))
                                     : stdx::gofmt::Sprintf("%v", value.Float());
      return;
    case Kind::kString:
      out += value.String();
      return;
    case Kind::kReference:
      AppendNested(out, value);
      return;
    case Kind::kList: {
      out += '[';
      for (size_t i = 0; i < value.Len(); ++i) {
        if (i > 0) {
          out += ' ';
        }
        AppendNested(out, value.Index(i));
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      value.ForEachEntry([&](std::string_view key, const Value& v) {
        if (!first) {
          out += ' ';
        }
        first = false;
        out += key;
        out += ':';
        AppendNested(out, v);
      });
      out += ']';
      return;
    }
    case Kind::kRecord: {
      // Asked before the fields: a type with its own printer may also have fields, and an opaque
      // type has none, so going on would print it as {}.
      if (value.Type().opaquePrint != nullptr) {
        stdx::gofmt::Printer p(out);
        value.Type().opaquePrint(p, value.Address());
        return;
      }
      out += '{';
      for (size_t i = 0; i < value.NumFields(); ++i) {
        if (i > 0) {
          out += ' ';
        }
        AppendNested(out, value.FieldValue(i));
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Yields an invalid Value for an absent reference; Kind() on that would read through a null type,
// so callers test IsPresent first.
Value Value::Deref() const {
  const void* target = type_->deref(value_);
  return target == nullptr ? Value() : Value(target, type_->elem());
}

Value Value::Indirect() const {
  Value v = *this;
  while (v.Kind() == Kind::kReference && v.IsPresent()) {
    v = v.Deref();
  }
  return v;
}

// A present reference is not zero even when it refers to 0, and neither is an optional list that
// is present but empty, while an empty plain vector is zero.
bool Value::IsZero() const {
  switch (Kind()) {
    case Kind::kBool:
      return !Bool();
    case Kind::kInt:
      return Int() == 0;
    case Kind::kUint:
      return Uint() == 0;
    case Kind::kFloat:
      return Float() == 0;
    case Kind::kString:
      return String().empty();
    case Kind::kReference:
      return !IsPresent();
    case Kind::kList:
    case Kind::kMap:
      return IsNil();
    case Kind::kRecord:
      if (type_->opaque) {
        return type_->opaqueIsZero != nullptr && type_->opaqueIsZero(value_);
      }
      for (size_t i = 0; i < NumFields(); ++i) {
        if (!FieldValue(i).IsZero()) {
          return false;
        }
      }
      return true;
  }
  return false;
}

std::string Value::Text() const {
  std::string out;
  if (IsValid()) {
    AppendText(out, *this);
  } else {
    out = "<nil>";
  }
  return out;
}

bool Equal(const Value& a, const Value& b) {
  // Descriptions are compared by address, which works because TypeOf keeps one per type. Both
  // values must be valid, as Type() dereferences the pointer.
  if (&a.Type() != &b.Type()) {
    return false;
  }
  switch (a.Kind()) {
    case Kind::kBool:
      return a.Bool() == b.Bool();
    case Kind::kInt:
      return a.Int() == b.Int();
    case Kind::kUint:
      return a.Uint() == b.Uint();
    case Kind::kFloat:
      return a.Float() == b.Float();
    case Kind::kString:
      return a.String() == b.String();
    case Kind::kReference:
      if (a.IsPresent() != b.IsPresent()) {
        return false;
      }
      return !a.IsPresent() || Equal(a.Deref(), b.Deref());
    case Kind::kList:
      // Length alone would miss that an absent optional list and a present empty one, both of
      // length 0, differ.
      if (a.IsNil() != b.IsNil() || a.Len() != b.Len()) {
        return false;
      }
      for (size_t i = 0; i < a.Len(); ++i) {
        if (!Equal(a.Index(i), b.Index(i))) {
          return false;
        }
      }
      return true;
    case Kind::kMap: {
      if (a.IsNil() != b.IsNil() || a.Len() != b.Len()) {
        return false;
      }
      // Entries are paired by position, which relies on both maps being visited in key order: keys
      // a, b against a, c fail at the second pair. The callback cannot stop the visit, so same
      // only spares the later comparisons.
      std::vector<std::pair<std::string_view, Value>> left;
      a.ForEachEntry([&](std::string_view key, const Value& v) { left.emplace_back(key, v); });
      size_t i = 0;
      bool same = true;
      b.ForEachEntry([&](std::string_view key, const Value& v) {
        same = same && i < left.size() && left[i].first == key && Equal(left[i].second, v);
        ++i;
      });
      return same;
    }
    case Kind::kRecord:
      if (a.Type().opaque) {
        return a.Type().opaqueEqual != nullptr && a.Type().opaqueEqual(a.Address(), b.Address());
      }
      for (size_t i = 0; i < a.NumFields(); ++i) {
        if (!Equal(a.FieldValue(i), b.FieldValue(i))) {
          return false;
        }
      }
      return true;
  }
  return false;
}

void PrintValue(stdx::gofmt::Printer& p, const Value& value) {
  if (!value.IsValid()) {
    p.Nil();
    return;
  }
  switch (value.Kind()) {
    case Kind::kBool:
      p.Bool(value.Bool());
      return;
    case Kind::kInt:
      p.Int(value.Int());
      return;
    case Kind::kUint:
      p.Uint(value.Uint());
      return;
    case Kind::kFloat:
      p.Float(value.Float(), value.Type().bits);
      return;
    case Kind::kString:
      p.String(value.String());
      return;
    case Kind::kReference:
      if (!value.IsPresent()) {
        p.Nil();
        return;
      }
      PrintValue(p, value.Deref());
      return;
    case Kind::kRecord:
      if (value.Type().opaquePrint != nullptr) {
        value.Type().opaquePrint(p, value.Address());
        return;
      }
      break;
    case Kind::kList:
    case Kind::kMap:
      break;
  }
  p.String(value.Text());
}

namespace internal {

std::string GoFieldName(std::string_view key) {
  // Leading words that Go spells in capitals (IPv4 keeps its lower-case v).
  static constexpr std::pair<std::string_view, std::string_view> kInitialisms[] = {
      {"as", "AS"},     {"aws", "AWS"},   {"bgp", "BGP"},   {"bpf", "BPF"},     {"cidr", "CIDR"},
      {"cidrs", "CIDRs"}, {"dns", "DNS"}, {"dscp", "DSCP"}, {"http", "HTTP"},   {"icmp", "ICMP"},
      {"id", "ID"},     {"ip", "IP"},     {"ipam", "IPAM"}, {"ipip", "IPIP"},   {"ips", "IPs"},
      {"ipv4", "IPv4"}, {"ipv6", "IPv6"}, {"mac", "MAC"},   {"mtu", "MTU"},     {"nat", "NAT"},
      {"nftables", "NFTables"},           {"uid", "UID"},   {"vxlan", "VXLAN"},
  };
  // The head runs to the first capital and must match a table entry whole: ipPool has head ip and
  // becomes IPPool, while idle has head idle and becomes Idle. Digits do not end it, so ipv4 stays
  // together.
  size_t word = 0;
  while (word < key.size() && !absl::ascii_isupper(key[word])) {
    ++word;
  }
  const std::string_view head = key.substr(0, word);
  for (const auto& [lower, spelled] : kInitialisms) {
    if (head == lower) {
      return std::string(spelled) + std::string(key.substr(word));
    }
  }
  std::string name(key);
  if (!name.empty()) {
    name[0] = absl::ascii_toupper(name[0]);
  }
  return name;
}

std::vector<FieldInfo> BuildFields(std::span<const FieldSeed> seeds) {
  std::vector<FieldInfo> fields;
  fields.reserve(seeds.size());
  for (const FieldSeed& seed : seeds) {
    FieldInfo& field = fields.emplace_back();
    // A given name wins; an inline record has no key to derive one from, so its seed name is kept
    // even when empty.
    field.name = !seed.name.empty() || seed.inlined ? std::string(seed.name) : GoFieldName(seed.key);
    field.key = seed.key;
    field.tags = seed.tags;
    field.chain = ParseTags(seed.tags);
    field.inlined = seed.inlined;
    field.get = seed.get;
    // Kept as a function and not called, so describing this record does not yet describe its
    // members.
    field.type = seed.type;
  }
  return fields;
}

std::shared_ptr<const TagChain> ParseTags(std::string_view tags) {
  if (tags.empty()) {
    return nullptr;
  }
  return ParseTagChain(tags);
}

}  // namespace internal
}  // namespace nerova::platform::validator
