// platform/os/hostname.cc: the operating system's host name.

#include "platform/os/hostname.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace nerova::platform::os {
namespace {

class SystemHostNameSource final : public HostNameSource {
 public:
  // HostNameSource
  Result<std::string> HostName() const override {
    // Linux names are at most 64 bytes and POSIX ones 255; one more byte keeps a truncated
    // name terminated on systems that do not terminate it themselves.
    std::array<char, 256 + 1> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
      const int err = errno;
      return Error::New("gethostname: " + std::error_code(err, std::generic_category()).message());
    }
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size() - 1));
  }
};

}  // namespace

const HostNameSource& SystemHostName() {
  static const SystemHostNameSource* const source = new SystemHostNameSource();
  return *source;
}

}  // namespace nerova::platform::os
