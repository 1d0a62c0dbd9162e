// The configuration record's sources and their resolution.

#include "lib/names/names.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "platform/log/log.h"
#include "tovak/config/config.h"
#include "tovak/config/config_internal.h"
#include "tovak/proto/messages.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace nerova::tovak::config {
namespace {

namespace gofmt = stdx::gofmt;
namespace log = platform::log;
using internal::LoggedValue;
using internal::ParamEntry;

// The order in which resolution visits the sources: highest priority first.
constexpr std::array<Source, 6> kResolutionOrder = {Source::kInternalOverride,  Source::kEnvironmentVariable,
                                                     Source::kConfigFile,        Source::kDatastorePerHost,
                                                     Source::kDatastorePerNodeSelector, Source::kDatastoreGlobal};

// A value as Go's %#v shows it in the "none" line: texts quoted, the rest as %v.
std::string GoSyntax(const ParamValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return gofmt::Quote(*text);
  }
  return FormatValue(value);
}

// Whether raw is "none" in any letter case (a rune such as U+212A, the Kelvin sign, lower-cases
// to an ASCII letter, so the text may be longer than four bytes).
bool IsNone(std::string_view raw) { return raw.size() <= 12 && gofmt::ToLower(raw) == "none"; }

}  // namespace

// Puts each parameter's field back to its default, so a later Resolve starts from the same state
// whatever earlier calls set. The hostname is written after the loop, so the one found on the host
// replaces any default given there.
void Config::ApplyDefaults() {
  const bool debug = log::IsLevelEnabled(log::Level::kDebug);
  for (const ParamEntry& entry : internal::Params().Entries()) {
    // The entry knows its field, so the default goes in without a look-up by name; SetDefault
    // (by name) writes the debug line, and panics on a default its field cannot hold.
    if (!debug && entry.field != nullptr && entry.field->set != nullptr &&
        entry.field->set(*this, entry.param->GetMetadata().defaultValue)) {
      continue;
    }
    entry.param->SetDefault(*this);
  }
  auto hostname = names::Hostname(*host_.hostName);
  if (hostname) {
    TovakHostname = std::move(*hostname);
    return;
  }
  log::Warnf("Failed to get hostname from kernel, trying HOSTNAME variable: %v", hostname.error());
  TovakHostname = gofmt::ToLower(host_.env->Get("HOSTNAME"));
}

// Works out every field afresh from the stored sources, so a value that a source no longer gives
// falls back to a lower source or the default. A fatal error returns early with Err set: fields
// may then be partly resolved, while rawValues_ still holds the previous result.
Result<ChangedFields> Config::Resolve() {
  log::Debug("Resolving configuration from different sources...");
  const internal::ParamTable& params = internal::Params();
  // Taken before the defaults go in; a later copy would make each non-default value look like a
  // change.
  const Config old = Copy();
  ApplyDefaults();

  RawMap newRawValues;
  absl::flat_hash_map<std::string, Source> sourceOfName;  // by lower-cased name
  for (Source source : kResolutionOrder) {
    const auto stored = sourceToRawConfig_.find(source);
    if (stored == sourceToRawConfig_.end()) {
      continue;
    }
    for (const auto& [rawName, raw] : stored->second) {
      std::string lowerName = gofmt::ToLower(rawName);
      const auto known = sourceOfName.find(lowerName);
      // The tests below need Source's numbers to rise with priority, with kDefault the lowest.
      // Sources are visited from the highest down, so the first to give a name keeps it. Say the
      // environment sets "Foo" and the file "foo": both become "foo", and the file's value is
      // skipped.
      const Source previous = known == sourceOfName.end() ? Source::kDefault : known->second;
      const ParamEntry* entry = params.FindLower(lowerName);
      if (entry == nullptr) {
        // Unknown names are kept under the spelling the source used, so RawValues and
        // ToConfigUpdate still pass them on.
        if (source >= previous) {
          newRawValues[rawName] = raw;
          sourceOfName[std::move(lowerName)] = source;
        }
        log::WithField("raw name", rawName).Info("Ignoring unknown config param.");
        continue;
      }
      const Metadata& m = entry->param->GetMetadata();
      // The skip comes before the source is recorded, so an ignored value does not block one from
      // a source visited later.
      if (m.local && !IsLocal(source)) {
        log::Warnf("Ignoring local-only configuration %v=%v from %v", m.name, LoggedValue(m.name, gofmt::Quote(raw)),
                   source);
        continue;
      }
      if (log::IsLevelEnabled(log::Level::kInfo)) {
        log::Infof("Parsing value for %v: %v (from %v)", m.name, LoggedValue(m.name, raw), source);
      }

      ParamValue value;
      // "none" asks for the zero value, not the default. A parameter marked nonZero refuses it and
      // ends the resolution, even if dieOnParseFailure is not set.
      if (IsNone(raw)) {
        if (m.nonZero) {
          Error err = Error::New("non-zero field cannot be set to none");
          log::Errorf("Failed to parse value for %v: %v from source %v. %v", m.name, LoggedValue(m.name, raw), source,
                      err);
          Err = err;
          return err;
        }
        value = m.zeroValue;
        if (log::IsLevelEnabled(log::Level::kInfo)) {
          // GoSyntax gives the zero value's %#v form already.
          log::Infof("Value set to 'none', replacing with zero-value: %s.", LoggedValue(m.name, GoSyntax(value)));
        }
      } else {
        auto parsed = entry->param->Parse(raw);
        if (!parsed) {
          const log::Entry line = log::WithError(parsed.error()).WithField("source", log::Stringer{ToString(source)});
          if (m.dieOnParseFailure) {
            line.Error("Invalid (required) config value.");
            // The error is copied here before the return moves it out; the other order would store
            // a moved-from error.
            Err = parsed.error();
            return std::move(parsed).error();
          }
          if (log::IsLevelEnabled(log::Level::kWarning)) {
            line.WithField("default", LoggedValue(m.name, FormatValue(m.defaultValue)))
                .Warn("Replacing invalid value with default");
          }
          // The default counts as this source's value. If the environment holds an invalid text
          // and the file a valid one, the field gets the default, and the file's value is skipped.
          value = m.defaultValue;
        } else {
          value = std::move(*parsed);
        }
      }
      if (log::IsLevelEnabled(log::Level::kInfo)) {
        log::Infof("Parsed value for %v: %v (from %v)", m.name, LoggedValue(m.name, FormatValue(value)), source);
      }

      // Comes after the parse, so a bad value in an outranked source is still logged, and still
      // ends the resolution when dieOnParseFailure is set. Two spellings within one source have
      // equal rank, so the one visited later replaces the first.
      if (source < previous) {
        log::Infof("Skipping config value for %v from %v; already have a value from %v", m.name, source, previous);
        continue;
      }
      entry->field->set(*this, value);
      newRawValues[m.name] = raw;
      sourceOfName[std::move(lowerName)] = source;
    }
  }

  ChangedFields changed;
  for (const ParamEntry& entry : params.Entries()) {
    // Compares the state before and after the whole run, so a field that was reset and then given
    // its old value again is not reported.
    if (!entry.field->equal(old, *this)) {
      changed.insert(std::string(entry.field->name));
    }
  }
  if (log::IsLevelEnabled(log::Level::kDebug)) {
    log::WithField("changedFields", gofmt::Sprint(changed)).Debug("Calculated changed fields.");
  }
  rawValues_ = std::move(newRawValues);
  return changed;
}

// Replaces all that this source gave before, so a name missing from raw loses its earlier value.
// The result tells whether any field changed, not whether the raw text did.
Result<bool> Config::UpdateFrom(const RawMap& raw, Source source) {
  if (log::IsLevelEnabled(log::Level::kInfo)) {
    RawMap shown;
    for (const auto& [name, value] : raw) {
      shown.emplace(name, LoggedValue(name, value));
    }
    log::Infof("Merging in config from %v: %v", source, shown);
  }
  RawMap kept;
  for (const auto& [name, value] : raw) {
    // An empty value is dropped here, so a lower source or the default decides.
    if (value.empty()) {
      log::WithFields({{"name", name}, {"source", log::Stringer{ToString(source)}}})
          .Info(
              "Ignoring empty configuration parameter. Use value 'none' if your intention is to explicitly disable the "
              "default value.");
      continue;
    }
    kept.emplace(name, value);
  }
  // Stored before Resolve, which reads it from there. It stays stored if Resolve fails, so the
  // next resolution meets it again.
  sourceToRawConfig_[source] = std::move(kept);
  NEROVA_TRY(const ChangedFields changed, Resolve());
  return !changed.empty();
}

Result<bool> Config::OverrideParam(std::string_view name, std::string_view value) {
  // Overrides gather in their own map because UpdateFrom replaces the source's whole set: after
  // A=1 and then B=2, both must be passed. An empty value lifts the override, as UpdateFrom drops
  // it.
  internalOverrides_[std::string(name)] = std::string(value);
  return UpdateFrom(internalOverrides_, Source::kInternalOverride);
}

Result<ChangedFields> Config::UpdateFromConfigUpdate(const ::tovak::ConfigUpdate& message) {
  log::Debug("Updating configuration from calculation graph message.");
  // Keys that share their low 8 bits name one source; the highest key wins, whatever order
  // the message's map iterates in.
  std::vector<uint32_t> keys;
  keys.reserve(message.source_to_raw_config_size());
  for (const auto& [key, rawConfig] : message.source_to_raw_config()) {
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  // Sources missing from the message are forgotten, stored overrides among them.
  // internalOverrides_ is left alone, so the next OverrideParam brings those back.
  sourceToRawConfig_.clear();
  for (uint32_t key : keys) {
    const ::tovak::RawConfig& rawConfig = message.source_to_raw_config().at(key);
    // Keys 2 and 258 both give source 2, and 258, being later in the sorted order, overwrites the
    // other. A source that kResolutionOrder does not list is stored, but Resolve does not visit
    // it.
    sourceToRawConfig_[static_cast<Source>(key & 0xff)] = RawMap(rawConfig.config().begin(), rawConfig.config().end());
  }
  return Resolve();
}

::tovak::ConfigUpdate Config::ToConfigUpdate() const {
  ::tovak::ConfigUpdate message;
  auto& sources = *message.mutable_source_to_raw_config();
  for (const auto& [source, raw] : sourceToRawConfig_) {
    ::tovak::RawConfig& rawConfig = sources[static_cast<uint32_t>(source)];
    rawConfig.set_source(ToString(source));
    rawConfig.mutable_config()->insert(raw.begin(), raw.end());
  }
  // These are the raw texts of the winning values, beside the full set of each source above.
  // UpdateFromConfigUpdate reads only the sources and resolves them again.
  message.mutable_config()->insert(rawValues_.begin(), rawValues_.end());
  return message;
}

// Gives a copy, so the caller's map does not change at the next Resolve.
RawMap Config::RawValues() const { return rawValues_; }

}  // namespace nerova::tovak::config
