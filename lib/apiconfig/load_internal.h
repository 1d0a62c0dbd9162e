#pragma once
// lib/apiconfig/load_internal.h: the loaders' parts, for their tests and fuzz target only.

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::apiconfig::internal {

/// Go's boolean words: "1 t T TRUE true True" and "0 f F FALSE false False".
Result<bool> ParseEnvBool(std::string_view text);
/// A signed 64-bit integer in decimal or with a base prefix (0x, 0o or a bare 0, 0b) and an
/// optional sign. Digit separators ('_') are refused.
Result<int64_t> ParseEnvInt(std::string_view text);
/// A decimal number (optional sign, digits with an optional fraction, optional exponent)
/// rounded to a 32-bit float; out of range is an error. No "inf", "nan" or hex forms.
Result<float> ParseEnvFloat32(std::string_view text);

/// home, ".kube" and "config" joined and cleaned with separator ('/' or '\\').
std::string DefaultKubeconfigPath(std::string_view home, char separator);

/// The JSON form of a YAML (or JSON) configuration document: keys checked against the
/// record's fields exactly and at every level, repeated keys refused, scalars typed by the
/// field they fill (a string setting keeps the text as written). An empty document is null.
Result<std::string> ConfigYamlToJson(std::string_view document);

}  // namespace nerova::apiconfig::internal
