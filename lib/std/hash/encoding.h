#pragma once
// lib/std/hash/encoding.h: byte strings as text: hex, base32 and base64 (RFC 4648).
//
//   HexEncode(Sha256(body))        "9f86d081..."            lower-case hex
//   Base32RawEncode(digest)        "MZXW6YQ"                standard alphabet, no padding
//   Base64Encode(secret)           "c2VjcmV0"               standard alphabet, padded
//   Base64RawUrlEncode(token)      "-_8"                    URL-safe alphabet, no padding
//   auto data = Base64Decode(text);  // Result<std::string>; CorruptInputError on bad input
//
// Every encoder takes text (std::string_view) or bytes (std::span<const uint8_t>). Decoders
// return the bytes in a std::string and accept what Go's encoding packages accept (hex in
// either letter case; CR and LF ignored anywhere in base32 and base64; non-zero bits after the
// last whole byte ignored), with one exception: a base32 text whose length leaves an
// impossible remainder (1, 3 or 6 characters after the last group of 8) is rejected instead
// of being cut short.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/std/errors/errors.h"

namespace nerova::stdx::hash {

/// The error of a decoder given text that is not in its encoding. The message is
/// "illegal base64 data at input byte 12" (hex adds ": odd length" for a missing digit); it
/// never quotes the input, which may be a secret.
class CorruptInputError : public errors::ErrorInfo {
 public:
  CorruptInputError(std::string_view encoding, size_t offset, std::string_view detail = {})
      : encoding_(encoding), offset_(offset), detail_(detail) {}
  std::string Message() const override;

  /// "hex", "base32" or "base64".
  const std::string& Encoding() const { return encoding_; }
  /// The index of the first byte of the input found wrong.
  size_t Offset() const { return offset_; }

 private:
  std::string encoding_;
  size_t offset_;
  std::string detail_;
};

/// Two lower-case hex digits per byte.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);
/// Digits of either case, in pairs; anything else is a CorruptInputError.
Result<std::string> HexDecode(std::string_view text);
/// The value of one hex digit of either case, or -1 for any other character.
int HexDigitValue(char c);

/// RFC 4648 base32, standard alphabet (A-Z, 2-7), without padding.
std::string Base32RawEncode(std::string_view data);
std::string Base32RawEncode(std::span<const uint8_t> data);
/// Upper-case letters and digits 2-7 only; "=" is rejected.
Result<std::string> Base32RawDecode(std::string_view text);

/// RFC 4648 base64, standard alphabet (A-Z, a-z, 0-9, +, /), padded with "=" to a multiple
/// of four characters.
std::string Base64Encode(std::string_view data);
std::string Base64Encode(std::span<const uint8_t> data);
/// Requires the padding.
Result<std::string> Base64Decode(std::string_view text);

/// RFC 4648 base64 with the URL- and file-name-safe alphabet (- and _ for + and /), without
/// padding.
std::string Base64RawUrlEncode(std::string_view data);
std::string Base64RawUrlEncode(std::span<const uint8_t> data);
/// "=" is rejected.
Result<std::string> Base64RawUrlDecode(std::string_view text);

}  // namespace nerova::stdx::hash
