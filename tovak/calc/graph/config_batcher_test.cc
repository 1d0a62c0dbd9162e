// tovak/calc/graph/config_batcher_test.cc: the configuration batcher on a root dispatcher, reporting
// into a recorder of the sequencer's configuration view.

#include "tovak/calc/graph/config_batcher.h"

#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/resource.h"
#include "tests/support/log_capture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

namespace log = platform::log;
namespace model = backend::model;
using backend::api::SyncStatus;
using backend::api::Update;
using backend::api::UpdateType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pairs come out in the map's own iteration order as k:v with one space between them, and an empty
// map gives "[]", so the expected texts below can be compared as plain strings.
std::string MapText(const ConfigMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    out += (out.empty() ? "" : " ") + k + ":" + v;
  }
  return "[" + out + "]";
}

// Both callbacks write into one list, so a test can check their order against each other as well
// as their content, such as the not-ready notice coming ahead of the configuration.
struct Recorder final : ConfigCallbacks {
  void OnConfigUpdate(const ConfigMap& global, const ConfigMap& selector, const ConfigMap& host) override {
    calls.push_back(fmt::format("config g={} s={} h={}", MapText(global), MapText(selector), MapText(host)));
  }
  void OnDatastoreNotReady() override { calls.push_back("not-ready"); }
  // The exchange leaves the list empty, so each step is judged by its own calls alone and one
  // failing step does not spill into the next.
  std::vector<std::string> Take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

// The update type follows from the value: an empty one makes a deletion, and anything else is sent
// as new, even for a key that was sent before. The type is read from u.value, so it has to be set
// after the value has moved in.
Update Put(model::Key key, model::Value value) {
  Update u;
  u.key = std::move(key);
  u.value = std::move(value);
  u.updateType = u.value ? UpdateType::kNew : UpdateType::kDeleted;
  return u;
}
// No text deletes the setting, while an empty text is still a value; the two are different
// updates.
Update Global(std::string name, std::optional<std::string> text) {
  return Put(model::GlobalConfigKey{.name = std::move(name)}, text ? model::Value::Make(*text) : model::Value());
}
Update Host(std::string host, std::string name, std::optional<std::string> text) {
  return Put(model::HostConfigKey{.hostname = std::move(host), .name = std::move(name)},
             text ? model::Value::Make(*text) : model::Value());
}
Update Ready(std::optional<bool> ready) {
  return Put(model::ReadyFlagKey{}, ready ? model::Value::Make(*ready) : model::Value());
}
// No labels at all deletes the node, while an empty label map keeps a node that has none. The name
// is copied into the metadata first because the key takes it by move at the end.
Update Node(std::string name, std::optional<stdx::sortedmap::StringMap> labels) {
  apis::internalapi::Node node;
  node.metadata.name = name;
  if (labels) {
    node.metadata.labels = *labels;
  }
  return Put(model::ResourceKey{.name = std::move(name), .kind = "Node"},
             labels ? model::Value::Make(std::move(node)) : model::Value());
}
// The severity is the one setting each resource carries, so the severity in the output tells which
// resource won. Without a selector, nodeSelector stays unset.
Update Scoped(std::string name, std::optional<std::string> selector, int64_t created, std::string severity) {
  api::TovakConfiguration config;
  config.metadata.name = name;
  config.metadata.creationTimestamp = platform::k8s::meta::Time::FromUnix(created);
  config.spec.nodeSelector = std::move(selector);
  config.spec.logSeverityScreen = std::move(severity);
  return Put(model::ResourceKey{.name = std::move(name), .kind = "TovakConfiguration"},
             model::Value::Make(std::move(config)));
}
// Only the key survives, so the selector, time and severity given to Scoped do not matter when its
// result is passed through here.
Update Deleted(Update u) {
  u.value = model::Value();
  u.updateType = UpdateType::kDeleted;
  return u;
}

// One step after another: the update or status, what the sequencer hears, and whether a handler
// registered after the batcher sees a per-host setting. Nothing before the in-sync status, then
// one send preceded by the not-ready notice; no-ops send nothing; ready-flag flaps; labels absent
// until this node has some; ties by creation time, then name; an unparsable selector drops the
// resource.
TEST(ConfigBatcher, SendsTheWholeStateAfterTheInitialSync) {
  tests::LogCapture logs;
  dispatcher::Dispatcher root;
  Recorder rec;
  ConfigBatcher batcher("node-a", &rec);
  batcher.RegisterWith({.allUpdates = &root});
  std::vector<std::string> laterHostKeys;
  // Registration order matters: this handler comes after the batcher and so sees the per-host
  // updates that the batcher lets through.
  root.Register(model::HostConfigKey{}, [&](const Update& u) {
    laterHostKeys.push_back(u.key.String());
    return false;
  });

  const std::string both = "s=[LogSeverityScreen:Warning]";
  // One of update and status is set in each step; the loop reads status whenever update is empty.
  struct Step {
    std::string name;
    std::optional<Update> update;
    std::optional<SyncStatus> status;
    std::vector<std::string> want;
  };
  const std::string g1 = "g=[LogSeverityScreen:Info]";
  const std::string g2 = "g=[LogSeverityScreen:Debug]";
  const std::string h = "h=[Bar:1]";
  // State carries over from step to step, so the order counts. sel-a and sel-b tie at 100 and
  // sel-a wins by name with Error; zzz at 50 is older and brings Info; once its selector fails to
  // parse, Error is back; deleting sel-a leaves sel-b with Warning. Adding old still causes a send
  // although its zone does not match and the winner stays.
  const std::vector<Step> steps = {
      {"global before sync", Global("LogSeverityScreen", "Info"), {}, {}},
      {"other host", Host("node-b", "Foo", "x"), {}, {}},
      {"this host", Host("node-a", "Bar", "1"), {}, {}},
      {"resync", {}, SyncStatus::kResync, {}},
      {"in sync", {}, SyncStatus::kInSync, {"not-ready", "config " + g1 + " s=[] " + h}},
      {"same global", Global("LogSeverityScreen", "Info"), {}, {}},
      {"delete unknown", Global("Nope", std::nullopt), {}, {}},
      {"host empty text is absent", Host("node-a", "Baz", ""), {}, {}},
      {"ready", Ready(true), {}, {}},
      {"changed global", Global("LogSeverityScreen", "Debug"), {}, {"config " + g2 + " s=[] " + h}},
      {"not ready", Ready(false), {}, {"not-ready", "config " + g2 + " s=[] " + h}},
      {"ready deleted", Ready(std::nullopt), {}, {"not-ready", "config " + g2 + " s=[] " + h}},
      {"ready again", Ready(true), {}, {}},
      {"scoped, no labels yet", Scoped("sel-b", "all()", 100, "Warning"), {}, {"config " + g2 + " s=[] " + h}},
      {"other node", Node("node-b", stdx::sortedmap::StringMap{{"zone", "a"}}), {}, {}},
      {"this node, no labels", Node("node-a", stdx::sortedmap::StringMap{}), {}, {}},
      {"this node labelled", Node("node-a", stdx::sortedmap::StringMap{{"zone", "a"}}), {},
       {"config " + g2 + " s=[LogSeverityScreen:Warning] " + h}},
      {"tie by name", Scoped("sel-a", "zone == 'a'", 100, "Error"), {}, {"config " + g2 + " s=[LogSeverityScreen:Error] " + h}},
      {"older, other zone", Scoped("old", "zone == 'b'", 1, "Fatal"), {}, {"config " + g2 + " s=[LogSeverityScreen:Error] " + h}},
      {"same labels", Node("node-a", stdx::sortedmap::StringMap{{"zone", "a"}}), {}, {}},
      {"older wins", Scoped("zzz", "zone == 'a'", 50, "Info"), {}, {"config " + g2 + " s=[LogSeverityScreen:Info] " + h}},
      {"bad selector", Scoped("zzz", "zone ==", 50, "Info"), {}, {"config " + g2 + " s=[LogSeverityScreen:Error] " + h}},
      {"scoped deleted", Deleted(Scoped("sel-a", "", 0, "")), {}, {"config " + g2 + " " + both + " " + h}},
      {"scoped without selector", Scoped("nosel", std::nullopt, 0, "Panic"), {}, {"config " + g2 + " " + both + " " + h}},
      {"node deleted", Node("node-a", std::nullopt), {}, {"config " + g2 + " s=[] " + h}},
      {"deleted again", Node("node-a", std::nullopt), {}, {}},
      {"host removed", Host("node-a", "Bar", std::nullopt), {}, {"config " + g2 + " s=[] h=[]"}},
      {"later in sync", {}, SyncStatus::kInSync, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.update) {
      root.OnUpdate(*step.update);
    } else {
      root.OnStatusUpdated(*step.status);
    }
    EXPECT_EQ(rec.Take(), step.want);
  }
  // Bar arrives twice, for its value and for its deletion, and Baz arrives despite its empty text;
  // Foo belongs to node-b and is missing.
  EXPECT_THAT(laterHostKeys, ElementsAre("HostConfig(node=node-a,name=Bar)", "HostConfig(node=node-a,name=Baz)",
                                         "HostConfig(node=node-a,name=Bar)"))
      << "other hosts' settings are consumed";
  bool warnedTie = false;
  // All three parts have to appear in the same warning. The names are listed sorted although sel-b
  // came in first.
  for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
    warnedTie |= line.message.starts_with("Multiple selector-scoped TovakConfigurations match this node") &&
                 line.fields.find("matching=[sel-a sel-b]") != std::string::npos &&
                 line.fields.find("winner=\"sel-a\"") != std::string::npos;
  }
  std::string all;
  for (const auto& line : logs.LinesAt(log::Level::kWarning)) {
    all += line.message + " | " + line.fields + "\n";
  }
  EXPECT_TRUE(warnedTie) << all;
  EXPECT_TRUE(logs.Logged(log::Level::kWarning,
                          "Failed to parse nodeSelector on TovakConfiguration, removing selector-scoped config"));
}

// The winner does not depend on the order the entries come in; absent labels match nothing,
// not even all().
TEST(MergeSelectorConfigs, OldestThenSmallestName) {
  // The entry's own name is its only setting, so the merged map shows which entry won. The
  // selector text has to parse, because the result is dereferenced at once.
  auto entry = [](std::string name, std::string sel, int64_t created) {
    return SelectorConfigEntry{.ResourceName = name,
                               .Sel = *selector::Parse(sel),
                               .Config = {{"Name", name}},
                               .CreationTime = platform::k8s::meta::Time::FromUnix(created)};
  };
  const stdx::sortedmap::StringMap labels{{"zone", "a"}};
  // c is the oldest, at 1, but its zone does not match; a and b both match at 5, so the smaller
  // name a wins.
  std::vector<SelectorConfigEntry> entries = {entry("b", "all()", 5), entry("a", "zone == 'a'", 5),
                                              entry("c", "zone == 'b'", 1)};
  EXPECT_EQ(MergeSelectorConfigs(entries, labels), (ConfigMap{{"Name", "a"}}));
  std::reverse(entries.begin(), entries.end());
  EXPECT_EQ(MergeSelectorConfigs(entries, labels), (ConfigMap{{"Name", "a"}}));
  // z is created at 4, ahead of a and b at 5, so age decides before the name is looked at.
  entries.push_back(entry("z", "all()", 4));
  EXPECT_EQ(MergeSelectorConfigs(entries, labels), (ConfigMap{{"Name", "z"}}));
  EXPECT_THAT(MergeSelectorConfigs(entries, std::nullopt), IsEmpty());
  EXPECT_THAT(MergeSelectorConfigs({}, labels), IsEmpty());
}

}  // namespace
}  // namespace nerova::tovak::calc
