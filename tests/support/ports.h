#pragma once
// tests/support/ports.h: free TCP ports on the loopback interface.

#include <cstdint>
#include <string>

namespace nerova::tests {

/// A TCP port on 127.0.0.1 that was free a moment ago: below the kernel's ephemeral range (so no
/// client socket takes it meanwhile) and claimed for this process, so that no other test
/// process is given it while this one runs. Prefer handing port 0 to a server under test where
/// it can report its port.
uint16_t FreeLoopbackPort();

/// A socket of the test's own listening on host (an IPv4 or IPv6 address) and port, which
/// keeps servers under test from binding there until the caller closes it; -1 when it cannot
/// listen.
int HoldPort(const std::string& host, int port);

}  // namespace nerova::tests
