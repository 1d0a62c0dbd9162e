#pragma once
// api/tovak_configuration_testing.h: agent configuration settings with every field set, for the
// tests and benchmarks that need them.
//
//   const api::TovakConfigurationSpec spec = api::tovak_testing::FullTovakConfigurationSpec();

#include "api/numorstring/dscp.h"
#include "api/numorstring/port.h"
#include "api/tovak_configuration.h"
#include "lib/std/json/fields.h"
#include "lib/std/sortedmap/map.h"
#include "platform/k8s/meta/duration.h"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nerova::api::tovak_testing {
namespace fill {

// Sample values for every member type of the settings record, varied by the member's position
// so that neighbouring members of one type differ.
inline void Fill(bool& v, int i) { v = i % 2 == 0; }
inline void Fill(int64_t& v, int i) {
  constexpr int64_t kValues[] = {0, -1, 4294967295, 1024, -9007199254740993, 65535};
  v = kValues[i % 6];
}
inline void Fill(std::string& v, int i) {
  v = i % 7 == 0 ? "value <" + std::to_string(i) + "> & \xc3\xa9\t" : "value-" + std::to_string(i);
}
inline void Fill(platform::k8s::meta::Duration& v, int i) {
  using namespace std::chrono_literals;
  constexpr std::chrono::nanoseconds kDurations[] = {90s, 500ms, 1500ms, 0s, 1h + 30min, 100ns, 1500ns, -90s};
  v.duration = kDurations[i % 8];
}
inline void Fill(numorstring::Port& v, int i) {
  const numorstring::Port kPorts[] = {numorstring::Port::Single(8080), numorstring::Port{20000, 29999, ""},
                                      numorstring::Port{0, 0, "metrics"}};
  v = kPorts[i % 3];
}
inline void Fill(numorstring::DSCP& v, int i) {
  v = i % 2 == 0 ? numorstring::DSCP::FromName("AF11") : numorstring::DSCP::FromNumber(23);
}
template <class D>
requires std::derived_from<D, EnumText<D>>
void Fill(D& v, int i) { v = D::kValues[i % D::kValues.size()]; }
inline void Fill(ProtoPort& v, int i) { v = i % 2 == 0 ? ProtoPort{"udp", 68, "10.0.0.0/8"} : ProtoPort{"", 22, ""}; }
inline void Fill(HealthTimeoutOverride& v, int i) {
  v = {"reporter-" + std::to_string(i), {std::chrono::seconds(i)}};
}
inline void Fill(RouteTableRange& v, int) { v = {1, 250}; }
inline void Fill(RouteTableIDRange& v, int i) { v = {i, i + 40}; }
inline void Fill(BPFConntrackTimeouts& v, int) { v = {"10s", "20s", "1h", "Auto", "40s", "60s", "10m", "1.5us"}; }
// The containers, declared first so that each can hold any of the others.
template <class T>
void Fill(std::vector<T>& v, int i);
template <class V>
void Fill(stdx::sortedmap::Map<V>& m, int i);
template <class T>
void Fill(std::optional<T>& v, int i);
template <class C>
void Fill(OptionalContainer<C>& v, int i);
template <class T>
void Fill(std::vector<T>& v, int i) {
  v.resize(2);
  Fill(v[0], i);
  Fill(v[1], i + 1);
}
template <class V>
void Fill(stdx::sortedmap::Map<V>& m, int i) {
  Fill(m["zeta"], i);
  Fill(m["all"], i + 1);
}
template <class T>
void Fill(std::optional<T>& v, int i) {
  v.emplace();
  Fill(*v, i);
}
template <class C>
void Fill(OptionalContainer<C>& v, int i) {
  v.emplace();
  Fill(*v, i);
}

}  // namespace fill

/// Settings with every field set, each to a sample value of its type.
inline TovakConfigurationSpec FullTovakConfigurationSpec() {
  TovakConfigurationSpec spec;
  int i = 0;
  stdx::json::ForEachField<TovakConfigurationSpec>([&](const auto& entry) { fill::Fill(spec.*entry.member, i++); });
  return spec;
}

}  // namespace nerova::api::tovak_testing
