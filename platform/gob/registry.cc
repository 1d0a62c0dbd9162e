// platform/gob/registry.cc: the registry of interface types, and interface values on the wire.

#include "platform/gob/registry.h"

#include "lib/std/errors/panic.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace nerova::platform::gob::internal {
namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

class Registry {
 public:
  Registry() {
    AddLocked(MakeRegistered<bool>("bool"), true);
    AddLocked(MakeRegistered<int8_t>("int8"), true);
    AddLocked(MakeRegistered<int16_t>("int16"), true);
    AddLocked(MakeRegistered<int32_t>("int32"), true);
    AddLocked(MakeRegistered<int64_t>("int64"), true);
    AddLocked(MakeRegistered<uint8_t>("uint8"), true);
    AddLocked(MakeRegistered<uint16_t>("uint16"), true);
    AddLocked(MakeRegistered<uint32_t>("uint32"), true);
    AddLocked(MakeRegistered<uint64_t>("uint64"), true);
    AddLocked(MakeRegistered<float>("float32"), true);
    AddLocked(MakeRegistered<double>("float64"), true);
    AddLocked(MakeRegistered<std::string>("string"), true);
    AddLocked(MakeRegistered<std::vector<uint8_t>>("[]uint8"), true);
    AddLocked(MakeRegistered<std::vector<std::string>>("[]string"), true);
    // Go's platform-sized integers, read as the 64-bit ones.
    AddLocked(MakeRegistered<int64_t>("int"), false);
    AddLocked(MakeRegistered<uint64_t>("uint"), false);
  }

  void Add(RegisteredType entry, bool encodable) {
    std::unique_lock lock(mu_);
    AddLocked(std::move(entry), encodable);
  }

  const RegisteredType* ByName(std::string_view name) const {
    std::shared_lock lock(mu_);
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &it->second;
  }

  const RegisteredType* ByType(std::type_index type) const {
    std::shared_lock lock(mu_);
    const auto it = byType_.find(type);
    return it == byType_.end() ? nullptr : it->second;
  }

 private:
  void AddLocked(RegisteredType entry, bool encodable) {
    if (entry.name.empty()) {
      throw Panic("gob: registering a type with an empty name");
    }
    const auto named = byName_.find(entry.name);
    if (named != byName_.end() && named->second.type != entry.type) {
      throw Panic("gob: registering duplicate types for \"" + entry.name + "\"");
    }
    if (encodable) {
      const auto typed = byType_.find(entry.type);
      if (typed != byType_.end() && typed->second->name != entry.name) {
        throw Panic("gob: registering duplicate names for a type: \"" + typed->second->name + "\" != \"" +
                    entry.name + "\"");
      }
    }
    if (named != byName_.end()) {
      return;
    }
    const std::type_index type = entry.type;
    const std::string name = entry.name;
    const RegisteredType* stored = &byName_.emplace(name, std::move(entry)).first->second;
    if (encodable) {
      byType_.emplace(type, stored);
    }
  }

  mutable std::shared_mutex mu_;
  // Node-based maps: entries never move once added.
  std::unordered_map<std::string, RegisteredType, StringHash, std::equal_to<>> byName_;
  std::unordered_map<std::type_index, const RegisteredType*> byType_;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void AddRegistered(RegisteredType entry, bool encodable) { TheRegistry().Add(std::move(entry), encodable); }

const RegisteredType* FindRegisteredByName(std::string_view name) { return TheRegistry().ByName(name); }

const RegisteredType* FindRegisteredByType(std::type_index type) { return TheRegistry().ByType(type); }

void EncodeAny(EncoderState& state, const Any& value) {
  if (!value.HasValue()) {
    PutUint(state.body, 0);  // the nil interface: an empty name
    return;
  }
  const RegisteredType* entry = FindRegisteredByType(std::type_index(value.Type()));
  if (entry == nullptr) {
    state.Fail(std::string("gob: type not registered for interface: ") + value.Type().name());
    return;
  }
  PutBytes(state.body, entry->name);
  const size_t mark = state.pending.size();
  const TypeId id = entry->describe(state);
  const bool described = state.pending.size() > mark;
  // Types first seen here are defined inside the value. In the top-level value, as Go writes
  // it, the first definition ends the current message and each later one is a message of its
  // own; the value goes on in the next message. Inside another interface value, whose length
  // is counted, the definitions stay inline, each followed by a byte count readers ignore.
  const bool split = state.interfaceDepth == 0;
  for (size_t i = mark; i < state.pending.size(); ++i) {
    if (split) {
      if (i == mark) {
        state.body += state.pending[i];
        state.finished.push_back(std::move(state.body));
        state.body.clear();
      } else {
        state.finished.push_back(std::move(state.pending[i]));
      }
      continue;
    }
    if (i > mark) {
      PutUint(state.body, state.pending[i].size());
    }
    state.body += state.pending[i];
  }
  state.pending.resize(mark);

  std::string outer;
  outer.swap(state.body);
  ++state.interfaceDepth;
  entry->encode(state, value.Raw());
  --state.interfaceDepth;
  std::string concrete;
  concrete.swap(state.body);
  state.body.swap(outer);

  std::string head;
  PutInt(head, id);
  PutUint(head, concrete.size());
  if (described && !split) {
    PutUint(state.body, head.size() + concrete.size());
  }
  state.body += head;
  state.body += concrete;
}

bool DecodeAny(DecoderState& state, TypeId, Any& value) {
  std::string_view name;
  if (!state.ReadBytes(name)) {
    return false;
  }
  if (name.empty()) {
    value = Any();
    return true;
  }
  const RegisteredType* entry = FindRegisteredByName(name);
  if (entry == nullptr) {
    std::string shown(name.substr(0, 64));
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        c = '?';
      }
    }
    return state.Fail("gob: name not registered for interface: \"" + shown + "\"");
  }
  TypeId concrete = 0;
  if (!state.ReadInterfaceTypeSequence(concrete)) {
    return false;
  }
  // The byte count that follows covers only the value's first part when Go defined types
  // inside it, so the value is decoded where it stands rather than within the count.
  uint64_t ignored = 0;
  if (!state.ReadUint(ignored) || !state.Enter()) {
    return false;
  }
  if (!entry->decode(state, concrete, value.Raw())) {
    return false;
  }
  state.Leave();
  return true;
}

}  // namespace nerova::platform::gob::internal
