/*
 * Sorts IP pools into four sets of CIDR texts and derives the encapsulation flags from which sets
 * are non-empty, with config overrides applied on top. HandlePool is the single way in, for the
 * start-up list as well as for live updates, and ends in UpdatePool or RemovePool. The resolver
 * feeds its own calculator from the dispatcher, holds back until the first in-sync status, and
 * then passes the flags to its callbacks after each pool update that was accepted.
 */
#include "tovak/calc/sequencer/encapsulation.h"

#include "api/ippool.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/values.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;

namespace {

bool ValidMode(std::string_view mode) {
  return mode.empty() || mode == "Never" || mode == "Always" || mode == "CrossSubnet";
}

// An unknown mode counts as off here, so callers run ValidMode first to tell a bad mode from a
// disabled one.
bool ModeOn(std::string_view mode) { return mode == "Always" || mode == "CrossSubnet"; }

std::string PairText(const model::KVPair& pair) {
  return stdx::gofmt::Sprintf("{Key:%v Value:%v Revision:%v}", pair.key.HasKey() ? pair.key.String() : "<nil>",
                              std::string(pair.value.TypeName()), pair.revision);
}

}  // namespace

EncapsulationCalculator::EncapsulationCalculator(const config::Config* config,
                                                 const std::optional<std::vector<model::KVPair>>& pools)
    : config_(config) {
  if (config_ == nullptr) {
    log::Panic("Starting EncapsulationResolver with config==nil.");
  }
  // No list and an empty list both leave the sets empty; the resolver passes no list and relies on
  // updates.
  if (!pools) {
    return;
  }
  // A pool that fails is logged and skipped, and the ones after it are still classified.
  for (const model::KVPair& pool : *pools) {
    if (Result<void> handled = HandlePool(pool); !handled) {
      log::Infof("error handling update %v: %v. Ignoring.", PairText(pool), handled.error().Message());
    }
  }
}

// A set override wins in both directions: false turns the flag off even when IP-in-IP pools exist,
// and true turns it on without any.
bool EncapsulationCalculator::IPIPEnabled() const {
  return config_->IpInIpEnabled ? *config_->IpInIpEnabled : !ipipPools_.empty();
}

bool EncapsulationCalculator::VXLANEnabled() const {
  return config_->VXLANEnabled ? *config_->VXLANEnabled : !vxlanPools_.empty();
}

bool EncapsulationCalculator::NoEncapNeeded() const {
  const std::string& routes = config_->ProgramClusterRoutes;
  return (routes == "Enabled" || routes == "EnabledNoEncapOnly") && !noEncapPools_.empty();
}

// Nothing is cached: config and sets are read on each call, so a changed override shows in the
// next result.
config::EncapsulationFlags EncapsulationCalculator::Flags() const {
  return config::EncapsulationFlags{.IPIPEnabled = IPIPEnabled(),
                                    .VXLANEnabled = VXLANEnabled(),
                                    .VXLANEnabledV6 = VXLANEnabledV6(),
                                    .NoEncapNeeded = NoEncapNeeded()};
}

Result<void> EncapsulationCalculator::HandlePool(const model::KVPair& pair) {
  if (const auto* key = pair.key.Get<model::IPPoolKey>()) {
    const std::string cidr = key->cidr.String();
    if (const auto* pool = pair.value.Get<model::IPPool>()) {
      // In this form any non-empty mode text counts as on, which is how the lower-case "always" is
      // accepted; ValidMode and ModeOn apply only to the resource form below.
      UpdatePool(cidr, !pool->ipipMode.empty(), !pool->vxlanMode.empty());
    } else {
      // A pool key without a model pool as its value is taken as a deletion. Removing a CIDR that
      // was not recorded changes nothing.
      RemovePool(cidr);
    }
    return {};
  }
  if (const auto* pool = pair.value.Get<api::IPPool>()) {
    // Both modes are checked before anything is stored, so a rejected resource leaves the sets as
    // they were, including an earlier entry for the same CIDR.
    if (!ValidMode(pool->spec.ipipMode)) {
      return Error::New(stdx::gofmt::Sprintf("invalid IPIPMode %q for %v", pool->spec.ipipMode, pool->spec.cidr));
    }
    if (!ValidMode(pool->spec.vxlanMode)) {
      return Error::New(stdx::gofmt::Sprintf("invalid VXLANMode %q for %v", pool->spec.vxlanMode, pool->spec.cidr));
    }
    UpdatePool(pool->spec.cidr, ModeOn(pool->spec.ipipMode), ModeOn(pool->spec.vxlanMode));
    return {};
  }
  return Error::New("not a valid IP pool type");
}

void EncapsulationCalculator::UpdatePool(const std::string& cidr, bool ipip, bool vxlan) {
  if (ipip) {
    ipipPools_.insert(cidr);
  } else {
    ipipPools_.erase(cidr);
  }
  if (vxlan) {
    // The CIDR is parsed only to learn its IP version, so its text is not checked when VXLAN is
    // off.
    Result<net::ParsedCIDR> parsed = net::ParseCIDR(cidr);
    if (!parsed) {
      log::WithField("error", parsed.error()).Fatal("Invalid CIDR");
      return;
    }
    // The same text has the same version each time, so the other family's set cannot hold it and
    // needs no erase.
    if (parsed->ip.Version() == 4) {
      vxlanPools_.insert(cidr);
    } else {
      vxlanPoolsV6_.insert(cidr);
    }
  } else {
    vxlanPools_.erase(cidr);
    vxlanPoolsV6_.erase(cidr);
  }
  if (ipip || vxlan) {
    noEncapPools_.erase(cidr);
  } else {
    noEncapPools_.insert(cidr);
  }
}

void EncapsulationCalculator::RemovePool(const std::string& cidr) {
  ipipPools_.erase(cidr);
  vxlanPools_.erase(cidr);
  vxlanPoolsV6_.erase(cidr);
  noEncapPools_.erase(cidr);
}

EncapsulationResolver::EncapsulationResolver(const config::Config* config, EncapCallbacks* callbacks)
    : config_(config), callbacks_(callbacks), encapCalc_(config, std::nullopt) {}

// The handlers capture this, so the resolver must stay alive and in place for as long as the
// dispatcher can call them.
void EncapsulationResolver::RegisterWith(const dispatcher::Dispatchers& dispatchers) {
  dispatcher::Dispatcher& root = dispatchers.AllUpdates();
  root.Register(model::IPPoolKey{}, [this](const backend::api::Update& u) { return OnPoolUpdate(u); });
  root.RegisterStatusHandler([this](backend::api::SyncStatus s) { OnStatusUpdate(s); });
}

bool EncapsulationResolver::OnPoolUpdate(const backend::api::Update& update) {
  // A rejected update changes no set, so no recalculation follows it.
  if (Result<void> handled = encapCalc_.HandlePool(update); !handled) {
    log::Infof("error handling update %v: %v. Ignoring.", PairText(update), handled.error().Message());
    return false;
  }
  TriggerCalculation();
  return false;
}

void EncapsulationResolver::OnStatusUpdate(backend::api::SyncStatus status) {
  // Acts once: the flag is not cleared again, so later status changes have no effect.
  if (!initialSyncCompleted_ && status == backend::api::SyncStatus::kInSync) {
    initialSyncCompleted_ = true;
    TriggerCalculation();
  }
}

void EncapsulationResolver::TriggerCalculation() {
  if (!initialSyncCompleted_) {
    log::Debug("Initial sync not complete, not triggering encapsulation calculation");
    return;
  }
  const config::EncapsulationFlags now = encapCalc_.Flags();
  // The comparison is with the config's flags, which are not written here, and it decides only
  // about the log line. Flags that stay different are logged again on each pool update.
  const config::EncapsulationFlags& old = config_->Encapsulation;
  if (now != old) {
    log::WithFields({{"oldIPIPEnabled", old.IPIPEnabled},
                     {"newIPIPEnabled", now.IPIPEnabled},
                     {"oldVXLANEnabled", old.VXLANEnabled},
                     {"newVXLANEnabled", now.VXLANEnabled},
                     {"oldVXLANEnabledV6", old.VXLANEnabledV6},
                     {"newVXLANEnabledV6", now.VXLANEnabledV6},
                     {"oldNoEncapNeeded", old.NoEncapNeeded},
                     {"newNoEncapNeeded", now.NoEncapNeeded}})
        .Info("EncapsulationResolver: Encapsulation changed.");
  }
  // Called even when the flags are unchanged; any filtering of repeats is left to the receiver.
  callbacks_->OnEncapUpdate(now);
}

}  // namespace nerova::tovak::calc
