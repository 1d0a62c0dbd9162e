#pragma once
// lib/std/chans/chans_testing.h: what the channel and select tests share. Test code only.

#include <chrono>
#include <thread>

namespace nerova::stdx::chans::chanstesting {

// Gives other threads time to reach a blocking call. No outcome depends on it: a test
// only exercises the already-blocked path more often with it.
inline void LetOthersBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

}  // namespace nerova::stdx::chans::chanstesting
