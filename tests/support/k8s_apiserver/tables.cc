// tests/support/k8s_apiserver/tables.cc: the Table form (meta.k8s.io/v1) that kubectl asks for
// to print objects, with the columns a cluster prints for pods, nodes, namespaces and network
// policies. Each row carries the object's metadata as a PartialObjectMetadata.

#include "tests/support/k8s_apiserver/server_internal.h"

#include "lib/std/gofmt/rfc3339.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace nerova::tests::k8s_apiserver::internal {
namespace {

// The views point at string literals, which live as long as the program. Cells are matched to
// columns by position, so a column added to a list below needs its cell at the same place in the
// function that builds the row.
struct Column {
  std::string_view name;
  std::string_view description;
  int priority = 0;  // 1: shown only with -o wide
};

constexpr std::string_view kNameDescription =
    "Name must be unique within a namespace. It is required when creating resources.";
constexpr std::string_view kAgeDescription =
    "CreationTimestamp is a timestamp representing the server time when this object was created.";

// Nine columns for the nine cells of PodCells, in the same order.
const std::vector<Column> kPodColumns = {
    {"Name", kNameDescription},
    {"Ready", "The aggregate readiness state of this pod for accepting traffic."},
    {"Status", "The aggregate status of the containers in this pod."},
    {"Restarts", "The number of times the containers in this pod have been restarted."},
    {"Age", kAgeDescription},
    {"IP", "IP address allocated to the pod. Routable at least within the cluster.", 1},
    {"Node", "Name of the node the pod is scheduled on.", 1},
    {"Nominated Node", "Name of the node the scheduler nominated for the pod.", 1},
    {"Readiness Gates", "The readiness gates of the pod that are true, of all of them.", 1},
};
// Ten columns for the ten cells of NodeCells, in the same order.
const std::vector<Column> kNodeColumns = {
    {"Name", kNameDescription},
    {"Status", "The status of the node."},
    {"Roles", "The roles of the node."},
    {"Age", kAgeDescription},
    {"Version", "Kubelet Version reported by the node."},
    {"Internal-IP", "The node's internal IP address.", 1},
    {"External-IP", "The node's external IP address.", 1},
    {"OS-Image", "OS Image reported by the node.", 1},
    {"Kernel-Version", "Kernel Version reported by the node.", 1},
    {"Container-Runtime", "Container Runtime Version reported by the node.", 1},
};
const std::vector<Column> kNamespaceColumns = {
    {"Name", kNameDescription},
    {"Status", "The status of the namespace."},
    {"Age", kAgeDescription},
};
const std::vector<Column> kNetworkPolicyColumns = {
    {"Name", kNameDescription},
    {"Pod-Selector", "The pods the policy selects."},
    {"Age", kAgeDescription},
};

// Null means there is no Table form. TableVersion then falls back to the plain form, while TableOf
// dereferences the result unchecked. Cells looks at the resource name alone, so the group test
// here is what keeps a custom networkpolicies kind from being printed as the built-in one.
const std::vector<Column>* ColumnsOf(const ResourceInfo& info) {
  if (info.group.empty() && info.version == "v1") {
    if (info.resource == "pods") {
      return &kPodColumns;
    }
    if (info.resource == "nodes") {
      return &kNodeColumns;
    }
    if (info.resource == "namespaces") {
      return &kNamespaceColumns;
    }
  }
  if (info.group == "networking.k8s.io" && info.resource == "networkpolicies") {
    return &kNetworkPolicyColumns;
  }
  return nullptr;
}

// The text at path of object, or "" when it is absent or not text.
std::string Text(const Json& object, std::string_view pointer) {
  const Json::json_pointer path{std::string(pointer)};
  // contains comes first because operator[] on a const document does not check that the path
  // exists.
  return object.contains(path) && object[path].is_string() ? object[path].get<std::string>() : "";
}

// Returns a reference into object, or to one shared null when the path is absent, so object has to
// outlive the result and must not be a temporary.
const Json& At(const Json& object, std::string_view pointer) {
  static const Json kNone;
  const Json::json_pointer path{std::string(pointer)};
  return object.contains(path) ? object[path] : kNone;
}

// Iterating over a JSON scalar yields the scalar itself as one item; putting an empty object in
// its place makes a loop over a value of the wrong type do nothing.
const Json& ObjectOr(const Json& value) {
  static const Json kEmpty = Json::object();
  return value.is_object() ? value : kEmpty;
}

const Json& ArrayOr(const Json& value) {
  static const Json kEmpty = Json::array();
  return value.is_array() ? value : kEmpty;
}

std::string OrNone(std::string text, std::string_view none = "<none>") {
  return text.empty() ? std::string(none) : text;
}

// How long ago, as a person reads it: "45s", "3m20s", "5h", "12d", "2y30d".
std::string HumanDuration(std::chrono::seconds age) {
  const int64_t seconds = age.count();
  // An age of -1 s still prints as "0s", which tolerates a creation time slightly ahead of now;
  // anything further ahead is invalid.
  if (seconds < -1) {
    return "<invalid>";
  }
  if (seconds < 0) {
    return "0s";
  }
  if (seconds < 120) {
    return fmt::format("{}s", seconds);
  }
  const int64_t minutes = seconds / 60;
  // The smaller unit is shown while the larger one is a small number: 200 s is 3 minutes and 20
  // over, "3m20s", while 600 s and more drop the seconds.
  if (minutes < 10) {
    return seconds % 60 == 0 ? fmt::format("{}m", minutes) : fmt::format("{}m{}s", minutes, seconds % 60);
  }
  if (minutes < 180) {
    return fmt::format("{}m", minutes);
  }
  const int64_t hours = minutes / 60;
  // 200 minutes are 3 hours and 20 over, "3h20m". From 8 hours on the minutes are dropped, and 47
  // hours is still "47h".
  if (hours < 8) {
    return minutes % 60 == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, minutes % 60);
  }
  if (hours < 48) {
    return fmt::format("{}h", hours);
  }
  // 50 hours print as "2d2h"; from 8 days on the hours are dropped.
  if (hours < 24 * 8) {
    return hours % 24 == 0 ? fmt::format("{}d", hours / 24) : fmt::format("{}d{}h", hours / 24, hours % 24);
  }
  if (hours < 24 * 365 * 2) {
    return fmt::format("{}d", hours / 24);
  }
  // A year counts as 365 days flat: 760 days are 2 years and 30 over, "2y30d". From 8 years on the
  // days are dropped.
  if (hours < 24 * 365 * 8) {
    const int64_t days = (hours / 24) % 365;
    return days == 0 ? fmt::format("{}y", hours / 24 / 365) : fmt::format("{}y{}d", hours / 24 / 365, days);
  }
  return fmt::format("{}y", hours / 24 / 365);
}

std::string Age(const Json& object, stdx::clock::WallTime now) {
  auto created = stdx::gofmt::ParseRFC3339(Text(object, "/metadata/creationTimestamp"));
  // A missing timestamp reaches the parser as "", so it ends here together with text that is not a
  // time.
  if (!created) {
    return "<unknown>";
  }
  // The cast cuts toward zero: 45.9 s counts as 45, and a creation time 1.5 s ahead as -1, which
  // prints as "0s".
  return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(now) - *created));
}

// An explicit null counts as absent, since At gives null for both.
bool ObjectTerminating(const Json& object) { return !At(object, "/metadata/deletionTimestamp").is_null(); }

Json PodCells(const Json& pod, std::string age) {
  const Json& statuses = At(pod, "/status/containerStatuses");
  const Json& containers = At(pod, "/spec/containers");
  // The status text goes from general to specific, each step overwriting the one before: the
  // phase, the pod's own reason, the containers' states, and finally deletion.
  std::string reason = OrNone(Text(pod, "/status/phase"), "Pending");
  if (!Text(pod, "/status/reason").empty()) {
    reason = Text(pod, "/status/reason");
  }
  int64_t restarts = 0;
  int ready = 0;
  bool running = false;
  if (statuses.is_array()) {
    // Runs backwards so that the first container with a reason, written last, has the final word:
    // CrashLoopBackOff listed before Completed shows CrashLoopBackOff.
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
      const Json& status = *it;
      if (status.contains("restartCount") && status["restartCount"].is_number_integer()) {
        restarts += status["restartCount"].get<int64_t>();
      }
      const std::string waiting = Text(status, "/state/waiting/reason");
      const std::string terminated = Text(status, "/state/terminated/reason");
      if (!waiting.empty()) {
        reason = waiting;
      } else if (!terminated.empty()) {
        reason = terminated;
      } else if (status.contains(Json::json_pointer("/state/terminated"))) {
        // Terminated without a reason: a signal goes before an exit code, so signal 9 gives
        // "Signal:9", and exit code 1 without a signal "ExitCode:1".
        const Json& state = status[Json::json_pointer("/state/terminated")];
        reason = state.value("signal", 0) != 0 ? fmt::format("Signal:{}", state.value("signal", 0))
                                               : fmt::format("ExitCode:{}", state.value("exitCode", 0));
      } else if (status.value("ready", false) && status.contains(Json::json_pointer("/state/running"))) {
        running = true;
        ++ready;
      }
    }
  }
  // One container has finished while another is running and ready, so the pod as a whole is still
  // running.
  if (reason == "Completed" && running) {
    reason = "Running";
  }
  if (ObjectTerminating(pod)) {
    reason = Text(pod, "/status/reason") == "NodeLost" ? "Unknown" : "Terminating";
  }
  const Json& gates = At(pod, "/spec/readinessGates");
  std::string readinessGates = "<none>";
  if (gates.is_array() && !gates.empty()) {
    int passed = 0;
    const Json& conditions = At(pod, "/status/conditions");
    // A gate passes when a condition of its type has status True: two gates with one such
    // condition read "1/2".
    for (const Json& gate : gates) {
      for (const Json& condition : ArrayOr(conditions)) {
        if (condition.value("type", "") == gate.value("conditionType", "") && condition.value("status", "") == "True") {
          ++passed;
        }
      }
    }
    readinessGates = fmt::format("{}/{}", passed, gates.size());
  }
  // The ready count comes from the statuses but the total from the spec, so a pod with one
  // container and no statuses reads "0/1". restarts becomes text because TableOf declares its
  // columns as strings.
  return Json::array({Text(pod, "/metadata/name"),
                      fmt::format("{}/{}", ready, containers.is_array() ? containers.size() : 0), reason,
                      std::to_string(restarts), std::move(age), OrNone(Text(pod, "/status/podIP")),
                      OrNone(Text(pod, "/spec/nodeName")), OrNone(Text(pod, "/status/nominatedNodeName")),
                      readinessGates});
}

Json NodeCells(const Json& node, std::string age) {
  std::vector<std::string> status;
  const Json& conditions = At(node, "/status/conditions");
  for (const Json& condition : ArrayOr(conditions)) {
    if (condition.value("type", "") == "Ready") {
      // A status of False or Unknown reads NotReady; a node with no Ready condition at all reads
      // Unknown.
      status.push_back(condition.value("status", "") == "True" ? "Ready" : "NotReady");
      break;
    }
  }
  if (status.empty()) {
    status.push_back("Unknown");
  }
  // An absent field is null here, which does not equal true. When set, the text joins the first
  // one, as in "Ready,SchedulingDisabled".
  if (At(node, "/spec/unschedulable") == true) {
    status.push_back("SchedulingDisabled");
  }
  // A set, so a role given by both label forms appears once and the roles come out sorted. One
  // form carries the role in its key ("node-role.kubernetes.io/worker" is worker), the other in
  // its value.
  std::set<std::string> roles;
  const Json& labels = At(node, "/metadata/labels");
  for (const auto& [key, value] : ObjectOr(labels).items()) {
    constexpr std::string_view kRolePrefix = "node-role.kubernetes.io/";
    if (key.starts_with(kRolePrefix) && key.size() > kRolePrefix.size()) {
      roles.insert(key.substr(kRolePrefix.size()));
    } else if (key == "kubernetes.io/role" && value.is_string() && !value.get<std::string>().empty()) {
      roles.insert(value.get<std::string>());
    }
  }
  auto address = [&](std::string_view type) {
    const Json& addresses = At(node, "/status/addresses");
    for (const Json& a : ArrayOr(addresses)) {
      if (a.value("type", "") == type) {
        return a.value("address", "");
      }
    }
    return std::string();
  };
  return Json::array({Text(node, "/metadata/name"), fmt::format("{}", fmt::join(status, ",")),
                      roles.empty() ? std::string("<none>") : fmt::format("{}", fmt::join(roles, ",")), std::move(age),
                      Text(node, "/status/nodeInfo/kubeletVersion"), OrNone(address("InternalIP")),
                      OrNone(address("ExternalIP")), OrNone(Text(node, "/status/nodeInfo/osImage"), "<unknown>"),
                      OrNone(Text(node, "/status/nodeInfo/kernelVersion"), "<unknown>"),
                      OrNone(Text(node, "/status/nodeInfo/containerRuntimeVersion"), "<unknown>")});
}

// A label selector as the API prints one: its requirements by key, "<none>" when it has none.
std::string SelectorText(const Json& selector) {
  // Pairs of key and printed text, to sort by key: by text, "!tier" would come ahead of "app=web".
  std::vector<std::pair<std::string, std::string>> requirements;
  const Json& labels = At(selector, "/matchLabels");
  for (const auto& [key, value] : ObjectOr(labels).items()) {
    requirements.emplace_back(key, key + "=" + (value.is_string() ? value.get<std::string>() : ""));
  }
  const Json& expressions = At(selector, "/matchExpressions");
  for (const Json& e : ArrayOr(expressions)) {
    const std::string key = e.value("key", "");
    const std::string op = e.value("operator", "");
    std::vector<std::string> values;
    if (e.contains("values") && e["values"].is_array()) {
      for (const Json& v : e["values"]) {
        values.push_back(v.is_string() ? v.get<std::string>() : "");
      }
    }
    // Sorted so that the order in the selector does not matter: zone with values b, a prints "zone
    // in (a,b)".
    std::sort(values.begin(), values.end());
    if (op == "In" || op == "NotIn") {
      requirements.emplace_back(key, fmt::format("{} {} ({})", key, op == "In" ? "in" : "notin", fmt::join(values, ",")));
    } else if (op == "Exists") {
      requirements.emplace_back(key, key);
    } else if (op == "DoesNotExist") {
      requirements.emplace_back(key, "!" + key);
    } else {
      // One unknown operator replaces the whole text, whatever the other requirements are.
      return "<error>";
    }
  }
  if (requirements.empty()) {
    return "<none>";
  }
  // Stable, so requirements on the same key stay as collected, matchLabels first.
  std::stable_sort(requirements.begin(), requirements.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> texts;
  for (auto& [key, text] : requirements) {
    texts.push_back(std::move(text));
  }
  return fmt::format("{}", fmt::join(texts, ","));
}

Json Cells(const ResourceInfo& info, const Json& object, std::string age) {
  if (info.resource == "pods") {
    return PodCells(object, std::move(age));
  }
  if (info.resource == "nodes") {
    return NodeCells(object, std::move(age));
  }
  if (info.resource == "namespaces") {
    std::string phase = Text(object, "/status/phase");
    // Without a recorded phase, the deletion timestamp decides.
    if (phase.empty()) {
      phase = ObjectTerminating(object) ? "Terminating" : "Active";
    }
    return Json::array({Text(object, "/metadata/name"), phase, std::move(age)});
  }
  return Json::array({Text(object, "/metadata/name"), SelectorText(At(object, "/spec/podSelector")), std::move(age)});
}

}  // namespace

std::optional<std::string> TableVersion(const ResourceInfo& info, std::string_view accept) {
  if (ColumnsOf(info) == nullptr) {
    return std::nullopt;
  }
  for (const MediaRange& range : ParseAccept(accept)) {
    if (range.type != "application/json" && range.type != "*/*") {
      continue;
    }
    auto param = [&](const char* key) {
      auto it = range.params.find(key);
      return it == range.params.end() ? std::string() : it->second;
    };
    // Ranges are tried in the client's order, so plain JSON listed ahead of a Table settles for
    // the plain form.
    if (param("as").empty()) {
      return std::nullopt;
    }
    // A Table of another group or version is passed over and the next range gets its turn. With v1
    // listed before v1beta1 the answer is "v1".
    if (param("as") == "Table" && param("g") == "meta.k8s.io" && (param("v") == "v1" || param("v") == "v1beta1")) {
      return param("v");
    }
  }
  return std::nullopt;
}

std::string TableMediaType(std::string_view version) {
  return fmt::format("application/json;as=Table;v={};g=meta.k8s.io", version);
}

Json TableOf(const ResourceInfo& info, const std::vector<const Json*>& objects, stdx::clock::WallTime now,
             bool withColumns, std::string_view tableVersion) {
  Json table = {{"kind", "Table"}, {"apiVersion", fmt::format("meta.k8s.io/{}", tableVersion)}, {"metadata", Json::object()}};
  if (withColumns) {
    Json columns = Json::array();
    // info has to be a resource with columns, which a caller knows from TableVersion having
    // returned a version.
    for (const Column& column : *ColumnsOf(info)) {
      columns.push_back({{"name", column.name},
                         {"type", "string"},
                         {"format", column.name == "Name" ? "name" : ""},
                         {"description", column.description},
                         {"priority", column.priority}});
    }
    table["columnDefinitions"] = std::move(columns);
  }
  Json rows = Json::array();
  for (const Json* object : objects) {
    // A copy, so moving it into the row leaves the stored object whole.
    Json meta = object->contains("metadata") ? (*object)["metadata"] : Json::object();
    rows.push_back({{"cells", Cells(info, *object, Age(*object, now))},
                    {"object",
                     {{"kind", "PartialObjectMetadata"},
                      {"apiVersion", fmt::format("meta.k8s.io/{}", tableVersion)},
                      {"metadata", std::move(meta)}}}});
  }
  table["rows"] = std::move(rows);
  return table;
}

}  // namespace nerova::tests::k8s_apiserver::internal
