/*
 * Checks how the kinds of crd.nerova.dev/v1 get into a scheme: the list of known types, the scheme
 * filled from it, decoding and encoding by kind, and the guard that lets a registration run once.
 * The tests work on local schemes, so a refused or partial registration in one cannot reach
 * another; only the last test also fills the process-wide scheme, which stays filled afterwards.
 * Refusals are provoked by registering a foreign record under IPPool before the group's own types
 * are added.
 */
#include "lib/apis/crdv1/register.h"

#include "api/ippool.h"
#include "lib/apis/crdv1/register_internal.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/std/errors/panic.h"
#include "platform/k8s/runtime/object.h"
#include "tests/support/results.h"
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nerova::apis::crdv1 {
namespace {

namespace runtime = platform::k8s::runtime;
namespace json = stdx::json;

// A record whose type name collides with a kind of the group.
struct Impostor {
  platform::k8s::meta::TypeMeta typeMeta{};
  // Inlining puts kind and apiVersion at the top level of the object, where real kinds have them,
  // instead of under a key of their own.
  static constexpr auto JsonFields() { return json::Fields("IPPool", json::Inline(&Impostor::typeMeta)); }
};

runtime::GroupVersionKind V1(std::string_view kind) { return SchemeGroupVersion().WithKind(kind); }

// The 44 types in registration order, each kind registered under its type name, then the
// machinery's common kinds; Profile and the v3 IPAM configuration kind are not among them.
TEST(CRDv1Scheme, RegistersTheKindsAndTheCommonKinds) {
  EXPECT_EQ(SchemeGroupVersion().String(), "crd.nerova.dev/v1");
  // The order counts, since the names are compared as a sequence. These 22 kinds, each followed by
  // its list kind, give the 44 types.
  const std::vector<std::string> kinds = {"TovakConfiguration",
                                          "IPPool",
                                          "IPReservation",
                                          "BGPPeer",
                                          "BGPConfiguration",
                                          "ClusterInformation",
                                          "GlobalNetworkSet",
                                          "NetworkSet",
                                          "GlobalNetworkPolicy",
                                          "StagedGlobalNetworkPolicy",
                                          "NetworkPolicy",
                                          "StagedNetworkPolicy",
                                          "StagedKubernetesNetworkPolicy",
                                          "Tier",
                                          "HostEndpoint",
                                          "BlockAffinity",
                                          "IPAMBlock",
                                          "IPAMHandle",
                                          "IPAMConfig",
                                          "KubeControllersConfiguration",
                                          "NerovaNodeStatus",
                                          "BGPFilter"};
  std::vector<std::string> names;
  for (const runtime::KnownType& type : KnownTypeList()) {
    names.emplace_back(type.name);
    // A type without one of its codec functions would otherwise show up only when an object of
    // that kind is read or written.
    EXPECT_NE(type.decode, nullptr) << type.name;
    EXPECT_NE(type.encode, nullptr) << type.name;
  }
  std::vector<std::string> want;
  for (const std::string& kind : kinds) {
    want.push_back(kind);
    want.push_back(kind + "List");
  }
  EXPECT_EQ(names, want);
  // The builder's size does not follow the number of types: it is 1 for all 44.
  EXPECT_EQ(BuilderCRDv1().size(), 1u);

  runtime::Scheme scheme;
  ASSERT_OK(AddNerovaResourcesToScheme(scheme));
  const std::map<std::string, std::string> known = scheme.KnownTypes(SchemeGroupVersion());
  // The exact size catches a surplus kind, which the lookups by name below would miss. The 5 are
  // the common kinds checked further down.
  EXPECT_EQ(known.size(), 44u + 5u);
  for (const std::string& kind : want) {
    // The count test keeps at() from throwing on a missing kind, which then compares as empty text
    // and fails with the kind's name.
    EXPECT_EQ(known.count(kind) == 1 ? known.at(kind) : "", kind);
  }
  for (std::string_view common : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions", "Status"}) {
    EXPECT_TRUE(scheme.Recognizes(V1(common))) << common;
  }
  EXPECT_FALSE(scheme.Recognizes(V1("Profile")));
  EXPECT_FALSE(scheme.Recognizes(V1("IPAMConfiguration")));

  NEROVA_ASSERT_OK_AND_ASSIGN(auto block, scheme.New(V1("IPAMBlock")));
  EXPECT_NE(runtime::RecordOf<internalapi::IPAMBlock>(*block), nullptr) << "the internal record, not the v3 one";
}

// A refused step ends the run: the kinds before it stay, the common kinds are not added.
TEST(CRDv1Scheme, StopsAtTheFirstRefusedStep) {
  runtime::Scheme scheme;
  // The run passes TovakConfiguration and TovakConfigurationList and is refused at the third type,
  // IPPool, because this record already holds that kind.
  ASSERT_OK(scheme.AddKnownTypeWithName<Impostor>(V1("IPPool")));
  auto added = AddNerovaResourcesToScheme(scheme);
  ASSERT_FALSE(added);
  EXPECT_NE(errors::As<runtime::DuplicateRegistrationError>(added.error()), nullptr) << added.error();
  // Nothing is rolled back: the type just before the clash is still there, while IPReservation,
  // which follows the IPPool pair, was never reached.
  EXPECT_TRUE(scheme.Recognizes(V1("TovakConfigurationList")));
  EXPECT_FALSE(scheme.Recognizes(V1("IPReservation")));
  EXPECT_FALSE(scheme.Recognizes(V1("Status")));
}

// An IP pool of the group decodes by its kind into an IP pool record and encodes back with
// its type metadata.
TEST(CRDv1Scheme, DecodesAndEncodesByKind) {
  runtime::Scheme scheme;
  ASSERT_OK(AddNerovaResourcesToScheme(scheme));
  // The encoded result is compared with this text byte for byte, so the key order and the null
  // creationTimestamp are part of the expectation.
  constexpr std::string_view kPool =
      R"js({"kind":"IPPool","apiVersion":"crd.nerova.dev/v1","metadata":{"name":"p1","creationTimestamp":null},)js"
      R"js("spec":{"cidr":"10.0.0.0/16","vxlanMode":"Never","ipipMode":"Never","blockSize":26,"nodeSelector":"all()"}})js";
  // No kind is passed here, so the record is chosen by the kind and apiVersion in the text alone.
  NEROVA_ASSERT_OK_AND_ASSIGN(auto decoded, scheme.Decode(kPool));
  const auto* pool = runtime::RecordOf<::nerova::api::IPPool>(*decoded);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->metadata.name, "p1");
  EXPECT_EQ(pool->spec.cidr, "10.0.0.0/16");
  EXPECT_EQ(decoded->GetObjectKind().GetGroupVersionKind(), V1("IPPool"));

  ::nerova::api::IPPool fresh = *pool;
  // With the type metadata cleared, the kind and apiVersion in the output can only come from the
  // scheme and the group version passed to Encode.
  fresh.typeMeta = {};
  NEROVA_ASSERT_OK_AND_ASSIGN(auto encoded,
                              scheme.Encode(runtime::TypedObject<::nerova::api::IPPool>(fresh), SchemeGroupVersion()));
  EXPECT_EQ(encoded, kPool);

  // This text names neither kind nor apiVersion, so the kind given as second argument decides the
  // record.
  auto affinity =
      scheme.Decode(R"({"metadata":{"name":"a"},"spec":{"state":"confirmed","node":"n1"}})", V1("BlockAffinity"));
  ASSERT_OK(affinity);
  const auto* record = runtime::RecordOf<internalapi::BlockAffinity>(**affinity);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->spec.node, "n1");
  // The group version is a registered one, but the kind is not, and that is enough to make the
  // decoding fail.
  EXPECT_FALSE(scheme.Decode(R"({"apiVersion":"crd.nerova.dev/v1","kind":"Profile"})"));
}

// The global registration runs once for any number of concurrent first calls; a later call
// does nothing, also after a failed first run, which only the first caller reports (panic).
TEST(CRDv1Scheme, GlobalRegistrationRunsOnce) {
  {
    // A jthread joins when destroyed, so leaving the inner block waits for all eight calls. The
    // checks after it see a finished registration.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([] { AddNerovaResourcesToGlobalScheme(); });
    }
  }
  AddNerovaResourcesToGlobalScheme();
  // BGPFilterList is the last of the 44 types, so finding it shows that the run got through the
  // whole list.
  EXPECT_TRUE(runtime::GlobalScheme().Recognizes(V1("BGPFilterList")));

  runtime::Scheme scheme;
  // A guard of its own makes the number of runs readable. The threads may capture it and the
  // scheme by reference, because they are joined before either is destroyed.
  internal::OnceRegistration once;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] { once.Run(scheme); });
    }
  }
  EXPECT_EQ(once.RunsForTest(), 1);
  EXPECT_TRUE(scheme.Recognizes(V1("IPPool")));

  runtime::Scheme taken;
  ASSERT_OK(taken.AddKnownTypeWithName<Impostor>(V1("IPPool")));
  internal::OnceRegistration failing;
  std::atomic<int> panics = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // An exception that leaves a thread's function ends the process through std::terminate, so
        // each thread has to catch the panic itself.
        try {
          failing.Run(taken);
        } catch (const Panic&) {
          ++panics;
        }
      });
    }
  }
  // std::call_once leaves its flag unset when the callable throws, so a panic raised inside it
  // would let the next caller run and panic again. One panic from eight callers needs the flag to
  // be set first.
  EXPECT_EQ(panics.load(), 1);
  // A later call returns normally although the scheme is incomplete, so a normal return does not
  // tell a caller that the registration succeeded.
  EXPECT_NO_THROW(failing.Run(taken));
  EXPECT_EQ(failing.RunsForTest(), 1);
}

}  // namespace
}  // namespace nerova::apis::crdv1
