#pragma once
// lib/apis/internalapi/qos_controls.h: per-endpoint quality-of-service limits.
//
//   QoSControls   bandwidth, burst, packet-rate and connection limits and a DSCP marking
//
//   QoSControls qos{.ingressBandwidth = 10'000'000, .dscp = numorstring::DSCP::FromName("AF11")};
//   json::Encode(qos);   // {"ingressBandwidth":10000000,"dscp":"AF11"}
//
// The record only carries the numbers: whoever fills it (from pod or host-endpoint
// annotations) and whoever applies it fixes their units and bounds. It has no validation rules
// of its own. Every number is left out of the JSON when zero, "dscp" when absent, so a record
// with nothing set is written {}.

#include "api/numorstring/dscp.h"
#include "lib/std/json/fields.h"
#include "lib/std/json/codec.h"

#include <cstdint>
#include <optional>

namespace nerova::apis::internalapi {

/// Rate, burst and connection limits of one endpoint, and the DSCP value its traffic is
/// marked with. Zero means no limit.
struct QoSControls {
  int64_t ingressBandwidth = 0;
  int64_t ingressBurst = 0;
  int64_t ingressPeakrate = 0;
  int64_t ingressMinburst = 0;
  int64_t egressBandwidth = 0;
  int64_t egressBurst = 0;
  int64_t egressPeakrate = 0;
  int64_t egressMinburst = 0;
  int64_t ingressPacketRate = 0;
  int64_t ingressPacketBurst = 0;
  int64_t egressPacketRate = 0;
  int64_t egressPacketBurst = 0;
  int64_t ingressMaxConnections = 0;
  int64_t egressMaxConnections = 0;
  /// The marking of the endpoint's egress traffic: a number or a class name.
  std::optional<api::numorstring::DSCP> dscp{};

  friend bool operator==(const QoSControls&, const QoSControls&) = default;
  NEROVA_JSON_CODEC(QoSControls);
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    using Q = QoSControls;
    return json::Fields("QoSControls", json::Field("ingressBandwidth", &Q::ingressBandwidth, json::kOmitEmpty),
                        json::Field("ingressBurst", &Q::ingressBurst, json::kOmitEmpty),
                        json::Field("ingressPeakrate", &Q::ingressPeakrate, json::kOmitEmpty),
                        json::Field("ingressMinburst", &Q::ingressMinburst, json::kOmitEmpty),
                        json::Field("egressBandwidth", &Q::egressBandwidth, json::kOmitEmpty),
                        json::Field("egressBurst", &Q::egressBurst, json::kOmitEmpty),
                        json::Field("egressPeakrate", &Q::egressPeakrate, json::kOmitEmpty),
                        json::Field("egressMinburst", &Q::egressMinburst, json::kOmitEmpty),
                        json::Field("ingressPacketRate", &Q::ingressPacketRate, json::kOmitEmpty),
                        json::Field("ingressPacketBurst", &Q::ingressPacketBurst, json::kOmitEmpty),
                        json::Field("egressPacketRate", &Q::egressPacketRate, json::kOmitEmpty),
                        json::Field("egressPacketBurst", &Q::egressPacketBurst, json::kOmitEmpty),
                        json::Field("ingressMaxConnections", &Q::ingressMaxConnections, json::kOmitEmpty),
                        json::Field("egressMaxConnections", &Q::egressMaxConnections, json::kOmitEmpty),
                        json::Field("dscp", &Q::dscp, json::kOmitEmpty));
  }
};

}  // namespace nerova::apis::internalapi
