#pragma once
// tovak/dataplane/windows/policysets/static_rules.h: the operator's fixed ACL rules, read once
// at start-up from "static-rules.json" beside the executable, that head every tier list.
//
//   StaticRulesReader        where the file's bytes come from
//   NoRulesError             "no rule specified": the file is absent (not a fault)
//   FileReader               the named file in the executable's folder
//   StaticACLRule            one rule as the file writes it; ToHnsACLPolicy checks it
//   StaticEndpointPolicies   the whole file: provider, version, rules
//   ParseStaticRules         the file's JSON read into the records (no checks)
//   ReadStaticRules          the checked rules, in file order; a fault ends the process
//
//   FileReader reader(kStaticRulesFile, platform::os::SystemFiles());
//   std::vector<AclRule> rules = ReadStaticRules(reader);
//
// The file's JSON is read as Go's encoding/json reads it: keys match exactly or else in any
// letter case, unknown keys are ignored, "Protocol" and "Priority" must be integers in
// 0..65535. Address texts must be comma-separated IPv4 or IPv6 addresses and CIDRs, port texts
// comma-separated ports and "first-last" ranges within 0..65535, so that nothing the tier
// flattener later reads can fail. Used on the start-up path only.

#include "lib/std/errors/errors.h"
#include "platform/os/host_files.h"
#include "tovak/dataplane/windows/policysets/acl_rule.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::dataplane::windows::policysets {

/// The file's name.
inline constexpr std::string_view kStaticRulesFile = "static-rules.json";

/// The source of the file's bytes.
class StaticRulesReader {
 public:
  virtual ~StaticRulesReader() = default;
  /// The file's bytes; NoRulesError when there is no file, another error when it cannot be
  /// read.
  virtual Result<std::string> ReadData() = 0;
};

/// There is no rules file. Message(): "no rule specified".
class NoRulesError : public stdx::errors::ErrorInfo {
 public:
  std::string Message() const override { return "no rule specified"; }
};

/// The file of that name in the folder the OS reports for the running executable. A failed
/// look-up of the folder is a read error. files must outlive the reader.
class FileReader final : public StaticRulesReader {
 public:
  FileReader(std::string fileName, const platform::os::HostFiles& files)
      : fileName_(std::move(fileName)), files_(files) {}
  /// Logs the path it reads at info level.
  Result<std::string> ReadData() override;

 private:
  std::string fileName_;
  const platform::os::HostFiles& files_;
};

/// One rule of the file.
struct StaticACLRule {
  std::string type{};
  std::string id{};
  uint16_t protocol = 0;
  std::string action{};
  std::string direction{};
  std::string localAddresses{};
  std::string remoteAddresses{};
  std::string localPorts{};
  std::string remotePorts{};
  std::string ruleType{};
  uint16_t priority = 0;

  /// The rule as an ACL rule with `Id` provider "-" ID, or the first failed check: "'Id' is
  /// missing", "'Priority' should not be zero", "'Type' is not ACL", "'RuleType' %s is
  /// invalid", "'Action' %s is invalid", "'Direction' %s is invalid", then "'<field>' %s is
  /// invalid: <reason>" for an address or port text. `Protocol` is taken as it is.
  Result<AclRule> ToHnsACLPolicy(std::string_view provider) const;

  static constexpr auto JsonFields();
};

/// One entry of the file's rules list.
struct StaticEndpointPolicy {
  std::string name{};
  StaticACLRule rule{};

  static constexpr auto JsonFields();
};

/// The file.
struct StaticEndpointPolicies {
  std::string provider{};
  std::string version{};
  std::vector<StaticEndpointPolicy> rules{};

  static constexpr auto JsonFields();
};

/// Decodes the file's JSON into into; what was read before a failure stays there (for the
/// failure's message).
Result<void> ParseStaticRules(std::string_view data, StaticEndpointPolicies& into);

/// The file's rules as ACL rules, in file order: none when the file is absent (logged at info
/// as "Ignoring absent static rules file"). Any other fault is logged at fatal level, which
/// ends the process with exit code 1: "Failed to read static rules file.", "Failed to
/// unmarshal static rules file <provider %s, version %s>.", "Provider is not specified",
/// "Incorrect static rule", "Failed to convert static rule to ACL rule.".
std::vector<AclRule> ReadStaticRules(StaticRulesReader& reader);

}  // namespace nerova::tovak::dataplane::windows::policysets
