#pragma once
// platform/cni/version.h: CNI protocol versions and the plugin's VERSION answer.
//
//   PluginInfo            the versions a plugin supports and the version of its answer
//   PluginSupports        a PluginInfo answering kCurrentVersion
//   ParseVersion          "major.minor.micro" into numbers (missing parts are 0)
//   GreaterThanOrEqualTo  the semantic comparison used for CHECK, GC and STATUS
//
//   const PluginInfo info = PluginSupports({"0.3.1", "0.4.0", "1.0.0"});
//   NEROVA_TRY(bool allowed, GreaterThanOrEqualTo(conf.cniVersion, "0.4.0"));

#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::cni {

/// The VERSION answer: {"cniVersion":..,"supportedVersions":[..]}.
struct PluginInfo {
  std::string cniVersion{};
  std::vector<std::string> supportedVersions{};

  static constexpr auto JsonFields() {
    return stdx::json::Fields("pluginInfo", stdx::json::Field("cniVersion", &PluginInfo::cniVersion),
                              stdx::json::Field("supportedVersions", &PluginInfo::supportedVersions));
  }
  bool operator==(const PluginInfo&) const = default;

  /// The compact JSON answer followed by a line feed, as VERSION prints it.
  std::string Encode() const;
};

/// A plugin supporting versions (kept in the given order) whose answer names kCurrentVersion.
PluginInfo PluginSupports(std::vector<std::string> versions);

/// A version as numbers.
struct SpecVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t micro = 0;
};

/// "1", "1.0" or "1.0.0" (each part a decimal integer with an optional sign); "" is 0.1.0. An
/// error names the part that is not a number, or says "too many parts".
Result<SpecVersion> ParseVersion(std::string_view version);

/// Whether version is at least other; an error when either does not parse.
Result<bool> GreaterThanOrEqualTo(std::string_view version, std::string_view other);

}  // namespace nerova::platform::cni
