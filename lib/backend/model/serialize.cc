/*
 * Chooses the encoding from the key's value type, not from what the value holds; the two plain
 * forms then check the held type.
 */
#include "lib/backend/model/serialize.h"

#include "lib/std/errors/panic.h"

#include <string>

namespace nerova::backend::model {

Result<std::string> SerializeValue(const KVPair& kv) {
  // Looked up before the empty check, so an unknown kind fails even without a value.
  NEROVA_TRY(const ValueType valueType, kv.key.GetValueType());
  if (!kv.value) {
    return std::string("null");
  }
  switch (valueType.GetForm()) {
    case ValueType::Form::kRawString:
      if (const auto* text = kv.value.Get<std::string>()) {
        return *text;
      }
      throw Panic("plain-text value of " + kv.key.String() + " is a " + std::string(kv.value.TypeName()) +
                  ", not a text");
    case ValueType::Form::kRawBool:
      // The value's plain text form.
      if (const auto* flag = kv.value.Get<bool>()) {
        return std::string(*flag ? "true" : "false");
      }
      // Text passes through unchanged: "True" stays "True", which ParseRawBool reads back as
      // false.
      if (const auto* text = kv.value.Get<std::string>()) {
        return *text;
      }
      throw Panic("ready-flag value of " + kv.key.String() + " is a " + std::string(kv.value.TypeName()) +
                  ", not a yes/no value");
    case ValueType::Form::kJson:
      break;
  }
  // The held value's own type shapes the JSON; the key's type isn't compared.
  return kv.value.EncodeJson();
}

}  // namespace nerova::backend::model
