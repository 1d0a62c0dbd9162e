/*
 * Keeps the merged route facts of each CIDR and gathers the CIDRs whose route must be worked out
 * again. The mutators hand a small edit to UpdateCIDR, which reports whether the record changed;
 * pool, block and reference changes then also mark entries nested in the CIDR, while host and
 * sent-flag changes mark the CIDR alone. The caller drains the marks with TakeDirtyCIDRs, reads
 * records with Get and notes what it sent through SetRouteSent.
 */
#include "tovak/calc/routes/route_trie.h"

#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <absl/strings/str_join.h>

#include <algorithm>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;

namespace {

std::string CIDRText(const std::optional<ip::CIDR>& cidr) { return cidr ? cidr->String() : "<nil>"; }

// Records are compared element by element, so a fixed order makes equal sets of references compare
// equal whatever order they arrived in.
bool RefLess(const Ref& a, const Ref& b) {
  if (a.NodeName != b.NodeName) {
    return a.NodeName < b.NodeName;
  }
  return a.RefType < b.RefType;
}

}  // namespace

std::string RouteInfo::String() const {
  std::vector<std::string> pools;
  for (const Pool& p : Pools) {
    pools.push_back(stdx::gofmt::Sprintf("{Type:%v NATOutgoing:%v CrossSubnet:%v}", pb::IPPoolType_Name(p.Type),
                                         p.NATOutgoing, p.CrossSubnet));
  }
  std::vector<std::string> blocks;
  for (const Block& b : Blocks) {
    blocks.push_back("{NodeName:" + b.NodeName + "}");
  }
  std::vector<std::string> refs;
  for (const Ref& r : Refs) {
    refs.push_back(stdx::gofmt::Sprintf("{RefCount:%v RefType:%v NodeName:%v}", r.RefCount,
                                        static_cast<unsigned>(r.RefType), r.NodeName));
  }
  return stdx::gofmt::Sprintf("{Pools:[%v] Blocks:[%v] Host:{NodeNames:[%v]} Refs:[%v] WasSent:%v}",
                              absl::StrJoin(pools, " "), absl::StrJoin(blocks, " "),
                              absl::StrJoin(Host.NodeNames, " "), absl::StrJoin(refs, " "), WasSent);
}

// The no-op default lets the scan call OnAlive_ unconditionally; calling an empty std::function
// would throw.
RouteTrie::RouteTrie() : OnAlive_([] {}) {}

void RouteTrie::UpdatePool(const std::optional<ip::CIDR>& cidr, pb::IPPoolType poolType, bool natOutgoing,
                           bool crossSubnet) {
  log::WithFields({{"cidr", CIDRText(cidr)},
                   {"poolType", pb::IPPoolType_Name(poolType)},
                   {"nat", natOutgoing},
                   {"crossSubnet", crossSubnet}})
      .Debug("IP pool update");
  bool changed = UpdateCIDR(cidr, [&](RouteInfo& ri) {
    // Assigning the whole list keeps it to one pool, and sending the same pool again leaves the
    // record equal, so nothing is marked.
    ri.Pools = {Pool{.Type = poolType, .NATOutgoing = natOutgoing, .CrossSubnet = crossSubnet}};
  });
  if (changed) {
    // cidr holds a value here, because UpdateCIDR returns false for a missing one; the other
    // mutators rely on this too.
    MarkChildrenDirty(*cidr);
  }
}

void RouteTrie::RemovePool(const std::optional<ip::CIDR>& cidr) {
  if (UpdateCIDR(cidr, [](RouteInfo& ri) { ri.Pools.clear(); })) {
    MarkChildrenDirty(*cidr);
  }
}

void RouteTrie::UpdateBlockRoute(const std::optional<ip::CIDR>& cidr, std::string_view nodeName) {
  if (UpdateCIDR(cidr, [&](RouteInfo& ri) { ri.Blocks = {Block{.NodeName = std::string(nodeName)}}; })) {
    MarkInsideDirty(*cidr);
  }
}

void RouteTrie::RemoveBlockRoute(const std::optional<ip::CIDR>& cidr) {
  if (UpdateCIDR(cidr, [](RouteInfo& ri) { ri.Blocks.clear(); })) {
    MarkInsideDirty(*cidr);
  }
}

void RouteTrie::AddHost(const std::optional<ip::CIDR>& cidr, std::string_view nodeName) {
  UpdateCIDR(cidr, [&](RouteInfo& ri) {
    std::vector<std::string>& names = ri.Host.NodeNames;
    names.emplace_back(nodeName);
    if (names.size() >= 2) {
      log::WithFields({{"cidr", CIDRText(cidr)}, {"nodes", "[" + absl::StrJoin(names, " ") + "]"}})
          .Warn("Some nodes share IP address, route calculation may choose wrong node.");
      // Makes the result independent of arrival order: node2 followed by node1 is stored as [node1
      // node2].
      std::sort(names.begin(), names.end());
    }
  });
}

void RouteTrie::RemoveHost(const std::optional<ip::CIDR>& cidr, std::string_view nodeName) {
  // A name that is not listed leaves the record equal and marks nothing, unlike RemoveRef, which
  // panics.
  UpdateCIDR(cidr, [&](RouteInfo& ri) { std::erase(ri.Host.NodeNames, nodeName); });
}

void RouteTrie::AddRef(const std::optional<ip::CIDR>& cidr, std::string_view nodeName, RefType refType) {
  const bool changed = UpdateCIDR(cidr, [&](RouteInfo& ri) {
    for (Ref& ref : ri.Refs) {
      if (ref.NodeName == nodeName && ref.RefType == refType) {
        // The count takes part in the comparison, so going from 1 to 2 is a real change and marks
        // the CIDR and the entries inside it.
        ++ref.RefCount;
        return;
      }
    }
    ri.Refs.push_back(Ref{.RefCount = 1, .RefType = refType, .NodeName = std::string(nodeName)});
    std::sort(ri.Refs.begin(), ri.Refs.end(), RefLess);
  });
  if (changed) {
    MarkInsideDirty(*cidr);
  }
}

void RouteTrie::RemoveRef(const std::optional<ip::CIDR>& cidr, std::string_view nodeName, RefType refType) {
  const bool changed = UpdateCIDR(cidr, [&](RouteInfo& ri) {
    for (auto it = ri.Refs.begin(); it != ri.Refs.end(); ++it) {
      if (it->NodeName != nodeName || it->RefType != refType) {
        continue;
      }
      --it->RefCount;
      if (it->RefCount < 0) {
        log::WithField("cidr", CIDRText(cidr)).Panic("BUG: Asked to decref a workload past 0.");
      }
      if (it->RefCount == 0) {
        // Invalidates the iterator, so the loop must not go on. A count of 2 drops to 1 and stays;
        // a count of 1 drops to 0 and the entry goes.
        ri.Refs.erase(it);
      }
      // Also keeps a matched reference from reaching the Panic below, which is for a search that
      // found no such node and kind.
      return;
    }
    log::WithField("cidr", CIDRText(cidr)).Panic("BUG: Asked to decref a workload that doesn't exist.");
  });
  if (changed) {
    MarkInsideDirty(*cidr);
  }
}

void RouteTrie::SetRouteSent(const std::optional<ip::CIDR>& cidr, bool sent) {
  // Flipping the flag is a change like any other and puts the CIDR back into the dirty set, so a
  // caller must not be iterating over that set itself when it calls this.
  UpdateCIDR(cidr, [sent](RouteInfo& ri) { ri.WasSent = sent; });
}

RouteInfo RouteTrie::Get(const ip::CIDR& cidr) const {
  const RouteInfo* stored = TrieForCIDR(cidr).Get(cidr);
  return stored != nullptr ? *stored : RouteInfo{};
}

RouteTrie::DirtySet RouteTrie::TakeDirtyCIDRs() { return std::exchange(dirtyCIDRs_, DirtySet{}); }

bool RouteTrie::UpdateCIDR(const std::optional<ip::CIDR>& cidr, const std::function<void(RouteInfo&)>& change) {
  if (!cidr) {
    log::WithField("cidr", "<nil>").Debug("Ignoring nil CIDR update");
    return false;
  }
  ip::CIDRTrie<RouteInfo>& trie = TrieForCIDR(*cidr);
  const RouteInfo* stored = trie.Get(*cidr);
  RouteInfo before = stored != nullptr ? *stored : RouteInfo{};
  // The edit works on a copy, so the trie stays untouched until the comparison shows a difference.
  RouteInfo after = before.Copy();
  change(after);
  if (after.Equals(before)) {
    log::WithField("cidr", cidr->String()).Debug("Ignoring no-op change");
    return false;
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::WithFields({{"old", before.String()}, {"new", after.String()}}).Debug("Route updated, marking dirty.");
  }
  // Marked before the record may be deleted, so a vanished CIDR is still visited; Get then gives
  // an empty record for it.
  dirtyCIDRs_.insert(*cidr);
  // Removing the last block of a sent route keeps the record, as WasSent is still true; a later
  // SetRouteSent(cidr, false) makes it zero and deletes it here.
  if (after.IsZero()) {
    log::WithField("cidr", cidr->String()).Debug("RouteInfo is zero, cleaning up.");
    trie.Delete(*cidr);
  } else {
    trie.Update(*cidr, std::move(after));
  }
  return true;
}

void RouteTrie::MarkChildrenDirty(const ip::CIDR& poolCIDR) {
  TrieForCIDR(poolCIDR).Visit([&](const ip::CIDR& entry, const RouteInfo&) {
    OnAlive_();
    if (poolCIDR.Contains(entry.Addr())) {
      dirtyCIDRs_.insert(entry);
    }
    return true;
  });
}

void RouteTrie::MarkInsideDirty(const ip::CIDR& cidr) {
  // A single address has nothing narrower inside it, and UpdateCIDR has already marked the address
  // itself, so the visit can be skipped.
  if (cidr.IsSingleAddress()) {
    return;
  }
  TrieForCIDR(cidr).VisitInside(cidr, [&](const ip::CIDR& entry, const RouteInfo&) {
    dirtyCIDRs_.insert(entry);
    return true;
  });
}

}  // namespace nerova::tovak::calc
