#pragma once
// pkg/buildinfo/buildinfo.h: the build this executable belongs to.
//
// Three texts fixed when the executable is built, never changed at run time: the release
// name, the build time and the 40-digit source revision ("unknown" when built outside git).

#include <string>
#include <string_view>

namespace nerova::pkg::buildinfo {

/// The release name.
std::string_view Version();
/// The build time, RFC 3339 in UTC.
std::string_view BuildDate();
/// The source revision (a 40-digit hexadecimal commit identifier).
std::string_view GitRevision();

/// The three lines PrintVersion writes: each a 13-character label, a space and the value.
std::string VersionText();
/// Writes VersionText() to standard output.
void PrintVersion();

}  // namespace nerova::pkg::buildinfo
