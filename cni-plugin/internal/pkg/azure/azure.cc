/*
 * Stores Azure network and endpoint records as JSON files under a state folder and copies their
 * values into a CNI network configuration. Each Write, Load and Delete first builds its path
 * through NetworkDir or EndpointFile, which check the names before anything is joined to the state
 * folder. The records then pass through the shared WriteRecord and LoadRecord helpers. The two
 * MutateConfig functions touch no files: they take records already in memory and edit the "ipam"
 * object in args.stdinData through RewriteIPAM.
 */
#include "cni-plugin/internal/pkg/azure/azure.h"

#include "cni-plugin/internal/pkg/rawconf/rawconf.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"
#include "platform/os/file.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

NEROVA_JSON_CODEC_DEFINE(nerova::cni_plugin::azure::AzureNetwork);
NEROVA_JSON_CODEC_DEFINE(nerova::cni_plugin::azure::AzureEndpoint);

namespace nerova::cni_plugin::azure {
namespace {

namespace log = platform::log;
using stdx::gofmt::Sprintf;

constexpr unsigned kFileMode = 0644;

// A name that becomes one path element under the state folder: no climbing out of it, no
// folder of another network.
Result<void> CheckPathElement(std::string_view what, std::string_view name) {
  // Compares the whole name with "." and "..", so dots inside a name such as "n..x" pass. The
  // backslash is refused on each platform because Windows treats it as a separator.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) {
    return stdx::gofmt::Errorf("invalid Azure state %s %q: it must not be empty, \".\" or \"..\", or hold \"/\" or \"\\\"",
                               what, name);
  }
  return Ok();
}

// Go-syntax text for log lines: an empty list gives []string(nil), while two items give
// []string{"a", "b"}.
std::string GoStrings(const std::vector<std::string>& list) {
  if (list.empty()) {
    return "[]string(nil)";
  }
  std::string out = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i == 0 ? "" : ", ") + Sprintf("%q", list[i]);
  }
  return out + "}";
}

std::string GoSyntax(const AzureNetwork& n) {
  return Sprintf("azure.AzureNetwork{Name:%q, Subnets:%s}", n.name, GoStrings(n.subnets));
}

std::string GoSyntax(const AzureEndpoint& e) {
  return Sprintf("azure.AzureEndpoint{Network:%q, ContainerID:%q, Interface:%q, Addresses:%s}", e.network,
                 e.containerID, e.interfaceName, GoStrings(e.addresses));
}

// The check has to come before the join: std::filesystem's "/" operator drops the left side when
// the right side is absolute, so "/abs" would replace stateDir altogether.
Result<std::filesystem::path> NetworkDir(const std::filesystem::path& stateDir, std::string_view network) {
  NEROVA_CHECK(CheckPathElement("network name", network));
  return stateDir / std::string(network);
}

// Network "net1", container "ctr" and interface "eth0" give <state>/net1/ctr-eth0, beside that
// network's network.json.
Result<std::filesystem::path> EndpointFile(const std::filesystem::path& stateDir, const AzureEndpoint& e) {
  NEROVA_CHECK(CheckEndpointNames(e));
  return stateDir / e.network / (e.containerID + "-" + e.interfaceName);
}

template <class Record>
Result<void> WriteRecord(const std::filesystem::path& file, const Record& record) {
  // Encoding finishes before the file is touched, so a record that fails to encode leaves the
  // stored one in place.
  NEROVA_TRY(std::string text, stdx::json::Encode(record));
  return platform::os::WriteFileAtomic(file.string(), text, kFileMode);
}

// Fills record from file; a file that cannot be read leaves it as it is.
template <class Record>
Result<void> LoadRecord(const std::filesystem::path& file, std::string_view what, Record& record) {
  Result<std::string> text = platform::os::ReadFile(file.string());
  // Any read failure counts as "nothing stored" and returns success, so callers cannot tell a
  // missing file from an unreadable one by the result.
  if (!text) {
    return Ok();
  }
  // Logged before decoding, so the text of a file that fails to parse still shows up in the log.
  log::Infof("Loaded %s: %s", what, *text);
  return stdx::json::DecodeInto(*text, record);
}

// The "ipam" member of args' configuration rewritten by edit.
template <class Edit>
Result<void> RewriteIPAM(platform::cni::CmdArgs& args, Edit edit) {
  // Works on parsed copies and assigns args.stdinData last, so a failure in parsing, editing or
  // encoding leaves the caller's configuration as it was.
  NEROVA_TRY(rawconf::Object conf, rawconf::ParseObject(args.stdinData));
  auto ipamMember = conf.find("ipam");
  if (ipamMember == conf.end()) {
    return Error::New("network configuration has no \"ipam\" object");
  }
  // An "ipam" member that is not a JSON object fails here, before edit runs.
  NEROVA_TRY(rawconf::Object ipam, rawconf::ParseObject(ipamMember->second.text));
  edit(ipam);
  NEROVA_CHECK(rawconf::SetObject(conf, "ipam", ipam));
  NEROVA_TRY(args.stdinData, rawconf::EncodeObject(conf));
  return Ok();
}

}  // namespace

Result<void> CheckEndpointNames(const AzureEndpoint& endpoint) {
  // The names are checked in this order and the first bad one is the error returned.
  NEROVA_CHECK(CheckPathElement("network name", endpoint.network));
  NEROVA_CHECK(CheckPathElement("container ID", endpoint.containerID));
  return CheckPathElement("interface name", endpoint.interfaceName);
}

Result<void> AzureNetwork::Write(const std::filesystem::path& stateDir) const {
  NEROVA_TRY(std::filesystem::path dir, NetworkDir(stateDir, name));
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and a folder that
  // already exists is no error, so repeated writes work.
  std::filesystem::create_directories(dir, ec);  // 0777 less the umask
  if (ec) {
    return Error::Make<platform::os::PathError>("mkdir", dir.string(), ec.value());
  }
  NEROVA_CHECK(WriteRecord(dir / "network.json", *this));
  log::Infof("Stored AzureNetwork: %s", GoSyntax(*this));
  return Ok();
}

Result<void> AzureNetwork::Load(const std::filesystem::path& stateDir) {
  // The name must be set before the call, since it selects the folder to read.
  NEROVA_TRY(std::filesystem::path dir, NetworkDir(stateDir, name));
  return LoadRecord(dir / "network.json", "AzureNetwork", *this);
}

Result<void> AzureEndpoint::Write(const std::filesystem::path& stateDir) const {
  NEROVA_TRY(std::filesystem::path file, EndpointFile(stateDir, *this));
  NEROVA_CHECK(WriteRecord(file, *this));
  log::Infof("Stored AzureEndpoint: %s", GoSyntax(*this));
  return Ok();
}

Result<void> AzureEndpoint::Load(const std::filesystem::path& stateDir) {
  NEROVA_TRY(std::filesystem::path file, EndpointFile(stateDir, *this));
  return LoadRecord(file, "AzureEndpoint", *this);
}

Result<void> AzureEndpoint::Delete(const std::filesystem::path& stateDir) const {
  NEROVA_TRY(std::filesystem::path file, EndpointFile(stateDir, *this));
  // Logged before the removal, so a failed attempt leaves a trace too.
  log::Infof("Deleting AzureEndpoint: %s", GoSyntax(*this));
  if (std::remove(file.c_str()) != 0) {
    return Error::Make<platform::os::PathError>("remove", file.string(), errno);
  }
  return Ok();
}

Result<void> MutateConfigAdd(platform::cni::CmdArgs& args, const AzureNetwork& network) {
  // Returns before stdinData is parsed, so with no subnets even a malformed configuration passes
  // through unchanged.
  if (network.subnets.empty()) {
    log::Info("No Azure subnets defined - don't mutate config (add)");
    return Ok();
  }
  const std::string& subnet = network.subnets.front();
  NEROVA_CHECK(RewriteIPAM(args, [&](rawconf::Object& ipam) { rawconf::SetString(ipam, "subnet", subnet); }));
  log::WithField("subnet", subnet).Info("Updated CNI network configuration for Azure Add");
  return Ok();
}

Result<void> MutateConfigDel(platform::cni::CmdArgs& args, const AzureNetwork& network,
                             const AzureEndpoint& endpoint) {
  if (endpoint.addresses.empty()) {
    log::Info("No addresses defined - don't mutate config (delete)");
    return Ok();
  }
  if (network.subnets.empty()) {
    log::Info("No Azure subnets defined - don't mutate config (delete)");
    return Ok();
  }
  const std::string& subnet = network.subnets.front();
  const std::string& first = endpoint.addresses.front();
  const std::string address = first.substr(0, first.find('/'));
  // Both members are set in one rewrite, so a failure cannot leave the configuration with just one
  // of them.
  NEROVA_CHECK(RewriteIPAM(args, [&](rawconf::Object& ipam) {
    rawconf::SetString(ipam, "ipAddress", address);
    rawconf::SetString(ipam, "subnet", subnet);
  }));
  log::WithFields({{"subnet", subnet}, {"ipAddress", address}}).Info("Updated CNI network configuration for Azure Del");
  return Ok();
}

}  // namespace nerova::cni_plugin::azure
