/*
 * Checks how K8sErrorToNerova maps API failures, with errors from three sources: requests the test
 * API server refuses, answers injected with FailNext, and errors built by hand. Each error goes
 * through ExpectMapped, which maps it with kKey as the identifier and compares the result with a
 * Mapped value. Tests on the fixture talk to an in-process server through one REST client, while
 * the bearer token case goes through curl and HTTP. The steps of RealRefusals build on each other,
 * since each needs the object and revision that earlier steps left in the server.
 */
#include "lib/backend/k8s/resources/errors.h"

#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "platform/k8s/client/curl_transport.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/client/status_error.h"
#include "tests/support/k8s_apiserver/api_server.h"
#include "tests/support/results.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nerova::backend::k8s::resources {
namespace {

namespace client = platform::k8s::client;
namespace meta = platform::k8s::meta;
using tests::k8s_apiserver::ApiServer;
using tests::k8s_apiserver::FaultResponse;
using tests::k8s_apiserver::StatusCause;

// The outcomes a case can ask for. kUnchanged stands for the very error passed in, with no wrapper
// around it; the others each stand for one typed error that wraps it.
enum class Mapped { kAlreadyExists, kDoesNotExist, kUnauthorized, kUpdateConflict, kDatastoreError, kUnchanged };

// The identifier given to every mapping, even when the failure concerns another object such as
// "nope": the mapped error must carry what the caller passed, not something read from the failure.
const model::ResourceKey kKey{.name = "pool-1", .kind = "IPPool"};
// Has no resourceVersion or uid, so it can be sent to Create as it is; RealRefusals reads both
// back from the stored object.
constexpr std::string_view kPool =
    R"({"apiVersion":"crd.nerova.dev/v1","kind":"IPPool","metadata":{"name":"pool-1"},"spec":{"cidr":"10.0.0.0/16"}})";

// The identifier the mapped error carries, when its type has one.
const errors::AnyValue* IdentifierOf(const Error& err) {
  // Tries the four types that have an identifier; ErrorConnectionUnauthorized is not among them,
  // so it ends at nullptr like an untyped error. The result is a pointer obtained from err, so the
  // caller keeps err alive while using it.
  if (const auto* e = errors::As<errors::ErrorResourceAlreadyExists>(err)) {
    return &e->Identifier();
  }
  if (const auto* e = errors::As<errors::ErrorResourceDoesNotExist>(err)) {
    return &e->Identifier();
  }
  if (const auto* e = errors::As<errors::ErrorResourceUpdateConflict>(err)) {
    return &e->Identifier();
  }
  if (const auto* e = errors::As<errors::ErrorDatastoreError>(err)) {
    return &e->Identifier();
  }
  return nullptr;
}

// Checks the mapping of err: its type, that it carries kKey (all but the unauthorized error,
// which has none), and that it unwraps to err.
void ExpectMapped(const Error& err, Mapped want) {
  // K8sErrorToNerova takes its error by value, so err is copied here and stays available for the
  // comparisons with the mapped error below.
  const Error mapped = K8sErrorToNerova(err, kKey);
  switch (want) {
    // Returns at once, because the checks after the switch require a new error that carries an
    // identifier, and an unchanged error would fail them.
    case Mapped::kUnchanged:
      EXPECT_TRUE(mapped.SameAs(err)) << mapped;
      return;
    case Mapped::kAlreadyExists:
      EXPECT_NE(errors::As<errors::ErrorResourceAlreadyExists>(mapped), nullptr) << mapped;
      break;
    case Mapped::kDoesNotExist:
      EXPECT_NE(errors::As<errors::ErrorResourceDoesNotExist>(mapped), nullptr) << mapped;
      break;
    case Mapped::kUnauthorized:
      EXPECT_NE(errors::As<errors::ErrorConnectionUnauthorized>(mapped), nullptr) << mapped;
      break;
    case Mapped::kUpdateConflict:
      EXPECT_NE(errors::As<errors::ErrorResourceUpdateConflict>(mapped), nullptr) << mapped;
      break;
    case Mapped::kDatastoreError:
      EXPECT_NE(errors::As<errors::ErrorDatastoreError>(mapped), nullptr) << mapped;
      break;
  }
  // The Is check alone would also accept err handed back as it came, so this first makes sure that
  // there is a wrapper.
  EXPECT_FALSE(mapped.SameAs(err));
  EXPECT_TRUE(errors::Is(mapped, err)) << "the mapped error unwraps to the one passed in";
  const errors::AnyValue* identifier = IdentifierOf(mapped);
  if (want == Mapped::kUnauthorized) {
    EXPECT_EQ(identifier, nullptr);
  } else {
    // A failed ASSERT leaves only this helper and not the calling test, so later cases still run;
    // here it keeps a null pointer from being read.
    ASSERT_NE(identifier, nullptr);
    const auto* key = identifier->Get<model::ResourceKey>();
    ASSERT_NE(key, nullptr) << identifier->String();
    EXPECT_EQ(*key, kKey);
  }
}

class K8sErrorToNerovaOnServer : public ::testing::Test {
 protected:
  // The transport belongs to server_, so the shared pointer gets a deleter that does nothing; the
  // default one would delete an object the server still owns.
  K8sErrorToNerovaOnServer()
      : rest_(std::shared_ptr<client::Transport>(&server_.InProcess(), [](client::Transport*) {}),
              {.apiPath = "/apis", .group = "crd.nerova.dev", .version = "v1"}) {}

  // Declared before rest_ because members are built in this order and destroyed in reverse: rest_
  // takes its transport from server_ and must not outlive it.
  ApiServer server_;
  client::RestClient rest_;
  const Context ctx_ = Context::Background();
};

// Refusals the server gives for real requests map by their reason and causes.
TEST_F(K8sErrorToNerovaOnServer, RealRefusals) {
  // Requests name the resource "IPPools" while the server's store is asked for "ippools"; both
  // reach the same objects.
  ASSERT_OK(rest_.Create(ctx_, {.resource = "IPPools"}, kPool));
  auto stored = server_.Stored({"crd.nerova.dev", "v1", "ippools"}, "", "pool-1");
  ASSERT_TRUE(stored);
  const std::string rv = (*stored)["metadata"]["resourceVersion"];
  const std::string uid = (*stored)["metadata"]["uid"];

  auto twice = rest_.Create(ctx_, {.resource = "IPPools"}, kPool);
  ASSERT_FALSE(twice);
  SCOPED_TRACE("create twice");
  ExpectMapped(twice.error(), Mapped::kAlreadyExists);

  // Keeps the resourceVersion of the first create. The first Update with it succeeds and moves the
  // stored object to a new revision, so sending the same body again is stale.
  auto current = *stored;
  current["spec"]["disabled"] = true;
  ASSERT_OK(rest_.Update(ctx_, {.resource = "IPPools", .name = "pool-1"}, current.dump()));
  auto stale = rest_.Update(ctx_, {.resource = "IPPools", .name = "pool-1"}, current.dump());
  ASSERT_FALSE(stale);
  {
    SCOPED_TRACE("stale update");
    ExpectMapped(stale.error(), Mapped::kUpdateConflict);
  }

  // The server does not take a missing resourceVersion as leave to overwrite. Callers are to see
  // the same conflict as for a stale revision, since in both cases they have to read the object
  // again.
  auto unversioned = current;
  unversioned["metadata"].erase("resourceVersion");
  auto noRevision = rest_.Update(ctx_, {.resource = "IPPools", .name = "pool-1"}, unversioned.dump());
  ASSERT_FALSE(noRevision);
  {
    SCOPED_TRACE("update without a revision");
    ExpectMapped(noRevision.error(), Mapped::kUpdateConflict);
  }

  // pool-1 is still stored, but under another uid. The object the caller meant is therefore gone,
  // which is why the refusal has to map to "does not exist" and not to an update conflict.
  meta::DeleteOptions staleUID;
  staleUID.preconditions = meta::Preconditions{.uid = "00000000-0000-4000-8000-000000000000"};
  auto refused = rest_.Delete(ctx_, {.resource = "IPPools", .name = "pool-1"}, staleUID);
  ASSERT_FALSE(refused);
  {
    SCOPED_TRACE("stale UID precondition");
    ExpectMapped(refused.error(), Mapped::kDoesNotExist);
  }

  auto missing = rest_.Get(ctx_, {.resource = "IPPools", .name = "nope"});
  ASSERT_FALSE(missing);
  {
    SCOPED_TRACE("missing");
    ExpectMapped(missing.error(), Mapped::kDoesNotExist);
  }
  // The cases above rest on these two values: with an empty revision the stale update would merely
  // repeat the case without a revision.
  EXPECT_FALSE(rv.empty());
  EXPECT_FALSE(uid.empty());
}

// A wrong bearer token over HTTP is refused with 401: unauthorized, with no identifier.
TEST(K8sErrorToNerova, WrongTokenOverHttp) {
  ApiServer server({.bearerToken = "right-token"});
  NEROVA_ASSERT_OK_AND_ASSIGN(auto url, server.StartHttp());
  platform::k8s::rest::RestConfig config;
  config.host = url;
  config.bearerToken = SecretString("wrong-token");
  NEROVA_ASSERT_OK_AND_ASSIGN(auto transport, client::CurlTransport::New(config));
  client::RestClient rest(transport, {.apiPath = "/apis", .group = "crd.nerova.dev", .version = "v1"});
  auto got = rest.Get(Context::Background(), {.resource = "IPPools", .name = "pool-1"});
  ASSERT_FALSE(got);
  ExpectMapped(got.error(), Mapped::kUnauthorized);
  // Error texts tend to end up in logs, so the token that the client sent must not appear in this
  // one.
  EXPECT_EQ(got.error().Message().find("wrong-token"), std::string::npos);
}

// Injected answers: codes with and without a reason, conflicts, expiry, and every mix of
// field causes on a refused write.
TEST_F(K8sErrorToNerovaOnServer, InjectedAnswers) {
  // Both causes have the type "FieldValueInvalid" and differ in field, which is what the mapping
  // looks at; the message in the middle plays no part.
  const StatusCause uidCause{"FieldValueInvalid", "uid changed", "metadata.uid"};
  const StatusCause rvCause{"FieldValueInvalid", "must be set", "metadata.resourceVersion"};
  // A row that leaves out reason sends an empty one, which counts as undefined, so the code
  // decides.
  struct Row {
    std::string_view name;
    FaultResponse answer;
    Mapped want;
  };
  // Neighbouring rows mostly differ in one thing, to show which part decides. With code 404, an
  // empty reason gives kDoesNotExist, but "BadRequest" is a defined reason, so the code is not
  // consulted and the result is kDatastoreError. With causes, one on "metadata.uid" is enough for
  // kDoesNotExist, while kUpdateConflict needs all of them on "metadata.resourceVersion": adding
  // one on "spec.cidr" turns the answer into kDatastoreError.
  const std::vector<Row> rows = {
      {"401", {.code = 401, .reason = "Unauthorized", .message = "no"}, Mapped::kUnauthorized},
      {"403", {.code = 403, .reason = "Forbidden", .message = "no"}, Mapped::kUnauthorized},
      {"403 without reason", {.code = 403, .message = "no"}, Mapped::kUnauthorized},
      {"404 NotFound", {.code = 404, .reason = "NotFound", .message = "gone"}, Mapped::kDoesNotExist},
      {"404 without reason", {.code = 404, .message = "gone"}, Mapped::kDoesNotExist},
      {"404 with another defined reason",
       {.code = 404, .reason = "BadRequest", .message = "odd"},
       Mapped::kDatastoreError},
      {"409 Conflict", {.code = 409, .reason = "Conflict", .message = "modified"}, Mapped::kUpdateConflict},
      {"409 without reason", {.code = 409, .message = "modified"}, Mapped::kUpdateConflict},
      {"409 UID in precondition",
       {.code = 409,
        .reason = "Conflict",
        .message = "Precondition failed: UID in precondition: a, UID in object meta: b"},
       Mapped::kDoesNotExist},
      {"409 UID in precondition without reason",
       {.code = 409, .message = "Precondition failed: UID in precondition: a"},
       Mapped::kDoesNotExist},
      {"409 AlreadyExists", {.code = 409, .reason = "AlreadyExists", .message = "exists"}, Mapped::kAlreadyExists},
      {"410 Expired", {.code = 410, .reason = "Expired", .message = "too old"}, Mapped::kUnchanged},
      {"410 Gone", {.code = 410, .reason = "Gone", .message = "gone"}, Mapped::kDatastoreError},
      {"422 uid", {.code = 422, .reason = "Invalid", .message = "x", .causes = {uidCause}}, Mapped::kDoesNotExist},
      {"422 uid and resourceVersion",
       {.code = 422, .reason = "Invalid", .message = "x", .causes = {rvCause, uidCause}},
       Mapped::kDoesNotExist},
      {"422 resourceVersion twice",
       {.code = 422, .reason = "Invalid", .message = "x", .causes = {rvCause, rvCause}},
       Mapped::kUpdateConflict},
      {"422 resourceVersion and another field",
       {.code = 422,
        .reason = "Invalid",
        .message = "x",
        .causes = {rvCause, {"FieldValueInvalid", "bad", "spec.cidr"}}},
       Mapped::kDatastoreError},
      {"422 resourceVersion of another type",
       {.code = 422,
        .reason = "Invalid",
        .message = "x",
        .causes = {{"FieldValueRequired", "required", "metadata.resourceVersion"}}},
       Mapped::kDatastoreError},
      {"422 without causes", {.code = 422, .reason = "Invalid", .message = "x"}, Mapped::kDatastoreError},
      {"500", {.code = 500, .reason = "InternalError", .message = "boom"}, Mapped::kDatastoreError},
      {"500 not a Status", {.code = 500, .rawBody = "upstream broke"}, Mapped::kDatastoreError},
      {"404 not a Status", {.code = 404, .rawBody = "<html>not here</html>"}, Mapped::kDoesNotExist},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fault is set for each row just before the Get that uses it up. This test stores no pool,
    // so without the fault the Get would meet a missing object instead of the row's answer.
    server_.FailNext({.verb = "get", .resource = "ippools"}, row.answer);
    auto got = rest_.Get(ctx_, {.resource = "IPPools", .name = "pool-1"});
    ASSERT_FALSE(got);
    // Also holds for the rawBody rows, whose body is no Status. Without this check, an error that
    // lost its status would still pass the rows that want kDatastoreError.
    ASSERT_NE(client::StatusOf(got.error()), nullptr);
    ExpectMapped(got.error(), row.want);
  }
}

// Errors without a status, and status errors wrapped in another: the reason and code are
// found along the chain, the causes only on the top error.
TEST(K8sErrorToNerova, ErrorsAroundTheStatus) {
  {
    SCOPED_TRACE("plain error");
    // With no status in the chain there is neither a reason nor a code to decide by, so the error
    // falls through to the last rule.
    ExpectMapped(Error::New("connection refused"), Mapped::kDatastoreError);
  }
  {
    SCOPED_TRACE("wrapped not found");
    ExpectMapped(Error::Wrap(client::NewStatusError(404, "NotFound", "gone"), "getting"), Mapped::kDoesNotExist);
  }
  {
    SCOPED_TRACE("wrapped invalid resourceVersion");
    // Built member by member because the case needs details with a cause, beyond the code, reason
    // and message given to NewStatusError above.
    meta::Status status{.message = "x", .reason = "Invalid", .code = 422};
    status.details = meta::StatusDetails{
        .causes = {{.type = "FieldValueInvalid", .message = "", .field = "metadata.resourceVersion"}}};
    const Error top = Error::Make<client::StatusError>(status);
    ExpectMapped(top, Mapped::kUpdateConflict);
    // The same status one level down: its causes no longer count, and the reason "Invalid" selects
    // no typed error by itself, so the conflict becomes a plain datastore error.
    ExpectMapped(Error::Wrap(top, "updating"), Mapped::kDatastoreError);
  }
}

}  // namespace
}  // namespace nerova::backend::k8s::resources
