/*
 * Holds the allocating side of Text: the heap form is built and freed here, and printing hands
 * over the bytes unchanged.
 */
#include "lib/std/compactstr/text.h"

#include "lib/std/gofmt/format.h"

#include <limits>
#include <stdexcept>

namespace nerova::stdx::compactstr {

void Text::InitHeap(const char* text, size_t size) {
  // The size is kept in 32 bits; throwing before the allocation leaves nothing to free.
  if (size > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("compactstr::Text: a text of 4 GiB or more");
  }
  char* held = new char[size + 1];
  std::memcpy(held, text, size);
  held[size] = '\0';
  const auto size32 = static_cast<uint32_t>(size);
  std::memcpy(bytes_, &held, sizeof(held));
  std::memcpy(bytes_ + sizeof(char*), &size32, sizeof(size32));
  bytes_[kInlineCapacity] = static_cast<char>(kHeapTag);
}

void Text::FreeHeap() noexcept { delete[] HeapData(); }

void FormatGo(gofmt::Printer& p, const Text& text) { p.String(text.view()); }

}  // namespace nerova::stdx::compactstr
