/*
 * Turns bytes into hex, base32 or base64 text and back. Hex has its own loops, while base32 and
 * both base64 forms share Encode and Decode, steered by a constant Radix table built at compile
 * time. The span overloads reinterpret their bytes as text and join the same path. Decoders build
 * the whole result before returning it, so bad input yields only a CorruptInputError with an
 * offset and no partial output.
 */
#include "lib/std/hash/encoding.h"

#include <array>

namespace nerova::stdx::hash {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One RFC 4648 alphabet: each character carries `bits` bits; `group` characters make a
// whole number of bytes.
struct Radix {
  // Used only in error messages, which is why both base64 alphabets carry the same name.
  const char* name;
  const char* alphabet;
  int bits;
  // 8 characters of 5 bits make 40 bits, or 5 bytes; 4 characters of 6 bits make 24 bits, or 3
  // bytes.
  int group;
  bool padded;
  std::array<int8_t, 256> values;  // the value of each character, -1 when not in the alphabet
};

// Derives the reverse table from the alphabet, so the two directions cannot disagree. Positions
// reach 63 at most, which fits int8_t and leaves -1 free as the "not in the alphabet" mark.
constexpr Radix MakeRadix(const char* name, const char* alphabet, int bits, bool padded) {
  Radix r{name, alphabet, bits, bits == 5 ? 8 : 4, padded, {}};
  r.values.fill(-1);
  for (int i = 0; alphabet[i] != '\0'; ++i) {
    r.values[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return r;
}

constexpr Radix kBase32 = MakeRadix("base32", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, false);
constexpr Radix kBase64 =
    MakeRadix("base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, true);
constexpr Radix kBase64Url =
    MakeRadix("base64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, false);

// The view borrows the span's memory, so the bytes must outlive it.
std::string_view AsText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Shifts bytes into a small bit buffer and writes a character whenever enough bits are there. For
// "f" (01100110) in base64, the top six bits 011001 give "Z"; the remaining 10 is filled up to
// 100000, giving "g", and padding makes it "Zg==".
std::string Encode(std::string_view data, const Radix& r) {
  const uint32_t mask = (1u << r.bits) - 1;
  std::string out;
  out.reserve((data.size() * 8 + r.bits - 1) / r.bits + r.group);
  uint32_t pending = 0;  // the bits not yet written, right-aligned
  int pendingBits = 0;
  for (const char c : data) {
    // The cast stops a byte above 0x7f from being sign-extended over the pending bits.
    pending = (pending << 8) | static_cast<uint8_t>(c);
    pendingBits += 8;
    while (pendingBits >= r.bits) {
      pendingBits -= r.bits;
      out.push_back(r.alphabet[(pending >> pendingBits) & mask]);
    }
    // Drops the bits already written. At most 4 remain, so the next shift by 8 stays far within 32
    // bits.
    pending &= (1u << pendingBits) - 1;
  }
  if (pendingBits > 0) {
    out.push_back(r.alphabet[(pending << (r.bits - pendingBits)) & mask]);
  }
  if (r.padded) {
    while (out.size() % r.group != 0) {
      out.push_back('=');
    }
  }
  return out;
}

// Whether a final group of `count` characters stands for whole bytes: the bits left over
// must be fewer than one character carries (2 base64 characters are 1 byte and 4 spare bits;
// 1 character is no byte at all).
bool WholeBytes(int count, const Radix& r) { return count > 0 && (count * r.bits) % 8 < r.bits; }

Error Corrupt(const Radix& r, size_t offset) { return Error::Make<CorruptInputError>(r.name, offset); }

// Reads one group of characters per outer pass, then writes that group's bytes. A group ends when
// it is full, at the end of the text, or at padding; the latter two also end the decoding.
Result<std::string> Decode(std::string_view text, const Radix& r) {
  const size_t n = text.size();
  std::string out;
  // An upper bound, since line breaks and padding count towards n but produce no bytes.
  out.reserve(n * r.bits / 8);
  size_t i = 0;
  const auto skipLineBreaks = [&] {
    while (i < n && (text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
  };
  for (;;) {
    uint64_t group = 0;  // up to 8 characters of 5 bits
    int count = 0;
    bool last = false;
    while (count < r.group) {
      skipLineBreaks();
      if (i == n) {
        last = true;
        // The text ended on a group boundary, which includes empty text and text of line breaks
        // alone.
        if (count == 0) {
          return out;
        }
        if (r.padded || !WholeBytes(count, r)) {
          return Corrupt(r, n - count);  // counted back from the end, as Go's decoder does
        }
        break;
      }
      const char c = text[i];
      // In the unpadded encodings "=" falls through to the table lookup, where it is -1 and so
      // rejected.
      if (r.padded && c == '=') {
        if (!WholeBytes(count, r)) {
          return Corrupt(r, i);
        }
        // The group is completed by exactly the padding it lacks, then the text must end.
        ++i;
        // One "=" is already consumed: after 2 characters one more is needed, after 3 none.
        for (int padding = count + 1; padding < r.group; ++padding) {
          skipLineBreaks();
          if (i == n) {
            return Corrupt(r, n);
          }
          if (text[i] != '=') {
            return Corrupt(r, i - 1);  // one byte early, as Go's decoder reports it
          }
          ++i;
        }
        skipLineBreaks();
        if (i < n) {
          return Corrupt(r, i);
        }
        last = true;
        break;
      }
      const int8_t value = r.values[static_cast<uint8_t>(c)];
      if (value < 0) {
        return Corrupt(r, i);
      }
      // Holds at most 40 bits, even for a full base32 group.
      group = (group << r.bits) | static_cast<uint64_t>(value);
      ++count;
      ++i;
    }
    const int bits = count * r.bits;
    const int bytes = bits / 8;
    // For "QQ==" the two values of 16 give the 12 bits 0x410; shifting out 4 spare bits leaves
    // 0x41, "A". "QR==" gives 0x411 and the same byte.
    group >>= bits - bytes * 8;  // spare bits after the last whole byte
    for (int b = bytes - 1; b >= 0; --b) {
      out.push_back(static_cast<char>((group >> (8 * b)) & 0xff));
    }
    if (last) {
      return out;
    }
  }
}


}  // namespace

std::string CorruptInputError::Message() const {
  std::string message = "illegal " + encoding_ + " data at input byte " + std::to_string(offset_);
  if (!detail_.empty()) {
    message += ": " + detail_;
  }
  return message;
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const char c : data) {
    const auto byte = static_cast<uint8_t>(c);
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0f]);
  }
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) { return HexEncode(AsText(data)); }

// Checks every character before the length, so a bad digit is reported ahead of a missing one:
// "a1z" fails at 2, while "abc" fails at 3 with "odd length".
Result<std::string> HexDecode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexDigitValue(text[i]) < 0) {
      return Error::Make<CorruptInputError>("hex", i);
    }
  }
  if (text.size() % 2 != 0) {
    return Error::Make<CorruptInputError>("hex", text.size(), "odd length");
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // Neither value can be -1 after the first loop. "Ab" gives 10 << 4 | 11, which is 0xab.
    out.push_back(static_cast<char>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1])));
  }
  return out;
}

std::string Base32RawEncode(std::string_view data) { return Encode(data, kBase32); }
std::string Base32RawEncode(std::span<const uint8_t> data) { return Encode(AsText(data), kBase32); }
Result<std::string> Base32RawDecode(std::string_view text) { return Decode(text, kBase32); }

std::string Base64Encode(std::string_view data) { return Encode(data, kBase64); }
std::string Base64Encode(std::span<const uint8_t> data) { return Encode(AsText(data), kBase64); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kBase64); }

std::string Base64RawUrlEncode(std::string_view data) { return Encode(data, kBase64Url); }
std::string Base64RawUrlEncode(std::span<const uint8_t> data) { return Encode(AsText(data), kBase64Url); }
Result<std::string> Base64RawUrlDecode(std::string_view text) { return Decode(text, kBase64Url); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace nerova::stdx::hash
