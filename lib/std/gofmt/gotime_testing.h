#pragma once
// lib/std/gofmt/gotime_testing.h: what the time formatting tests share. Test code only.

#include "lib/std/gofmt/rfc3339.h"

#include <chrono>
#include <cstdint>

namespace nerova::stdx::gofmt::gotimetesting {

// The instant ns nanoseconds after the Unix epoch.
inline TimeNs At(int64_t ns) { return TimeNs(std::chrono::nanoseconds(ns)); }

}  // namespace nerova::stdx::gofmt::gotimetesting
