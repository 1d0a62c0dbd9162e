#pragma once
// lib/std/compactstr/text.h: the compact text of stored records.
//
//   Text  a string in 16 bytes: up to 15 bytes held inline, a longer text in one allocation of
//         exactly its size. It reads like a const std::string (size, data, c_str, comparisons,
//         find, starts_with) and converts implicitly to std::string_view and std::string.
//
//   compactstr::Text selector = "app == 'web'";      // inline
//   selector.empty();                                // false
//   std::string copy = selector;                     // a std::string of the same bytes
//   selector == "app == 'web'";                      // true
//
// Records hold a great many texts, most of them empty or short (selectors, label names and
// values, map keys): a std::string takes 32 bytes and keeps the spare capacity of its growth,
// a Text 16 bytes and no spare capacity. It is a value: a copy owns its own bytes, a moved-from
// Text is empty. Texts of 4 GiB or more are refused with std::length_error. The json codec
// reads and writes it as a JSON string (Go's string).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nerova::stdx::gofmt {
class Printer;
}  // namespace nerova::stdx::gofmt

namespace nerova::stdx::compactstr {

class Text {
 public:
  using value_type = char;
  using size_type = size_t;
  using const_iterator = const char*;
  using iterator = const char*;
  static constexpr size_t npos = std::string_view::npos;
  /// The longest text held without an allocation.
  static constexpr size_t kInlineCapacity = 15;

  Text() noexcept { SetInlineSize(0); }
  Text(std::string_view text) { Init(text.data(), text.size()); }  // NOLINT: implicit, like std::string
  Text(const char* text) : Text(std::string_view(text)) {}         // NOLINT
  Text(const std::string& text) : Text(std::string_view(text)) {}  // NOLINT
  Text(const Text& other) {
    if (other.IsHeap()) {
      Init(other.HeapData(), other.HeapSize());
    } else {
      std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    }
  }
  Text(Text&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    other.SetInlineSize(0);
  }
  ~Text() { Release(); }

  Text& operator=(const Text& other) {
    if (this != &other) {
      Text copy(other);
      swap(copy);
    }
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      Release();
      std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
      other.SetInlineSize(0);
    }
    return *this;
  }
  Text& operator=(std::string_view text) { return assign(text); }
  Text& operator=(const char* text) { return assign(std::string_view(text)); }
  Text& operator=(const std::string& text) { return assign(std::string_view(text)); }

  /// Replaces the bytes with text's (text may view this Text's own bytes).
  Text& assign(std::string_view text) {
    Text replacement(text);
    swap(replacement);
    return *this;
  }
  void clear() noexcept {
    Release();
    SetInlineSize(0);
  }
  void swap(Text& other) noexcept {
    char held[sizeof(bytes_)];
    std::memcpy(held, bytes_, sizeof(bytes_));
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    std::memcpy(other.bytes_, held, sizeof(bytes_));
  }

  size_t size() const noexcept { return IsHeap() ? HeapSize() : kInlineCapacity - Tag(); }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  /// The bytes, followed by a NUL.
  const char* data() const noexcept { return IsHeap() ? HeapData() : bytes_; }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit, like std::string
  operator std::string() const { return str(); }                 // NOLINT

  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool starts_with(char c) const noexcept { return view().starts_with(c); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  bool ends_with(char c) const noexcept { return view().ends_with(c); }
  bool contains(std::string_view part) const noexcept { return view().find(part) != npos; }
  bool contains(char c) const noexcept { return view().find(c) != npos; }
  size_t find(std::string_view part, size_t from = 0) const noexcept { return view().find(part, from); }
  size_t find(char c, size_t from = 0) const noexcept { return view().find(c, from); }
  size_t rfind(std::string_view part, size_t from = npos) const noexcept { return view().rfind(part, from); }
  size_t rfind(char c, size_t from = npos) const noexcept { return view().rfind(c, from); }
  /// As std::string::substr (std::out_of_range when from is past the end).
  std::string substr(size_t from = 0, size_t count = npos) const { return std::string(view().substr(from, count)); }
  int compare(std::string_view other) const noexcept { return view().compare(other); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const Text& a, const Text& b) { return std::string(a.view()).append(b.view()); }
  friend std::string operator+(const Text& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const Text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Text& a, const char* b) { return std::string(a.view()).append(b); }
  friend std::string operator+(const char* a, const Text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Text& a, const std::string& b) { return std::string(a.view()).append(b); }
  friend std::string operator+(const std::string& a, const Text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(std::string&& a, const Text& b) { return std::move(a.append(b.view())); }
  friend std::string& operator+=(std::string& a, const Text& b) { return a.append(b.view()); }

  /// Any output stream (std::ostream included) takes the bytes.
  template <class Stream>
    requires requires(Stream& os, std::string_view v) { os << v; }
  friend Stream& operator<<(Stream& os, const Text& text) {
    os << text.view();
    return os;
  }

  template <class H>
  friend H AbslHashValue(H h, const Text& text) {
    return H::combine(std::move(h), text.view());
  }

 private:
  // bytes_[15] tells the two forms apart: inline, it is 15 - size (so a 15-byte text ends in a
  // NUL); for an allocated text it is kHeapTag, bytes 0-7 hold the pointer and 8-11 the size.
  static constexpr unsigned char kHeapTag = 0x80;

  unsigned char Tag() const noexcept { return static_cast<unsigned char>(bytes_[kInlineCapacity]); }
  bool IsHeap() const noexcept { return Tag() == kHeapTag; }
  const char* HeapData() const noexcept {
    const char* at;
    std::memcpy(&at, bytes_, sizeof(at));
    return at;
  }
  size_t HeapSize() const noexcept {
    uint32_t size;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof(size));
    return size;
  }
  void SetInlineSize(size_t size) noexcept {
    bytes_[size] = '\0';
    bytes_[kInlineCapacity] = static_cast<char>(kInlineCapacity - size);
  }
  void Init(const char* text, size_t size) {
    if (size <= kInlineCapacity) {
      std::memcpy(bytes_, text, size);
      SetInlineSize(size);
    } else {
      InitHeap(text, size);
    }
  }
  void InitHeap(const char* text, size_t size);
  void Release() noexcept {
    if (IsHeap()) {
      FreeHeap();
    }
  }
  void FreeHeap() noexcept;

  alignas(8) char bytes_[16];
};

/// Prints as a Go string under every verb, and names its type "string".
void FormatGo(gofmt::Printer& p, const Text& text);
inline std::string GoTypeName(std::type_identity<Text>) { return "string"; }

}  // namespace nerova::stdx::compactstr

template <> struct std::hash<nerova::stdx::compactstr::Text> {
  size_t operator()(const nerova::stdx::compactstr::Text& text) const noexcept {
    return std::hash<std::string_view>{}(text.view());
  }
};
