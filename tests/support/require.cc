/*
 * Reads the CI environment variable; unset, "1" and "TRUE" all count as false.
 */
#include "tests/support/require.h"

#include <cstdlib>
#include <string_view>

namespace nerova::tests {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace nerova::tests
