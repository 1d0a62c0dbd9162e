/*
 * Prints parameter values for logs and messages, builds the parse-failure error, and stores
 * defaults into a configuration record. FormatValue picks a text helper by the type the variant
 * holds and leaves the remaining types to generic formatting; SetDefault uses it for its debug
 * line and its panic text.
 */
#include "tovak/config/param.h"

#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <string>
#include <type_traits>

namespace nerova::tovak::config {
namespace {

namespace gofmt = stdx::gofmt;

// A null pattern has no source to read, so it is caught first.
std::string PatternText(const Regexp& re) { return re ? stdx::regexp::Source(re) : std::string("<nil>"); }

std::string RecordText(const api::ProtoPort& p) { return gofmt::Sprintf("{%v %v %v}", p.protocol, p.port, p.net); }
std::string RecordText(const ServerPort& s) { return gofmt::Sprintf("{%v %v}", s.ip, s.port); }
std::string RecordText(const idalloc::IndexRange& r) { return gofmt::Sprintf("{%v %v}", r.min, r.max); }

template <class T>
std::string ListText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    // Decided at compile time, as no RecordText overload takes a Regexp.
    if constexpr (std::is_same_v<T, Regexp>) {
      out += PatternText(items[i]);
    } else {
      out += RecordText(items[i]);
    }
  }
  return out + "]";
}

}  // namespace

bool ParamValue::IsAbsent() const {
  if (std::holds_alternative<std::monostate>(*this)) {
    return true;
  }
  if (const Regexp* re = std::get_if<Regexp>(this)) {
    return *re == nullptr;
  }
  if (const auto* b = std::get_if<std::optional<bool>>(this)) {
    return !b->has_value();
  }
  // Other values count as present, even false, zero, an empty string or an empty list.
  return false;
}

std::string FormatValue(const ParamValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, Regexp>) {
          return PatternText(v);
        } else if constexpr (std::is_same_v<T, std::vector<Regexp>> || std::is_same_v<T, std::vector<api::ProtoPort>> ||
                             std::is_same_v<T, std::vector<ServerPort>> ||
                             std::is_same_v<T, std::vector<idalloc::IndexRange>>) {
          return ListText(v);
        } else if constexpr (std::is_same_v<T, idalloc::IndexRange>) {
          return RecordText(v);
        } else {
          return gofmt::Sprint(v);
        }
      },
      value.AsVariant());
}

Error Metadata::ParseFailed(std::string_view raw, std::string_view message) const {
  // %#v quotes and escapes raw, so a line feed in it cannot split the message.
  return Error::New(gofmt::Sprintf("failed to parse config parameter %v; value %#v: %v", name, raw, message));
}

void ParamBase::SetDefault(ConfigFields& config) const {
  // Checked first so that FormatValue does no work when debug logging is off.
  if (platform::log::IsLevelEnabled(platform::log::Level::kDebug)) {
    platform::log::Debugf("Defaulting: %v to %v", metadata_.name, FormatValue(metadata_.defaultValue));
  }
  // A refusal means the parameter and the record disagree on a name or type, which is a
  // programming error, hence a Panic instead of an error result.
  if (!config.SetField(metadata_.name, metadata_.defaultValue)) {
    throw Panic(gofmt::Sprintf("no configuration field %v holds the default %v", metadata_.name,
                               FormatValue(metadata_.defaultValue)));
  }
}

}  // namespace nerova::tovak::config
