#pragma once
// lib/backend/model/serialize.h: a key/value pair to the bytes the datastore stores.
//
//   NEROVA_TRY(std::string bytes, SerializeValue(kv));
//
// The key's value type decides the form: plain text is stored as its bytes (no quotes), the
// ready flag as "true" or "false", everything else as the value's JSON. A pair without a value
// gives "null". The decoders of decode.h read the bytes back.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"

#include <string>

namespace nerova::backend::model {

/// The stored bytes of kv's value; the key's GetValueType error (an unregistered resource kind)
/// when it has none. A plain-text key holding anything but a text, or a ready flag holding
/// anything but a yes/no value or a text, is a programming error (Panic).
Result<std::string> SerializeValue(const KVPair& kv);

}  // namespace nerova::backend::model
