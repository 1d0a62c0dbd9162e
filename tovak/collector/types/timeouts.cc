/*
 * Builds the connection-tracking timeouts by starting from the defaults and overwriting each field
 * that has a usable setting. One table links a setting's name to its field and, where there is
 * one, to the kernel file that "Auto" reads. A setting that cannot be used is logged and passed
 * over, and the final values are logged together at the end.
 */
#include "tovak/collector/types/timeouts.h"

#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/duration.h"
#include "platform/log/log.h"

#include <charconv>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace nerova::tovak::collector::types {

namespace log = platform::log;

namespace {

struct TimeoutField {
  // The name must equal the settings key exactly, including case.
  std::string_view name;
  // A pointer to member, so one loop can read or write whichever timeout the name selects.
  std::chrono::nanoseconds Timeouts::*field;
  /// Empty when "Auto" has no kernel file to read.
  std::string_view kernelFile;
};

// The array size is fixed at eight, so a new timeout needs both a row here and a larger count.
constexpr std::array<TimeoutField, 8> kFields{{
    {"CreationGracePeriod", &Timeouts::CreationGracePeriod, ""},
    {"TCPSynSent", &Timeouts::TCPSynSent, "nf_conntrack_tcp_timeout_syn_sent"},
    {"TCPEstablished", &Timeouts::TCPEstablished, "nf_conntrack_tcp_timeout_established"},
    {"TCPFinsSeen", &Timeouts::TCPFinsSeen, "nf_conntrack_tcp_timeout_time_wait"},
    {"TCPResetSeen", &Timeouts::TCPResetSeen, ""},
    {"UDPTimeout", &Timeouts::UDPTimeout, ""},
    {"GenericTimeout", &Timeouts::GenericTimeout, "nf_conntrack_generic_timeout"},
    {"ICMPTimeout", &Timeouts::ICMPTimeout, "nf_conntrack_icmp_timeout"},
}};

/// The whole seconds on the first line of the file.
Result<std::chrono::seconds> ReadKernelSeconds(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return Error::New("error opening file: open " + path + ": " + std::strerror(errno));
  }
  std::string line;
  if (!std::getline(in, line)) {
    // bad() marks a real read failure; otherwise the stream simply ended before giving a
    // character.
    if (in.bad()) {
      return Error::New("error reading from file: read " + path);
    }
    return Error::New("file is empty or cannot read a line");
  }
  std::string_view trimmed = line;
  // from_chars does not skip leading blanks, and trailing ones would fail the full-match check
  // below. The cast keeps isspace defined for negative char values.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
  // Parsing must consume the whole text: "12x" yields 12 but stops before the end, so it is
  // rejected.
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size()) {
    return Error::New("error converting the value to an integer: strconv.Atoi: parsing \"" + std::string(trimmed) +
                      "\": invalid syntax");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Timeouts GetTimeouts(const std::map<std::string, std::string>& settings, std::string_view kernelDir) {
  Timeouts t;
  // An untouched copy, used to name the default in the warning.
  const Timeouts defaults;
  for (const auto& [name, value] : settings) {
    const TimeoutField* field = nullptr;
    for (const auto& f : kFields) {
      if (f.name == name) {
        field = &f;
      }
    }
    if (field == nullptr) {
      log::WithField("value", name).Warn("Not a valid BPF conntrack timeout, skipping");
      continue;
    }
    // Durations are tried first, and only a text that is not one can reach the "Auto" test. In the
    // assignment, -> binds before .*, so it reads as t.*(field->field).
    if (auto d = stdx::gofmt::ParseDuration(value); d.ok()) {
      t.*field->field = *d;
      log::WithFields({{"name", name}, {"value", value}}).Info("BPF conntrack timeout set");
      continue;
    }
    // Case matters: "auto" goes straight to the warning, as does "Auto" for a field with no kernel
    // file.
    if (value == "Auto" && !field->kernelFile.empty()) {
      auto seconds = ReadKernelSeconds(std::string(kernelDir) + std::string(field->kernelFile));
      if (seconds.ok()) {
        t.*field->field = *seconds;
        log::WithFields({{"name", name}, {"value", stdx::gofmt::FormatDuration(*seconds)}})
            .Infof("BPF conntrack timeout set from %s", field->kernelFile);
        continue;
      }
    }
    // Bad texts and failed kernel reads both end here, with the field still holding its default.
    log::WithField("value", name)
        .Warningf("Not a valid BPF conntrack timeout value, using default %s",
                  stdx::gofmt::FormatDuration(defaults.*field->field));
  }
  log::Fields fields;
  for (const auto& f : kFields) {
    fields.emplace(std::string(f.name), stdx::gofmt::FormatDuration(t.*f.field));
  }
  log::WithFields(fields).Info("BPF conntrack timers");
  return t;
}

}  // namespace nerova::tovak::collector::types
