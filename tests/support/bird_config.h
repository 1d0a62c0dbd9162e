#pragma once
// tests/support/bird_config.h: has the routing daemon itself parse a configuration text.
//
//   NEROVA_REQUIRE_BIRD();
//   ASSERT_OK(tests::CheckBirdConfig("router id 10.0.0.1;\n" + functions, 4));
//
// Runs "bird -p -c FILE" ("bird6" for IPv6) on the text written to a temporary file: the
// daemon parses the file and exits without starting.

#include "lib/std/errors/errors.h"
#include "tests/support/require.h"

#include <string_view>

namespace nerova::tests {

/// Whether bird and bird6 (Debian's bird package, 1.6) are installed.
bool BirdAvailable();

/// OK when the daemon of ipVersion (4 or 6) accepts config; otherwise an error carrying what
/// it printed ("bird: FILE:LINE:COL syntax error").
Result<void> CheckBirdConfig(std::string_view config, int ipVersion);

}  // namespace nerova::tests

/// Skips the test when bird is missing; fails it instead under CI.
#define NEROVA_REQUIRE_BIRD() NEROVA_REQUIRE(::nerova::tests::BirdAvailable(), "bird and bird6", "bird")
