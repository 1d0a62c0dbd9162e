#pragma once
// cni-plugin/internal/pkg/azure/azure.h: what the host keeps for Azure's IPAM plugin: per
// network the subnet it handed out, per container interface the addresses it got, and the
// rewrites of the network configuration passed to it.
//
//   AzureNetwork    <state>/<network>/network.json
//   AzureEndpoint   <state>/<network>/<container ID>-<interface>
//   MutateConfigAdd / MutateConfigDel   the configuration asks for the stored subnet / address
//
//   AzureNetwork network{.name = conf.name};
//   NEROVA_CHECK(network.Load(stateDir));
//   NEROVA_CHECK(MutateConfigAdd(args, network));
//
// Records are replaced whole (a reader sees the old or the new file). A network name,
// container ID or interface name that is empty, is "." or "..", or holds "/" or "\" is refused
// before the state folder is touched.

#include "lib/std/errors/errors.h"
#include "lib/std/json/codec.h"
#include "lib/std/json/fields.h"
#include "platform/cni/dispatch.h"

#include <filesystem>
#include <string>
#include <vector>

namespace nerova::cni_plugin::azure {

/// The record of one network.
struct AzureNetwork {
  std::string name{};
  /// Subnets in CIDR text; only the first is used.
  std::vector<std::string> subnets{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("AzureNetwork", json::Field("Name", &AzureNetwork::name),
                        json::Field("Subnets", &AzureNetwork::subnets));
  }
  bool operator==(const AzureNetwork&) const = default;
  NEROVA_JSON_CODEC(AzureNetwork);

  /// Creates the network folder (0777, parents too) and replaces network.json in it.
  Result<void> Write(const std::filesystem::path& stateDir) const;
  /// Fills this record from network.json; a file that cannot be read leaves it as it is, one
  /// that does not parse is an error.
  Result<void> Load(const std::filesystem::path& stateDir);
};

/// The record of one container interface.
struct AzureEndpoint {
  std::string network{};
  std::string containerID{};
  std::string interfaceName{};
  /// The addresses the delegated add returned, as address texts (a "/prefix" may follow).
  std::vector<std::string> addresses{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("AzureEndpoint", json::Field("Network", &AzureEndpoint::network),
                        json::Field("ContainerID", &AzureEndpoint::containerID),
                        json::Field("Interface", &AzureEndpoint::interfaceName),
                        json::Field("Addresses", &AzureEndpoint::addresses));
  }
  bool operator==(const AzureEndpoint&) const = default;
  NEROVA_JSON_CODEC(AzureEndpoint);

  /// Replaces the endpoint file; the network folder must exist.
  Result<void> Write(const std::filesystem::path& stateDir) const;
  /// As AzureNetwork::Load.
  Result<void> Load(const std::filesystem::path& stateDir);
  /// Removes the endpoint file; a missing one is an error.
  Result<void> Delete(const std::filesystem::path& stateDir) const;
};

/// Whether the endpoint's network name, container ID and interface name can each name one
/// entry of the state folder: "invalid Azure state <what> %q: ..." otherwise.
Result<void> CheckEndpointNames(const AzureEndpoint& endpoint);

/// Sets "subnet" of the configuration's "ipam" to the network's first subnet; nothing when it
/// has none.
Result<void> MutateConfigAdd(platform::cni::CmdArgs& args, const AzureNetwork& network);
/// Sets "ipAddress" (the first address up to any "/") and "subnet" (the first subnet) of the
/// configuration's "ipam"; nothing when the endpoint has no address or the network no subnet.
Result<void> MutateConfigDel(platform::cni::CmdArgs& args, const AzureNetwork& network,
                             const AzureEndpoint& endpoint);

}  // namespace nerova::cni_plugin::azure
