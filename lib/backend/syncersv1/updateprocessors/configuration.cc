// lib/backend/syncersv1/updateprocessors/configuration.cc: the configuration processors.

#include "lib/backend/syncersv1/updateprocessors/configuration.h"

#include "api/cluster_information.h"
#include "api/constants/constants.h"
#include "api/tovak_configuration.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/syncersv1/updateprocessors/tovak_config_render_internal.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/log/log.h"

#include <map>
#include <set>
#include <string>
#include <utility>

namespace nerova::backend::syncersv1::updateprocessors {
namespace {

namespace log = platform::log;

// Where a resource applies, from its name.
struct Scope {
  /// Neither "default" nor "node.<name>": the agent selects it by its node selector.
  bool selectorScoped = false;
  /// The node of "node.<name>"; empty for "default".
  std::string node;
};

// Classifies by name alone, without looking at the value, so a deletion gets the same scope as the
// update before it. For example "default" gives an empty node, "node.host1" gives host1 and
// "tenant-a" is selector-scoped.
Scope ScopeOf(std::string_view name) {
  if (name == "default") {
    return {};
  }
  if (name.starts_with("node.")) {
    return {.selectorScoped = false, .node = std::string(name.substr(5))};
  }
  return {.selectorScoped = true, .node = {}};
}

// Turns one resource into flat v1 pairs, with everything specific to a kind supplied by options_.
// The one thing that changes between calls is additionalNames_: Updated fills it, Updated and
// Deleted both read it, and OnSyncerStarting clears it. It has no lock, so calls must not overlap.
class ConfigUpdateProcessor final : public api::SyncerUpdateProcessor {
 public:
  explicit ConfigUpdateProcessor(ConfigProcessorOptions options) : options_(std::move(options)) {}

  // After a resync starts, a name that no resource annotates any more stops being emitted. Until
  // then it has to stay, or its removal would not reach keys published earlier.
  void OnSyncerStarting() override { additionalNames_.clear(); }

  api::ProcessResult Process(const model::KVPair& kv) override {
    const auto* key = kv.key.Get<model::ResourceKey>();
    if (key == nullptr) {
      // A deletion under a foreign key returns the same error as an update, but without the
      // warning.
      if (kv.value) {
        log::WithField("Key", kv.key.String()).Warn("Failed to extract node/global name from key");
      }
      return {.error = Error::New("Unexpected key type in conversion")};
    }
    const Scope scope = ScopeOf(key->name);
    // Tested before the value is, so updates and deletions both leave with their original key,
    // value and revision.
    if (scope.selectorScoped) {
      return {.pairs = {kv}};
    }
    if (!kv.value) {
      return Deleted(scope.node);
    }
    return Updated(scope.node, kv);
  }

 private:
  // An empty node selects the global key, which exists for every name. Nothing can come back only
  // for a node key, and callers then leave the name out.
  std::optional<model::Key> CreateV1Key(const std::string& node, std::string_view name) const {
    if (!node.empty()) {
      return options_.nodeConfigKey(node, name);
    }
    return options_.globalConfigKey(name);
  }

  // A deletion carries no `spec` to read, so the keys come from the fixed name list plus the
  // remembered annotation names. The pairs have neither value nor revision. The reserved size is
  // an upper bound, since names without a key are skipped.
  api::ProcessResult Deleted(const std::string& node) const {
    api::ProcessResult result;
    result.pairs.reserve(options_.names.size() + additionalNames_.size());
    auto add = [&](std::string_view name) {
      if (std::optional<model::Key> v1 = CreateV1Key(node, name)) {
        result.pairs.push_back(model::KVPair{.key = std::move(*v1)});
      }
    };
    for (std::string_view name : options_.names) {
      add(name);
    }
    // The remembered names are not kept per resource. If "default" once introduced Foo, deleting
    // "node.h2" also emits the h2 key of Foo, which is harmless when it was never set.
    for (const std::string& name : additionalNames_) {
      add(name);
    }
    return result;
  }

  // Emits in three passes: the `spec` fields, the names remembered from earlier updates, then the
  // overrides nobody has used. Both error returns come before the first pair is built and before
  // additionalNames_ changes, so a refused value leaves no trace.
  api::ProcessResult Updated(const std::string& node, const model::KVPair& kv) {
    const platform::k8s::meta::ObjectMeta* meta = kv.value.Metadata();
    if (meta == nullptr) {
      return {.error = Error::New("Unexpected value type in conversion")};
    }
    std::map<std::string, std::string, std::less<>> overrides;
    if (options_.allowAnnotations) {
      for (const auto& [annotation, text] : meta->annotations) {
        const std::string_view name = annotation.view();
        if (name.starts_with(nerova::api::constants::kConfigAnnotationPrefix)) {
          // Cutting off the prefix leaves the bare v1 name, so "config.nerova.dev/Foo" is stored
          // as Foo and can be compared with field names.
          overrides.emplace(name.substr(nerova::api::constants::kConfigAnnotationPrefix.size()), text.str());
        }
      }
    } else if (log::IsLevelEnabled(log::Level::kDebug)) {
      log::Debug("Annotations are disallowed - skipping extraction");
    }
    // A resource of another kind does have metadata and gets this far; it is refused here.
    std::optional<std::vector<ConfigField>> fields = options_.specFields(kv.value);
    if (!fields) {
      log::WithFields({{"SpecValue", kv.value.TypeName()}, {"ExpectedType", options_.specType}})
          .Info("Spec is missing or incorrect type");
      return {.error = Error::New("Spec is missing or incorrect type")};
    }

    api::ProcessResult result;
    result.pairs.reserve(fields->size() + additionalNames_.size() + overrides.size());
    // The pair of one name: its override when there is one (used up), else value.
    auto add = [&](model::Key v1, std::string_view name, model::Value value) {
      if (auto found = overrides.find(name); found != overrides.end()) {
        value = model::Value::Make(std::move(found->second));
        // Erasing marks the override as used, so the last loop does not emit the same key a second
        // time. The text has to be moved out first, because erasing destroys it.
        overrides.erase(found);
      }
      result.pairs.push_back(model::KVPair{.key = std::move(v1), .value = std::move(value), .revision = kv.revision});
    };
    for (ConfigField& field : *fields) {
      std::optional<model::Key> v1 = CreateV1Key(node, field.name);
      if (!v1) {
        if (log::IsLevelEnabled(log::Level::kDebug)) {
          log::WithField("name", field.name).Debug("No associated v1 key, skipping field");
        }
        continue;
      }
      add(std::move(*v1), field.name, std::move(field.value));
    }
    // A remembered name that this resource still annotates takes its override; otherwise it goes
    // out without a value. This runs before the last loop adds new names, so those are not visited
    // twice in one update.
    for (const std::string& name : additionalNames_) {
      if (std::optional<model::Key> v1 = CreateV1Key(node, name)) {
        add(std::move(*v1), name, model::Value());
      }
    }
    for (auto& [name, text] : overrides) {
      if (std::optional<model::Key> v1 = CreateV1Key(node, name)) {
        result.pairs.push_back(
            model::KVPair{.key = std::move(*v1), .value = model::Value::Make(std::move(text)), .revision = kv.revision});
      }
      // Stored even if the name has no key in this scope, because it may have one in another.
      additionalNames_.insert(name);
    }
    return result;
  }

  ConfigProcessorOptions options_;
  // Names that annotations introduced and no `spec` field has, in name order.
  std::set<std::string, std::less<>> additionalNames_;
};

// A field that is set to an empty text still yields a value; only an unset field yields none.
model::Value TextValue(std::optional<std::string>&& text) {
  return text ? model::Value::Make(std::move(*text)) : model::Value();
}

}  // namespace

api::SyncerUpdateProcessorPtr NewConfigUpdateProcessor(ConfigProcessorOptions options) {
  return std::make_shared<ConfigUpdateProcessor>(std::move(options));
}

// Updates take their names from the visited fields and deletions from the name list, so both must
// cover the same names, or a deletion would leave keys behind.
api::SyncerUpdateProcessorPtr NewTovakConfigUpdateProcessor() {
  return NewConfigUpdateProcessor({
      .specType = "TovakConfigurationSpec",
      .names = internal::TovakConfigNames(),
      .allowAnnotations = true,
      .nodeConfigKey = [](std::string_view node, std::string_view name) -> std::optional<model::Key> {
        return model::HostConfigKey{.hostname = std::string(node), .name = std::string(name)};
      },
      .globalConfigKey = [](std::string_view name) -> model::Key {
        return model::GlobalConfigKey{.name = std::string(name)};
      },
      .specFields = [](const model::Value& value) -> std::optional<std::vector<ConfigField>> {
        const auto* config = value.Get<nerova::api::TovakConfiguration>();
        if (config == nullptr) {
          return std::nullopt;
        }
        std::vector<ConfigField> fields;
        fields.reserve(internal::TovakConfigNames().size());
        internal::VisitTovakConfigFields(config->spec, [&](std::string_view name, std::optional<std::string>&& text) {
          fields.push_back({.name = name, .value = TextValue(std::move(text))});
        });
        return fields;
      },
  });
}

api::SyncerUpdateProcessorPtr NewClusterInfoUpdateProcessor() {
  // Static storage lets the lambdas below use the constant without a capture, and keeps the views
  // of it in the fields valid after this function returns.
  static constexpr std::string_view kDatastoreReady = "DatastoreReady";
  return NewConfigUpdateProcessor({
      .specType = "ClusterInformationSpec",
      .names = {"ClusterGUID", "ClusterType", "NerovaVersion", kDatastoreReady, "Variant"},
      .allowAnnotations = false,
      .nodeConfigKey = [](std::string_view node, std::string_view name) -> std::optional<model::Key> {
        // With no node key, a "node.h1" resource gives four pairs where "default" gives five.
        if (name == kDatastoreReady) {
          return std::nullopt;
        }
        return model::HostConfigKey{.hostname = std::string(node), .name = std::string(name)};
      },
      .globalConfigKey = [](std::string_view name) -> model::Key {
        if (name == kDatastoreReady) {
          return model::ReadyFlagKey{};
        }
        return model::GlobalConfigKey{.name = std::string(name)};
      },
      .specFields = [](const model::Value& value) -> std::optional<std::vector<ConfigField>> {
        const auto* info = value.Get<nerova::api::ClusterInformation>();
        if (info == nullptr) {
          return std::nullopt;
        }
        const nerova::api::ClusterInformationSpec& spec = info->spec;
        // These are plain strings, which cannot tell unset from empty, so an empty one is
        // published as a key without a value.
        auto text = [](const std::string& s) { return s.empty() ? model::Value() : model::Value::Make(s); };
        return std::vector<ConfigField>{
            {.name = "ClusterGUID", .value = text(spec.clusterGUID)},
            {.name = "ClusterType", .value = text(spec.clusterType)},
            {.name = "NerovaVersion", .value = text(spec.nerovaVersion)},
            {.name = kDatastoreReady,
             .value = spec.datastoreReady ? model::Value::Make(*spec.datastoreReady) : model::Value()},
            {.name = "Variant", .value = text(spec.variant)},
        };
      },
  });
}

}  // namespace nerova::backend::syncersv1::updateprocessors
