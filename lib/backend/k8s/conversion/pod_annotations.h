#pragma once
// lib/backend/k8s/conversion/pod_annotations.h: the pod annotations that shape a workload
// endpoint beyond its addresses: QoS limits and DSCP marking, and source prefixes it may
// send from.
//
//   ParseAndValidateQty                  a quantity text clamped to [minimum, maximum]
//   HandleQoSControlsAnnotations         the QoS annotations as QoSControls, with every problem
//                                        corrected and reported in one joined error
//   HandleSourceIPSpoofingAnnotation     the allowed source prefixes as CIDR texts
//   QoSBounds                            the limits of each QoS family, built once
//
//   QoSAnnotations qos = HandleQoSControlsAnnotations(pod.metadata.annotations);
//   if (qos.error) log::WithError(*qos.error).Warn("...");   // qos.controls is still used
//   NEROVA_TRY(std::vector<std::string> prefixes, HandleSourceIPSpoofingAnnotation(annotations));
//
// Limit annotations hold Kubernetes resource quantities; the stored number is the quantity
// rounded up to an integer, with no unit conversion ("10M" stores 10000000, "1Gi" 1073741824),
// and a quantity beyond the int64 range saturates ("99999E" is the maximum, then clamped).
//
//   family         minimum   maximum       default when 0 and its partner is set
//   bandwidth      1k        1P            -
//   burst          1k        34359738360   4Gi (bandwidth of the same direction set)
//   peak rate      1.01k     1.01P         -
//   minimum burst  1k        100M          -
//   packet rate    1         10k           -
//   packet burst   1         10k           5 (packet rate of the same direction set)
//   connections    1         4294967295    -
//
// The bounds are parsed on first use, before any conversion can read them, and only read
// afterwards; every function here is safe from any thread.

#include "lib/apis/internalapi/qos_controls.h"
#include "lib/std/errors/errors.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/resource/quantity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::backend::k8s::conversion {

/// An object's annotations, as its metadata holds them.
using AnnotationMap = decltype(platform::k8s::meta::ObjectMeta::annotations);

/// The allowed source prefixes of a pod, as a JSON list of CIDR texts.
inline constexpr std::string_view kAnnotationAllowedSourcePrefixes = "cni.nerova.dev/allowedSourcePrefixes";

/// The QoS annotations under the QoS annotation prefix.
inline constexpr std::string_view kAnnotationIngressBandwidth = "qos.nerova.dev/ingressBandwidth";
inline constexpr std::string_view kAnnotationEgressBandwidth = "qos.nerova.dev/egressBandwidth";
inline constexpr std::string_view kAnnotationIngressBurst = "qos.nerova.dev/ingressBurst";
inline constexpr std::string_view kAnnotationEgressBurst = "qos.nerova.dev/egressBurst";
inline constexpr std::string_view kAnnotationIngressPeakrate = "qos.nerova.dev/ingressPeakrate";
inline constexpr std::string_view kAnnotationEgressPeakrate = "qos.nerova.dev/egressPeakrate";
inline constexpr std::string_view kAnnotationIngressMinburst = "qos.nerova.dev/ingressMinburst";
inline constexpr std::string_view kAnnotationEgressMinburst = "qos.nerova.dev/egressMinburst";
inline constexpr std::string_view kAnnotationIngressPacketRate = "qos.nerova.dev/ingressPacketRate";
inline constexpr std::string_view kAnnotationEgressPacketRate = "qos.nerova.dev/egressPacketRate";
inline constexpr std::string_view kAnnotationIngressPacketBurst = "qos.nerova.dev/ingressPacketBurst";
inline constexpr std::string_view kAnnotationEgressPacketBurst = "qos.nerova.dev/egressPacketBurst";
inline constexpr std::string_view kAnnotationIngressMaxConnections = "qos.nerova.dev/ingressMaxConnections";
inline constexpr std::string_view kAnnotationEgressMaxConnections = "qos.nerova.dev/egressMaxConnections";
inline constexpr std::string_view kAnnotationDSCP = "qos.nerova.dev/dscp";

/// The burst given when only the bandwidth of a direction is set: 4Gi.
inline constexpr int64_t kDefaultBurst = 4'294'967'296;
/// The packet burst given when only the packet rate of a direction is set.
inline constexpr int64_t kDefaultPacketBurst = 5;

/// The lower and upper bound of one limit family.
struct QuantityBounds {
  platform::k8s::resource::Quantity minimum;
  platform::k8s::resource::Quantity maximum;
};

/// The bounds of every limit family, as the file comment lists them.
struct QoSLimits {
  QuantityBounds bandwidth;
  QuantityBounds burst;
  QuantityBounds peakrate;
  QuantityBounds minburst;
  QuantityBounds packetRate;
  QuantityBounds packetBurst;
  QuantityBounds connections;
};

/// The limits, parsed once per process (a bound that does not parse ends the process).
const QoSLimits& QoSBounds();

/// What ParseAndValidateQty found: the value to store and, when the text was corrected or did
/// not parse, why. Both are set at once for a clamped value.
struct ValidatedQuantity {
  int64_t value = 0;
  std::optional<Error> error{};
};

/// The quantity text rounded up to an integer: 0 and the parser's error when it does not
/// parse; the minimum's value and "resource specified is too small (less than <min>), setting
/// it to <min>" below it; the maximum's value and "resource specified is too large (more than
/// <max>), setting it to <max>" above it (bounds in their canonical quantity text). A value
/// equal to a bound is accepted.
ValidatedQuantity ParseAndValidateQty(std::string_view text, const platform::k8s::resource::Quantity& minimum,
                                      const platform::k8s::resource::Quantity& maximum);

/// What HandleQoSControlsAnnotations made of a pod's annotations. The controls are used even
/// when an error comes with them: the error only says what was corrected or dropped.
struct QoSAnnotations {
  /// Absent when no limit is set and no DSCP is given.
  std::optional<apis::internalapi::QoSControls> controls{};
  /// Every problem found, in the order found, joined: their texts one a line.
  std::optional<Error> error{};
};

/// The QoS controls of annotations. Limits are read in this order, a later one replacing an
/// earlier one of the same field (Kubernetes' bandwidth annotations first, then the QoS ones),
/// each clamped by ParseAndValidateQty (an unparsable one stores 0) and reported as
/// "error parsing <words> annotation: <error>". Then a burst without its bandwidth, a peak rate
/// not above its bandwidth, a minimum burst without its peak rate and a packet burst without
/// its packet rate are dropped with their errors, the defaults are filled in, and the DSCP
/// annotation is read: a class name in any case becomes the name as the class table writes it
/// ("ef" is "EF"), and a value that does not validate is left unset, with "error parsing DSCP
/// annotation: <error>". Never fails a pod.
QoSAnnotations HandleQoSControlsAnnotations(const AnnotationMap& annotations);

/// The DSCP value of a DSCP annotation's text: a class name in any case as the class table
/// writes it ("ef" is "EF"), any other text as it stands, once it validates; otherwise
/// "error parsing DSCP annotation: <error>" wrapping the validation error.
Result<nerova::api::numorstring::DSCP> ParseDSCPAnnotation(std::string_view text);

/// The allowed source prefixes of annotations: none when the annotation is absent or empty;
/// otherwise the JSON list of texts it holds, each parsed as a CIDR (a bare address is
/// refused) and written back with its host bits cleared, in order, duplicates kept. Fails with
/// "failed to parse '<value>' as JSON: <error>" or, on the first bad text, "failed to parse
/// '<text>' as a CIDR: <error>".
Result<std::vector<std::string>> HandleSourceIPSpoofingAnnotation(const AnnotationMap& annotations);

}  // namespace nerova::backend::k8s::conversion
