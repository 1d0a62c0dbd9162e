// The resource registry, v3 resource keys and their list options.
#include "lib/backend/model/resource.h"

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/bgp_peer.h"
#include "api/cluster_information.h"
#include "api/host_endpoint.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/ipreservation.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/node_status.h"
#include "api/profile.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/apis/internalapi/node.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/std/errors/panic.h"
#include "platform/k8s/core/service.h"
#include "platform/k8s/discovery/endpoint_slice.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/log/faulty_writer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

namespace nerova::backend::model {
namespace {

namespace internalapi = apis::internalapi;
namespace k8s = platform::k8s;

// Tests the path from a kind's text to its registry entry, from there to storage paths and decoded
// records, and back from a listed path to a key. Most tests are tables of rows run through one
// loop, with SCOPED_TRACE naming the row that fails. Expected paths are built from this root,
// which ends in a slash so that a plural can follow directly. Two behaviours recur in the tables:
// kind look-up ignores case, while the test for a namespaced kind does not. Some tests also
// capture log output, and one changes the global log level and restores it.
const std::string kRoot = "/nerova/resources/v3/nerova.dev/";

// The object metadata of any decoded record, or null when value holds no T.
template <class T>
const k8s::meta::ObjectMeta* MetaOf(const Value& value) {
  const T* record = value.Get<T>();
  return record != nullptr ? &record->metadata : nullptr;
}

// Every registered kind: plural, scope, the path of a sample key, and the record decoded.
TEST(ResourceRegistry, EveryKind) {
  // The record type is known only at compile time, so each row carries a MetaOf instantiation as a
  // function pointer; that lets one loop read the metadata of every type.
  struct Row {
    std::string kind;
    std::string plural;
    bool namespaced;
    ValueType type;
    const k8s::meta::ObjectMeta* (*meta)(const Value&);
  };
  // A kind added to the registry needs a row here, because the loop checks only the kinds listed.
  const Row rows[] = {
      {"BGPPeer", "bgppeers", false, ValueType::Of<api::BGPPeer>(), MetaOf<api::BGPPeer>},
      {"BGPConfiguration", "bgpconfigurations", false, ValueType::Of<api::BGPConfiguration>(),
       MetaOf<api::BGPConfiguration>},
      {"ClusterInformation", "clusterinformations", false, ValueType::Of<api::ClusterInformation>(),
       MetaOf<api::ClusterInformation>},
      {"TovakConfiguration", "tovakconfigurations", false, ValueType::Of<api::TovakConfiguration>(),
       MetaOf<api::TovakConfiguration>},
      {"GlobalNetworkPolicy", "globalnetworkpolicies", false, ValueType::Of<api::GlobalNetworkPolicy>(),
       MetaOf<api::GlobalNetworkPolicy>},
      {"StagedGlobalNetworkPolicy", "stagedglobalnetworkpolicies", false,
       ValueType::Of<api::StagedGlobalNetworkPolicy>(), MetaOf<api::StagedGlobalNetworkPolicy>},
      {"HostEndpoint", "hostendpoints", false, ValueType::Of<api::HostEndpoint>(), MetaOf<api::HostEndpoint>},
      {"GlobalNetworkSet", "globalnetworksets", false, ValueType::Of<api::GlobalNetworkSet>(),
       MetaOf<api::GlobalNetworkSet>},
      {"IPPool", "ippools", false, ValueType::Of<api::IPPool>(), MetaOf<api::IPPool>},
      {"IPReservation", "ipreservations", false, ValueType::Of<api::IPReservation>(), MetaOf<api::IPReservation>},
      {"NetworkPolicy", "networkpolicies", true, ValueType::Of<api::NetworkPolicy>(), MetaOf<api::NetworkPolicy>},
      {"StagedNetworkPolicy", "stagednetworkpolicies", true, ValueType::Of<api::StagedNetworkPolicy>(),
       MetaOf<api::StagedNetworkPolicy>},
      {"StagedKubernetesNetworkPolicy", "stagedkubernetesnetworkpolicies", true,
       ValueType::Of<api::StagedKubernetesNetworkPolicy>(), MetaOf<api::StagedKubernetesNetworkPolicy>},
      {"KubernetesEndpointSlice", "kubernetesendpointslices", true, ValueType::Of<k8s::discovery::EndpointSlice>(),
       MetaOf<k8s::discovery::EndpointSlice>},
      {"NetworkSet", "networksets", true, ValueType::Of<api::NetworkSet>(), MetaOf<api::NetworkSet>},
      {"Tier", "tiers", false, ValueType::Of<api::Tier>(), MetaOf<api::Tier>},
      {"NerovaNodeStatus", "nerovanodestatuses", false, ValueType::Of<api::NerovaNodeStatus>(),
       MetaOf<api::NerovaNodeStatus>},
      {"Profile", "profiles", false, ValueType::Of<api::Profile>(), MetaOf<api::Profile>},
      {"KubeControllersConfiguration", "kubecontrollersconfigurations", false,
       ValueType::Of<api::KubeControllersConfiguration>(), MetaOf<api::KubeControllersConfiguration>},
      {"BGPFilter", "bgpfilters", false, ValueType::Of<api::BGPFilter>(), MetaOf<api::BGPFilter>},
      {"IPAMConfiguration", "ipamconfigurations", false, ValueType::Of<api::IPAMConfiguration>(),
       MetaOf<api::IPAMConfiguration>},
      {"Node", "nodes", false, ValueType::Of<internalapi::Node>(), MetaOf<internalapi::Node>},
      {"WorkloadEndpoint", "workloadendpoints", true, ValueType::Of<internalapi::WorkloadEndpoint>(),
       MetaOf<internalapi::WorkloadEndpoint>},
      {"IPAMConfig", "ipamconfigs", false, ValueType::Of<internalapi::IPAMConfig>(), MetaOf<internalapi::IPAMConfig>},
      // The internal record, not the served kind of the same name.
      {"BlockAffinity", "blockaffinities", false, ValueType::Of<internalapi::BlockAffinity>(),
       MetaOf<internalapi::BlockAffinity>},
      {"LiveMigration", "livemigrations", true, ValueType::Of<internalapi::LiveMigration>(),
       MetaOf<internalapi::LiveMigration>},
      {"KubernetesService", "kubernetesservice", true, ValueType::Of<k8s::core::Service>(), MetaOf<k8s::core::Service>},
      {"KubernetesNetworkPolicy", "kubernetesnetworkpolicies", true, ValueType::Of<api::NetworkPolicy>(),
       MetaOf<api::NetworkPolicy>},
      {"KubernetesClusterNetworkPolicy", "kubernetesclusternetworkpolicies", false,
       ValueType::Of<api::GlobalNetworkPolicy>(), MetaOf<api::GlobalNetworkPolicy>},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    // The look-ups by kind, by plural and by lower-cased kind must all yield this same pointer,
    // not merely equal entries.
    const ResourceInfo* info = ResourceInfoForKind(row.kind);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Kind(), row.kind);
    EXPECT_EQ(info->Plural(), row.plural);
    EXPECT_EQ(info->TypeOf(), row.type);
    EXPECT_EQ(ResourceInfoForPlural(row.plural), info);
    EXPECT_EQ(ResourceInfoForKind(info->KindLower()), info);
    EXPECT_EQ(IsNamespaced(row.kind), row.namespaced);

    // The namespace is set even for cluster-wide kinds, to show that it is left out of their
    // paths: BGPPeer gives "bgppeers/n1", while NetworkPolicy gives "networkpolicies/ns1/n1".
    const ResourceKey key{.name = "n1", .namespaceName = "ns1", .kind = row.kind};
    EXPECT_EQ(key.DefaultPath().value(), kRoot + row.plural + (row.namespaced ? "/ns1/n1" : "/n1"));
    // No kind has a separate delete path, so deleting a record addresses the same path as reading
    // it.
    EXPECT_EQ(key.DefaultDeletePath().value(), key.DefaultPath().value());
    EXPECT_EQ(key.GetValueType().value(), row.type);
    EXPECT_EQ(key.String(), row.kind + (row.namespaced ? "(ns1/n1)" : "(n1)"));

    // Goes through the key, which finds the entry by its kind; the call on info further down uses
    // the entry's own decoder.
    auto value = key.ParseValue(R"({"metadata":{"name":"n1","namespace":"ns1","labels":{"a":"b"}}})");
    ASSERT_TRUE(value) << value.error();
    const k8s::meta::ObjectMeta* meta = row.meta(*value);
    // Null here means that the value was decoded into another type than the row names.
    ASSERT_NE(meta, nullptr) << value->TypeName();
    EXPECT_EQ(meta->name, "n1");
    EXPECT_EQ(meta->labels.at("a"), "b");
    // The name in the bytes differs from the key's "n1", which shows that the record's name comes
    // from the stored value and not from the key.
    auto direct = info->ParseValue(key, R"({"metadata":{"name":"n2"}})");
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(row.meta(*direct)->name, "n2");
  }
  // IPAM blocks and handles live under v1 keys; plurals are looked up exactly.
  for (const char* kind : {"IPAMBlock", "IPAMHandle", "", "NetworkPolicies", "Foo"}) {
    EXPECT_EQ(ResourceInfoForKind(kind), nullptr) << kind;
  }
  // The spelling passed to Register is not kept: the plural is stored as "bgpfilters", and the
  // look-up does not fold the case of its argument.
  EXPECT_EQ(ResourceInfoForPlural("BGPFilters"), nullptr);
  // A lower-cased kind is no plural; the two maps are separate.
  EXPECT_EQ(ResourceInfoForPlural("networkpolicy"), nullptr);
  EXPECT_EQ(ResourceInfoForKind("nETWORKpOLICY"), ResourceInfoForKind("NetworkPolicy"));
  // With 200 characters this is beyond kMaxKindLength (64), so it cannot name an entry and must
  // give null instead of failing.
  EXPECT_EQ(ResourceInfoForKind(std::string(200, 'a')), nullptr);
  // The namespaced test is exact, case included.
  EXPECT_FALSE(IsNamespaced("networkpolicy"));
  // The trailing blank matters, as nothing is trimmed before the comparison.
  EXPECT_FALSE(IsNamespaced("NetworkPolicy "));
  EXPECT_FALSE(IsNamespaced(""));
}

// Paths and text forms of keys the registry treats specially, and unregistered kinds.
TEST(ResourceKey, EdgeCases) {
  // The text doubles as the trace label of the row.
  struct Case {
    ResourceKey key;
    std::string path;
    std::string text;
  };
  // Names are pasted into paths unchecked: an empty one leaves a trailing slash, "a/b" adds a
  // segment, and an empty namespace on a namespaced kind leaves "//".
  const Case cases[] = {
      {{.name = "allow-dns", .namespaceName = "default", .kind = "NetworkPolicy"},
       kRoot + "networkpolicies/default/allow-dns",
       "NetworkPolicy(default/allow-dns)"},
      // A kind in another case finds its entry but counts as cluster-wide.
      {{.name = "allow-dns", .namespaceName = "default", .kind = "networkpolicy"},
       kRoot + "networkpolicies/allow-dns",
       "networkpolicy(allow-dns)"},
      {{.name = "f1", .kind = "BGPFilter"}, kRoot + "bgpfilters/f1", "BGPFilter(f1)"},
      {{.name = "dns", .namespaceName = "kube-system", .kind = "KubernetesService"},
       kRoot + "kubernetesservice/kube-system/dns",
       "KubernetesService(kube-system/dns)"},
      {{.name = "x", .kind = "NetworkPolicy"}, kRoot + "networkpolicies//x", "NetworkPolicy(/x)"},
      {{.name = "security", .namespaceName = "ignored", .kind = "Tier"}, kRoot + "tiers/security", "Tier(security)"},
      {{.kind = "Tier"}, kRoot + "tiers/", "Tier()"},
      {{.name = "a/b", .kind = "Tier"}, kRoot + "tiers/a/b", "Tier(a/b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = c.key.DefaultPath();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, c.path);
    EXPECT_EQ(c.key.String(), c.text);
    // GetNamespace returns the field as set, even where path and text leave it out, as for the
    // Tier key with namespace "ignored".
    EXPECT_EQ(c.key.GetNamespace(), c.key.namespaceName);
  }

  // An unregistered kind is not namespaced either, so the messages below show "Foo(x)" without the
  // "ns".
  const ResourceKey foo{.name = "x", .namespaceName = "ns", .kind = "Foo"};
  // The third path comes through the type-erased Key, which must pass on the same error as the
  // ResourceKey it wraps.
  for (auto path : {foo.DefaultPath(), foo.DefaultDeletePath(), Key(foo).DefaultPath()}) {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Message(), "couldn't convert key: Foo(x)");
  }
  auto type = foo.GetValueType();
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().Message(), "unknown resource kind: Foo");
  // The bytes are valid JSON, so the error can only come from the unknown kind.
  auto value = foo.ParseValue("{}");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(), "unknown resource kind: Foo");
}

// Stored policies get their name restored; other records are returned as stored.
TEST(ResourceKey, ParseValueRestoresPolicyNames) {
  // Prefix and tier agree here, which is the case in which "default." is stripped and "allow"
  // remains.
  const std::string defaultAllow = R"({"metadata":{"name":"default.allow"},"spec":{"tier":"default","order":10}})";
  // The annotation's value is itself a JSON text, hence the escaped quotes inside the raw string.
  // Its name "real" wins over the stored "default.p".
  const std::string metadata =
      R"({"metadata":{"name":"default.p","annotations":{"nerova.dev/metadata":"{\"name\":\"real\"}","keep":"me"}},)"
      R"("spec":{"tier":"t1","order":10}})";
  struct Case {
    std::string kind;
    std::string stored;
    std::string name;
    std::map<std::string, std::string> annotations;
  };
  // The same stored bytes run through several kinds, so a differing result comes from the entry's
  // type. The row with tier "t1" shows that the prefix alone is not enough for stripping.
  const Case cases[] = {
      {"GlobalNetworkPolicy", defaultAllow, "allow", {}},
      {"KubernetesClusterNetworkPolicy", defaultAllow, "allow", {}},
      {"NetworkPolicy", defaultAllow, "allow", {}},
      {"KubernetesNetworkPolicy", defaultAllow, "allow", {}},
      {"StagedNetworkPolicy", defaultAllow, "allow", {}},
      {"StagedGlobalNetworkPolicy", defaultAllow, "allow", {}},
      {"StagedKubernetesNetworkPolicy", defaultAllow, "default.allow", {}},
      {"GlobalNetworkPolicy", R"({"metadata":{"name":"default.allow"},"spec":{"tier":"t1"}})", "default.allow", {}},
      {"NetworkPolicy", metadata, "real", {{"keep", "me"}}},
      {"Tier", R"({"metadata":{"name":"default.allow"}})", "default.allow", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.stored);
    // The key's name "k" appears in no expectation: the restored name is worked out from the
    // record, not from the key.
    const ResourceKey key{.name = "k", .namespaceName = "ns", .kind = c.kind};
    auto value = key.ParseValue(c.stored);
    ASSERT_TRUE(value) << value.error();
    const k8s::meta::ObjectMeta* meta = nullptr;
    // Get returns null for any type but the one held, so exactly one branch can set meta.
    // KubernetesNetworkPolicy rows also land here, as they decode to the same type.
    if (const auto* np = value->Get<api::NetworkPolicy>()) {
      meta = &np->metadata;
      // Shows that the spec survives the name's restoration. It can be checked for the whole
      // branch because both stored texts used with this type have order 10.
      EXPECT_EQ(np->spec.order, std::optional<double>(10));
    } else if (const auto* gnp = value->Get<api::GlobalNetworkPolicy>()) {
      meta = &gnp->metadata;
    } else if (const auto* snp = value->Get<api::StagedNetworkPolicy>()) {
      meta = &snp->metadata;
    } else if (const auto* sgnp = value->Get<api::StagedGlobalNetworkPolicy>()) {
      meta = &sgnp->metadata;
    } else if (const auto* sknp = value->Get<api::StagedKubernetesNetworkPolicy>()) {
      meta = &sknp->metadata;
    } else if (const auto* tier = value->Get<api::Tier>()) {
      meta = &tier->metadata;
    }
    // Catches a row whose record type has no branch above, before meta is dereferenced.
    ASSERT_NE(meta, nullptr) << value->TypeName();
    EXPECT_EQ(meta->name, c.name);
    // The "nerova.dev/metadata" annotation is used up by the restoration, while "keep" must stay.
    // An annotation left behind would show up here as an extra entry.
    EXPECT_EQ(meta->annotations, c.annotations);
  }

  // The registry entry's own decoder leaves the name as stored.
  auto plain =
      ResourceInfoForKind("GlobalNetworkPolicy")->ParseValue(ResourceKey{.kind = "GlobalNetworkPolicy"}, defaultAllow);
  // Must hold before plain is dereferenced on the next line.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Get<api::GlobalNetworkPolicy>()->metadata.name, "default.allow");

  // A broken metadata annotation fails the decoding; so do bytes that are not the record.
  const ResourceKey policy{.name = "p", .namespaceName = "ns", .kind = "NetworkPolicy"};
  // The annotation's value is a lone "{", so the record itself decodes and only the step that
  // restores the name fails.
  auto broken = policy.ParseValue(R"({"metadata":{"name":"p","annotations":{"nerova.dev/metadata":"{"}}})");
  ASSERT_FALSE(broken);
  // Only the start of the message is compared, since the rest is the JSON parser's own wording.
  EXPECT_EQ(broken.error().Message().rfind("CRD annotation \"nerova.dev/metadata\" contained invalid JSON: ", 0), 0u)
      << broken.error();
  // Opened after the annotation case, so the lines it holds come from the undecodable record
  // alone.
  platform::log::LogCapture capture;
  // This is well-formed JSON, but order is a number and gets the text "first", so decoding into
  // the record fails.
  auto notJson = policy.ParseValue(R"({"spec":{"order":"first"}})");
  ASSERT_FALSE(notJson);
  // The log line names the key in its text form, which is how a bad record can be found in the
  // store.
  EXPECT_NE(capture.Lines().find("Failed to unmarshal NetworkPolicy(ns/p)"), std::string::npos) << capture.Lines();
  EXPECT_NE(capture.Lines().find("level=warning"), std::string::npos) << capture.Lines();
}

// Other kinds decode their whole record.
TEST(ResourceKey, ParseValueOfOtherKinds) {
  // The input carries kind and apiVersion, unlike the samples above, to show that the type fields
  // are decoded too.
  auto pool = ResourceKey{.name = "p1", .kind = "IPPool"}.ParseValue(
      R"({"kind":"IPPool","apiVersion":"nerova.dev/v3","metadata":{"name":"p1"},"spec":{"cidr":"10.0.0.0/16"}})");
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_NE(pool->Get<api::IPPool>(), nullptr);
  EXPECT_EQ(pool->Get<api::IPPool>()->typeMeta.kind, "IPPool");
  EXPECT_EQ(pool->Get<api::IPPool>()->spec.cidr, "10.0.0.0/16");

  auto service = ResourceKey{.name = "dns", .namespaceName = "kube-system", .kind = "KubernetesService"}.ParseValue(
      R"({"metadata":{"name":"dns","namespace":"kube-system"},"spec":{"clusterIP":"10.96.0.10"}})");
  ASSERT_TRUE(service) << service.error();
  ASSERT_NE(service->Get<k8s::core::Service>(), nullptr);
  EXPECT_EQ(service->Get<k8s::core::Service>()->spec.clusterIP, "10.96.0.10");
  // The JSON field "namespace" ends up in the member namespaceName.
  EXPECT_EQ(service->Get<k8s::core::Service>()->metadata.namespaceName, "kube-system");
}

// Path roots of list options, and when their last segment is a partial name.
TEST(ResourceListOptions, RootsAndPrefixSegments) {
  // The flag is expected to be true only where the root ends in a name that may be incomplete.
  struct Case {
    ResourceListOptions options;
    std::string root;
    bool lastSegmentIsPrefix;
  };
  // With name "web", namespace "ns1" and prefix set, the root ends in "web", which also stands for
  // "web-2", so the flag is true. With only "ns1" and prefix set, the root ends in a whole
  // namespace and the flag is false.
  const Case cases[] = {
      {{.kind = "NetworkPolicy"}, kRoot + "networkpolicies", false},
      // Without a namespace, a namespaced kind's root carries no name.
      {{.name = "web", .kind = "NetworkPolicy", .prefix = true}, kRoot + "networkpolicies", false},
      {{.name = "web", .namespaceName = "ns1", .kind = "NetworkPolicy", .prefix = true},
       kRoot + "networkpolicies/ns1/web",
       true},
      {{.name = "web", .namespaceName = "ns1", .kind = "NetworkPolicy"}, kRoot + "networkpolicies/ns1/web", false},
      {{.namespaceName = "ns1", .kind = "NetworkPolicy", .prefix = true}, kRoot + "networkpolicies/ns1", false},
      {{.name = "a", .kind = "Tier", .prefix = true}, kRoot + "tiers/a", true},
      {{.name = "a", .kind = "Tier"}, kRoot + "tiers/a", false},
      {{.name = "a", .namespaceName = "ns", .kind = "Tier"}, kRoot + "tiers/a", false},
      {{.name = "f", .kind = "bgpfilter", .prefix = true}, kRoot + "bgpfilters/f", true},
      // A lower-case kind counts as cluster-wide: the namespace is left out of the root.
      {{.name = "web", .namespaceName = "ns1", .kind = "networkpolicy", .prefix = true},
       kRoot + "networkpolicies/web",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.String());
    EXPECT_EQ(c.options.DefaultPathRoot(), c.root);
    // The free function must agree with the member for the same options.
    EXPECT_EQ(ListOptionsToDefaultPathRoot(c.options), c.root);
    EXPECT_EQ(c.options.IsLastSegmentPrefix(), c.lastSegmentIsPrefix);
  }
}

// Listed paths match the options' pattern exactly, then their plural, namespace and name.
TEST(ResourceListOptions, KeyFromDefaultPath) {
  // It has no namespace, so paths from any namespace pass, but the name prefix still filters:
  // "ns1/web-2" and "ns2/web" match, "ns1/api" does not.
  const ResourceListOptions webPrefix{.name = "web", .kind = "NetworkPolicy", .prefix = true};
  const ResourceListOptions ns1{.namespaceName = "ns1", .kind = "NetworkPolicy"};
  // Without the prefix flag the name must match in full, so "tiers/ab" is refused although it
  // begins with "a".
  const ResourceListOptions tierA{.name = "a", .kind = "Tier"};
  const ResourceListOptions lower{.kind = "networkpolicy"};
  struct Case {
    const ResourceListOptions* options;
    std::string path;
    // An empty optional means that the path must be refused.
    std::optional<ResourceKey> want;
  };
  // Most refused paths differ from an accepted one in a single way, such as an extra segment, an
  // empty segment, a missing leading slash or another letter case. The "nerovaxdev" row makes sure
  // the dot in the group is compared literally and not as a wildcard.
  const Case cases[] = {
      {&webPrefix, kRoot + "networkpolicies/ns1/web-2", ResourceKey{"web-2", "ns1", "NetworkPolicy"}},
      {&webPrefix, kRoot + "networkpolicies/ns2/web", ResourceKey{"web", "ns2", "NetworkPolicy"}},
      {&webPrefix, kRoot + "networkpolicies/ns1/api", std::nullopt},
      {&webPrefix, kRoot + "networkpolicies/ns1/we", std::nullopt},
      {&ns1, kRoot + "networkpolicies/ns1/x", ResourceKey{"x", "ns1", "NetworkPolicy"}},
      {&ns1, kRoot + "networkpolicies/ns2/x", std::nullopt},
      {&ns1, kRoot + "networkpolicies/ns1", std::nullopt},
      {&ns1, kRoot + "networkpolicies/ns1/x/y", std::nullopt},
      {&ns1, kRoot + "networkpolicies/ns1/x/", std::nullopt},
      {&ns1, kRoot + "networkpolicies/ns1//x", std::nullopt},
      {&ns1, kRoot + "networkpolicies//x", std::nullopt},
      {&ns1, kRoot.substr(1) + "networkpolicies/ns1/x", std::nullopt},
      {&ns1, kRoot + "NetworkPolicies/ns1/x", std::nullopt},
      {&ns1, kRoot + "stagednetworkpolicies/ns1/x", std::nullopt},
      {&ns1, "/nerova/resources/v3/nerovaxdev/networkpolicies/ns1/x", std::nullopt},
      {&ns1, "/nerova/resources/v3/nerova.dev.x/networkpolicies/ns1/x", std::nullopt},
      {&ns1, "//nerova/resources/v3/nerova.dev/networkpolicies/ns1/x", std::nullopt},
      // Segments are taken as they stand: nothing is unescaped.
      {&ns1, kRoot + "networkpolicies/ns1/a%2fb", ResourceKey{"a%2fb", "ns1", "NetworkPolicy"}},
      {&ns1, kRoot + "networkpolicies/ns1/a\nb", ResourceKey{"a\nb", "ns1", "NetworkPolicy"}},
      {&tierA, kRoot + "tiers/a", ResourceKey{"a", "", "Tier"}},
      {&tierA, kRoot + "tiers/ab", std::nullopt},
      {&tierA, kRoot + "tiers/a/", std::nullopt},
      {&tierA, kRoot + "tiers/ns/a", std::nullopt},
      {&tierA, kRoot + "tiers", std::nullopt},
      // A lower-case kind counts as cluster-wide and keeps its spelling in the key.
      {&lower, kRoot + "networkpolicies/x", ResourceKey{"x", "", "networkpolicy"}},
      {&lower, kRoot + "networkpolicies/ns1/x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options->String() + " " + c.path);
    const std::optional<Key> key = c.options->KeyFromDefaultPath(c.path);
    if (!c.want) {
      // The streamed text is evaluated only when the expectation fails, that is when key holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(key.has_value()) << key->String();
      // An expected refusal ends here, because the checks below dereference key and want.
      continue;
    }
    ASSERT_TRUE(key.has_value());
    ASSERT_NE(key->Get<ResourceKey>(), nullptr);
    EXPECT_EQ(*key->Get<ResourceKey>(), *c.want);
    // The type-erased list options must find the same key as the concrete ones.
    EXPECT_EQ(ListInterface(*c.options).KeyFromDefaultPath(c.path), key);
  }
}

// The path matcher accepts exactly what the anchored pattern of "[^/]+" segments accepts.
TEST(ResourceListOptions, MatcherAgreesWithPattern) {
  // Latin-1, so that "[^/]" matches any byte but "/", invalid UTF-8 included, as a path
  // segment may hold.
  RE2::Options options;
  // Has to be set before the patterns are compiled, since RE2 takes its options in the
  // constructor.
  options.set_encoding(RE2::Options::EncodingLatin1);
  // "[.]" matches only a dot, and each "[^/]+" needs at least one byte, so empty segments are
  // refused.
  const RE2 namespacedPattern("^/nerova/resources/v3/nerova[.]dev/([^/]+)/([^/]+)/([^/]+)$", options);
  const RE2 globalPattern("^/nerova/resources/v3/nerova[.]dev/([^/]+)/([^/]+)$", options);
  ASSERT_TRUE(namespacedPattern.ok() && globalPattern.ok());
  // Neither option sets a name or namespace, so only the path's shape and its plural decide the
  // outcome.
  const ResourceListOptions namespaced{.kind = "NetworkPolicy"};
  const ResourceListOptions global{.kind = "Tier"};
  // Only the first head is right. The others lack the leading slash, lack the slash after the
  // group, have a byte in front, or replace the group's dot.
  const std::string heads[] = {kRoot, kRoot.substr(1), "/nerova/resources/v3/nerova.dev", "x" + kRoot,
                               "/nerova/resources/v3/nerovaXdev/"};
  // Three pieces are joined after the plural, giving 7 * 7 * 7 = 343 tails for each head and
  // plural, or 3430 paths in all. "/a" + "/a" + "" gives a namespace and a name, "/" + "/" + "a"
  // an empty segment, and "\n" checks that a line break counts as an ordinary byte, even at the
  // end.
  const std::string pieces[] = {"", "/", "a", "\n", "a/", "/a", "\xff"};
  for (const std::string& plural : {std::string("networkpolicies"), std::string("tiers")}) {
    for (const std::string& head : heads) {
      for (const std::string& p1 : pieces) {
        for (const std::string& p2 : pieces) {
          for (const std::string& p3 : pieces) {
            const std::string path = head + plural + p1 + p2 + p3;
            SCOPED_TRACE(path);
            std::string capturedPlural, capturedNamespace, capturedName;
            // The pattern accepts any plural, so the expected result compares it as well:
            // "tiers/a/a" has the right shape but is no NetworkPolicy path. The captures are read
            // only after a match, thanks to the order of the operands.
            const bool want =
                RE2::FullMatch(path, namespacedPattern, &capturedPlural, &capturedNamespace, &capturedName) &&
                capturedPlural == "networkpolicies";
            const std::optional<Key> key = namespaced.KeyFromDefaultPath(path);
            // An ASSERT, so the test stops at the first path on which matcher and pattern disagree
            // and reports only that one.
            ASSERT_EQ(key.has_value(), want);
            if (want) {
              EXPECT_EQ(key, Key(ResourceKey{capturedName, capturedNamespace, "NetworkPolicy"}));
            }
            // The same path is also tried as a cluster-wide one: "tiers/a" is refused above for
            // its missing segment but accepted here, with an empty namespace in the key.
            const bool wantGlobal =
                RE2::FullMatch(path, globalPattern, &capturedPlural, &capturedName) && capturedPlural == "tiers";
            const std::optional<Key> globalKey = global.KeyFromDefaultPath(path);
            ASSERT_EQ(globalKey.has_value(), wantGlobal);
            if (wantGlobal) {
              EXPECT_EQ(globalKey, Key(ResourceKey{capturedName, "", "Tier"}));
            }
          }
        }
      }
    }
  }
}

// Each refusal is logged at debug level with its reason; nothing above debug.
TEST(ResourceListOptions, LogsWhyAPathDoesNotMatch) {
  // Here line is a fragment to look for in the captured output, not a complete log line.
  struct Case {
    ResourceListOptions options;
    std::string path;
    std::string line;
  };
  // Each path passes the checks before the one its row is about: the "tiers/ns/x" row has the
  // right number of segments and fails on the plural, and the "ns2" row has the right plural and
  // fails on the namespace.
  const Case cases[] = {
      {{.kind = "NetworkPolicy"}, kRoot + "networkpolicies/x", "Didn't match regex"},
      {{.kind = "NetworkPolicy"}, kRoot + "tiers/ns/x", "Didn't match kind tiers != networkpolicies"},
      {{.namespaceName = "ns1", .kind = "NetworkPolicy"},
       kRoot + "networkpolicies/ns2/x",
       "Didn't match namespace ns1 != ns2"},
      {{.name = "web", .kind = "Tier", .prefix = true},
       kRoot + "tiers/api",
       "Didn't match name prefix web != prefix(api)"},
      {{.name = "web", .kind = "Tier"}, kRoot + "tiers/api", "Didn't match name web != api"},
  };
  // The level is shared by the whole process, so it is saved here and put back at the end for the
  // tests that follow. The loop uses only EXPECT checks, which do not return early, so a failed
  // one still reaches the restoring call.
  const platform::log::Level saved = platform::log::GetLevel();
  platform::log::SetLevel(platform::log::Level::kDebug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture for each row keeps the lines of one refusal from satisfying the next.
    platform::log::LogCapture capture;
    EXPECT_FALSE(c.options.KeyFromDefaultPath(c.path));
    const std::string lines = capture.Lines();
    // The opening line depends on the options' kind and not on the path, so it is the namespaced
    // wording even for "networkpolicies/x", which has too few segments.
    const std::string intro = IsNamespaced(c.options.kind) ? "Get Namespaced Resource key from " + c.path
                                                           : "Get Global Resource key from " + c.path;
    EXPECT_NE(lines.find(intro), std::string::npos) << lines;
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    // A path that does not match is an ordinary result of listing, so it must not raise warnings.
    EXPECT_EQ(lines.find("level=warning"), std::string::npos) << lines;
  }
  platform::log::SetLevel(saved);
}

// The text form of list options.
TEST(ResourceListOptions, Text) {
  struct Case {
    ResourceListOptions options;
    std::string text;
  };
  // An empty name is shown as "*" and the prefix flag adds another, which gives "**" when both
  // apply. Unlike the path, the text shows a namespace even for the cluster-wide Tier. A selector
  // that is set but empty still adds " matching ", with nothing after it.
  const Case cases[] = {
      {{.kind = "NetworkPolicy"}, "NetworkPolicy(*)"},
      {{.name = "web", .namespaceName = "ns", .kind = "NetworkPolicy", .prefix = true}, "NetworkPolicy(ns/web*)"},
      {{.namespaceName = "ns", .kind = "Tier"}, "Tier(ns/*)"},
      {{.kind = "Tier", .prefix = true}, "Tier(**)"},
      {{.kind = "Tier", .labelSelector = k8s::meta::FromLabelSet({{"app", "x"}})}, "Tier(* matching app=x)"},
      {{.name = "a", .kind = "Tier", .labelSelector = k8s::meta::LabelSelector{}}, "Tier(a matching )"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.options.String(), c.text);
  }
  const ResourceListOptions withSelector{.kind = "Tier", .labelSelector = k8s::meta::FromLabelSet({{"a", "b"}})};
  // Guards the dereference on the next line.
  ASSERT_TRUE(withSelector.GetLabelSelector().has_value());
  EXPECT_EQ(withSelector.GetLabelSelector()->matchLabels.at("a"), "b");
  // The selector plays no part in paths.
  EXPECT_EQ(withSelector.DefaultPathRoot(), kRoot + "tiers");
}

// Listing an unregistered kind is a programming error: a panic-level line that throws.
TEST(ResourceListOptions, UnregisteredKindPanics) {
  // Spans both kinds, so the check after the loop needs a panic-level line from either of them.
  platform::log::LogCapture capture;
  for (const char* kind : {"Foo", ""}) {
    const ResourceListOptions options{.kind = kind};
    try {
      (void)options.DefaultPathRoot();
      // Reached only if the call returned normally, which the test must count as a failure.
      ADD_FAILURE() << "no panic for " << kind;
    } catch (const Panic& panic) {
      // The kind is appended as it stands, so for the empty kind the message ends in a blank after
      // the colon.
      EXPECT_EQ(std::string(panic.what()), std::string("Unexpected resource kind: ") + kind);
    }
    // Matching a path also needs the entry, so it panics as well instead of returning an empty
    // optional as it does for a path that merely does not match.
    EXPECT_THROW((void)options.KeyFromDefaultPath(kRoot + "foos/x"), Panic);
  }
  EXPECT_NE(capture.Lines().find("level=panic"), std::string::npos) << capture.Lines();
}

// The registry is built once and read from many threads at the same time.
TEST(ResourceRegistry, ConcurrentReaders) {
  std::vector<std::thread> threads;
  // Sized before the first thread starts and never resized. Each thread writes only its own
  // element, so the counters need no lock.
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value, because the loop variable changes while the threads run.
    threads.emplace_back([t, &found] {
      for (int i = 0; i < 200; ++i) {
        // Alternates between two entries, one of them spelled "networkPolicy", so that the look-up
        // that ignores case runs concurrently too.
        const ResourceKey key{.name = "x", .namespaceName = "ns", .kind = i % 2 ? "networkPolicy" : "NetworkSet"};
        // Covers both the look-up by kind and the path built from the entry. A miss leaves the
        // count below 200, and no gtest check is needed inside the thread.
        if (ResourceInfoForKind(key.kind) != nullptr && key.DefaultPath()) {
          ++found[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    // Joining makes the counts visible to this thread, and a thread still joinable when the vector
    // is destroyed would end the program.
    thread.join();
  }
  for (int count : found) {
    // All 200 rounds must succeed in each thread; a single failed look-up or path shows up as a
    // lower count.
    EXPECT_EQ(count, 200);
  }
}

}  // namespace
}  // namespace nerova::backend::model
