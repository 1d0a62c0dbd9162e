// libFuzzer entry point: normalising any request path ends, and what it gives is a clean
// absolute path.

#include "app-policy/checker/http_path.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no terminating NUL and may contain NUL bytes, so the view takes its length from
  // size.
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto [normalised, ok] = nerova::app_policy::checker::NormalizeHTTPPath(path);
  // A refused path carries no promise about its text.
  if (!ok) {
    return 0;
  }
  // The root is the one result that may end in "/".
  const bool clean = !normalised.empty() && normalised[0] == '/' && normalised.find("//") == std::string::npos &&
                     normalised.find('\\') == std::string::npos && normalised.find('\0') == std::string::npos &&
                     normalised.find(';') == std::string::npos && normalised.find("/./") == std::string::npos &&
                     normalised.find("/../") == std::string::npos && !normalised.ends_with("/.") &&
                     !normalised.ends_with("/..") && (normalised == "/" || !normalised.ends_with("/"));
  if (!clean) {
    // Aborting makes libFuzzer report the input as a crash.
    std::abort();
  }
  return 0;
}
