// lib/backend/syncersv1/updateprocessors/tovak_config_fields.cc: the texts of the agent's v1
// configuration and ExtractTovakConfigFields.
//
// The `spec` fields are walked through api/tovak_configuration_fields.inc, so every field, its
// v1 name and its duration unit come from the one table that declares the record. Each value
// is rendered by its type: the few record types in `spec` have their own forms, which are
// exactly the forms the v1 parameters of those fields read.

#include "lib/backend/syncersv1/updateprocessors/tovak_config_fields.h"

#include "api/constants/constants.h"
#include "lib/backend/syncersv1/updateprocessors/tovak_config_render_internal.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace nerova::backend::syncersv1::updateprocessors {
namespace internal {
namespace {

namespace log = platform::log;
using nerova::api::DurationUnit;
using Text = std::optional<std::string>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Matches a type that derives from EnumText of itself, so a single Render overload serves every
// such enumeration and the other record types keep their own.
template <class T>
concept EnumTextType = std::is_base_of_v<nerova::api::EnumText<T>, T>;

// Separators go only between items, so an empty list gives an empty text, while an empty item
// keeps its place: "a", "", "b" joined with "," gives "a,,b".
std::string JoinTexts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += items[i];
  }
  return out;
}

// The text of one value `spec` holds directly or behind an optional.
Text Render(const std::string& text, DurationUnit) {
  // No value here means that ExtractTovakConfigFields leaves the name out. The list and map
  // overloads below return their empty text as a value, so their names do appear.
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}
// A char pointer would pick this overload, because its conversion to bool ranks above the one to
// std::string; pass a std::string for text.
Text Render(bool value, DurationUnit) { return value ? "true" : "false"; }
// The argument has to be int64_t itself: a plain int converts equally well to bool and to int64_t,
// and the call would be ambiguous.
Text Render(int64_t value, DurationUnit) { return std::to_string(value); }
// Durations are the one kind whose text depends on the unit; the other overloads ignore it or
// merely pass it on.
Text Render(const platform::k8s::meta::Duration& value, DurationUnit unit) {
  return DurationNumber(value.duration, unit);
}
template <EnumTextType E>
Text Render(const E& value, DurationUnit unit) {
  // Goes through the overload for the stored value, so that overload's rule for empty values holds
  // here as well.
  return Render(value.value, unit);
}
Text Render(const nerova::api::numorstring::Port& port, DurationUnit) { return port.String(); }
Text Render(const nerova::api::numorstring::DSCP& dscp, DurationUnit) { return dscp.String(); }
Text Render(const nerova::api::RouteTableRange& range, DurationUnit) { return fmt::format("{}-{}", range.min, range.max); }
// An empty list of ranges gives an empty text and not a missing value, so the field still gets an
// entry.
Text Render(const nerova::api::RouteTableRanges& ranges, DurationUnit) {
  std::vector<std::string> items;
  items.reserve(ranges.size());
  for (const nerova::api::RouteTableIDRange& range : ranges) {
    items.push_back(fmt::format("{}-{}", range.min, range.max));
  }
  return JoinTexts(items, ",");
}
Text Render(const nerova::api::BPFConntrackTimeouts& timeouts, DurationUnit) { return ConntrackTimeoutsText(timeouts); }
Text Render(const std::vector<nerova::api::HealthTimeoutOverride>& overrides, DurationUnit) {
  return HealthTimeoutOverridesText(overrides);
}
// A list that is set but empty reaches ProtoPortsText and becomes "none"; an unset one is stopped
// by the optional wrapper and gets no entry.
Text Render(const std::vector<nerova::api::ProtoPort>& ports, DurationUnit) { return ProtoPortsText(ports); }
Text Render(const std::vector<std::string>& items, DurationUnit) { return JoinTexts(items, ","); }
// A list of another type prints as Go prints a slice: the items' texts in brackets.
Text Render(const std::vector<nerova::api::numorstring::Port>& ports, DurationUnit) {
  // An empty list gives "[]", and 30000 with the range 1 to 2 gives "[30000 1:2]".
  std::vector<std::string> items;
  items.reserve(ports.size());
  for (const nerova::api::numorstring::Port& port : ports) {
    items.push_back(port.String());
  }
  return "[" + JoinTexts(items, " ") + "]";
}
// A text map: "key=value," for every entry, in key order, so that an unchanged map always
// renders to the same text.
Text Render(const stdx::sortedmap::Map<std::string>& map, DurationUnit) {
  // The comma follows the last entry too, so one entry all=x renders as "all=x,".
  std::string out;
  for (const auto& [key, value] : map) {
    out += key;
    out += '=';
    out += value;
    out += ',';
  }
  return out;
}
// Overloads for new value types must stand above these two wrappers. A template finds only the
// functions declared before it, plus those in the namespaces of its arguments, and this namespace
// is not among them.
template <class C>
Text Render(const nerova::api::OptionalContainer<C>& value, DurationUnit unit) {
  if (!value.has_value()) {
    return std::nullopt;
  }
  return Render(*value, unit);
}
template <class T>
Text Render(const std::optional<T>& value, DurationUnit unit) {
  // Two levels can yield nothing: an unset optional stops here, and a set one that holds an empty
  // text is turned away by the text overload.
  if (!value.has_value()) {
    return std::nullopt;
  }
  return Render(*value, unit);
}

}  // namespace

const std::vector<std::string_view>& TovakConfigNames() {
  // Built once, on the first call, with initialisation that is safe across threads; later calls
  // return the same vector. The views point at the table's names and copy no text.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const nerova::api::TovakConfigurationField& field : nerova::api::kTovakConfigurationFields) {
      if (!field.v1Name.empty()) {
        out.push_back(field.v1Name);
      }
    }
    return out;
  }();
  return names;
}

// FunctionRef does not own the callable, which is enough because every call to visit ends before
// this function returns. The text is handed over as an rvalue so that visit may move it out.
void VisitTovakConfigFields(const nerova::api::TovakConfigurationSpec& spec,
                            absl::FunctionRef<void(std::string_view name, std::optional<std::string>&& text)> visit) {
// This function is not a template, so the compiler checks the body of the `if constexpr` even
// where it is discarded. Every row of the table therefore needs a member type that Render accepts
// and a unit that DurationUnit declares, including rows without a v1 name.
#define NEROVA_TOVAK_FIELD(group, name, member, key, type, tags, v1Name, v1Unit, meaning, ...) \
  if constexpr (std::string_view(v1Name).size() > 0) {                                 \
    visit(v1Name, Render(spec.member, DurationUnit::v1Unit));                           \
  }
#include "api/tovak_configuration_fields.inc"
#undef NEROVA_TOVAK_FIELD
}

// Whole units and remainder are converted apart, since one division of the full count could round
// differently in the last digit. 1500ms in seconds is 1 + 500,000,000 / 1e9 = 1.5. Integer
// division truncates toward zero, so -1.5s splits into -1 and -0.5 and still adds up. Any unit
// other than milliseconds is rendered as seconds.
std::string DurationNumber(std::chrono::nanoseconds d, DurationUnit unit) {
  const int64_t ns = d.count();
  if (unit == DurationUnit::kMilliseconds) {
    constexpr int64_t kMs = 1'000'000;
    return stdx::gofmt::FormatG(static_cast<double>(ns / kMs) + static_cast<double>(ns % kMs) / 1e6);
  }
  constexpr int64_t kSecond = 1'000'000'000;
  return stdx::gofmt::FormatG(static_cast<double>(ns / kSecond) + static_cast<double>(ns % kSecond) / 1e9);
}

std::string ProtoPortsText(const std::vector<nerova::api::ProtoPort>& ports) {
  std::vector<std::string> items;
  items.reserve(ports.size());
  for (const nerova::api::ProtoPort& port : ports) {
    const std::string protocol = stdx::gofmt::ToLower(port.protocol);
    if (port.net.empty()) {
      items.push_back(fmt::format("{}:{}", protocol, port.port));
      continue;
    }
    Result<net::ParsedCIDR> parsed = net::ParseCIDROrIP(port.net);
    if (!parsed) {
      log::WithField("error", parsed.error()).Error("Unable to parse CIDR to sync TovakConfiguration data in v1 format");
      continue;
    }
    if (parsed->ip.Version() == 6) {
      // The brackets keep the colons of an IPv6 net apart from those between the parts, as in
      // tcp:[fd00::/64]:22.
      items.push_back(fmt::format("{}:[{}]:{}", protocol, port.net, port.port));
    } else {
      items.push_back(fmt::format("{}:{}:{}", protocol, port.net, port.port));
    }
  }
  if (items.empty()) {
    return "none";
  }
  return JoinTexts(items, ",");
}

std::optional<std::string> HealthTimeoutOverridesText(const std::vector<nerova::api::HealthTimeoutOverride>& overrides) {
  // Unlike the other lists, an empty one gives no value, so the name stays out of the result.
  if (overrides.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> items;
  items.reserve(overrides.size());
  for (const nerova::api::HealthTimeoutOverride& o : overrides) {
    items.push_back(o.name + "=" + stdx::gofmt::FormatDuration(o.timeout.duration));
  }
  return JoinTexts(items, ",");
}

std::string ConntrackTimeoutsText(const nerova::api::BPFConntrackTimeouts& timeouts) {
  // The order of this array is the order of the output. It holds pointers to the optionals to
  // avoid copying them, hence the double dereference below. A timeout set to an empty text still
  // gives "Name=", and with none set the result is an empty text.
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"CreationGracePeriod", &timeouts.creationGracePeriod},
      {"TCPSynSent", &timeouts.tcpSynSent},
      {"TCPEstablished", &timeouts.tcpEstablished},
      {"TCPFinsSeen", &timeouts.tcpFinsSeen},
      {"TCPResetSeen", &timeouts.tcpResetSeen},
      {"UDPTimeout", &timeouts.udpTimeout},
      {"GenericTimeout", &timeouts.genericTimeout},
      {"ICMPTimeout", &timeouts.icmpTimeout},
  };
  std::vector<std::string> items;
  for (const auto& [name, value] : fields) {
    if (value->has_value()) {
      items.push_back(fmt::format("{}={}", name, **value));
    }
  }
  return JoinTexts(items, ",");
}

}  // namespace internal

std::map<std::string, std::string> ExtractTovakConfigFields(const nerova::api::TovakConfiguration& config) {
  std::map<std::string, std::string> out;
  internal::VisitTovakConfigFields(config.spec, [&](std::string_view name, std::optional<std::string>&& text) {
    if (text.has_value()) {
      out.insert_or_assign(std::string(name), std::move(*text));
    }
  });
  // Runs after the fields so that insert_or_assign lets an annotation win over the field of the
  // same name.
  for (const auto& [key, value] : config.metadata.annotations) {
    const std::string_view name = key.view();
    // Only the prefix is tested: the rest of the key is taken as the name without a look at
    // TovakConfigNames, so names that no field has are let through.
    if (name.starts_with(nerova::api::constants::kConfigAnnotationPrefix)) {
      out.insert_or_assign(std::string(name.substr(nerova::api::constants::kConfigAnnotationPrefix.size())), value.str());
    }
  }
  return out;
}

}  // namespace nerova::backend::syncersv1::updateprocessors
