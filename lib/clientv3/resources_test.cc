// The common resource path over the in-memory backend: the metadata rejections with their
// order (the backend never called), the conversion both ways, the answers that carry an
// object and an error, lists and the options each operation hands the backend.

#include "lib/clientv3/resources.h"

#include "api/network_set.h"
#include "api/profile.h"
#include "api/tier.h"
#include "lib/apis/internalapi/node.h"
#include "lib/clientv3/client_testing.h"
#include "lib/errors/errors.h"
#include "lib/std/errors/panic.h"
#include "platform/k8s/meta/time.h"
#include "tests/support/backend/in_memory_client.h"
#include "tests/support/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>

namespace nerova::clientv3 {

namespace meta = nerova::platform::k8s::meta;
namespace model = nerova::backend::model;

namespace {

using tests::backend::CallMatch;
using tests::backend::Datastore;
using tests::backend::InMemoryClient;
using tests::backend::Op;

using testing::kCtx;
constexpr auto kCreated = meta::Time::FromUnix(1700000000);

using testing::OnlyField;

class CommonPath : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryClient> backend_ = std::make_shared<InMemoryClient>(Datastore::kEtcdV3);
  Resources resources_{backend_};
};

// Every rejection is one field, checked in its operation's order, and reaches no backend.
TEST_F(CommonPath, RejectionsInOrderWithoutBackendCalls) {
  struct Case {
    std::string name;
    std::function<std::optional<Error>(const Resources&)> run;
    std::string field;
    std::string reason;
    std::string value;  // the printed value; "<nil>" for none
  };
  const meta::ObjectMeta stored{.name = "a", .namespaceName = "ns", .uid = "u1", .resourceVersion = "7",
                                .creationTimestamp = kCreated};
  auto set = [&](std::function<void(meta::ObjectMeta&)> change) {
    api::NetworkSet object{.metadata = stored};
    change(object.metadata);
    return object;
  };
  auto create = [](api::NetworkSet object) {
    return [object](const Resources& r) mutable { return r.Create(kCtx, {}, "NetworkSet", object).error; };
  };
  auto update = [](api::NetworkSet object) {
    return [object](const Resources& r) mutable { return r.Update(kCtx, {}, "NetworkSet", object).error; };
  };
  auto updateStatus = [](api::NetworkSet object) {
    return [object](const Resources& r) mutable { return r.UpdateStatus(kCtx, {}, "NetworkSet", object).error; };
  };
  const Case cases[] = {
      {"create without a name", create(set([](auto& m) { m.name = ""; m.resourceVersion = ""; })), "Metadata.Name",
       "field must be set for a Create request", ""},
      {"create with a generate-name", create(set([](auto& m) { m.name = ""; m.generateName = "g-"; m.resourceVersion = ""; })),
       "Metadata.Name", "field must be set for a Create request (GenerateName is not supported)", ""},
      {"create without a name, with a revision: the name only", create(set([](auto& m) { m.name = ""; })),
       "Metadata.Name", "field must be set for a Create request", ""},
      {"create with a revision", create(set([](auto&) {})), "Metadata.ResourceVersion",
       "field must not be set for a Create request", "7"},
      {"create without a namespace", create(set([](auto& m) { m.namespaceName = ""; m.resourceVersion = ""; })),
       "Metadata.Namespace", "namespace is not specified on namespaced resource", "<nil>"},
      {"update without a revision, before the namespace",
       update(set([](auto& m) { m.resourceVersion = ""; m.namespaceName = ""; })), "Metadata.ResourceVersion",
       "field must be set for an Update request", ""},
      {"update without a namespace", update(set([](auto& m) { m.namespaceName = ""; m.uid = ""; })),
       "Metadata.Namespace", "namespace is not specified on namespaced resource", "<nil>"},
      {"update without a creation time, before the UID",
       update(set([](auto& m) { m.creationTimestamp = {}; m.uid = ""; })), "Metadata.CreationTimestamp",
       "field must be set for an Update request", "0001-01-01 00:00:00 +0000 UTC"},
      {"update without a UID", update(set([](auto& m) { m.uid = ""; })), "Metadata.UID",
       "field must be set for an Update request", ""},
      {"status update without a revision", updateStatus(set([](auto& m) { m.resourceVersion = ""; })),
       "Metadata.ResourceVersion", "field must be set for an Update request", ""},
      {"status update without a UID", updateStatus(set([](auto& m) { m.uid = ""; })), "Metadata.UID",
       "field must be set for an Update request", ""},
      {"delete without a namespace",
       [](const Resources& r) { return r.Delete<api::NetworkSet>(kCtx, {}, "NetworkSet", "", "a").error; },
       "Metadata.Namespace", "namespace is not specified on namespaced resource", "<nil>"},
      {"get without a namespace",
       [](const Resources& r) -> std::optional<Error> {
         auto got = r.Get<api::NetworkSet>(kCtx, {}, "NetworkSet", "", "a");
         return got ? std::nullopt : std::optional<Error>(got.error());
       },
       "Metadata.Namespace", "namespace is not specified on namespaced resource", "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> err = c.run(resources_);
    const errors::ErroredField* field = OnlyField(err);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name, c.field);
    EXPECT_EQ(field->reason, c.reason);
    EXPECT_EQ(field->value.String(), c.value);
  }
  EXPECT_EQ(backend_->Calls(), 0);
}

// The common path leaves a namespace on a cluster-wide kind alone, and the list of a
// namespaced kind needs no namespace.
TEST_F(CommonPath, NamespaceRulesOfClusterWideKindsAndLists) {
  api::Profile profile{.metadata = {.name = "p1", .namespaceName = "ns"}};
  auto created = resources_.Create(kCtx, {}, "Profile", profile);
  EXPECT_TRUE(created) << *created.error;
  api::NetworkSet a{.metadata = {.name = "a", .namespaceName = "ns1"}};
  api::NetworkSet b{.metadata = {.name = "b", .namespaceName = "ns2"}};
  ASSERT_TRUE(resources_.Create(kCtx, {}, "NetworkSet", a));
  ASSERT_TRUE(resources_.Create(kCtx, {}, "NetworkSet", b));
  NEROVA_ASSERT_OK_AND_ASSIGN(auto all, resources_.List<api::NetworkSet>(kCtx, {}, "NetworkSet", "NetworkSetList"));
  ASSERT_TRUE(all.items);
  EXPECT_EQ(all.items->size(), 2u);
}

// Create fills a creation time and a random UID only where the caller set none, converts the
// caller's object in place, and gives back the stored object with the backend's revision.
TEST_F(CommonPath, CreateDefaultsAndConvertsInPlace) {
  api::Profile fresh{.metadata = {.name = "fresh", .selfLink = "/old/link"}};
  auto stored = resources_.Create(kCtx, {.ttl = std::chrono::seconds(30)}, "Profile", fresh);
  ASSERT_TRUE(stored) << *stored.error;
  EXPECT_TRUE(std::regex_match(stored->metadata.uid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << stored->metadata.uid;
  EXPECT_FALSE(stored->metadata.creationTimestamp.IsZero());
  EXPECT_EQ(stored->typeMeta.kind, "Profile");
  EXPECT_EQ(stored->typeMeta.apiVersion, "nerova.dev/v3");
  EXPECT_EQ(stored->metadata.selfLink, "");
  EXPECT_EQ(stored->metadata.resourceVersion, backend_->Peek(model::ResourceKey{.name = "fresh", .kind = "Profile"})->revision);
  // In place: the caller's object carries the same defaults and no self link.
  EXPECT_EQ(fresh.metadata.uid, stored->metadata.uid);
  EXPECT_EQ(fresh.metadata.selfLink, "");
  EXPECT_EQ(fresh.typeMeta.kind, "Profile");
  EXPECT_EQ(backend_->TTLOf(model::ResourceKey{.name = "fresh", .kind = "Profile"}), std::chrono::seconds(30));

  api::Profile kept{.metadata = {.name = "kept", .uid = "my-uid", .creationTimestamp = kCreated}};
  auto storedKept = resources_.Create(kCtx, {}, "Profile", kept);
  ASSERT_TRUE(storedKept);
  EXPECT_EQ(storedKept->metadata.uid, "my-uid");
  EXPECT_EQ(storedKept->metadata.creationTimestamp, kCreated);
  EXPECT_NE(storedKept->metadata.uid, stored->metadata.uid);
}

// Every object read back carries the backend's revision and no self link, whatever was stored.
TEST_F(CommonPath, ReadsCarryTheRevisionAndNoSelfLink) {
  auto put = backend_->Put({.key = model::ResourceKey{.name = "p", .kind = "Profile"},
                            .value = model::Value::Make(api::Profile{
                                .metadata = {.name = "p", .selfLink = "/stored/link", .resourceVersion = "999"}})});
  NEROVA_ASSERT_OK_AND_ASSIGN(api::Profile got, resources_.Get<api::Profile>(kCtx, {}, "Profile", "", "p"));
  EXPECT_EQ(got.metadata.resourceVersion, put.revision);
  EXPECT_EQ(got.metadata.selfLink, "");
  NEROVA_ASSERT_OK_AND_ASSIGN(auto list, resources_.List<api::Profile>(kCtx, {.name = "p"}, "Profile", "ProfileList"));
  ASSERT_TRUE(list.items);
  ASSERT_EQ(list.items->size(), 1u);
  EXPECT_EQ(list.items->front().metadata.resourceVersion, put.revision);
  EXPECT_EQ(list.items->front().metadata.selfLink, "");
  EXPECT_FALSE(list.metadata.resourceVersion.empty());
  EXPECT_EQ(list.typeMeta.kind, "ProfileList");
  EXPECT_EQ(list.typeMeta.apiVersion, "nerova.dev/v3");
}

// List hands the backend the name as a prefix when asked; Watch always the exact name, with
// bookmarks off; Get and Delete their revision and UID preconditions.
TEST_F(CommonPath, OptionsReachTheBackend) {
  ASSERT_OK(resources_.List<api::Profile>(kCtx, {.name = "web-", .resourceVersion = "", .prefix = true}, "Profile",
                                          "ProfileList"));
  {
    NEROVA_ASSERT_OK_AND_ASSIGN(auto w, resources_.Watch<api::Profile>(
                                            kCtx, {.name = "web-", .resourceVersion = "12", .prefix = true}, "Profile"));
    w->Stop();
  }
  // Only what reaches the backend matters here, not the answer.
  (void)resources_.Delete<api::Profile>(kCtx, {.resourceVersion = "5", .uid = "u-9"}, "Profile", "", "web-1");
  const auto log = backend_->Log();
  ASSERT_EQ(log.size(), 3u);
  const auto* listed = log[0].list->Get<model::ResourceListOptions>();
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->name, "web-");
  EXPECT_TRUE(listed->prefix);
  EXPECT_EQ(listed->kind, "Profile");
  const auto* watched = log[1].list->Get<model::ResourceListOptions>();
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(watched->name, "web-");
  EXPECT_FALSE(watched->prefix);
  EXPECT_EQ(log[1].revision, "12");
  EXPECT_FALSE(log[1].bookmarks);
  EXPECT_EQ(log[2].op, Op::kDeleteKVP);
  EXPECT_EQ(log[2].revision, "5");
  EXPECT_EQ(log[2].uid, "u-9");
}

// A write the backend refuses without an object gives the caller's object its resource
// version and self link back, so that a retry reports the backend's error again; an answer
// with the stored object beside its error hands both back unchanged.
TEST_F(CommonPath, FailedWritesStayRetryable) {
  api::Tier tier{.metadata = {.name = "t1"}, .spec = {.order = 10}};
  auto created = resources_.Create(kCtx, {}, "Tier", tier);
  ASSERT_TRUE(created);
  api::Tier stale = *created.object;
  api::Tier newer = *created.object;
  newer.spec.order = 20;
  ASSERT_TRUE(resources_.Update(kCtx, {}, "Tier", newer));

  stale.metadata.selfLink = "/link";
  const std::string staleRevision = stale.metadata.resourceVersion;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = resources_.Update(kCtx, {}, "Tier", stale);
    ASSERT_FALSE(refused);
    EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(*refused.error), nullptr) << *refused.error;
    EXPECT_FALSE(refused.object);
    EXPECT_EQ(stale.metadata.resourceVersion, staleRevision);
    EXPECT_EQ(stale.metadata.selfLink, "/link");
  }

  const Error conflict = Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, errors::AnyValue("t1"));
  backend_->FailWithStored({.op = Op::kUpdate}, conflict);
  auto both = resources_.Update(kCtx, {}, "Tier", stale);
  ASSERT_FALSE(both);
  EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(*both.error), nullptr);
  ASSERT_TRUE(both.object);
  EXPECT_EQ(both->spec.order, 20);
  EXPECT_EQ(both->metadata.resourceVersion, backend_->Peek(model::ResourceKey{.name = "t1", .kind = "Tier"})->revision);
}

// The status write goes to the backend's status client where it offers one, else through the
// plain update of the whole object.
TEST_F(CommonPath, StatusWriteUsesTheStatusClientWhenOffered) {
  api::Tier tier{.metadata = {.name = "t1"}, .spec = {.order = 10}};
  auto created = resources_.Create(kCtx, {}, "Tier", tier);
  ASSERT_TRUE(created);
  api::Tier changed = *created.object;
  changed.spec.order = 11;
  ASSERT_TRUE(resources_.UpdateStatus(kCtx, {}, "Tier", changed));
  EXPECT_EQ(backend_->Calls({.op = Op::kUpdate}), 1);
  EXPECT_EQ(backend_->Peek(model::ResourceKey{.name = "t1", .kind = "Tier"})->value.Get<api::Tier>()->spec.order, 11);

  Resources withStatus(InMemoryClient::NewStatusView(backend_));
  NEROVA_ASSERT_OK_AND_ASSIGN(api::Tier current, withStatus.Get<api::Tier>(kCtx, {}, "Tier", "", "t1"));
  ASSERT_TRUE(withStatus.UpdateStatus(kCtx, {}, "Tier", current));
  EXPECT_EQ(backend_->Calls({.op = Op::kUpdateStatus}), 1);
  EXPECT_EQ(backend_->Calls({.op = Op::kUpdate}), 1);
}

// Backend errors come back unchanged, never wrapped, and a read error carries no object.
TEST_F(CommonPath, BackendErrorsPassUnchanged) {
  const Error unauthorized =
      Error::Make<errors::ErrorConnectionUnauthorized>(Error::New("no token"));
  backend_->Fail({.op = Op::kGet, .times = 0}, unauthorized);
  backend_->Fail({.op = Op::kList, .times = 0}, unauthorized);
  auto got = resources_.Get<api::Profile>(kCtx, {}, "Profile", "", "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), unauthorized.Message());
  EXPECT_NE(errors::As<errors::ErrorConnectionUnauthorized>(got.error()), nullptr);
  auto listed = resources_.List<api::Profile>(kCtx, {}, "Profile", "ProfileList");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), unauthorized.Message());
  auto deleted = resources_.Delete<api::Profile>(kCtx, {}, "Profile", "", "absent");
  ASSERT_FALSE(deleted);
  EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(*deleted.error), nullptr);
}

// A backend answer holding another record than the kind's is a programming error: a panic
// that names what came back and the kind's own type.
TEST(CommonPathTypes, AnotherRecordTypeIsAPanic) {
  const model::KVPair pair{.key = model::ResourceKey{.name = "t1", .kind = "Profile"},
                           .value = model::Value::Make(api::Tier{.metadata = {.name = "t1"}}),
                           .revision = "3"};
  const struct {
    std::function<void()> read;
    std::string expected;
  } cases[] = {
      {[&] { Resources::FromPair<api::Profile>(pair); }, "expected *v3.Profile"},
      {[&] { Resources::FromPair<apis::internalapi::Node>(pair); }, "expected *internalapi.Node"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no panic: " << c.expected;
    } catch (const Panic& panic) {
      EXPECT_THAT(panic.Message(), ::testing::HasSubstr("Tier"));
      EXPECT_THAT(panic.Message(), ::testing::HasSubstr(c.expected));
    }
  }
}

}  // namespace
}  // namespace nerova::clientv3
