// The endpoint, status, profile, tier, network-set and node keys: paths, delete paths, text
// forms, namespaces, value types and decoding.
#include "lib/backend/model/endpoint_keys.h"

#include "lib/backend/model/key_testing.h"
#include "lib/backend/model/values.h"
#include "lib/errors/errors.h"
#include "platform/log/faulty_writer.h"

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::model {
namespace {

// The concept takes the two endpoint keys and rejects a status key, even though
// HostEndpointStatusKey also holds a node and an endpoint name. A change that widens or narrows it
// stops the build here rather than failing at run time.
static_assert(EndpointKey<HostEndpointKey> && EndpointKey<WorkloadEndpointKey>);
static_assert(!EndpointKey<HostEndpointStatusKey> && !EndpointKey<ProfileKey>);

// One row of the table below. A row either gives the expected paths or names a missing identifier;
// when missing is set, path and deletePath are not read, so those rows leave both empty.
struct EndpointKeyCase {
  std::string_view name;
  // Each row's concrete key converts to the general Key, so the checks go through the interface
  // that callers share rather than through the concrete type.
  Key key;
  std::string path;
  std::string deletePath;  // "" when equal to path
  std::string text;
  ValueType type;
  // Kept last with a default so that rows for complete keys can leave it out. A value here
  // switches the row to the error branch for both the stored and the delete path.
  std::optional<std::string> missing = std::nullopt;  // the insufficient-identifiers name
};

// Every key type: stored and delete paths (or the missing identifier, checked in order), text
// forms as held, escaping of the escaped fields only, and value types.
TEST(EndpointKeys, PathsTextsAndValueTypes) {
  const ValueType hep = ValueType::Of<HostEndpoint>();
  const ValueType wep = ValueType::Of<WorkloadEndpoint>();
  const ValueType hepStatus = ValueType::Of<HostEndpointStatus>();
  const ValueType wepStatus = ValueType::Of<WorkloadEndpointStatus>();
  const ValueType report = ValueType::Of<StatusReport>();
  const ValueType profile = ValueType::Of<Profile>();
  const ValueType rules = ValueType::Of<ProfileRules>();
  const ValueType labels = ValueType::Of<ProfileLabels>();
  const ValueType tier = ValueType::Of<Tier>();
  const ValueType netset = ValueType::Of<NetworkSet>();
  // Escaping writes "/" as %2f and "%" as %25, so "eth0/1%" becomes "eth0%2f1%25". Node and tier
  // names go in as they are: "node/1" stays two path segments. Rows with several empty fields fix
  // the order of the checks: WorkloadEndpointStatusKey{"n", "", "", "", ""} must name the
  // orchestrator, and an empty host is reported ahead of a region that holds a slash.
  const EndpointKeyCase cases[] = {
      {"host endpoint", HostEndpointKey{"node1", "eth0/1%"}, "/nerova/v1/host/node1/endpoint/eth0%2f1%25", "",
       "HostEndpoint(node=node1, name=eth0/1%)", hep},
      {"host endpoint node first", HostEndpointKey{}, "", "", "HostEndpoint(node=, name=)", hep, "node"},
      {"host endpoint no name", HostEndpointKey{"node1", ""}, "", "", "HostEndpoint(node=node1, name=)", hep, "name"},
      {"workload endpoint", WorkloadEndpointKey{"node1", "k8s", "ns1/pod-a", "eth0"},
       "/nerova/v1/host/node1/workload/k8s/ns1%2fpod-a/endpoint/eth0", "",
       "WorkloadEndpoint(node=node1, orchestrator=k8s, workload=ns1/pod-a, name=eth0)", wep},
      {"workload endpoint percent", WorkloadEndpointKey{"node/1", "o/r", "50%", "e/0"},
       "/nerova/v1/host/node/1/workload/o%2fr/50%25/endpoint/e%2f0", "",
       "WorkloadEndpoint(node=node/1, orchestrator=o/r, workload=50%, name=e/0)", wep},
      {"workload endpoint no node", WorkloadEndpointKey{}, "", "",
       "WorkloadEndpoint(node=, orchestrator=, workload=, name=)", wep, "node"},
      {"workload endpoint no orchestrator", WorkloadEndpointKey{"n", "", "w", "e"}, "", "",
       "WorkloadEndpoint(node=n, orchestrator=, workload=w, name=e)", wep, "orchestrator"},
      {"workload endpoint no workload", WorkloadEndpointKey{"n", "o", "", ""}, "", "",
       "WorkloadEndpoint(node=n, orchestrator=o, workload=, name=)", wep, "workload"},
      {"workload endpoint no name", WorkloadEndpointKey{"n", "o", "w", ""}, "", "",
       "WorkloadEndpoint(node=n, orchestrator=o, workload=w, name=)", wep, "name"},
      {"host endpoint status", HostEndpointStatusKey{"node1", "a/b"}, "/nerova/tovak/v1/host/node1/endpoint/a%2fb", "",
       "HostEndpointStatus(hostname=node1, name=a/b)", hepStatus},
      {"host endpoint status no node", HostEndpointStatusKey{"", "x"}, "", "",
       "HostEndpointStatus(hostname=, name=x)", hepStatus, "node"},
      {"host endpoint status no name", HostEndpointStatusKey{"n", ""}, "", "",
       "HostEndpointStatus(hostname=n, name=)", hepStatus, "name"},
      {"workload endpoint status", WorkloadEndpointStatusKey{"node1", "k8s", "ns1/pod-a", "eth0", "region-a"},
       "/nerova/tovak/v2/region-a/host/node1/workload/k8s/ns1%2fpod-a/endpoint/eth0", "",
       "WorkloadEndpointStatus(hostname=node1, orchestrator=k8s, workload=ns1/pod-a, name=eth0)", wepStatus},
      {"workload endpoint status no host", WorkloadEndpointStatusKey{"", "o", "w", "e", "a/b"}, "", "",
       "WorkloadEndpointStatus(hostname=, orchestrator=o, workload=w, name=e)", wepStatus, "hostname"},
      {"workload endpoint status no orchestrator", WorkloadEndpointStatusKey{"n", "", "", "", ""}, "", "",
       "WorkloadEndpointStatus(hostname=n, orchestrator=, workload=, name=)", wepStatus, "orchestrator"},
      {"workload endpoint status no workload", WorkloadEndpointStatusKey{"n", "o", "", "", ""}, "", "",
       "WorkloadEndpointStatus(hostname=n, orchestrator=o, workload=, name=)", wepStatus, "workload"},
      {"workload endpoint status no endpoint", WorkloadEndpointStatusKey{"n", "o", "w", "", ""}, "", "",
       "WorkloadEndpointStatus(hostname=n, orchestrator=o, workload=w, name=)", wepStatus, "endpoint"},
      {"workload endpoint status no region", WorkloadEndpointStatusKey{"n", "o", "w", "e", ""}, "", "",
       "WorkloadEndpointStatus(hostname=n, orchestrator=o, workload=w, name=e)", wepStatus, "regionString"},
      {"active report", ActiveStatusReportKey{"node1", "region-a"}, "/nerova/tovak/v2/region-a/host/node1/status", "",
       "StatusReport(hostname=node1)", report},
      {"active report host first", ActiveStatusReportKey{"", "a/b"}, "", "", "StatusReport(hostname=)", report,
       "hostname"},
      {"active report no region", ActiveStatusReportKey{"node1", ""}, "", "", "StatusReport(hostname=node1)", report,
       "regionString"},
      {"last report", LastStatusReportKey{"node1", "region-a"},
       "/nerova/tovak/v2/region-a/host/node1/last_reported_status", "", "StatusReport(hostname=node1)", report},
      {"last report no host", LastStatusReportKey{"", "r"}, "", "", "StatusReport(hostname=)", report, "hostname"},
      {"last report no region", LastStatusReportKey{"n", ""}, "", "", "StatusReport(hostname=n)", report,
       "regionString"},
      {"profile", ProfileKey{"kns.ns1/x%"}, "/nerova/v1/policy/profile/kns.ns1%2fx%25", "",
       "Profile(name=kns.ns1/x%)", profile},
      {"profile no name", ProfileKey{}, "", "", "Profile(name=)", profile, "name"},
      {"profile rules", ProfileRulesKey{ProfileKey{"a/b"}}, "/nerova/v1/policy/profile/a%2fb/rules",
       "/nerova/v1/policy/profile/a%2fb", "ProfileRules(name=a/b)", rules},
      {"profile rules no name", ProfileRulesKey{}, "", "", "ProfileRules(name=)", rules, "name"},
      {"profile labels", ProfileLabelsKey{ProfileKey{"a/b"}}, "/nerova/v1/policy/profile/a%2fb/labels",
       "/nerova/v1/policy/profile/a%2fb", "ProfileLabels(name=a/b)", labels},
      {"profile labels no name", ProfileLabelsKey{}, "", "", "ProfileLabels(name=)", labels, "name"},
      {"tier", TierKey{"default"}, "/nerova/v1/policy/tier/default/metadata", "/nerova/v1/policy/tier/default",
       "Tier(name=default)", tier},
      {"tier unescaped", TierKey{"a/b%"}, "/nerova/v1/policy/tier/a/b%/metadata", "/nerova/v1/policy/tier/a/b%",
       "Tier(name=a/b%)", tier},
      {"tier no name", TierKey{}, "", "", "Tier(name=)", tier, "name"},
      {"network set", NetworkSetKey{"ns1/set-a"}, "/nerova/v1/netset/ns1%2fset-a", "", "NetworkSet(name=ns1/set-a)",
       netset},
      {"network set no name", NetworkSetKey{}, "", "", "NetworkSet(name=)", netset, "name"},
      {"host metadata", HostMetadataKey{"node1"}, "/nerova/v1/host/node1/metadata", "/nerova/v1/host/node1",
       "Node(name=node1)", ValueType::Of<HostMetadata>()},
      {"host metadata no host", HostMetadataKey{}, "", "", "Node(name=)", ValueType::Of<HostMetadata>(), "name"},
      {"wireguard", WireguardKey{"node1"}, "/nerova/v1/host/node1/wireguard", "", "Node(nodename=node1)",
       ValueType::Of<Wireguard>()},
      {"wireguard no node", WireguardKey{}, "", "", "Node(nodename=)", ValueType::Of<Wireguard>(), "name"},
  };
  for (const EndpointKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Text and value type are checked before the branch because they must work for incomplete keys
    // too; an empty HostEndpointKey still prints "HostEndpoint(node=, name=)".
    EXPECT_EQ(c.key.String(), c.text);
    EXPECT_EQ(c.key.GetValueType().value(), c.type);
    // The call succeeds with an empty list for each row, including those whose own path cannot be
    // built.
    EXPECT_TRUE(c.key.DefaultDeleteParentPaths().value().empty());
    auto path = KeyToDefaultPath(c.key);
    auto deletePath = KeyToDefaultDeletePath(c.key);
    if (!c.missing) {
      // ASSERT rather than EXPECT, since the lines below dereference both results. A failure here
      // leaves the whole test, so later rows do not run.
      ASSERT_TRUE(path) << path.error();
      ASSERT_TRUE(deletePath) << deletePath.error();
      EXPECT_EQ(*path, c.path);
      // An empty deletePath falls back to the stored path. The rows that set it delete at a higher
      // level: profile rules are stored under ".../a%2fb/rules" but deleted at ".../a%2fb", which
      // the profile labels share.
      EXPECT_EQ(*deletePath, c.deletePath.empty() ? c.path : c.deletePath);
      continue;
    }
    // The stored and the delete path must name the same identifier, so a key cannot pass one check
    // and fail the other differently.
    ExpectMissingIdentifier(path, *c.missing);
    ExpectMissingIdentifier(deletePath, *c.missing);
  }
}

// A region holding "/" gives the slash error once every identifier is present.
TEST(EndpointKeys, RegionWithSlash) {
  // All other identifiers are filled in, because a missing one would be reported first and hide
  // the slash error.
  const Key keys[] = {ActiveStatusReportKey{"node1", "a/b"}, LastStatusReportKey{"node1", "a/b"},
                      WorkloadEndpointStatusKey{"node1", "k8s", "w", "e", "a/b"}};
  for (const Key& key : keys) {
    SCOPED_TRACE(key.String());
    // Both path builders have to refuse the region: an unescaped "a/b" would add a segment and
    // move the key to another place in the tree.
    for (auto result : {KeyToDefaultPath(key), KeyToDefaultDeletePath(key)}) {
      ASSERT_FALSE(result);
      // A null result from As shows that the error is of another kind, so callers can tell a
      // malformed region from an absent identifier.
      EXPECT_EQ(errors::As<errors::ErrorInsufficientIdentifiers>(result.error()), nullptr);
      EXPECT_EQ(result.error().Message(), "RegionString a/b is invalid because it includes a slash");
    }
  }
  EXPECT_EQ(ErrorSlashInRegionString("x/y").Message(), "RegionString x/y is invalid because it includes a slash");
}

// Namespaces of workload endpoints and network sets, and the endpoint marker's host.
TEST(EndpointKeys, NamespacesAndHosts) {
  // The namespace is the part before the first "/", so "a/b/c" gives "a" and a name without a
  // slash gives "". The extra parentheses keep the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ((WorkloadEndpointKey{"n", "k8s", "ns1/pod-a", "eth0"}.GetNamespace()), "ns1");
  EXPECT_EQ((WorkloadEndpointKey{"n", "k8s", "pod-a", "eth0"}.GetNamespace()), "");
  EXPECT_EQ((WorkloadEndpointKey{"n", "k8s", "a/b/c", "eth0"}.GetNamespace()), "a");
  EXPECT_EQ(NetworkSetKey{"ns1/set-a"}.GetNamespace(), "ns1");
  EXPECT_EQ(NetworkSetKey{"set-a"}.GetNamespace(), "");
  // A leading slash leaves nothing before it, so the result is the same empty string as for a name
  // with no slash at all.
  EXPECT_EQ(NetworkSetKey{"/set-a"}.GetNamespace(), "");

  // Held as Key, so that IsEndpointKey and Host are exercised through the general type and not on
  // the concrete structs.
  const Key wep = WorkloadEndpointKey{"node1", "k8s", "ns1/pod-a", "eth0"};
  const Key hep = HostEndpointKey{"node2", "eth0"};
  EXPECT_TRUE(wep.IsEndpointKey());
  EXPECT_EQ(wep.Host(), "node1");
  EXPECT_TRUE(hep.IsEndpointKey());
  EXPECT_EQ(hep.Host(), "node2");
  // Having a node is not enough to count as an endpoint key; this is the run-time counterpart of
  // the static_assert at the top.
  EXPECT_FALSE(Key(HostEndpointStatusKey{"node1", "eth0"}).IsEndpointKey());
}

// The status list roots narrow field by field, each only while the earlier ones are set.
TEST(EndpointKeys, StatusListOptionRoots) {
  struct HostCase {
    HostEndpointStatusListOptions options;
    std::string root;
  };
  // A name without a node is ignored: {"", "eth0"} gives the same root as no options, because the
  // node comes before the name in the path and a prefix cannot skip it.
  const HostCase hostCases[] = {
      {{}, "/nerova/tovak/v1/host"},
      {{"", "eth0"}, "/nerova/tovak/v1/host"},
      {{"node1", ""}, "/nerova/tovak/v1/host/node1/endpoint"},
      {{"node1", "a/b%"}, "/nerova/tovak/v1/host/node1/endpoint/a%2fb%25"},
  };
  for (const HostCase& c : hostCases) {
    EXPECT_EQ(c.options.DefaultPathRoot(), c.root);
  }
  struct WorkloadCase {
    WorkloadEndpointStatusListOptions options;
    std::string root;
  };
  // The region is the last field of the options but the first in the path, so without it the root
  // stays at "/nerova/tovak/v2/" however many other fields are set. A gap stops the narrowing:
  // with node1 and k8s but no workload, the root ends at "k8s" and the name "e" is dropped.
  const WorkloadCase workloadCases[] = {
      {{}, "/nerova/tovak/v2/"},
      {{"node1", "k8s", "w", "e", ""}, "/nerova/tovak/v2/"},
      {{"", "", "", "", "r1"}, "/nerova/tovak/v2/r1/host"},
      {{"node1", "", "", "", "r1"}, "/nerova/tovak/v2/r1/host/node1/workload"},
      {{"", "k8s", "w", "e", "r1"}, "/nerova/tovak/v2/r1/host"},
      {{"node1", "k8s", "", "e", "r1"}, "/nerova/tovak/v2/r1/host/node1/workload/k8s"},
      {{"node1", "k8s", "ns1/pod-a", "", "r1"}, "/nerova/tovak/v2/r1/host/node1/workload/k8s/ns1%2fpod-a/endpoint"},
      {{"node1", "k8s", "ns1/pod-a", "eth0", "r1"},
       "/nerova/tovak/v2/r1/host/node1/workload/k8s/ns1%2fpod-a/endpoint/eth0"},
  };
  for (const WorkloadCase& c : workloadCases) {
    EXPECT_EQ(c.options.DefaultPathRoot(), c.root);
  }
  // With every field set the root is the one key's stored path.
  EXPECT_EQ(workloadCases[7].root,
            (WorkloadEndpointStatusKey{"node1", "k8s", "ns1/pod-a", "eth0", "r1"}.DefaultPath().value()));
  // Both comparisons pick the last, fully set row of their table by index, so adding or removing a
  // row above it means updating the index.
  EXPECT_EQ(hostCases[3].root, (HostEndpointStatusKey{"node1", "a/b%"}.DefaultPath().value()));
}

// One JSON record per value family decodes into the key's value type; profile labels read a
// map (absent for null); bytes that do not decode give an error and a warning.
TEST(EndpointKeys, DecodesValues) {
  // ParseValue is called on the concrete key, and the key's type alone picks the record to decode
  // into; the JSON carries no type name.
  auto wep = WorkloadEndpointKey{"n", "k8s", "w", "e"}.ParseValue(R"({"state":"active","name":"cali1"})");
  ASSERT_TRUE(wep) << wep.error();
  // Get returns a pointer, so it is checked before the field is read through it.
  ASSERT_NE(wep->Get<WorkloadEndpoint>(), nullptr);
  EXPECT_EQ(wep->Get<WorkloadEndpoint>()->name, "cali1");

  auto hep = HostEndpointKey{"n", "e"}.ParseValue(R"({"name":"eth0"})");
  ASSERT_TRUE(hep) << hep.error();
  EXPECT_EQ(hep->Get<HostEndpoint>()->name, "eth0");

  // An empty key decodes as well as a full one. Identifiers matter for building paths, not for
  // reading values.
  auto status = WorkloadEndpointStatusKey{}.ParseValue(R"({"status":"up"})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->Get<WorkloadEndpointStatus>()->status, "up");
  EXPECT_EQ(HostEndpointStatusKey{}.ParseValue(R"({"status":"down"})")->Get<HostEndpointStatus>()->status, "down");

  auto report = LastStatusReportKey{}.ParseValue(R"({"time":"t","uptime":1.5,"first_update":true})");
  ASSERT_TRUE(report) << report.error();
  // The JSON name and the member name differ here: "uptime" fills uptimeSeconds.
  EXPECT_EQ(report->Get<StatusReport>()->uptimeSeconds, 1.5);
  // An object with no fields is valid input and still yields a record, unlike the empty text tried
  // at the end of this test.
  EXPECT_NE(ActiveStatusReportKey{}.ParseValue("{}")->Get<StatusReport>(), nullptr);

  auto labels = ProfileLabelsKey{ProfileKey{"p"}}.ParseValue(R"({"b":"2","a":"1"})");
  ASSERT_TRUE(labels) << labels.error();
  ASSERT_NE(labels->Get<ProfileLabels>(), nullptr);
  // The input lists "b" before "a", yet the result equals a map written the other way round, so
  // the order in the JSON does not affect equality.
  EXPECT_EQ(*labels->Get<ProfileLabels>(), (ProfileLabels{{{"a", "1"}, {"b", "2"}}}));
  auto none = ProfileLabelsKey{ProfileKey{"p"}}.ParseValue("null");
  ASSERT_TRUE(none) << none.error();
  // Two levels are at work: decoding succeeds and Get finds a ProfileLabels, but that value is
  // itself an empty optional. A null is therefore not a decoding error.
  EXPECT_EQ(*none->Get<ProfileLabels>(), std::nullopt);

  EXPECT_NE(ProfileKey{"p"}.ParseValue(R"({"Labels":{"a":"1"}})")->Get<Profile>(), nullptr);
  EXPECT_NE(ProfileRulesKey{}.ParseValue(R"({"inbound_rules":[]})")->Get<ProfileRules>(), nullptr);
  // The integer 10 in the JSON is read into a floating-point order.
  EXPECT_EQ(TierKey{"t"}.ParseValue(R"({"order":10})")->Get<Tier>()->order, 10.0);
  EXPECT_NE(NetworkSetKey{"s"}.ParseValue(R"({"nets":["10.0.0.0/8"]})")->Get<NetworkSet>(), nullptr);
  EXPECT_NE(HostMetadataKey{"n"}.ParseValue("{}")->Get<HostMetadata>(), nullptr);
  EXPECT_EQ(WireguardKey{"n"}.ParseValue(R"({"publicKey":"k"})")->Get<Wireguard>()->publicKey, "k");

  // The capture has to exist before the failing call, or the warning would be written before
  // anything collects it.
  platform::log::LogCapture capture;
  // The text is well-formed JSON, but a label value must be a string, so the number 1 makes the
  // decoding fail.
  auto bad = ProfileLabelsKey{ProfileKey{"p1"}}.ParseValue(R"({"a":1})");
  EXPECT_FALSE(bad);
  const std::string lines = capture.Lines();
  EXPECT_NE(lines.find("level=warning"), std::string::npos) << lines;
  // The warning carries the key's text form, which lets a reader of the log find the bad record.
  EXPECT_NE(lines.find("Failed to unmarshal ProfileLabels(name=p1)"), std::string::npos) << lines;
  // An array where an object is expected and a completely empty input both count as failures, not
  // as default records.
  EXPECT_FALSE(WorkloadEndpointKey{}.ParseValue("[]"));
  EXPECT_FALSE(TierKey{}.ParseValue(""));
}

// Keys of this family serve as hash-map keys, by type and fields.
TEST(EndpointKeys, UsableAsHashMapKeys) {
  // The first four entries share the name "p" and the next two share both fields, so only the
  // key's type keeps them apart.
  absl::flat_hash_map<Key, int> seen;
  seen[ProfileKey{"p"}] = 1;
  seen[ProfileRulesKey{ProfileKey{"p"}}] = 2;
  seen[ProfileLabelsKey{ProfileKey{"p"}}] = 3;
  seen[TierKey{"p"}] = 4;
  seen[ActiveStatusReportKey{"n", "r"}] = 5;
  seen[LastStatusReportKey{"n", "r"}] = 6;
  seen[WorkloadEndpointStatusKey{"n", "o", "w", "e", "r1"}] = 7;
  // Differs from the entry above in the region alone. The text form leaves the region out and is
  // equal for both, so it could not stand in for the key in a map.
  seen[WorkloadEndpointStatusKey{"n", "o", "w", "e", "r2"}] = 8;
  EXPECT_EQ(seen.size(), 8u);
  // Lookups build fresh keys, which shows that matching goes by content. Using at() instead of
  // operator[] avoids adding an entry when a key is not found.
  EXPECT_EQ(seen.at(ProfileRulesKey{ProfileKey{"p"}}), 2);
  EXPECT_EQ(seen.at(LastStatusReportKey{"n", "r"}), 6);
  EXPECT_EQ(seen.at(WorkloadEndpointStatusKey{"n", "o", "w", "e", "r2"}), 8) << "the region is part of the key";
}

}  // namespace
}  // namespace nerova::backend::model
