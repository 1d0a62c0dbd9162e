/*
 * Formats HNS failures with the code in hexadecimal, and recognises missing objects by error type,
 * not text.
 */
#include "platform/hns/errors.h"

#include <fmt/format.h>

namespace nerova::platform::hns {

std::string HnsError::Message() const { return fmt::format("hns {} failed: {} (0x{:x})", operation_, text_, code_); }

bool IsNotFound(const Error& err) { return errors::As<NotFoundError>(err) != nullptr; }

}  // namespace nerova::platform::hns
