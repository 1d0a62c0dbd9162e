#pragma once
// tovak/calc/sequencer/encapsulation.h: which encapsulations this node must support, from the cluster's
// IP pools.
//
//   EncapsulationCalculator   the pools' classification (IP-in-IP, IPv4 VXLAN, IPv6 VXLAN,
//                             none) and the four flags, with the agent's overrides
//   EncapsulationResolver     the graph node: pool updates into its own calculator, and after
//                             the first in-sync status the flags to the sequencer on every
//                             pool update
//
//   // start-up, over the listed IPPool resources:
//   calc::EncapsulationCalculator calc(&config, pools);
//   config.Encapsulation = calc.Flags();
//   // in the graph:
//   calc::EncapsulationResolver resolver(&config, &sequencer);
//   resolver.RegisterWith({.allUpdates = &root});
//
// A pool is known by its CIDR text. A pool resource with an IP-in-IP or VXLAN mode other than
// "", "Never", "Always" and "CrossSubnet" is logged and left out. A VXLAN pool whose CIDR does
// not parse ends the process ("Invalid CIDR"). Single task.

#include "lib/backend/api/syncer.h"
#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "tovak/calc/pipeline/pipeline_callbacks.h"
#include "tovak/config/config.h"
#include "tovak/dispatcher/dispatcher.h"

#include <absl/container/flat_hash_set.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {

class EncapsulationCalculator {
 public:
  /// config: read for IpInIpEnabled, VXLANEnabled and ProgramClusterRoutes; must outlive the
  /// calculator, and null is a Panic. pools: the start-up list, classified in order; a pool
  /// that fails is logged ("error handling update %+v: %v. Ignoring.") and left out.
  EncapsulationCalculator(const config::Config* config, const std::optional<std::vector<backend::model::KVPair>>& pools);

  /// IpInIpEnabled when set, else whether some pool uses IP-in-IP.
  bool IPIPEnabled() const;
  /// VXLANEnabled when set, else whether some IPv4 pool uses VXLAN.
  bool VXLANEnabled() const;
  bool VXLANEnabledV6() const { return !vxlanPoolsV6_.empty(); }
  /// Some pool uses neither and ProgramClusterRoutes is "Enabled" or "EnabledNoEncapOnly".
  bool NoEncapNeeded() const;
  config::EncapsulationFlags Flags() const;

  /// Classifies one pool update (IPPoolKey with the model's pool, or its deletion) or a listed
  /// pool resource; the error "not a valid IP pool type" for anything else, or the mode error.
  Result<void> HandlePool(const backend::model::KVPair& pool);

 private:
  void UpdatePool(const std::string& cidr, bool ipip, bool vxlan);
  void RemovePool(const std::string& cidr);

  const config::Config* config_;
  absl::flat_hash_set<std::string> ipipPools_;
  absl::flat_hash_set<std::string> vxlanPools_;
  absl::flat_hash_set<std::string> vxlanPoolsV6_;
  absl::flat_hash_set<std::string> noEncapPools_;
};

class EncapsulationResolver {
 public:
  /// config: its Encapsulation holds the start-up flags, read only.
  EncapsulationResolver(const config::Config* config, EncapCallbacks* callbacks);

  /// Registers OnPoolUpdate for IP pools and OnStatusUpdate as a status handler, on the
  /// all-updates dispatcher.
  void RegisterWith(const dispatcher::Dispatchers& dispatchers);
  /// Always false.
  bool OnPoolUpdate(const backend::api::Update& update);
  void OnStatusUpdate(backend::api::SyncStatus status);

 private:
  void TriggerCalculation();

  const config::Config* config_;
  EncapCallbacks* callbacks_;
  EncapsulationCalculator encapCalc_;
  bool initialSyncCompleted_ = false;
};

}  // namespace nerova::tovak::calc
