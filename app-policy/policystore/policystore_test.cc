/*
 * Drives a PolicyStore through ProcessUpdate with hand-built ToDataplane messages and checks the
 * public maps that result. Small builders wrap a payload in a shared, read-only envelope; the
 * fixed cases then cover missing ids, IP sets, shared ownership, subscription types and payloads
 * the store ignores. A seeded random test applies the same operations to a store and to a plain
 * map model and compares the two at the end of each run. The last test exercises the address index
 * directly, since the store never fills it. Each test builds its own store or index, so no state
 * passes between tests.
 */
#include "app-policy/policystore/policystore.h"
#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace nerova::app_policy::policystore {
namespace {

namespace log = platform::log;
using Msg = Shared<pb::ToDataplane>;

// Runs fill on a mutable message and returns it as a pointer to const, so all writes must happen
// inside fill. It runs before Make returns, which is why the builders below can capture their
// arguments by reference.
template <class Fill>
Msg Make(Fill fill) {
  auto m = std::make_shared<pb::ToDataplane>();
  fill(*m);
  return m;
}

// Shares its name with the protobuf message, so the message type and its enum need the pb:: prefix
// here.
Msg IPSetUpdate(std::string id, pb::IPSetUpdate_IPSetType type, std::vector<std::string> members) {
  return Make([&](pb::ToDataplane& m) {
    auto* u = m.mutable_ipset_update();
    u->set_id(id);
    u->set_type(type);
    for (auto& member : members)
      u->add_members(member);
  });
}

// The two lists go into separate repeated fields, so the order of these loops doesn't decide
// whether adds or removes are applied first; the store does.
Msg Delta(std::string id, std::vector<std::string> added, std::vector<std::string> removed) {
  return Make([&](pb::ToDataplane& m) {
    auto* u = m.mutable_ipset_delta_update();
    u->set_id(id);
    for (auto& a : added)
      u->add_added_members(a);
    for (auto& r : removed)
      u->add_removed_members(r);
  });
}

// With withPolicy false the id is set but the policy field stays absent, which is how a test gets
// a null value stored under a real key.
Msg PolicyUpdate(std::string name, std::string ns, std::string kind, bool withPolicy = true) {
  return Make([&](pb::ToDataplane& m) {
    auto* u = m.mutable_active_policy_update();
    u->mutable_id()->set_name(name);
    u->mutable_id()->set_namespace_(ns);
    u->mutable_id()->set_kind(kind);
    if (withPolicy)
      u->mutable_policy()->add_inbound_rules()->set_action("allow");
  });
}

// The orchestrator and endpoint parts are fixed, so the workload alone tells two endpoints apart.
// For "ns1/a" the endpoint's name becomes "cali-ns1/a".
Msg EndpointUpdate(std::string workload) {
  return Make([&](pb::ToDataplane& m) {
    auto* u = m.mutable_workload_endpoint_update();
    u->mutable_id()->set_orchestrator_id("k8s");
    u->mutable_id()->set_workload_id(workload);
    u->mutable_id()->set_endpoint_id("eth0");
    u->mutable_endpoint()->set_name("cali-" + workload);
  });
}

// Must use the same fixed orchestrator and endpoint parts as EndpointUpdate, or a per-host remove
// would build a different key and leave the entry in place.
Msg EndpointRemove(std::string workload) {
  return Make([&](pb::ToDataplane& m) {
    auto* u = m.mutable_workload_endpoint_remove();
    u->mutable_id()->set_orchestrator_id("k8s");
    u->mutable_id()->set_workload_id(workload);
    u->mutable_id()->set_endpoint_id("eth0");
  });
}

// The set must exist, as at() fails on a missing key. Collecting into a std::set makes comparisons
// independent of the order in which the IP set returns its members.
std::set<std::string> Members(const PolicyStore& s, const std::string& id) {
  auto m = s.IPSetByID.at(id)->Members();
  return {m.begin(), m.end()};
}

TEST(PolicyStoreTest, MessagesWithoutIDsChangeNothing) {
  tests::LogCapture logs;
  auto store = NewPolicyStore();
  struct Case {
    std::string error;
    void (*fill)(pb::ToDataplane&);
  };
  // Calling the mutable accessor selects the payload but leaves its id absent, which is not the
  // same as an id with empty fields. The lambdas capture nothing, so they convert to the plain
  // function pointer in Case.
  const Case cases[] = {
      {"got ActiveProfileUpdate with nil ProfileID", [](pb::ToDataplane& m) { m.mutable_active_profile_update(); }},
      {"got ActiveProfileRemove with nil ProfileID", [](pb::ToDataplane& m) { m.mutable_active_profile_remove(); }},
      {"got ActivePolicyUpdate with nil PolicyID", [](pb::ToDataplane& m) { m.mutable_active_policy_update(); }},
      {"got ActivePolicyRemove with nil PolicyID", [](pb::ToDataplane& m) { m.mutable_active_policy_remove(); }},
      {"got ServiceAccountUpdate with nil ServiceAccountID",
       [](pb::ToDataplane& m) { m.mutable_service_account_update(); }},
      {"got ServiceAccountRemove with nil ServiceAccountID",
       [](pb::ToDataplane& m) { m.mutable_service_account_remove(); }},
      {"got NamespaceUpdate with nil NamespaceID", [](pb::ToDataplane& m) { m.mutable_namespace_update(); }},
      {"got NamespaceRemove with nil NamespaceID", [](pb::ToDataplane& m) { m.mutable_namespace_remove(); }},
  };
  for (const Case& c : cases) {
    // One store and one log capture serve all the cases, so the count of exactly one also shows
    // that no earlier case logged this text.
    store->ProcessUpdate("per-host-policies", Make(c.fill));
    EXPECT_EQ(logs.Count(log::Level::kError, c.error), 1u) << c.error;
  }
  EXPECT_TRUE(store->PolicyByID.empty());
  EXPECT_TRUE(store->ProfileByID.empty());
  EXPECT_TRUE(store->ServiceAccountByID.empty());
  EXPECT_TRUE(store->NamespaceByID.empty());
}

TEST(PolicyStoreTest, IPSetHandlers) {
  tests::LogCapture logs;
  auto store = NewPolicyStore();
  // A delta can't create a set: for an id the store doesn't hold, it is logged and dropped.
  store->ProcessUpdate("", Delta("s1", {"a"}, {}));
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Unknown IPSet id: s1, skipping update"));
  EXPECT_TRUE(store->IPSetByID.empty());

  store->ProcessUpdate("", IPSetUpdate("s1", pb::IPSetUpdate::IP, {"10.0.0.1", "10.0.0.2"}));
  // Starting from .1 and .2, the adds give .1 to .4, and removing .1 and .4 leaves .2 and .3.
  // Since .4 is in both lists, applying the removes first would have left it in the set.
  store->ProcessUpdate("", Delta("s1", {"10.0.0.3", "10.0.0.4"}, {"10.0.0.1", "10.0.0.4"}));
  EXPECT_EQ(Members(*store, "s1"), (std::set<std::string>{"10.0.0.2", "10.0.0.3"})) << "adds come before removes";

  // The cast makes an enum value outside the known types. The earlier contents must survive, so
  // the type has to be checked before the old set is dropped.
  store->ProcessUpdate("", IPSetUpdate("s1", static_cast<pb::IPSetUpdate_IPSetType>(9), {"x"}));
  EXPECT_EQ(Members(*store, "s1"), (std::set<std::string>{"10.0.0.2", "10.0.0.3"})) << "an unknown type keeps the set";
  // The id stays the same while the type changes from IP to IP_AND_PORT, so the store must replace
  // the set object and not just its members.
  store->ProcessUpdate("", IPSetUpdate("s1", pb::IPSetUpdate::IP_AND_PORT, {"10.0.0.9,tcp:80"}));
  EXPECT_EQ(Members(*store, "s1"), (std::set<std::string>{"10.0.0.9,tcp:80"})) << "a known type replaces it whole";

  store->ProcessUpdate("", IPSetUpdate("n1", pb::IPSetUpdate::NET, {"10.0.0.0/24"}));
  EXPECT_TRUE(store->IPSetByID.at("n1")->Contains("10.0.0.200"));
  store->ProcessUpdate("", Make([](pb::ToDataplane& m) { m.mutable_ipset_remove()->set_id("n1"); }));
  // Removing an id that was never stored must be harmless and leave the other sets alone.
  store->ProcessUpdate("", Make([](pb::ToDataplane& m) { m.mutable_ipset_remove()->set_id("never"); }));
  EXPECT_FALSE(store->IPSetByID.contains("n1"));
  EXPECT_TRUE(store->IPSetByID.contains("s1"));

  // A NET member without a prefix length is not skipped: the panic passes out of ProcessUpdate to
  // the caller.
  EXPECT_THROW(store->ProcessUpdate("", IPSetUpdate("n2", pb::IPSetUpdate::NET, {"10.0.0.1"})), Panic);
}

TEST(PolicyStoreTest, PoliciesProfilesAccountsAndNamespacesShareTheMessages) {
  auto store = NewPolicyStore();
  Msg policy = PolicyUpdate("p1", "ns1", "NetworkPolicy");
  store->ProcessUpdate("", policy);
  // Same name as the first policy but another namespace and kind. Two entries result because the
  // key compares all three parts.
  store->ProcessUpdate("", PolicyUpdate("p1", "", "GlobalNetworkPolicy", false));
  ASSERT_EQ(store->PolicyByID.size(), 2u);
  const auto& held = store->PolicyByID.at({"p1", "ns1", "NetworkPolicy"});
  // Comparing addresses proves that the entry points at the policy inside the envelope; an equal
  // copy would fail here.
  EXPECT_EQ(held.get(), &policy->active_policy_update().policy()) << "held shared, not copied";
  // at() needs the key to exist, so this shows an entry that is present with a null value. Code
  // that reads PolicyByID must test the pointer as well as the lookup.
  EXPECT_EQ(store->PolicyByID.at({"p1", "", "GlobalNetworkPolicy"}), nullptr);
  store->ProcessUpdate("", Make([](pb::ToDataplane& m) {
                         // The namespace is left unset and reads as an empty string, so it matches
                         // the key of the global policy and spares the one in ns1.
                         auto* id = m.mutable_active_policy_remove()->mutable_id();
                         id->set_name("p1");
                         id->set_kind("GlobalNetworkPolicy");
                       }));
  EXPECT_EQ(store->PolicyByID.size(), 1u);

  store->ProcessUpdate("", Make([](pb::ToDataplane& m) {
                         auto* u = m.mutable_active_profile_update();
                         u->mutable_id()->set_name("kns.ns1");
                         u->mutable_profile()->add_inbound_rules()->set_action("allow");
                       }));
  ASSERT_TRUE(store->ProfileByID.contains({"kns.ns1"}));
  EXPECT_EQ(store->ProfileByID.at({"kns.ns1"})->inbound_rules_size(), 1);
  store->ProcessUpdate(
      "", Make([](pb::ToDataplane& m) { m.mutable_active_profile_remove()->mutable_id()->set_name("kns.ns1"); }));
  EXPECT_TRUE(store->ProfileByID.empty());

  Msg sa = Make([](pb::ToDataplane& m) {
    auto* u = m.mutable_service_account_update();
    u->mutable_id()->set_namespace_("ns1");
    u->mutable_id()->set_name("web");
    (*u->mutable_labels())["team"] = "a";
  });
  store->ProcessUpdate("", sa);
  // The value is the whole update message inside the envelope, not a copy of its labels.
  EXPECT_EQ(store->ServiceAccountByID.at({"ns1", "web"}).get(), &sa->service_account_update());
  store->ProcessUpdate("", Make([](pb::ToDataplane& m) {
                         auto* u = m.mutable_namespace_update();
                         u->mutable_id()->set_name("ns1");
                         (*u->mutable_labels())["env"] = "prod";
                       }));
  EXPECT_EQ(store->NamespaceByID.at({"ns1"})->labels().at("env"), "prod");
  store->ProcessUpdate("", Make([](pb::ToDataplane& m) {
                         auto* id = m.mutable_service_account_remove()->mutable_id();
                         id->set_namespace_("ns1");
                         id->set_name("web");
                       }));
  store->ProcessUpdate("",
                       Make([](pb::ToDataplane& m) { m.mutable_namespace_remove()->mutable_id()->set_name("ns1"); }));
  EXPECT_TRUE(store->ServiceAccountByID.empty());
  EXPECT_TRUE(store->NamespaceByID.empty());
}

TEST(PolicyStoreTest, EndpointsBySubscriptionType) {
  {
    auto store = NewPolicyStore();
    store->ProcessUpdate("per-host-policies", EndpointUpdate("ns1/a"));
    store->ProcessUpdate("per-host-policies", EndpointUpdate("ns1/b"));
    EXPECT_EQ(store->Endpoints.size(), 2u);
    EXPECT_EQ(store->Endpoint, nullptr);
    // Per-host removes go by id: of the two endpoints only ns1/a goes.
    store->ProcessUpdate("per-host-policies", EndpointRemove("ns1/a"));
    ASSERT_EQ(store->Endpoints.size(), 1u);
    EXPECT_EQ(store->Endpoints.begin()->first, (WorkloadEndpointID{"k8s", "ns1/b", "eth0"}));
  }
  // An empty subscription type must behave exactly like "per-pod-policies".
  for (std::string type : {"per-pod-policies", ""}) {
    auto store = NewPolicyStore();
    store->ProcessUpdate(type, EndpointUpdate("ns1/a"));
    // There is one slot, so the second update replaces the first even though it names another
    // workload.
    store->ProcessUpdate(type, EndpointUpdate("ns1/b"));
    ASSERT_NE(store->Endpoint, nullptr);
    EXPECT_EQ(store->Endpoint->name(), "cali-ns1/b");
    EXPECT_TRUE(store->Endpoints.empty());
    store->ProcessUpdate(type, EndpointRemove("other"));
    EXPECT_EQ(store->Endpoint, nullptr) << "a remove clears the endpoint whatever it names";
  }
  auto store = NewPolicyStore();
  // With an unrecognised subscription type the update lands in neither Endpoint nor Endpoints.
  store->ProcessUpdate("per-workload", EndpointUpdate("ns1/a"));
  EXPECT_EQ(store->Endpoint, nullptr);
  EXPECT_TRUE(store->Endpoints.empty());
}

TEST(PolicyStoreTest, OtherPayloadsChangeNothing) {
  tests::LogCapture logs;
  auto store = NewPolicyStore();
  store->ProcessUpdate("per-host-policies", Make([](pb::ToDataplane& m) { m.mutable_in_sync(); }));
  store->ProcessUpdate("per-host-policies", Make([](pb::ToDataplane& m) { m.mutable_vtep_remove()->set_node("n"); }));
  // An envelope with no payload selected at all must also be accepted.
  store->ProcessUpdate("per-host-policies", Make([](pb::ToDataplane&) {}));
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "Processing InSync"));
  // Three messages give three debug lines, one apiece. The capture starts before the store is
  // built, so a debug line logged during construction or a second one for a message would break
  // the count.
  EXPECT_EQ(logs.LinesAt(log::Level::kDebug).size(), 3u);
  EXPECT_TRUE(store->IPSetByID.empty() && store->PolicyByID.empty() && store->Endpoints.empty());
}

// A plain model of the store: what each ID holds, as texts.
struct Model {
  // An id with an empty set differs from a missing id: an update without members still creates an
  // entry.
  std::map<std::string, std::set<std::string>> sets;
  std::map<std::string, int> policies;  // name -> rule count
  // Name to the number of outbound rules; policies count inbound rules instead.
  std::map<std::string, int> profiles;
  // Workload ids only, as the other two parts of the key are fixed by the builders.
  std::set<std::string> endpoints;
  std::map<std::string, std::string> accounts;  // name -> label value
  std::map<std::string, std::string> namespaces;
};

TEST(PolicyStoreTest, RandomSequencesAgreeWithAPlainModel) {
  tests::LogCapture logs;
  // The fixed seed repeats the same sequence on every execution, so a failure can be reproduced.
  // Adding, removing or reordering a draw changes everything after it.
  std::mt19937_64 rng(4242);
  // Gives 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // Five names per prefix, such as s0 to s4, keep the ids few enough that updates, deltas and
  // removes often hit an existing entry.
  auto name = [&](const char* prefix) { return std::string(prefix) + std::to_string(pick(5)); };
  // Twelve possible addresses make duplicates in one list, and overlaps between added and removed,
  // likely.
  auto member = [&] { return "10.0.0." + std::to_string(pick(12)); };
  for (int run = 0; run < 50; ++run) {
    // The store and model start empty in each run, but the generator carries on, so the runs
    // differ.
    auto store = NewPolicyStore();
    Model model;
    for (int step = 0; step < 200; ++step) {
      // Draws 0 to 9; nine cases are spelled out and 9 falls to the default.
      switch (pick(10)) {
        case 0: {
          std::string id = name("s");
          std::vector<std::string> members(pick(5));
          for (auto& m : members)
            m = member();
          store->ProcessUpdate("per-host-policies", IPSetUpdate(id, pb::IPSetUpdate::IP, members));
          model.sets[id] = {members.begin(), members.end()};
          break;
        }
        case 1: {
          std::string id = name("s");
          std::vector<std::string> added(pick(3)), removed(pick(3));
          for (auto& m : added)
            m = member();
          for (auto& m : removed)
            m = member();
          store->ProcessUpdate("per-host-policies", Delta(id, added, removed));
          // Uses find because operator[] would create a set for an unknown id, while the store
          // ignores such a delta.
          if (auto it = model.sets.find(id); it != model.sets.end()) {
            // Insert before erase, matching the store: an address in both lists ends up absent.
            it->second.insert(added.begin(), added.end());
            for (auto& r : removed)
              it->second.erase(r);
          }
          break;
        }
        case 2: {
          std::string id = name("s");
          store->ProcessUpdate("per-host-policies",
                               Make([&](pb::ToDataplane& m) { m.mutable_ipset_remove()->set_id(id); }));
          model.sets.erase(id);
          break;
        }
        case 3: {
          std::string n = name("p");
          int rules = pick(4);
          store->ProcessUpdate("per-host-policies", Make([&](pb::ToDataplane& m) {
                                 auto* u = m.mutable_active_policy_update();
                                 u->mutable_id()->set_name(n);
                                 u->mutable_id()->set_kind("GlobalNetworkPolicy");
                                 for (int i = 0; i < rules; ++i)
                                   u->mutable_policy()->add_inbound_rules();
                                 // When rules is 0 the loop never touches the policy, so this call
                                 // makes the field present. Without it the store would hold null
                                 // and the rule count check at the end would dereference it.
                                 u->mutable_policy();
                               }));
          model.policies[n] = rules;
          break;
        }
        case 4: {
          std::string n = name("p");
          store->ProcessUpdate("per-host-policies", Make([&](pb::ToDataplane& m) {
                                 auto* id = m.mutable_active_policy_remove()->mutable_id();
                                 id->set_name(n);
                                 id->set_kind("GlobalNetworkPolicy");
                               }));
          model.policies.erase(n);
          break;
        }
        case 5: {
          std::string n = name("r");
          // Drawn before the choice between update and remove, so it uses up a random number even
          // when the profile is removed.
          int rules = pick(4);
          if (pick(2)) {
            store->ProcessUpdate("per-host-policies", Make([&](pb::ToDataplane& m) {
                                   auto* u = m.mutable_active_profile_update();
                                   u->mutable_id()->set_name(n);
                                   for (int i = 0; i < rules; ++i)
                                     u->mutable_profile()->add_outbound_rules();
                                   // Keeps a profile with no rules present and not null, as for
                                   // policies above.
                                   u->mutable_profile();
                                 }));
            model.profiles[n] = rules;
          } else {
            store->ProcessUpdate("per-host-policies", Make([&](pb::ToDataplane& m) {
                                   m.mutable_active_profile_remove()->mutable_id()->set_name(n);
                                 }));
            model.profiles.erase(n);
          }
          break;
        }
        case 6: {
          std::string w = name("ns/w");
          if (pick(2)) {
            store->ProcessUpdate("per-host-policies", EndpointUpdate(w));
            model.endpoints.insert(w);
          } else {
            store->ProcessUpdate("per-host-policies", EndpointRemove(w));
            model.endpoints.erase(w);
          }
          break;
        }
        case 7: {
          std::string n = name("sa");
          std::string v = name("v");
          if (pick(2)) {
            store->ProcessUpdate("per-host-policies", Make([&](pb::ToDataplane& m) {
                                   auto* u = m.mutable_service_account_update();
                                   u->mutable_id()->set_namespace_("ns");
                                   u->mutable_id()->set_name(n);
                                   (*u->mutable_labels())["k"] = v;
                                 }));
            model.accounts[n] = v;
          } else {
            store->ProcessUpdate("per-host-policies", Make([&](pb::ToDataplane& m) {
                                   auto* id = m.mutable_service_account_remove()->mutable_id();
                                   id->set_namespace_("ns");
                                   id->set_name(n);
                                 }));
            model.accounts.erase(n);
          }
          break;
        }
        case 8: {
          std::string n = name("ns");
          std::string v = name("v");
          if (pick(2)) {
            store->ProcessUpdate("per-host-policies", Make([&](pb::ToDataplane& m) {
                                   auto* u = m.mutable_namespace_update();
                                   u->mutable_id()->set_name(n);
                                   (*u->mutable_labels())["k"] = v;
                                 }));
            model.namespaces[n] = v;
          } else {
            store->ProcessUpdate("per-host-policies", Make([&](pb::ToDataplane& m) {
                                   m.mutable_namespace_remove()->mutable_id()->set_name(n);
                                 }));
            model.namespaces.erase(n);
          }
          break;
        }
        default:
          // An in-sync message has no counterpart in the model: it must leave the store as it was.
          store->ProcessUpdate("per-host-policies", Make([](pb::ToDataplane& m) { m.mutable_in_sync(); }));
          break;
      }
    }
    // Equal sizes plus a successful lookup of every model id prove that both sides hold the same
    // ids. The comparison comes after all 200 steps, so a failure names the run but not the step.
    ASSERT_EQ(store->IPSetByID.size(), model.sets.size()) << run;
    for (const auto& [id, members] : model.sets) {
      ASSERT_EQ(Members(*store, id), members) << run << " " << id;
    }
    ASSERT_EQ(store->PolicyByID.size(), model.policies.size());
    for (const auto& [n, rules] : model.policies) {
      // The namespace is empty because the policy messages above never set one.
      ASSERT_EQ(store->PolicyByID.at({n, "", "GlobalNetworkPolicy"})->inbound_rules_size(), rules) << n;
    }
    ASSERT_EQ(store->ProfileByID.size(), model.profiles.size());
    for (const auto& [n, rules] : model.profiles) {
      ASSERT_EQ(store->ProfileByID.at({n})->outbound_rules_size(), rules) << n;
    }
    ASSERT_EQ(store->Endpoints.size(), model.endpoints.size());
    for (const auto& w : model.endpoints) {
      ASSERT_TRUE(store->Endpoints.contains({"k8s", w, "eth0"})) << w;
    }
    ASSERT_EQ(store->ServiceAccountByID.size(), model.accounts.size());
    for (const auto& [n, v] : model.accounts) {
      ASSERT_EQ(store->ServiceAccountByID.at({"ns", n})->labels().at("k"), v);
    }
    ASSERT_EQ(store->NamespaceByID.size(), model.namespaces.size());
    for (const auto& [n, v] : model.namespaces) {
      ASSERT_EQ(store->NamespaceByID.at({n})->labels().at("k"), v);
    }
  }
}

TEST(IPToEndpointsIndexTest, UpdateGetKeysDelete) {
  auto index = NewIPToEndpointsIndex();
  auto addr = *tovak::ip::FromString("10.0.0.1");
  auto a = EndpointUpdate("ns/a");
  auto b = EndpointUpdate("ns/b");
  // The pointer refers to the update inside the envelope but shares ownership of the whole
  // envelope, so the message lives as long as the index holds it.
  index->Update(addr, Shared<pb::WorkloadEndpointUpdate>(a, &a->workload_endpoint_update()));
  // A second endpoint on the same address is added beside the first and doesn't replace it.
  index->Update(addr, Shared<pb::WorkloadEndpointUpdate>(b, &b->workload_endpoint_update()));
  EXPECT_EQ(index->Get(addr).size(), 2u);
  EXPECT_EQ(index->Keys(addr).size(), 2u);
  // The remove message is a temporary that dies at the end of this statement, so Delete can't keep
  // a reference to it. It takes out only the endpoint with the matching id.
  index->Delete(addr, EndpointRemove("ns/a")->workload_endpoint_remove());
  ASSERT_EQ(index->Keys(addr).size(), 1u);
  EXPECT_EQ(index->Keys(addr)[0].workload_id(), "ns/b");
  index->Delete(addr, EndpointRemove("ns/b")->workload_endpoint_remove());
  EXPECT_TRUE(index->Get(addr).empty());
  // An address that was never added gives an empty list, not an error.
  EXPECT_TRUE(index->Keys(*tovak::ip::FromString("10.0.0.2")).empty());
}

}  // namespace
}  // namespace nerova::app_policy::policystore
