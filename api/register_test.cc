/*
 * Checks the table of kinds, the known-type list, the field-label rules and the once-only
 * registration against expectations written out by hand. Most registration tests build their own
 * scheme, so they start empty and can't disturb each other. The error tests first plant a foreign
 * record under a real kind name, which makes AddToScheme fail in a predictable place. The last
 * test works on the process-wide scheme, whose state outlives it, and so has to put back the rule
 * it replaces.
 */
#include "api/register.h"

#include "api/constants/constants.h"
#include "api/kinds.h"
#include "api/network_policy.h"
#include "api/register_internal.h"
#include "api/tier.h"
#include "lib/std/ascii/ascii.h"
#include "platform/k8s/meta/type_meta.h"
#include "platform/k8s/runtime/scheme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace runtime = platform::k8s::runtime;

// A record that claims the kind name of NetworkPolicy, to drive the registration error path.
struct Impostor {
  platform::k8s::meta::TypeMeta typeMeta{};
  static constexpr auto JsonFields() { return json::Fields("Impostor", json::Inline(&Impostor::typeMeta)); }
};

// Completes a bare kind name with the group version that AddToScheme registers under, giving the
// key the scheme lookups below need.
runtime::GroupVersionKind V3(std::string_view kind) { return SchemeGroupVersion().WithKind(kind); }

// The table of kinds: list kinds, singular names, scopes and status subresources as declared.
TEST(Kinds, Table) {
  ASSERT_EQ(Kinds().size(), 23u);
  std::set<std::string_view> namespaced;
  std::set<std::string_view> withStatus;
  for (const KindInfo& info : Kinds()) {
    SCOPED_TRACE(info.kind);
    EXPECT_EQ(info.listKind, std::string(info.kind) + "List");
    EXPECT_EQ(info.singular, stdx::ascii::ToLower(info.kind));
    // Compares addresses, not contents: the lookup must return the table's own entry. Two entries
    // with one kind name would fail here, as a lookup can return only one of them.
    EXPECT_EQ(FindKind(info.kind), &info);
    if (info.scope == Scope::kNamespaced) {
      namespaced.insert(info.kind);
    }
    if (info.statusSubresource) {
      withStatus.insert(info.kind);
    }
  }
  // Collecting into sets makes these checks independent of table order, and an extra kind fails
  // them just as a missing one does.
  EXPECT_EQ(namespaced, (std::set<std::string_view>{"NetworkPolicy", "NetworkSet", "StagedNetworkPolicy",
                                                    "StagedKubernetesNetworkPolicy"}));
  EXPECT_EQ(withStatus,
            (std::set<std::string_view>{"Tier", "IPPool", "NerovaNodeStatus", "KubeControllersConfiguration"}));
  EXPECT_EQ(FindKind("NetworkPolicy")->shortNames.size(), 2u);
  EXPECT_EQ(FindKind("NetworkPolicy")->shortNames[1], "nerovanetworkpolicy");
  EXPECT_EQ(FindKind("networkpolicy"), nullptr) << "kind names are compared exactly";
}

// Plural and short names of every kind, as their custom-resource definitions declare them.
TEST(Kinds, ResourceNames) {
  // The short names are written as one comma-joined string, so a row stays on one line and their
  // order is checked as well.
  struct Names {
    std::string_view kind, plural, shortNames;
  };
  constexpr Names kWant[] = {
      {"NetworkPolicy", "networkpolicies", "nnp,nerovanetworkpolicy"},
      {"GlobalNetworkPolicy", "globalnetworkpolicies", "gnp,ngnp"},
      {"StagedNetworkPolicy", "stagednetworkpolicies", "snnp,snp"},
      {"StagedGlobalNetworkPolicy", "stagedglobalnetworkpolicies", "sgnp"},
      {"StagedKubernetesNetworkPolicy", "stagedkubernetesnetworkpolicies", "sknp"},
      {"Tier", "tiers", ""},
      {"Profile", "profiles", ""},
      {"NetworkSet", "networksets", ""},
      {"GlobalNetworkSet", "globalnetworksets", "gns"},
      {"IPPool", "ippools", ""},
      {"IPReservation", "ipreservations", ""},
      {"IPAMBlock", "ipamblocks", ""},
      {"IPAMHandle", "ipamhandles", ""},
      {"IPAMConfiguration", "ipamconfigurations", "ipamconfig,ipamconfigs"},
      {"BlockAffinity", "blockaffinities", "affinity,affinities"},
      {"HostEndpoint", "hostendpoints", "hep,heps"},
      {"ClusterInformation", "clusterinformations", "clusterinfo,clusterinfos"},
      {"NerovaNodeStatus", "nerovanodestatuses", ""},
      {"BGPConfiguration", "bgpconfigurations", "bgpconfig,bgpconfigs"},
      {"BGPPeer", "bgppeers", ""},
      {"BGPFilter", "bgpfilters", ""},
      {"TovakConfiguration", "tovakconfigurations", ""},
      {"KubeControllersConfiguration", "kubecontrollersconfigurations", "kcc,kccs"},
  };
  // An assertion rather than an expectation, because the loop indexes both tables with the same i
  // and would run past the shorter one.
  ASSERT_EQ(Kinds().size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    const KindInfo& info = Kinds()[i];
    SCOPED_TRACE(kWant[i].kind);
    EXPECT_EQ(info.kind, kWant[i].kind) << "table order";
    EXPECT_EQ(info.plural, kWant[i].plural);
    std::string shortNames;
    for (std::string_view name : info.shortNames) {
      // The comma goes in front of every name but the first: nnp, then nerovanetworkpolicy, gives
      // "nnp,nerovanetworkpolicy". A kind without short names leaves the string empty.
      shortNames += (shortNames.empty() ? "" : ",") + std::string(name);
    }
    EXPECT_EQ(shortNames, kWant[i].shortNames);
  }
}

// The known-types list: 48 kind/list pairs covering the 23 kinds, BGPFilter twice.
TEST(Register, KnownTypeList) {
  const auto list = KnownTypeList();
  ASSERT_EQ(list.size(), 48u);
  std::set<std::string_view> kinds;
  // Steps over pairs, with the kind at an even index and its list kind right after it. The size of
  // 48 asserted above keeps i + 1 in range.
  for (size_t i = 0; i < list.size(); i += 2) {
    EXPECT_EQ(std::string(list[i + 1].name), std::string(list[i].name) + "List") << "entry " << i;
    kinds.insert(list[i].name);
  }
  // The kinds of the 24 pairs, in registration order.
  constexpr std::string_view kOrder[] = {
      "NetworkPolicy",      "GlobalNetworkPolicy", "GlobalNetworkSet",          "HostEndpoint",
      "IPPool",             "IPReservation",       "BGPConfiguration",          "BGPFilter",
      "BGPPeer",            "Profile",             "TovakConfiguration",        "KubeControllersConfiguration",
      "ClusterInformation", "NetworkSet",          "NerovaNodeStatus",          "IPAMConfiguration",
      "IPAMHandle",         "IPAMBlock",           "BlockAffinity",             "BGPFilter",
      "Tier",               "StagedGlobalNetworkPolicy", "StagedKubernetesNetworkPolicy", "StagedNetworkPolicy"};
  ASSERT_EQ(std::size(kOrder) * 2, list.size());
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    // Pair i starts at entry 2 * i, so Tier, at index 20 of kOrder, is expected at entry 40. The
    // message counts pairs from 1.
    EXPECT_EQ(list[2 * i].name, kOrder[i]) << "pair " << i + 1;
  }
  // BGPFilter stands at indexes 7 and 19 of kOrder, hence entries 14 and 38. Both must carry the
  // same type, since a different type under a name already held is a registration error.
  EXPECT_EQ(list[38].objectType, list[14].objectType) << "the same type the second time";
  std::set<std::string_view> tableKinds;
  for (const KindInfo& info : Kinds()) {
    tableKinds.insert(info.kind);
  }
  // Equality covers both directions: a kind in the table but never registered fails, and so does a
  // registered kind the table lacks. The repeated BGPFilter collapses in the set, so 24 pairs give
  // 23 names.
  EXPECT_EQ(kinds, tableKinds);
}

// AddToScheme registers every kind, list kind and machinery kind, each making its own record type.
TEST(Register, AddToSchemeRegistersEveryKind) {
  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  const auto known = scheme.KnownTypes(SchemeGroupVersion());
  // The 48 list entries yield 46 names because the second BGPFilter pair adds none.
  EXPECT_EQ(known.size(), 46u + 5u) << "23 kinds, 23 list kinds, 5 machinery kinds";
  for (const KindInfo& info : Kinds()) {
    for (std::string_view kind : {info.kind, info.listKind}) {
      SCOPED_TRACE(kind);
      EXPECT_EQ(known.count(std::string(kind)), 1u);
      auto obj = scheme.New(V3(kind));
      ASSERT_TRUE(obj) << obj.error();
      // A round trip: the object made for a kind must map back to that kind alone. This catches a
      // list entry whose name and record type don't belong together.
      auto kinds = scheme.ObjectKinds(**obj);
      ASSERT_TRUE(kinds) << kinds.error();
      EXPECT_EQ(*kinds, std::vector<runtime::GroupVersionKind>{V3(kind)});
    }
  }
  for (std::string_view kind : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions", "Status"}) {
    EXPECT_TRUE(scheme.Recognizes(V3(kind))) << kind;
  }
  EXPECT_EQ(constants::kGroupVersion, SchemeGroupVersion().String());
  ASSERT_TRUE(AddToScheme(scheme)) << "running it again on the same scheme changes nothing";
}

// The accepted labels of each kind, as the rule table declares them; "default" marks a kind without a rule.
struct LabelCase {
  std::string_view kind;
  std::vector<std::string_view> accepted;
  // True by default, so only the seven kinds without a rule spell it out; with the 16 that have
  // one they make up the 23 kinds.
  bool hasRule = true;
};

const std::vector<LabelCase>& LabelCases() {
  static const std::vector<LabelCase> cases = {
      {"NetworkPolicy", {"metadata.name", "metadata.namespace", "spec.tier"}},
      {"GlobalNetworkPolicy", {"metadata.name", "spec.tier"}},
      {"GlobalNetworkSet", {"metadata.name"}},
      {"NetworkSet", {"metadata.name", "metadata.namespace"}},
      {"HostEndpoint", {"metadata.name"}},
      {"IPPool", {"metadata.name"}},
      {"BGPConfiguration", {"metadata.name"}},
      {"BGPPeer", {"metadata.name"}},
      {"Profile", {"metadata.name"}},
      {"TovakConfiguration", {"metadata.name"}},
      {"KubeControllersConfiguration", {"metadata.name"}},
      {"ClusterInformation", {"metadata.name"}},
      {"StagedGlobalNetworkPolicy", {"metadata.name", "spec.tier"}},
      {"StagedKubernetesNetworkPolicy", {"metadata.name"}},
      {"StagedNetworkPolicy", {"metadata.name", "metadata.namespace", "spec.tier"}},
      {"Tier", {"metadata.name"}},
      {"IPReservation", {"metadata.name", "metadata.namespace"}, false},
      {"BGPFilter", {"metadata.name", "metadata.namespace"}, false},
      {"NerovaNodeStatus", {"metadata.name", "metadata.namespace"}, false},
      {"IPAMConfiguration", {"metadata.name", "metadata.namespace"}, false},
      {"IPAMHandle", {"metadata.name", "metadata.namespace"}, false},
      {"IPAMBlock", {"metadata.name", "metadata.namespace"}, false},
      {"BlockAffinity", {"metadata.name", "metadata.namespace"}, false},
  };
  return cases;
}

// Each kind accepts exactly its labels, unchanged and compared exactly; others get the rule's message.
TEST(Register, FieldLabelRules) {
  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme));
  EXPECT_EQ(FieldLabelRules().size(), 16u);
  // Besides the three labels the rules use, the probes include one that differs only in case and
  // one with a trailing blank, which a comparison that folded case or trimmed would let through.
  const std::string_view probes[] = {"metadata.name",  "metadata.namespace", "spec.tier", "Metadata.Name",
                                     "metadata.name ", "spec.selector",      ""};
  for (const LabelCase& c : LabelCases()) {
    for (std::string_view label : probes) {
      SCOPED_TRACE(std::string(c.kind) + " " + std::string(label));
      auto term = scheme.ConvertFieldLabel(V3(c.kind), label, "some value");
      // The expected outcome comes from the hand-written case, not from FieldLabelRules(), so a
      // wrong row in the rule table can't confirm itself.
      const bool accepted = std::find(c.accepted.begin(), c.accepted.end(), label) != c.accepted.end();
      if (accepted) {
        ASSERT_TRUE(term) << term.error();
        EXPECT_EQ(*term, (runtime::FieldLabel{std::string(label), "some value"}));
        continue;
      }
      ASSERT_FALSE(term);
      const std::string rulesText = "field label not supported: " + std::string(label);
      if (c.hasRule) {
        EXPECT_EQ(term.error().Message(), rulesText);
      } else {
        // The text is the only thing that tells the two refusals apart. If a kind listed here
        // gained a rule, its refusals would carry the rule's message and fail this check.
        EXPECT_NE(term.error().Message(), rulesText) << "kinds without a rule get the scheme's default";
      }
    }
  }
}

// A scheme holding another type under a kind refuses the registration, and the later step does not run.
TEST(Register, AddToSchemeStopsAtTheFirstError) {
  runtime::Scheme scheme;
  // NetworkPolicy is the first entry of the known-type list, so the clash comes up in the first
  // registration step.
  ASSERT_TRUE(scheme.AddKnownTypeWithName<Impostor>(V3("NetworkPolicy")));
  auto result = AddToScheme(scheme);
  ASSERT_FALSE(result);
  const auto* duplicate = errors::As<runtime::DuplicateRegistrationError>(result.error());
  ASSERT_NE(duplicate, nullptr) << result.error();
  EXPECT_EQ(duplicate->Kind(), V3("NetworkPolicy"));
  const std::string text = result.error().Message();
  EXPECT_NE(text.find("Impostor"), std::string::npos) << text;
  EXPECT_NE(text.find("nerova::api::NetworkPolicy"), std::string::npos) << text;
  EXPECT_FALSE(scheme.ConvertFieldLabel(V3("Tier"), "spec.x", "v"));
  // With its rule in place NetworkPolicy accepts spec.tier, so a refusal shows that
  // AddConversionFuncs never ran.
  EXPECT_FALSE(scheme.ConvertFieldLabel(V3("NetworkPolicy"), "spec.tier", "v"))
      << "the field-label rules were not registered, so the default refuses spec.tier";
}

// Every caller of a latch, concurrent ones included, gets the first call's result, a failure too.
TEST(Register, LatchHandsEveryCallerTheFirstResult) {
  runtime::Scheme scheme;
  ASSERT_TRUE(scheme.AddKnownTypeWithName<Impostor>(V3("Tier")));
  internal::SchemeLatch latch;
  // Filled with success beforehand, so a slot that no thread wrote would fail the checks below
  // instead of passing unnoticed.
  std::vector<Result<void>> results(8, Ok());
  {
    // The jthreads join when this vector is destroyed, so the block must close before results is
    // read. Each thread writes only its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      // The index is captured by value because the loop changes i while threads may still be
      // starting; the vector, latch and scheme are shared by reference.
      threads.emplace_back([&, i] { results[i] = latch.Register(scheme); });
    }
  }
  ASSERT_FALSE(results[0]);
  for (const Result<void>& r : results) {
    ASSERT_FALSE(r) << "a failed registration is never reported as success";
    // Slot 0 need not belong to the thread that did the registration. Comparing with it is enough,
    // as all callers are meant to receive the one stored error.
    EXPECT_TRUE(r.error().SameAs(results[0].error()));
  }
  // A call made after all threads have ended must still get the stored failure, with no fresh
  // attempt.
  auto later = latch.Register(scheme);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().SameAs(results[0].error()));
}

// AddToGlobalScheme from 8 threads succeeds for all; a later call registers nothing.
TEST(Register, AddToGlobalSchemeOnce) {
  // Filled with an error this time, since success is expected here and an unwritten slot must not
  // look like one.
  std::vector<Result<void>> results(8, Error::New("not run"));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = AddToGlobalScheme(); });
    }
  }
  for (const Result<void>& r : results) {
    ASSERT_TRUE(r) << r.error();
  }
  runtime::Scheme& global = runtime::GlobalScheme();
  EXPECT_TRUE(global.Recognizes(V3("StagedNetworkPolicyList")));

  // Replace one rule: a second call that registered anything would put the original back.
  global.AddFieldLabelConversionFunc(V3("Tier"), [](std::string_view label, std::string_view value) {
    return Result<runtime::FieldLabel>(runtime::FieldLabel{std::string(label), std::string(value)});
  });
  ASSERT_TRUE(AddToGlobalScheme());
  EXPECT_TRUE(global.ConvertFieldLabel(V3("Tier"), "spec.anything", "v")) << "the second call registered nothing";
  ASSERT_TRUE(AddToScheme(global));  // puts the rule back for any later test
  EXPECT_FALSE(global.ConvertFieldLabel(V3("Tier"), "spec.anything", "v"));
}

}  // namespace
}  // namespace nerova::api
