#include "lib/backend/etcdv3/client.h"

#include "api/ipam.h"
#include "api/network_policy.h"
#include "api/profile.h"
#include "lib/apis/internalapi/ipam.h"
#include "lib/backend/api/pair_error.h"
#include "lib/backend/etcdv3/etcdv3_testing.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace nerova::backend::etcdv3 {
namespace {

namespace v3 = ::nerova::api;
namespace internalapi = apis::internalapi;
namespace log = platform::log;
using namespace std::chrono_literals;
using testing::CountOf;
using testing::Handle;
using testing::HandleJson;
using testing::HandleKey;

class EtcdV3Ops : public testing::EtcdBackendTest {};

const std::string kPath = "/nerova/ipam/v2/handle/outcome";

// The outcome of every conditional write, with the pair each error carries: what is stored
// before (nothing, a handle of 1 address, bytes that do not decode), the call, and what
// comes back and stays stored.
TEST_F(EtcdV3Ops, ConditionalWriteOutcomes) {
  enum class Stored { kAbsent, kHandle, kGarbage };
  enum class Op { kCreate, kUpdate, kDelete };
  enum class Revision { kCurrent, kStale, kZero, kEmpty };
  enum class Want { kOk, kAlreadyExists, kConflict, kDoesNotExist, kValidation, kParsing };
  struct Row {
    std::string_view name;
    Stored stored;
    Op op;
    Revision revision;
    Want want;
    int64_t count;  // of the pair returned, or beside the error; -1: no pair (an empty one for an Ok)
    bool storedAfter;
  };
  const Row rows[] = {
      {"create, absent", Stored::kAbsent, Op::kCreate, Revision::kEmpty, Want::kOk, 2, true},
      {"create, present", Stored::kHandle, Op::kCreate, Revision::kEmpty, Want::kAlreadyExists, 1, true},
      {"create, present undecodable", Stored::kGarbage, Op::kCreate, Revision::kEmpty, Want::kAlreadyExists, -1, true},
      {"update at the stored revision", Stored::kHandle, Op::kUpdate, Revision::kCurrent, Want::kOk, 2, true},
      {"update at 0, absent: creates", Stored::kAbsent, Op::kUpdate, Revision::kZero, Want::kOk, 2, true},
      {"update at a stale revision", Stored::kHandle, Op::kUpdate, Revision::kStale, Want::kConflict, 1, true},
      {"update, absent", Stored::kAbsent, Op::kUpdate, Revision::kStale, Want::kDoesNotExist, -1, false},
      {"update without revision", Stored::kAbsent, Op::kUpdate, Revision::kEmpty, Want::kValidation, -1, false},
      {"delete at the stored revision", Stored::kHandle, Op::kDelete, Revision::kCurrent, Want::kOk, 1, false},
      {"delete at a stale revision", Stored::kHandle, Op::kDelete, Revision::kStale, Want::kConflict, 1, true},
      {"delete at a stale revision, undecodable", Stored::kGarbage, Op::kDelete, Revision::kStale, Want::kParsing, -1,
       true},
      {"delete at a revision, absent", Stored::kAbsent, Op::kDelete, Revision::kStale, Want::kDoesNotExist, -1, false},
      {"delete, absent", Stored::kAbsent, Op::kDelete, Revision::kEmpty, Want::kDoesNotExist, -1, false},
      {"delete, undecodable", Stored::kGarbage, Op::kDelete, Revision::kEmpty, Want::kOk, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_OK(backend_->Clean());
    int64_t storedRevision = 0;
    if (row.stored == Stored::kHandle) {
      storedRevision = PutRaw(kPath, HandleJson(1));
    } else if (row.stored == Stored::kGarbage) {
      storedRevision = PutRaw(kPath, "{garbage");
    }
    model::KVPair kv = Handle("outcome", 2);
    switch (row.revision) {
      case Revision::kCurrent:
        kv.revision = std::to_string(storedRevision);
        break;
      case Revision::kStale:
        kv.revision = "1";
        break;
      case Revision::kZero:
        kv.revision = "0";
        break;
      case Revision::kEmpty:
        break;
    }
    Result<model::KVPair> result = Error::New("not run");
    switch (row.op) {
      case Op::kCreate:
        result = backend_->Create(ctx_, kv);
        break;
      case Op::kUpdate:
        result = backend_->Update(ctx_, kv);
        break;
      case Op::kDelete:
        result = backend_->Delete(ctx_, kv.key, kv.revision);
        break;
    }

    const std::optional<platform::etcd::KeyValue> after = RawEntry(kPath);
    EXPECT_EQ(after.has_value(), row.storedAfter);
    if (row.want == Want::kOk) {
      ASSERT_OK(result);
      EXPECT_EQ(CountOf(*result), row.count);
      if (row.count < 0) {
        EXPECT_FALSE(result->key.HasKey()) << "no pair for an entry that did not decode";
      } else if (row.op != Op::kDelete) {
        ASSERT_TRUE(after);
        EXPECT_EQ(result->revision, std::to_string(after->modRevision));
        EXPECT_EQ(kv.revision, result->revision) << "the caller's pair is updated too";
      } else {
        EXPECT_EQ(result->revision, std::to_string(storedRevision));
      }
      continue;
    }
    ASSERT_FALSE(result.ok());
    const Error& err = result.error();
    switch (row.want) {
      case Want::kAlreadyExists:
        EXPECT_NE(errors::As<errors::ErrorResourceAlreadyExists>(err), nullptr) << err;
        break;
      case Want::kConflict:
        EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(err), nullptr) << err;
        break;
      case Want::kDoesNotExist:
        EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(err), nullptr) << err;
        break;
      case Want::kValidation:
        EXPECT_NE(errors::As<errors::ErrorValidation>(err), nullptr) << err;
        break;
      case Want::kParsing:
        EXPECT_NE(errors::As<errors::ErrorParsingDatastoreEntry>(err), nullptr) << err;
        break;
      case Want::kOk:
        break;
    }
    const model::KVPair* beside = api::PairOf(err);
    if (row.count < 0) {
      EXPECT_EQ(beside, nullptr);
      continue;
    }
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(CountOf(*beside), row.count);
    EXPECT_EQ(beside->revision, std::to_string(storedRevision)) << "the stored entry's modification revision";
  }
}

// A written value that its own key's parser cannot read back is stored, but Create, Update and
// Apply report a partial failure (Update and Apply also log it) instead of a pair.
TEST_F(EtcdV3Ops, AWrittenValueThatDoesNotReadBackIsAPartialFailure) {
  tests::LogCapture logs;
  model::KVPair kv{.key = HandleKey("odd"), .value = model::Value::Make(std::string("not a handle"))};
  auto created = backend_->Create(ctx_, kv);
  ASSERT_FALSE(created.ok());
  EXPECT_NE(errors::As<errors::ErrorPartialFailure>(created.error()), nullptr);
  EXPECT_NE(created.error().Message().find("Unexpected error parsing stored datastore entry '\"not a handle\"'"),
            std::string::npos)
      << created.error();
  const auto stored = RawEntry("/nerova/ipam/v2/handle/odd");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value, "\"not a handle\"");

  kv.revision = std::to_string(stored->modRevision);
  auto updated = backend_->Update(ctx_, kv);
  auto applied = backend_->Apply(ctx_, kv);
  for (const auto* result : {&updated, &applied}) {
    ASSERT_FALSE(result->ok());
    EXPECT_NE(errors::As<errors::ErrorPartialFailure>(result->error()), nullptr);
  }
  EXPECT_EQ(logs.LinesAt(log::Level::kError).size(), 2u);
  EXPECT_TRUE(logs.Logged(log::Level::kError, "Unexpected error parsing stored datastore entry: \"not a handle\""));
}

// What an independent reader sees: keys under "/nerova/", a block affinity in its internal
// form with the mark as text, a policy's name annotation, a lease on a write with a time to
// live. The caller keeps the prepared value after a failed write.
TEST_F(EtcdV3Ops, EtcdctlReadsTheStoredLayout) {
  model::KVPair handle = Handle("h1", 1);
  ASSERT_OK(backend_->Create(ctx_, handle));

  const model::Key affinityKey = model::ResourceKey{.name = "n1-10-0-0-0-26", .kind = "BlockAffinity"};
  v3::BlockAffinity affinity{.metadata = {.name = "n1-10-0-0-0-26"},
                             .spec = {.state = "confirmed", .node = "n1", .type = "host", .cidr = "10.0.0.0/26",
                                      .deleted = true}};
  model::KVPair affinityPair{.key = affinityKey, .value = model::Value::Make(affinity)};
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair storedAffinity, backend_->Create(ctx_, affinityPair));
  ASSERT_NE(storedAffinity.value.Get<v3::BlockAffinity>(), nullptr) << "callers see the v3 form";
  EXPECT_TRUE(storedAffinity.value.Get<v3::BlockAffinity>()->spec.deleted);
  EXPECT_NE(affinityPair.value.Get<v3::BlockAffinity>(), nullptr) << "after success the caller's pair too";

  v3::GlobalNetworkPolicy policy{.metadata = {.name = "p1", .annotations = {{"nerova.dev/metadata", "other"}}}};
  model::KVPair policyPair{.key = model::ResourceKey{.name = "p1", .kind = "GlobalNetworkPolicy"},
                           .value = model::Value::Make(policy)};
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair storedPolicy, backend_->Create(ctx_, policyPair));
  EXPECT_EQ(storedPolicy.value.Get<v3::GlobalNetworkPolicy>()->metadata.name, "p1");
  EXPECT_TRUE(storedPolicy.value.Get<v3::GlobalNetworkPolicy>()->metadata.annotations.empty())
      << "reading takes the annotation back out";

  model::KVPair leased = Handle("leased", 1);
  leased.ttl = 30s;
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair storedLease, backend_->Create(ctx_, leased));
  EXPECT_EQ(storedLease.ttl, 30s);

  EXPECT_EQ(Etcdctl({"get", "/nerova/", "--prefix", "--keys-only"}),
            "/nerova/ipam/v2/handle/h1\n\n/nerova/ipam/v2/handle/leased\n\n"
            "/nerova/resources/v3/nerova.dev/blockaffinities/n1-10-0-0-0-26\n\n"
            "/nerova/resources/v3/nerova.dev/globalnetworkpolicies/p1\n\n");
  const std::string affinityJson =
      Etcdctl({"get", "/nerova/resources/v3/nerova.dev/blockaffinities/n1-10-0-0-0-26", "--print-value-only"});
  EXPECT_NE(affinityJson.find(R"("kind":"BlockAffinity","apiVersion":"nerova.dev/v3")"), std::string::npos)
      << affinityJson;
  EXPECT_NE(affinityJson.find(R"("deleted":"true")"), std::string::npos) << affinityJson;
  const std::string policyJson =
      Etcdctl({"get", "/nerova/resources/v3/nerova.dev/globalnetworkpolicies/p1", "--print-value-only"});
  EXPECT_NE(policyJson.find(R"("annotations":{"nerova.dev/metadata":"{\"name\":\"p1\"}"})"), std::string::npos)
      << policyJson;

  const auto leaseEntry = RawEntry("/nerova/ipam/v2/handle/leased");
  ASSERT_TRUE(leaseEntry);
  ASSERT_NE(leaseEntry->lease, 0);
  const std::string ttl = Etcdctl({"lease", "timetolive", fmt::format("{:x}", leaseEntry->lease)});
  EXPECT_NE(ttl.find("granted with TTL(30s)"), std::string::npos) << ttl;

  // A failed write leaves the caller's pair prepared: the internal affinity form, the
  // annotated policy.
  model::KVPair again{.key = affinityKey, .value = model::Value::Make(affinity)};
  EXPECT_FALSE(backend_->Create(ctx_, again).ok());
  ASSERT_NE(again.value.Get<internalapi::BlockAffinity>(), nullptr);
  EXPECT_EQ(again.value.Get<internalapi::BlockAffinity>()->spec.deleted, "true");
  model::KVPair policyAgain{.key = policyPair.key, .value = model::Value::Make(policy)};
  EXPECT_FALSE(backend_->Create(ctx_, policyAgain).ok());
  EXPECT_EQ(policyAgain.value.Get<v3::GlobalNetworkPolicy>()->metadata.annotations.at("nerova.dev/metadata"),
            R"({"name":"p1"})");
}

// An entry written with a time to live of 2 s is removed by the cluster once its lease ends.
TEST_F(EtcdV3Ops, AnEntryGoesWhenItsLeaseEnds) {
  model::KVPair kv = Handle("short", 1);
  kv.ttl = 2s;
  ASSERT_OK(backend_->Create(ctx_, kv));
  EXPECT_TRUE(backend_->Get(ctx_, kv.key, "").ok());
  EXPECT_TRUE(testing::Eventually([&] {
    auto got = backend_->Get(ctx_, kv.key, "");
    return !got.ok() && errors::As<errors::ErrorResourceDoesNotExist>(got.error()) != nullptr;
  }));
  EXPECT_EQ(Etcdctl({"get", "/nerova/ipam/v2/handle/short"}), "");
}

// The built-in profile: Get never reads (a stored entry and a revision that does not parse
// change nothing); lists of every profile, or of it alone, end with it, also beside a stored
// one of its name; a label selector keeps it only when the selector matches no labels.
TEST_F(EtcdV3Ops, TheDefaultAllowProfile) {
  const std::string path = "/nerova/resources/v3/nerova.dev/profiles/projectnerova-default-allow";
  PutRaw(path, R"({"kind":"Profile","apiVersion":"nerova.dev/v3","metadata":{"name":"projectnerova-default-allow"},)"
               R"("spec":{"ingress":[{"action":"Deny"}]}})");
  v3::Profile web{.metadata = {.name = "web", .labels = {{"app", "web"}}}};
  model::KVPair webPair{.key = model::ResourceKey{.name = "web", .kind = "Profile"}, .value = model::Value::Make(web)};
  ASSERT_OK(backend_->Create(ctx_, webPair));

  const model::Key key = model::ResourceKey{.name = std::string(api::kDefaultAllowProfileName), .kind = "Profile"};
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair got, backend_->Get(ctx_, key, "not a revision"));
  EXPECT_EQ(got.revision, "1");
  const auto* builtIn = got.value.Get<v3::Profile>();
  ASSERT_NE(builtIn, nullptr);
  EXPECT_EQ(builtIn->spec.ingress->at(0).action, "Allow") << "the built-in one, not the stored one";

  auto names = [](const model::KVPairList& list) {
    std::vector<std::string> out;
    for (const auto& kv : list.kvPairs) {
      out.push_back(kv->key.Get<model::ResourceKey>()->name + "@" + kv->revision);
    }
    return out;
  };
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList all,
                              backend_->List(ctx_, model::ResourceListOptions{.kind = "Profile"}, ""));
  ASSERT_EQ(all.kvPairs.size(), 3u);
  EXPECT_EQ(all.kvPairs[0]->key, key) << "the stored one, in key order";
  EXPECT_NE(all.kvPairs[0]->revision, "1");
  EXPECT_EQ(all.kvPairs[1]->key, webPair.key);
  EXPECT_EQ(names(all).back(), "projectnerova-default-allow@1") << "the built-in one last";

  NEROVA_ASSERT_OK_AND_ASSIGN(
      model::KVPairList one,
      backend_->List(ctx_, model::ResourceListOptions{.name = std::string(api::kDefaultAllowProfileName), .kind = "Profile"},
                     ""));
  EXPECT_EQ(one.kvPairs.size(), 2u) << "the stored entry and the built-in one";

  namespace meta = platform::k8s::meta;
  struct Row {
    std::string_view name;
    meta::LabelSelector selector;
    std::vector<std::string> kept;
  };
  const Row rows[] = {
      {"app=web", {.matchLabels = {{"app", "web"}}}, {"web"}},
      {"!app", {.matchExpressions = {{.key = "app", .operatorName = "DoesNotExist"}}},
       {"projectnerova-default-allow", "projectnerova-default-allow"}},
      {"everything", {}, {"projectnerova-default-allow", "web", "projectnerova-default-allow"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NEROVA_ASSERT_OK_AND_ASSIGN(
        model::KVPairList selected,
        backend_->List(ctx_, model::ResourceListOptions{.kind = "Profile", .labelSelector = row.selector}, ""));
    std::vector<std::string> kept;
    for (const auto& kv : selected.kvPairs) {
      kept.push_back(kv->key.Get<model::ResourceKey>()->name);
    }
    EXPECT_EQ(kept, row.kept);
  }
  auto bad = backend_->List(
      ctx_,
      model::ResourceListOptions{.kind = "Profile",
                                 .labelSelector = meta::LabelSelector{.matchExpressions = {{.key = "a", .operatorName = "Near"}}}},
      "");
  EXPECT_FALSE(bad.ok()) << "a selector that is not valid";
}

// Reads at a revision see the past; a list leaves out entries it cannot read but fails on an
// affinity whose mark is not a boolean; Clean removes everything under "/nerova/" and nothing
// else.
TEST_F(EtcdV3Ops, ReadsListsAndClean) {
  model::KVPair kv = Handle("h", 1);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair first, backend_->Create(ctx_, kv));
  model::KVPair changed = Handle("h", 2);
  changed.revision = first.revision;
  ASSERT_OK(backend_->Update(ctx_, changed));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPair old, backend_->Get(ctx_, kv.key, first.revision));
  EXPECT_EQ(CountOf(old), 1);
  EXPECT_EQ(old.revision, first.revision);
  EXPECT_FALSE(backend_->Get(ctx_, kv.key, "x").ok());

  PutRaw("/nerova/ipam/v2/handle/garbled", "{");
  PutRaw("/nerova/ipam/v2/handle/empty", "");
  PutRaw("/nerova/ipam/v2/handle/not/a/handle", HandleJson(3));
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList handles, backend_->List(ctx_, model::IPAMHandleListOptions{}, ""));
  ASSERT_EQ(handles.kvPairs.size(), 1u);
  EXPECT_EQ(handles.kvPairs[0]->key, kv.key);
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList past,
                              backend_->List(ctx_, model::IPAMHandleListOptions{}, first.revision));
  ASSERT_EQ(past.kvPairs.size(), 1u);
  EXPECT_EQ(CountOf(*past.kvPairs[0]), 1);
  EXPECT_EQ(past.revision, handles.revision) << "the cluster's revision when the read was served";

  auto garbled = backend_->Get(ctx_, HandleKey("garbled"), "");
  ASSERT_FALSE(garbled.ok());
  EXPECT_NE(errors::As<errors::ErrorParsingDatastoreEntry>(garbled.error()), nullptr);
  auto empty = backend_->Get(ctx_, HandleKey("empty"), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().SameAs(MissingEntryError()));

  const std::string affinities = "/nerova/resources/v3/nerova.dev/blockaffinities/";
  PutRaw(affinities + "good", R"({"kind":"BlockAffinity","metadata":{"name":"good"},"spec":{"deleted":"false"}})");
  NEROVA_ASSERT_OK_AND_ASSIGN(model::KVPairList good,
                              backend_->List(ctx_, model::ResourceListOptions{.kind = "BlockAffinity"}, ""));
  ASSERT_EQ(good.kvPairs.size(), 1u);
  EXPECT_NE(good.kvPairs[0]->value.Get<v3::BlockAffinity>(), nullptr);
  PutRaw(affinities + "bad", R"({"kind":"BlockAffinity","metadata":{"name":"bad"},"spec":{"deleted":""}})");
  auto failed = backend_->List(ctx_, model::ResourceListOptions{.kind = "BlockAffinity"}, "");
  ASSERT_FALSE(failed.ok()) << "one bad mark fails the whole list";
  EXPECT_NE(failed.error().Message().find("error parsing BlockAffinity.Spec.Deleted field"), std::string::npos);

  PutRaw("/elsewhere/key", "kept");
  NEROVA_ASSERT_OK_AND_ASSIGN(bool clean, backend_->IsClean());
  EXPECT_FALSE(clean);
  ASSERT_OK(backend_->Clean());
  NEROVA_ASSERT_OK_AND_ASSIGN(clean, backend_->IsClean());
  EXPECT_TRUE(clean);
  EXPECT_TRUE(RawEntry("/elsewhere/key").has_value());
  EXPECT_OK(raw_->DeleteRange(ctx_, platform::etcd::DeleteRequest{.key = "/elsewhere/key"}));
}

}  // namespace
}  // namespace nerova::backend::etcdv3
