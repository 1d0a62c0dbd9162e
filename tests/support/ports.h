#pragma once
// tests/support/ports.h: free TCP ports on the loopback interface.

#include <cstdint>

namespace nerova::tests {

/// A TCP port on 127.0.0.1 that was free a moment ago (the kernel picked it for a bind to
/// port 0). Prefer handing port 0 to a server under test where it can report its port.
uint16_t FreeLoopbackPort();

}  // namespace nerova::tests
