#pragma once
// lib/backend/model/path_text.h: building paths and text forms of keys in one allocation.
//
//   JoinText("/nerova/v1/host/", hostname, "/endpoint/", Escaped{endpointID})
//   AppendText(root, "/", Decimal(port))
//   MissingIdentifier("name")   the insufficient-identifiers error naming the field
//
// Paths are built for every stored object, so the pieces are measured first and the result
// is allocated once; no piece makes a text of its own.

#include "lib/errors/errors.h"
#include "lib/std/errors/errors.h"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace nerova::backend::model::internal {

/// A number written in decimal.
class Decimal {
 public:
  explicit Decimal(long long value)
      : size_(static_cast<size_t>(std::to_chars(digits_, digits_ + sizeof(digits_), value).ptr - digits_)) {}
  std::string_view Text() const { return std::string_view(digits_, size_); }

 private:
  char digits_[24];
  size_t size_;
};

/// A name written as a path segment: "%" as "%25", "/" as "%2f".
struct Escaped {
  std::string_view text;
};

inline size_t PieceSize(std::string_view text) { return text.size(); }
inline size_t PieceSize(const Decimal& number) { return number.Text().size(); }
inline size_t PieceSize(Escaped piece) {
  size_t size = piece.text.size();
  for (char c : piece.text) {
    if (c == '%' || c == '/') {
      size += 2;
    }
  }
  return size;
}

inline void AppendPiece(std::string& out, std::string_view text) { out.append(text); }
inline void AppendPiece(std::string& out, const Decimal& number) { out.append(number.Text()); }
inline void AppendPiece(std::string& out, Escaped piece) {
  for (char c : piece.text) {
    if (c == '%') {
      out.append("%25");
    } else if (c == '/') {
      out.append("%2f");
    } else {
      out.push_back(c);
    }
  }
}

/// Appends the pieces to out, growing it at most once.
template <class... Pieces>
void AppendText(std::string& out, const Pieces&... pieces) {
  out.reserve(out.size() + (PieceSize(pieces) + ...));
  (AppendPiece(out, pieces), ...);
}

/// The pieces joined.
template <class... Pieces>
std::string JoinText(const Pieces&... pieces) {
  std::string out;
  AppendText(out, pieces...);
  return out;
}

/// The insufficient-identifiers error naming the missing field.
inline stdx::errors::Error MissingIdentifier(std::string name) {
  return stdx::errors::Error::Make<errors::ErrorInsufficientIdentifiers>(std::move(name));
}

}  // namespace nerova::backend::model::internal
