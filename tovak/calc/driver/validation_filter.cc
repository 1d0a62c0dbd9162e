// tovak/calc/driver/validation_filter.cc: each update's value checked by the validator of its kind,
// and dropped when it fails.

#include "tovak/calc/driver/validation_filter.h"

#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/values.h"
#include "lib/logrusr/sensitive.h"
#include "platform/log/log.h"
#include "tovak/calc/driver/validation_filter_internal.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace nerova::tovak::calc {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;

namespace {

// Passes updates on to a sink after checking each value, and empties a value that fails while its
// key stays in the batch. OnUpdates builds a new list by calling Examine once for each update, so
// length and order hold, and statuses go straight through. Examine picks a validator by key and
// value type, then applies two further checks to workload endpoints. The helpers before it render
// values for the log and replace settings and members with secret-looking names.
constexpr std::string_view kRedacted = "<redacted>";

// A member with a secret-looking name is replaced whole, with everything nested in it. Otherwise
// the walk goes deeper, and it ends at plain values, which are neither object nor array.
void RedactMembers(nlohmann::json& node) {
  if (node.is_object()) {
    for (auto& [name, member] : node.items()) {
      if (logrusr::IsSensitiveParam(name)) {
        member = kRedacted;
      } else {
        RedactMembers(member);
      }
    }
  } else if (node.is_array()) {
    for (nlohmann::json& element : node) {
      RedactMembers(element);
    }
  }
}

// The "value" field of the filter's lines: a setting's text (or "<redacted>" when its name
// looks secret), the ready flag, or a record's JSON form with every member whose name looks
// secret redacted. Built only when a line is written.
struct LoggedValue {
  static constexpr bool kFormatWhenWritten = true;

  std::string settingName;  // the configuration parameter a text value belongs to
  model::Value value;

  std::string String() const {
    if (!value) {
      return "<nil>";
    }
    // A plain text has no member names to judge by, so the name of its setting decides.
    if (const auto* text = value.Get<std::string>()) {
      return logrusr::IsSensitiveParam(settingName) ? std::string(kRedacted) : *text;
    }
    if (const auto* flag = value.Get<bool>()) {
      return *flag ? "true" : "false";
    }
    // When encoding or parsing fails, only the type name is logged, because members can be
    // redacted only in a parsed tree.
    Result<std::string> json = value.EncodeJson();
    if (!json) {
      return std::string(value.TypeName());
    }
    // With exceptions off, a parse failure comes back as a discarded value, tested next.
    nlohmann::json parsed = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      return std::string(value.TypeName());
    }
    RedactMembers(parsed);
    return parsed.dump();
  }
};

std::string SettingNameOf(const model::Key& key) {
  if (const auto* global = key.Get<model::GlobalConfigKey>()) {
    return global->name;
  }
  if (const auto* host = key.Get<model::HostConfigKey>()) {
    return host->name;
  }
  return {};
}

log::Entry KVLogEntry(const Update& update) {
  return log::WithFields({{"key", update.key}, {"value", LoggedValue{SettingNameOf(update.key), update.value}}});
}

}  // namespace

ValidationFilter::ValidationFilter(backend::api::SyncerCallbacks* sink, const config::Config& config)
    : sink_(sink), config_(config) {}

void ValidationFilter::OnStatusUpdated(SyncStatus status) { sink_->OnStatusUpdated(status); }

void ValidationFilter::OnUpdates(std::vector<Update>&& updates) {
  std::vector<Update> filtered;
  filtered.reserve(updates.size());
  for (const Update& update : updates) {
    filtered.push_back(Examine(update));
  }
  sink_->OnUpdates(std::move(filtered));
}

Update ValidationFilter::Examine(const Update& update) const {
  // Read once per update, so that no log entry is built for the debug lines when that level is
  // off.
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  if (debug) {
    KVLogEntry(update).Debug("Validating KV pair.");
  }
  const bool resource = update.key.Get<model::ResourceKey>() != nullptr;
  if (debug) {
    log::Debug(resource ? "Use v3 validator" : "Use v1 validator");
  }
  Update checked = update;
  // An update without a value has nothing to check, and passes on as it came.
  if (!checked.value) {
    return checked;
  }
  // The key selects the table and the value's type selects the entry in it. A type without an
  // entry passes this step.
  const internal::ValidatorTable& validators =
      resource ? internal::ResourceValidators() : internal::ModelValidators();
  if (auto it = validators.find(checked.value.Type()); it != validators.end()) {
    if (Result<void> valid = it->second(checked.value); !valid) {
      // Logs from the untouched update, which still has the rejected value. The early return skips
      // the endpoint checks, so one failure gives one warning.
      KVLogEntry(update).WithError(valid.error()).Warn("Validation failed; treating as missing");
      checked.value = model::Value();
      return checked;
    }
  }
  // Reached only when the validator, if there is one, accepted the value. A missing name is tested
  // first and hides a spoofing failure, so a single reason is logged. An absent or empty prefix
  // list passes under every setting, while a list with one prefix passes only when
  // WorkloadSourceSpoofing is exactly "Any".
  if (const auto* endpoint = checked.value.Get<model::WorkloadEndpoint>()) {
    std::string_view failure;
    if (endpoint->name.empty()) {
      failure = "missing workload endpoint name";
    } else if (endpoint->allowSpoofedSourcePrefixes && !endpoint->allowSpoofedSourcePrefixes->empty() &&
               config_.WorkloadSourceSpoofing != "Any") {
      failure = "source IP spoofing requested but not enabled in Tovak configuration";
    }
    if (!failure.empty()) {
      KVLogEntry(update).WithField("error", failure).Warn("Validation failed; treating as missing");
      checked.value = model::Value();
    }
  }
  return checked;
}

}  // namespace nerova::tovak::calc
