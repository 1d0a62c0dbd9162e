/*
 * Builds a Panic by moving in the message and then rendering the current call stack as text, which
 * stays empty when no frames or symbols can be had.
 */
#include "lib/std/errors/panic.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace nerova::stdx::errors {
namespace {

std::string CaptureStack() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  if (count <= 0) {
    return {};
  }
  // backtrace_symbols returns one malloc'd block, so freeing the array also frees its strings.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  if (!symbols) {
    return {};
  }
  std::string out;
  // Frame 0 is CaptureStack and frame 1 the constructor; neither helps the reader.
  for (int i = 2; i < count; ++i) {
    out += symbols.get()[i];
    out += '\n';
  }
  return out;
}

}  // namespace

Panic::Panic(std::string message) : message_(std::move(message)), stack_(CaptureStack()) {}

}  // namespace nerova::stdx::errors
