#pragma once
// lib/ipam/engine_testing.h: what the address-management tests share: the background context,
// the first host's affinity, the texts of a list of networks and the outcome of a call as the
// tests compare it. Test code only.

#include "lib/ipam/records.h"
#include "lib/net/ip.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <string>
#include <vector>

namespace nerova::ipam::ipamtesting {

inline const Context kCtx = Context::Background();
inline const AffinityConfig kNodeA{.affinityType = "host", .host = "node-a"};

inline std::vector<std::string> Texts(const std::vector<net::IPNet>& nets) {
  std::vector<std::string> out;
  for (const net::IPNet& n : nets) {
    out.push_back(n.String());
  }
  return out;
}

// "ok", or the message of the error.
inline std::string Outcome(const Result<void>& r) { return r ? "ok" : r.error().Message(); }
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

}  // namespace nerova::ipam::ipamtesting
