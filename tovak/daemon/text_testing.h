#pragma once
// tovak/daemon/text_testing.h: what the agent's output tests share. Test code only.

#include <string>
#include <string_view>

namespace nerova::tovak::daemon::texttesting {

/// Whether text holds part anywhere.
inline bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace nerova::tovak::daemon::texttesting
