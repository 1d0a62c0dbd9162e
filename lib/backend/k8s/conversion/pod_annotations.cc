/*
 * Turns a pod's annotation map into QoS controls and into a list of allowed source prefixes. The
 * limit handling is table-driven: one pass reads and clamps each annotation, a second drops fields
 * whose partner does not allow them, and a third fills defaults. That order matters, because each
 * pass treats 0 as "not set" and relies on what the pass before it left. Problems with QoS values
 * are collected beside the corrected result, while a bad source prefix fails its whole call.
 */
#include "lib/backend/k8s/conversion/pod_annotations.h"

#include "api/constants/constants.h"
#include "api/numorstring/dscp.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/excerpt.h"
#include "lib/std/json/json.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <utility>

namespace nerova::backend::k8s::conversion {
namespace {

namespace constants = api::constants;
namespace log = platform::log;
using apis::internalapi::QoSControls;
using platform::k8s::resource::Quantity;

// The header spells the keys out in full, so these checks tie a sample of them to the shared
// prefixes. Changing a prefix in the constants alone stops the build here.
static_assert(kAnnotationAllowedSourcePrefixes.starts_with(constants::kCNIAnnotationPrefix));
static_assert(kAnnotationIngressBandwidth.starts_with(constants::kQoSAnnotationPrefix));
static_assert(kAnnotationDSCP.starts_with(constants::kQoSAnnotationPrefix));

// Meant for bounds written in this file, not for text from a pod: a failure ends the process. The
// dereference at the end relies on Fatalf not returning.
Quantity MustParse(std::string_view text) {
  auto quantity = Quantity::Parse(text);
  if (!quantity) {
    log::Fatalf("QoS bound %s does not parse: %v", text, quantity.error());
  }
  return *quantity;
}

QuantityBounds Bounds(std::string_view minimum, std::string_view maximum) {
  return {MustParse(minimum), MustParse(maximum)};
}

// One limit annotation: where it is stored, its family and the words of its error.
struct LimitAnnotation {
  // A view, not a copy: the keys and words in the table are constants that live as long as the
  // program.
  std::string_view key;
  // A member pointer lets a single loop write any field, so a new limit needs a row and no new
  // branch.
  int64_t QoSControls::*field;
  // Names the family rather than holding its bounds, because the bounds are parsed at run time and
  // this table is constexpr.
  QuantityBounds QoSLimits::*family;
  std::string_view words;
};

// In the order they are read: a later one replaces an earlier one of the same field.
constexpr LimitAnnotation kLimitAnnotations[] = {
    {constants::kIngressBandwidthAnnotation, &QoSControls::ingressBandwidth, &QoSLimits::bandwidth,
     "ingress bandwidth"},
    {constants::kEgressBandwidthAnnotation, &QoSControls::egressBandwidth, &QoSLimits::bandwidth, "egress bandwidth"},
    {kAnnotationIngressBandwidth, &QoSControls::ingressBandwidth, &QoSLimits::bandwidth, "ingress bandwidth"},
    {kAnnotationEgressBandwidth, &QoSControls::egressBandwidth, &QoSLimits::bandwidth, "egress bandwidth"},
    {kAnnotationIngressBurst, &QoSControls::ingressBurst, &QoSLimits::burst, "ingress burst"},
    {kAnnotationEgressBurst, &QoSControls::egressBurst, &QoSLimits::burst, "egress burst"},
    {kAnnotationIngressPeakrate, &QoSControls::ingressPeakrate, &QoSLimits::peakrate, "ingress peakrate"},
    {kAnnotationEgressPeakrate, &QoSControls::egressPeakrate, &QoSLimits::peakrate, "egress peakrate"},
    {kAnnotationIngressMinburst, &QoSControls::ingressMinburst, &QoSLimits::minburst, "ingress minburst"},
    {kAnnotationEgressMinburst, &QoSControls::egressMinburst, &QoSLimits::minburst, "egress minburst"},
    {kAnnotationIngressPacketRate, &QoSControls::ingressPacketRate, &QoSLimits::packetRate, "ingress packet rate"},
    {kAnnotationEgressPacketRate, &QoSControls::egressPacketRate, &QoSLimits::packetRate, "egress packet rate"},
    {kAnnotationIngressPacketBurst, &QoSControls::ingressPacketBurst, &QoSLimits::packetBurst, "ingress packet burst"},
    {kAnnotationEgressPacketBurst, &QoSControls::egressPacketBurst, &QoSLimits::packetBurst, "egress packet burst"},
    {kAnnotationIngressMaxConnections, &QoSControls::ingressMaxConnections, &QoSLimits::connections,
     "ingress max connections"},
    {kAnnotationEgressMaxConnections, &QoSControls::egressMaxConnections, &QoSLimits::connections,
     "egress max connections"},
};

// A field that must be dropped when the field it depends on does not allow it.
struct CrossCheck {
  // The field that is reset to 0 when the check fails; the field it depends on is left alone.
  int64_t QoSControls::*dependent;
  // Receives the whole controls because the peak rate checks compare two fields. Lambdas without
  // captures convert to this plain function pointer, which keeps the table constexpr.
  bool (*allowed)(const QoSControls&);
  std::string_view message;
};

// In the order they apply: a peak rate dropped here counts as 0 for the minimum bursts after it.
constexpr CrossCheck kCrossChecks[] = {
    {&QoSControls::ingressBurst, [](const QoSControls& q) { return q.ingressBandwidth != 0; },
     "ingress bandwidth must be specified when ingress burst is specified"},
    {&QoSControls::egressBurst, [](const QoSControls& q) { return q.egressBandwidth != 0; },
     "egress bandwidth must be specified when egress burst is specified"},
    {&QoSControls::ingressPeakrate,
     [](const QoSControls& q) { return q.ingressBandwidth != 0 && q.ingressBandwidth < q.ingressPeakrate; },
     "ingress peakrate must be greater than ingress bandwidth when specified"},
    {&QoSControls::egressPeakrate,
     [](const QoSControls& q) { return q.egressBandwidth != 0 && q.egressBandwidth < q.egressPeakrate; },
     "egress peakrate must be greater than egress bandwidth when specified"},
    {&QoSControls::ingressMinburst, [](const QoSControls& q) { return q.ingressPeakrate != 0; },
     "ingress peakrate must be specified when ingress minburst is specified"},
    {&QoSControls::egressMinburst, [](const QoSControls& q) { return q.egressPeakrate != 0; },
     "egress peakrate must be specified when egress minburst is specified"},
    {&QoSControls::ingressPacketBurst, [](const QoSControls& q) { return q.ingressPacketRate != 0; },
     "ingress packet rate must be specified when ingress packet burst is specified"},
    {&QoSControls::egressPacketBurst, [](const QoSControls& q) { return q.egressPacketRate != 0; },
     "egress packet rate must be specified when egress packet burst is specified"},
};

// A field given a default when it is 0 and the field it goes with is set.
struct Default {
  // Filled only while it is 0, so a burst that was given and parsed is kept.
  int64_t QoSControls::*field;
  int64_t QoSControls::*partner;
  int64_t value;
};

// Only bursts and packet bursts have defaults. An ingress bandwidth of 10M with no burst ends with
// an ingress burst of 4294967296, while its peak rate and minimum burst stay 0.
constexpr Default kDefaults[] = {
    {&QoSControls::ingressBurst, &QoSControls::ingressBandwidth, kDefaultBurst},
    {&QoSControls::egressBurst, &QoSControls::egressBandwidth, kDefaultBurst},
    {&QoSControls::ingressPacketBurst, &QoSControls::ingressPacketRate, kDefaultPacketBurst},
    {&QoSControls::egressPacketBurst, &QoSControls::egressPacketRate, kDefaultPacketBurst},
};

// Walks the same table as the reading pass, so a field added there is counted here too. The
// bandwidth fields appear in two rows each and are merely tested twice.
bool AnyLimitSet(const QoSControls& q) {
  for (const LimitAnnotation& limit : kLimitAnnotations) {
    if (q.*limit.field != 0) {
      return true;
    }
  }
  return false;
}

// Null means the key is absent, which callers tell apart from a key with an empty text. The
// pointer refers into the map, so it is good only while the map lives and the entry stays in
// place.
const stdx::compactstr::Text* Find(const AnnotationMap& annotations, std::string_view key) {
  const auto found = annotations.find(std::string(key));
  return found == annotations.end() ? nullptr : &found->second;
}

}  // namespace

const QoSLimits& QoSBounds() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. The peak rate bounds lie one percent above the bandwidth bounds, so a bandwidth
  // clamped to 1P can still have a larger peak rate. Every minimum is at least 1, so an annotation
  // that parses never stores 0; the later passes depend on that.
  static const QoSLimits limits{
      .bandwidth = Bounds("1k", "1P"),
      .burst = {MustParse("1k"), Quantity::FromInt(34'359'738'360)},  // 8 times the 32-bit maximum
      .peakrate = Bounds("1.01k", "1.01P"),
      .minburst = Bounds("1k", "100M"),
      .packetRate = Bounds("1", "10k"),
      .packetBurst = Bounds("1", "10k"),
      .connections = {MustParse("1"), Quantity::FromInt(4'294'967'295)},
  };
  return limits;
}

// A parse failure and a range failure differ in the value returned: 0 leaves the limit unset,
// whereas a clamped value puts the nearest bound into force.
ValidatedQuantity ParseAndValidateQty(std::string_view text, const Quantity& minimum, const Quantity& maximum) {
  auto quantity = Quantity::Parse(text);
  if (!quantity) {
    return {.value = 0, .error = std::move(quantity).error()};
  }
  // Bounds are compared after rounding up, not on the exact quantity: "999.5" becomes 1000 and
  // passes a minimum of 1k without an error.
  const int64_t value = quantity->Value();
  // Negative quantities land here as well, so "-5" against 1k gives 1000 rather than 0.
  if (value < minimum.Value()) {
    // The text is the canonical form, which may differ from the literal in the bounds: the peak
    // rate minimum "1.01k" is reported as 1010.
    const std::string bound = minimum.String();
    return {.value = minimum.Value(),
            .error = Error::New(
                fmt::format("resource specified is too small (less than {}), setting it to {}", bound, bound))};
  }
  if (value > maximum.Value()) {
    const std::string bound = maximum.String();
    return {.value = maximum.Value(),
            .error = Error::New(
                fmt::format("resource specified is too large (more than {}), setting it to {}", bound, bound))};
  }
  return {.value = value};
}

// An ingress burst of "1M" on its own shows the passes at work: it is stored as 1000000, dropped
// to 0 because the bandwidth is 0, and not given a default for the same reason. The result has an
// error and no controls.
QoSAnnotations HandleQoSControlsAnnotations(const AnnotationMap& annotations) {
  const QoSLimits& bounds = QoSBounds();
  QoSControls qos;
  std::vector<Error> errors;

  for (const LimitAnnotation& limit : kLimitAnnotations) {
    const auto* text = Find(annotations, limit.key);
    // Skipping an absent key keeps what an earlier row stored, so a Kubernetes bandwidth
    // annotation holds when the QoS one is missing.
    if (text == nullptr) {
      continue;
    }
    const QuantityBounds& family = bounds.*limit.family;
    ValidatedQuantity parsed = ParseAndValidateQty(*text, family.minimum, family.maximum);
    // Stored even when there is an error. A later key that does not parse therefore replaces an
    // earlier good value with 0.
    qos.*limit.field = parsed.value;
    if (parsed.error) {
      // The message has to be built before the next line moves the error it quotes.
      std::string message = fmt::format("error parsing {} annotation: {}", limit.words, parsed.error->Message());
      errors.push_back(Error::WithCause(std::move(message), std::move(*parsed.error)));
    }
  }

  for (const CrossCheck& check : kCrossChecks) {
    // A field that is already 0 is passed over, so limits nobody asked for cause no error. The
    // peak rate comparison is strict: with both bandwidth and peak rate at 10M the peak rate is
    // dropped, and a minimum burst of that direction then goes with it.
    if (qos.*check.dependent != 0 && !check.allowed(qos)) {
      errors.push_back(Error::New(std::string(check.message)));
      qos.*check.dependent = 0;
    }
  }

  for (const Default& fill : kDefaults) {
    // Runs after the checks, since a default filled in earlier would be indistinguishable from a
    // value the pod gave. A burst that did not parse is 0 by now and also receives the default if
    // its bandwidth is set.
    if (qos.*fill.partner != 0 && qos.*fill.field == 0) {
      qos.*fill.field = fill.value;
    }
  }

  if (const auto* text = Find(annotations, kAnnotationDSCP)) {
    Result<api::numorstring::DSCP> dscp = ParseDSCPAnnotation(*text);
    if (!dscp) {
      errors.push_back(std::move(dscp).error());
    } else {
      qos.dscp = std::move(*dscp);
    }
  }

  QoSAnnotations result;
  // A DSCP value alone is enough to produce controls, even with every limit at 0.
  if (AnyLimitSet(qos) || qos.dscp) {
    result.controls = std::move(qos);
  }
  if (!errors.empty()) {
    result.error = Error::Join(std::move(errors));
  }
  return result;
}

Result<nerova::api::numorstring::DSCP> ParseDSCPAnnotation(std::string_view text) {
  // Text that matches no class name goes on unchanged, so Validate below decides about numbers and
  // unknown words alike.
  const std::optional<std::string_view> className = api::numorstring::DSCPClassName(text);
  api::numorstring::DSCP dscp = api::numorstring::DSCP::FromName(std::string(className ? *className : text));
  if (auto valid = dscp.Validate(); !valid) {
    // Copies the validation text first, because the error itself is moved into the cause on the
    // next line.
    std::string message = "error parsing DSCP annotation: " + valid.error().Message();
    return Error::WithCause(std::move(message), std::move(valid).error());
  }
  return dscp;
}

Result<std::vector<std::string>> HandleSourceIPSpoofingAnnotation(const AnnotationMap& annotations) {
  const auto* value = Find(annotations, kAnnotationAllowedSourcePrefixes);
  // Empty text is not valid JSON, so without this test an emptied annotation would be a decoding
  // error instead of an empty list.
  if (value == nullptr || value->empty()) {
    return std::vector<std::string>{};
  }
  auto texts = stdx::json::Decode<std::vector<std::string>>(*value);
  if (!texts) {
    return Error::New(
        fmt::format("failed to parse '{}' as JSON: {}", stdx::gofmt::Excerpt(*value), texts.error().Message()));
  }
  std::vector<std::string> prefixes;
  prefixes.reserve(texts->size());
  for (const std::string& text : *texts) {
    auto cidr = net::ParseCIDR(text);
    if (!cidr) {
      // Returning here discards the prefixes gathered so far; the caller gets the full list or an
      // error, never a part of it.
      return Error::New(
          fmt::format("failed to parse '{}' as a CIDR: {}", stdx::gofmt::Excerpt(text), cidr.error().Message()));
    }
    prefixes.push_back(cidr->net.String());
  }
  return prefixes;
}

}  // namespace nerova::backend::k8s::conversion
