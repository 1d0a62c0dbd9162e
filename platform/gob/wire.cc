// platform/gob/wire.cc: type descriptions on both sides, and the decoder's stream state:
// received types, skipping of values nobody reads, and failures.

#include "platform/gob/codec_internal.h"

#include <string>

namespace nerova::platform::gob::internal {
namespace {

// The CommonType struct: Name (left out when empty) and Id.
void PutCommon(std::string& out, std::string_view name, TypeId id) {
  // A struct is written as pairs of field-number delta and value, counted from field -1. With a
  // name, the deltas 1 and 1 reach fields 0 and 1; without one, a single delta of 2 goes straight
  // to field 1.
  if (!name.empty()) {
    PutUint(out, 1);
    PutBytes(out, name);
    PutUint(out, 1);
  } else {
    PutUint(out, 2);
  }
  PutInt(out, id);
  // A delta of zero closes the struct.
  PutUint(out, 0);
}

// Field numbers of wireType.
constexpr uint64_t kArrayField = 0;
// These numbers are shared by both directions: the definition writers pass them to Begin, and
// ReadDefinition switches on them to choose the kind.
constexpr uint64_t kSliceField = 1;
constexpr uint64_t kStructField = 2;
constexpr uint64_t kMapField = 3;
constexpr uint64_t kGobEncoderField = 4;
constexpr uint64_t kBinaryMarshalerField = 5;
constexpr uint64_t kTextMarshalerField = 6;

// Opens a definition: the negated id tells a reader that a type follows instead of a value, and
// the delta wireField + 1 selects the kind, counting from field -1. The outer struct stays open,
// so each caller must write its closing zero.
std::string Begin(TypeId id, uint64_t wireField) {
  std::string out;
  PutInt(out, -int64_t{id});
  PutUint(out, wireField + 1);
  return out;
}

// A printable, bounded rendering of peer-supplied text for error messages.
std::string Printable(std::string_view text) {
  // The limit counts input bytes, not output: 64 unprintable bytes grow to 256 characters before
  // the dots are added.
  constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Quotes and backslashes are escaped as well, so a backslash in the input becomes \x5c and
    // cannot be mistaken for an escape made here.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  if (text.size() > kMax) {
    out += "...";
  }
  return out;
}

// The empty result for other ids is a signal: Mismatch then looks for a name in the received
// types.
std::string BuiltinName(TypeId id) {
  switch (id) {
    case kBoolId:
      return "bool";
    case kIntId:
      return "int";
    case kUintId:
      return "uint";
    case kFloatId:
      return "float";
    case kBytesId:
      return "[]byte";
    case kStringId:
      return "string";
    case kComplexId:
      return "complex";
    case kInterfaceId:
      return "interface";
    default:
      return {};
  }
}

}  // namespace

// Builds one complete definition. The id is written twice, negated at the front and plain inside
// the common part; ReadDefinition files the type under the first and drops the second.
std::string StructDefinition(TypeId id, std::string_view name, std::span<const FieldDef> fields) {
  std::string out = Begin(id, kStructField);
  // Delta 1 from field -1 reaches field 0, the common part, which PutCommon closes itself.
  PutUint(out, 1);
  PutCommon(out, name, id);
  // An empty field list is left out altogether, and the reader then keeps its own empty list.
  if (!fields.empty()) {
    PutUint(out, 1);
    PutUint(out, fields.size());
    for (const FieldDef& field : fields) {
      // Every entry is a struct of its own with name and type id, so the count restarts from -1
      // here and a zero ends the entry.
      PutUint(out, 1);
      PutBytes(out, field.name);
      PutUint(out, 1);
      PutInt(out, field.id);
      PutUint(out, 0);
    }
  }
  // Two structs are still open: the first zero ends the struct description, the second the one
  // Begin opened.
  PutUint(out, 0);
  PutUint(out, 0);
  return out;
}

// Same layout as a struct definition, with the element's type id as field 1 in place of the field
// list.
std::string SliceDefinition(TypeId id, std::string_view name, TypeId elem) {
  std::string out = Begin(id, kSliceField);
  PutUint(out, 1);
  PutCommon(out, name, id);
  PutUint(out, 1);
  PutInt(out, elem);
  PutUint(out, 0);
  PutUint(out, 0);
  return out;
}

// Key and element are fields 1 and 2, each one step after the field before it, hence the repeated
// delta of 1.
std::string MapDefinition(TypeId id, std::string_view name, TypeId key, TypeId elem) {
  std::string out = Begin(id, kMapField);
  PutUint(out, 1);
  PutCommon(out, name, id);
  PutUint(out, 1);
  PutInt(out, key);
  PutUint(out, 1);
  PutInt(out, elem);
  PutUint(out, 0);
  PutUint(out, 0);
  return out;
}

// Holds only the common part, since such a value travels as an opaque byte string with no inner
// types to describe.
std::string GobEncoderDefinition(TypeId id, std::string_view name) {
  std::string out = Begin(id, kGobEncoderField);
  PutUint(out, 1);
  PutCommon(out, name, id);
  PutUint(out, 0);
  PutUint(out, 0);
  return out;
}

// The first failure wins, so a later and less exact message from an outer caller cannot replace
// it. Returning false lets callers write return Fail(...).
bool DecoderState::Fail(std::string message) {
  if (!error_) {
    error_ = Error::New(std::move(message));
  }
  return false;
}

bool DecoderState::Fail(Error error) {
  if (!error_) {
    error_ = std::move(error);
  }
  return false;
}

// Adds the record and field to a failure already recorded. With none recorded it changes nothing,
// yet still returns false.
bool DecoderState::FailInField(std::string_view record, std::string_view field) {
  if (error_) {
    error_ = Error::Wrap(*error_, "decoding " + std::string(record) + "." + Printable(field));
  }
  return false;
}

// Names the remote type as well as it can: a predefined name, then the name the peer gave, then
// the bare number, as in "type 70".
bool DecoderState::Mismatch(std::string_view local, TypeId wireId) {
  std::string remote = BuiltinName(wireId);
  if (remote.empty()) {
    const auto it = types_.find(wireId);
    remote = it == types_.end() || it->second.name.empty() ? "type " + std::to_string(wireId)
                                                           : Printable(it->second.name);
  }
  return Fail("gob: decoding into local type " + std::string(local) + ", received remote type " + remote);
}

// Finds the description of a composite type. A predefined id has none and is reported as a
// mismatch with local. The pointer leads into types_, so don't hold it across a call that may read
// definitions.
const WireType* DecoderState::Wire(TypeId id, std::string_view local) {
  if (id <= kInterfaceId) {
    Mismatch(local, id);
    return nullptr;
  }
  const auto it = types_.find(id);
  if (it == types_.end()) {
    Fail("gob: unknown type id " + std::to_string(id));
    return nullptr;
  }
  return &it->second;
}

// Takes the id already made positive. The description is gathered in a local WireType and enters
// types_ only after the last check, so a refused definition leaves no entry behind.
bool DecoderState::ReadDefinition(int64_t id) {
  // Ids up to 23 name the predefined types and the description types themselves.
  if (id <= 23 || id > std::numeric_limits<TypeId>::max()) {
    return Fail("gob: invalid type id " + std::to_string(id) + " in a type definition");
  }
  // An id must keep its first meaning, because FieldMap caches its results by id and would go on
  // serving the old layout.
  if (types_.count(static_cast<TypeId>(id)) != 0) {
    return Fail("gob: duplicate type received");
  }
  if (types_.size() >= maxTypes_) {
    return Fail("gob: more than " + std::to_string(maxTypes_) + " types defined on the stream");
  }
  // The charge grows with the definition: the entry itself here, then each name's length and each
  // struct field as they are read.
  if (!ChargeType(sizeof(WireType))) {
    return false;
  }
  WireType wire;
  int kinds = 0;

  // Each description struct is read with this walker: fn(fieldNumber) consumes one field.
  auto readStruct = [this](auto&& fn) {
    // Starts at -1 in unsigned form, so the first delta wraps it round: a delta of 1 gives field
    // 0.
    uint64_t field = static_cast<uint64_t>(-1);
    for (;;) {
      uint64_t delta = 0;
      if (!ReadUint(delta)) {
        return false;
      }
      if (delta == 0) {
        return true;
      }
      // No description struct has a field number above 6, so a large delta is malformed. The cap
      // also stops the sum from wrapping back to a field already read.
      if (delta > 16) {
        return Fail("gob: malformed type definition");
      }
      field += delta;
      if (!fn(field)) {
        return false;
      }
    }
  };
  auto readId = [this](TypeId& out) {
    int64_t v = 0;
    if (!ReadInt(v)) {
      return false;
    }
    // Only the range is tested, not whether the type is known: a type may refer to itself or to
    // one defined later. Wire looks the id up when a value needs it.
    if (v <= 0 || v > std::numeric_limits<TypeId>::max()) {
      return Fail("gob: invalid type id " + std::to_string(v) + " in a type definition");
    }
    out = static_cast<TypeId>(v);
    return true;
  };
  auto readName = [this](std::string& out) {
    std::string_view bytes;
    if (!ReadBytes(bytes) || !ChargeType(bytes.size())) {
      return false;
    }
    out.assign(bytes);
    return true;
  };
  auto readCommon = [&](uint64_t field) {
    // The kind readers send every field number they don't handle here, so anything but 0, the
    // common part, is refused in this one place.
    if (field != 0) {
      return Fail("gob: malformed type definition");
    }
    return readStruct([&](uint64_t f) {
      if (f == 0) {
        return readName(wire.name);
      }
      if (f == 1) {
        int64_t ignored = 0;
        return ReadInt(ignored);
      }
      return Fail("gob: malformed type definition");
    });
  };
  auto readKind = [&](uint64_t field) {
    switch (field) {
      case kArrayField:
        wire.kind = WireKind::kArray;
        return readStruct([&](uint64_t f) {
          if (f == 1) {
            return readId(wire.elem);
          }
          if (f == 2) {
            return ReadInt(wire.length);
          }
          return readCommon(f);
        });
      case kSliceField:
        wire.kind = WireKind::kSlice;
        return readStruct([&](uint64_t f) { return f == 1 ? readId(wire.elem) : readCommon(f); });
      case kStructField:
        wire.kind = WireKind::kStruct;
        return readStruct([&](uint64_t f) {
          if (f != 1) {
            return readCommon(f);
          }
          // A definition never spans messages: its field count is bounded by this one.
          uint64_t count = 0;
          if (!ReadUint(count)) {
            return false;
          }
          // Each entry takes at least its closing zero byte, so a count above the bytes left can't
          // be honest, and the loop never starts on it.
          if (count > Remaining()) {
            return Fail("gob: field count " + std::to_string(count) + " exceeds the message");
          }
          wire.fields.clear();
          for (uint64_t i = 0; i < count; ++i) {
            WireField entry;
            const bool ok = readStruct([&](uint64_t ff) {
              if (ff == 0) {
                return readName(entry.name);
              }
              if (ff == 1) {
                return readId(entry.id);
              }
              return Fail("gob: malformed type definition");
            });
            if (!ok) {
              return false;
            }
            // readId never yields 0, so a 0 here means the entry closed without giving a type.
            if (entry.id == 0) {
              return Fail("gob: field " + Printable(entry.name) + " has no type in a type definition");
            }
            if (!ChargeType(sizeof(WireField))) {
              return false;
            }
            wire.fields.push_back(std::move(entry));
          }
          return true;
        });
      case kMapField:
        wire.kind = WireKind::kMap;
        return readStruct([&](uint64_t f) {
          if (f == 1) {
            return readId(wire.key);
          }
          if (f == 2) {
            return readId(wire.elem);
          }
          return readCommon(f);
        });
      case kGobEncoderField:
      case kBinaryMarshalerField:
      case kTextMarshalerField:
        wire.kind = field == kGobEncoderField         ? WireKind::kGobEncoder
                    : field == kBinaryMarshalerField ? WireKind::kBinaryMarshaler
                                                      : WireKind::kTextMarshaler;
        return readStruct([&](uint64_t f) { return readCommon(f); });
      default:
        return Fail("gob: malformed type definition");
    }
  };
  if (!readStruct([&](uint64_t field) {
        ++kinds;
        return readKind(field);
      })) {
    return false;
  }
  // An empty definition gives 0 and one with, say, both a slice and a map part gives 2; the second
  // part would have overwritten fields of the first.
  if (kinds != 1) {
    return Fail("gob: type definition must describe exactly one kind of type");
  }
  if ((wire.kind == WireKind::kArray || wire.kind == WireKind::kSlice) && wire.elem == 0) {
    return Fail("gob: type definition without an element type");
  }
  if (wire.kind == WireKind::kMap && (wire.key == 0 || wire.elem == 0)) {
    return Fail("gob: map type definition without key or element type");
  }
  types_.emplace(static_cast<TypeId>(id), std::move(wire));
  return true;
}

// Reads up to the id of the concrete type, taking in any definitions on the way. A negative id
// starts a definition and a positive one ends the search: -70, its description, then 70 yields 70.
bool DecoderState::ReadInterfaceTypeSequence(TypeId& concrete) {
  for (;;) {
    int64_t id = 0;
    if (!ReadInt(id)) {
      return false;
    }
    if (id > 0 && id <= std::numeric_limits<TypeId>::max()) {
      concrete = static_cast<TypeId>(id);
      return true;
    }
    // The lower bound is tested before the sign is flipped, because negating the smallest int64_t
    // would overflow.
    if (id >= 0 || id < -int64_t{std::numeric_limits<TypeId>::max()}) {
      return Fail("gob: invalid type id " + std::to_string(id));
    }
    if (!ReadDefinition(-id)) {
      return false;
    }
    // After a definition inside an interface value, the value goes on behind a byte count
    // that readers ignore or, when the definition ended the message (as Go writes the
    // top-level value), in the next message.
    if (Remaining() > 0) {
      uint64_t ignored = 0;
      if (!ReadUint(ignored)) {
        return false;
      }
      continue;
    }
    // Fail keeps an earlier error, so a failure that puller_ has already recorded is the one
    // reported.
    if (!puller_ || !puller_()) {
      return Fail("gob: unexpected end of message");
    }
  }
}

// Consumes one value without storing it. Nested values come back through here rather than through
// SkipInside, so that each level is entered and left once.
bool DecoderState::Skip(TypeId id) {
  // Every level counts, interface values inside interface values included.
  if (!Enter()) {
    return false;
  }
  if (!SkipInside(id)) {
    return false;
  }
  Leave();
  return true;
}

bool DecoderState::SkipInside(TypeId id) {
  uint64_t u = 0;
  std::string_view bytes;
  switch (id) {
    // All four travel as a single unsigned integer, so one ReadUint steps over any of them without
    // undoing the sign or float coding.
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      return ReadUint(u);
    case kBytesId:
    case kStringId:
      return ReadBytes(bytes);
    case kComplexId:
      return ReadUint(u) && ReadUint(u);
    case kInterfaceId: {
      if (!ReadBytes(bytes)) {
        return false;
      }
      if (bytes.empty()) {
        return true;
      }
      // Skipped by the concrete type's description, not by the byte count, which covers only
      // the first part of a value that defines types inside it.
      TypeId concrete = 0;
      if (!ReadInterfaceTypeSequence(concrete) || !ReadUint(u)) {
        return false;
      }
      // A struct starts directly with its field deltas. Any other concrete value has a zero in
      // front, which must be consumed before the value itself.
      if (concrete > kInterfaceId) {
        const WireType* wire = Wire(concrete, "a skipped value");
        if (wire == nullptr) {
          return false;
        }
        if (wire->kind == WireKind::kStruct) {
          return Skip(concrete);
        }
      }
      if (!ReadUint(u)) {
        return false;
      }
      if (u != 0) {
        return Fail("gob: corrupted data: non-zero field number for a single value");
      }
      return Skip(concrete);
    }
    default:
      break;
  }
  const WireType* wire = Wire(id, "a skipped value");
  if (wire == nullptr) {
    return false;
  }
  // Copies: a nested interface may add types and move the table's entries.
  const WireKind kind = wire->kind;
  const TypeId elem = wire->elem;
  const TypeId key = wire->key;
  switch (kind) {
    // Both look alike in a value, a count and then the elements; the fixed length of an array
    // appears only in its definition.
    case WireKind::kArray:
    case WireKind::kSlice: {
      uint64_t count = 0;
      if (!ReadCount(count)) {
        return false;
      }
      for (uint64_t i = 0; i < count; ++i) {
        if (!Skip(elem)) {
          return false;
        }
      }
      break;
    }
    case WireKind::kMap: {
      uint64_t count = 0;
      if (!ReadCount(count)) {
        return false;
      }
      for (uint64_t i = 0; i < count; ++i) {
        if (!Skip(key) || !Skip(elem)) {
          return false;
        }
      }
      break;
    }
    case WireKind::kStruct: {
      uint64_t field = static_cast<uint64_t>(-1);
      for (;;) {
        uint64_t delta = 0;
        if (!ReadUint(delta)) {
          return false;
        }
        if (delta == 0) {
          break;
        }
        // Look the type up again: the table may have grown while skipping the last field.
        const WireType& current = types_.at(id);
        field += delta;
        // Testing delta by itself catches a sum that wrapped: from field 1, a delta of 2^64 - 1
        // would land on field 0 and pass the second test.
        if (delta > current.fields.size() || field >= current.fields.size()) {
          return Fail("gob: field number out of range");
        }
        if (!Skip(current.fields[field].id)) {
          return false;
        }
      }
      break;
    }
    case WireKind::kGobEncoder:
    case WireKind::kBinaryMarshaler:
    case WireKind::kTextMarshaler:
      if (!ReadBytes(bytes)) {
        return false;
      }
      break;
  }
  return true;
}

// Maps each field of the wire type to its position in local, or -1 if it has none: wire fields B,
// X, A against local A, B give 1, -1, 0. The cache key holds the address of local, not its names,
// so that array must stay in place and unchanged.
const std::vector<int>& DecoderState::FieldMap(TypeId wireId, const WireType& wire,
                                               std::span<const std::string_view> local) {
  const auto key = std::make_pair(wireId, static_cast<const void*>(local.data()));
  const auto it = fieldMaps_.find(key);
  if (it != fieldMaps_.end()) {
    return it->second;
  }
  std::vector<int> map(wire.fields.size(), -1);
  for (size_t i = 0; i < wire.fields.size(); ++i) {
    for (size_t j = 0; j < local.size(); ++j) {
      if (wire.fields[i].name == local[j]) {
        map[i] = static_cast<int>(j);
        break;
      }
    }
  }
  return fieldMaps_.emplace(key, std::move(map)).first->second;
}

}  // namespace nerova::platform::gob::internal
