#pragma once
// platform/os/win_path.h: Windows path texts as pure string functions, so Linux builds
// compute exactly what a Windows host would.
//
//   WinPathJoin({"C:\\C\\abc", "/etc/cni"})  -> "C:\\C\\abc\\etc\\cni"
//   WinPathClean("C:/a//b/./c/..")           -> "C:\\a\\b"

#include <initializer_list>
#include <string>
#include <string_view>

namespace nerova::platform::os {

/// The separator between the entries of PATH-like lists on this platform.
#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kPathListSeparator = ':';
#endif

/// The volume at the front of path: a drive ("C:") or a UNC share ("\\host\share"), else "".
std::string_view WinVolumeName(std::string_view path);

/// The shortest equivalent path: "\" and "/" both separate, the volume is kept, repeated
/// separators collapse, "." elements go, ".." removes the element before it and never climbs
/// above the root of a rooted path. The result uses "\"; an empty result is ".".
std::string WinPathClean(std::string_view path);

/// The non-empty elements joined with one "\" between them, then cleaned. A first element
/// that is a bare drive ("C:") stays relative to that drive's current folder ("C:a"). The
/// result names a UNC share only when the first element does ("\", "host\share" gives
/// "\host\share", not the share "\\host\share").
std::string WinPathJoin(std::initializer_list<std::string_view> elems);

}  // namespace nerova::platform::os
