// platform/hns/simulator_host.cc: the simulated host's interfaces.
#include "platform/hns/simulator_internal.h"

#include "platform/hns/errors.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace nerova::platform::hns {

using namespace internal;  // NOLINT: the simulator's own helpers

// Each method wraps its work in a Call and hands it to sim_.Run, which passes it the state. The
// interfaces are worked out again from that state on each call and no list is kept here. The class
// holds a plain reference, so sim_ must outlive it.
class SimulatedHns::HostImpl final : public HostInterfaces {
 public:
  explicit HostImpl(SimulatedHns& sim) : sim_(sim) {}

  // HostInterfaces
  Result<std::vector<HostInterface>> ListInterfaces() override {
    Call call{kOpListInterfaces, "", ""};
    std::vector<HostInterface> out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      for (const SimInterface& i : VisibleInterfaces(st, sim_.NowNs())) {
        out.push_back(i.iface);
      }
      return Ok();
    }));
    return out;
  }

  Result<std::vector<IfAddr>> InterfaceAddrs(int32_t index) override {
    Call call{kOpInterfaceAddrs, std::to_string(index), ""};
    std::vector<IfAddr> out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      for (const SimInterface& i : VisibleInterfaces(st, sim_.NowNs())) {
        if (i.iface.index != index) {
          continue;
        }
        // The failure sits on the address read alone: ListInterfaces does not look at failAddrs,
        // so such an interface is still listed.
        if (!i.failAddrs.empty()) {
          return Error::New(i.failAddrs);
        }
        out = i.addrs;
        return Ok();
      }
      return Error::Make<NotFoundError>("Interface", "index", std::to_string(index));
    }));
    return out;
  }

  Result<std::vector<IfAddr>> ListInterfaceAddrs() override {
    Call call{kOpListInterfaceAddrs, "", ""};
    std::vector<IfAddr> out;
    NEROVA_CHECK(sim_.Run(call, [&](SimState& st) -> Result<void> {
      for (const SimInterface& i : VisibleInterfaces(st, sim_.NowNs())) {
        // One failing interface fails the whole listing, and the addresses gathered so far in out
        // are not returned.
        if (!i.failAddrs.empty()) {
          return Error::New(i.failAddrs);
        }
        out.insert(out.end(), i.addrs.begin(), i.addrs.end());
      }
      return Ok();
    }));
    return out;
  }

  Result<void> EnableForwarding(int32_t index) override {
    Call call{kOpEnableForwarding, std::to_string(index), ""};
    return sim_.Run(call, [&](SimState& st) -> Result<void> {
      const std::vector<SimInterface> visible = VisibleInterfaces(st, sim_.NowNs());
      // Checked against the visible interfaces, so the index of a network whose interface delay
      // has not passed is refused too.
      if (std::none_of(visible.begin(), visible.end(), [&](const SimInterface& i) { return i.iface.index == index; })) {
        return Error::Make<NotFoundError>("Interface", "index", std::to_string(index));
      }
      // Keeps each index once, so enabling twice succeeds and leaves one entry.
      if (std::find(st.forwarding.begin(), st.forwarding.end(), index) == st.forwarding.end()) {
        st.forwarding.push_back(index);
      }
      return Ok();
    });
  }

 private:
  SimulatedHns& sim_;
};

std::unique_ptr<HostInterfaces> SimulatedHns::NewHost(SimulatedHns& sim) { return std::make_unique<HostImpl>(sim); }

// Starts from a copy of the given interfaces, then adds one per network and one per endpoint in
// the host compartment; the state itself is not changed.
std::vector<SimInterface> VisibleInterfaces(const SimState& state, int64_t nowNs) {
  std::vector<SimInterface> out = state.interfaces;
  for (const SimNetwork& n : state.networks) {
    // The management address must be set, but its own delay plays no part: the interface can hold
    // the address while V1View still answers an empty one.
    if (n.managementIp.empty() || !Visible(n.createdAtNs, n.interfaceDelayNs, nowNs)) {
      continue;
    }
    SimInterface i;
    i.iface = HostInterface{n.interfaceIndex, 1500, "vEthernet (" + n.network.name + ")",
                            InterfaceMac(n.interfaceIndex), kVirtualFlags};
    i.addrs.push_back(IfAddr{n.managementIp, n.managementPrefixLength});
    out.push_back(std::move(i));
  }
  for (const SimEndpoint& e : state.endpoints) {
    if (!e.hostCompartment) {
      continue;
    }
    SimInterface i;
    i.iface = HostInterface{e.hostInterfaceIndex, 1500, "vEthernet (" + e.endpoint.name + ")",
                            InterfaceMac(e.hostInterfaceIndex), kVirtualFlags};
    // An endpoint without an address still gets its interface, with no addresses on it.
    if (!e.endpoint.ipAddress.empty()) {
      i.addrs.push_back(IfAddr{e.endpoint.ipAddress, SubnetPrefixLength(state, e.endpoint.virtualNetwork)});
    }
    out.push_back(std::move(i));
  }
  // Stable, so interfaces sharing an index stay in the order given, network, endpoint.
  std::stable_sort(out.begin(), out.end(),
                   [](const SimInterface& a, const SimInterface& b) { return a.iface.index < b.iface.index; });
  return out;
}

}  // namespace nerova::platform::hns
