// tests/support/k8s_apiserver/tokens.cc: service-account tokens: the token subresource, its
// discovery entry, and the issued tokens accepted as bearer tokens until they expire.

#include "tests/support/k8s_apiserver/server_internal.h"

#include "lib/std/gofmt/rfc3339.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/uuid/uuid.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace nerova::tests::k8s_apiserver {

namespace {

constexpr std::string_view kBearer = "Bearer ";
// The empty first field is the core API group.
const ResourceId kServiceAccounts{"", "v1", "serviceaccounts"};

int64_t UnixSeconds(stdx::clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// With no bearerToken option every request passes, even one without an Authorization header.
// Otherwise the header must start with exactly "Bearer ", case and space included, and the rest
// must equal the configured token, which does not expire, or an issued token that is still alive.
// Takes no lock itself, although ServeTokenApi and its neighbours lock mu around the same state.
bool ApiServer::State::AcceptsBearer(std::string_view authorization) const {
  if (!options.bearerToken) {
    return true;
  }
  if (!authorization.starts_with(kBearer)) {
    return false;
  }
  const std::string_view token = authorization.substr(kBearer.size());
  if (token == *options.bearerToken) {
    return true;
  }
  // Expired tokens stay in the map and are turned away by this comparison alone. It is strict: a
  // token that expires at 00:10:00 passes at 00:09:59 and fails at 00:10:00.
  auto issued = issuedTokens.find(token);
  return issued != issuedTokens.end() && clock.Now() < issued->second;
}

internal::Reply ApiServer::State::IssueToken(std::string_view ns, std::string_view name, const std::string& body) {
  if (!tokenApi) {
    return internal::NoSuchResource();
  }
  internal::Collection* accounts = Find(kServiceAccounts);
  // Objects are keyed "namespace/name", as in "kube-system/nerova-cni-plugin", so an account of
  // the same name in another namespace does not match.
  if (accounts == nullptr || !accounts->objects.contains(fmt::format("{}/{}", ns, name))) {
    return internal::StatusReply(404, "NotFound", fmt::format("serviceaccounts \"{}\" not found", name),
                                 {{"name", name}, {"kind", "serviceaccounts"}});
  }
  Json request = Json::object();
  // An empty body counts as {} and takes the defaults. The false argument makes parse return a
  // discarded value instead of throwing, which turns malformed JSON into a 400.
  if (!body.empty()) {
    request = Json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      return internal::StatusReply(400, "BadRequest", "the body of the token request is not a JSON object");
    }
  }
  int64_t seconds = 3600;
  // One arm is an lvalue and the other a temporary, so the conditional yields a new value, and
  // binding it to a const reference keeps it alive until the function returns.
  const Json& spec = request.contains("spec") && request["spec"].is_object() ? request["spec"] : Json::object();
  if (spec.contains("expirationSeconds") && spec["expirationSeconds"].is_number_integer()) {
    seconds = spec["expirationSeconds"].get<int64_t>();
  }
  // The knob wins over the request, and the answer reports the winner: 86400 asked with a knob of
  // 60 gives expirationSeconds 60.
  if (tokenLifetime) {
    seconds = tokenLifetime->count();
  }
  const Json audiences = spec.contains("audiences") && spec["audiences"].is_array() ? spec["audiences"] : Json::array();

  // The fraction of a second is dropped before the lifetime is added, so the stored expiry, the
  // "exp" claim and the answer's timestamp all name the same instant.
  const stdx::clock::WallTime now = std::chrono::time_point_cast<std::chrono::seconds>(clock.Now());
  const stdx::clock::WallTime expiry = now + std::chrono::seconds(seconds);
  const Json header = {{"alg", "RS256"}, {"kid", "test-apiserver"}};
  const Json claims = {{"aud", audiences.empty() ? Json::array({"https://kubernetes.default.svc"}) : audiences},
                       {"exp", UnixSeconds(expiry)},
                       {"iat", UnixSeconds(now)},
                       {"iss", "https://kubernetes.default.svc"},
                       {"jti", stdx::uuid::New().String()},
                       {"sub", fmt::format("system:serviceaccount:{}:{}", ns, name)}};
  // The third part is an encoded random UUID, not a signature over the other two. AcceptsBearer
  // looks up the whole string and decodes nothing. Fresh UUIDs here and in "jti" keep two tokens
  // issued in the same second apart.
  const std::string token = stdx::hash::Base64RawUrlEncode(header.dump()) + "." +
                            stdx::hash::Base64RawUrlEncode(claims.dump()) + "." +
                            stdx::hash::Base64RawUrlEncode(stdx::uuid::New().String());
  issuedTokens[token] = expiry;

  const Json answer = {
      {"kind", "TokenRequest"},
      {"apiVersion", "authentication.k8s.io/v1"},
      {"metadata", {{"name", name}, {"namespace", ns}, {"creationTimestamp", nullptr}}},
      {"spec", {{"audiences", audiences}, {"expirationSeconds", seconds}, {"boundObjectRef", nullptr}}},
      {"status", {{"token", token}, {"expirationTimestamp", stdx::gofmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(expiry))}}}};
  return internal::JsonReply(201, answer);
}

// Edits a finished discovery reply in place. The reply stays as it was when the token API is off,
// the status is not 200, or the body is not JSON with "resources".
void ApiServer::State::ListTokenResource(internal::Reply& reply) const {
  if (!tokenApi || reply.response.status != 200) {
    return;
  }
  Json document = Json::parse(reply.response.body, nullptr, false);
  if (document.is_discarded() || !document.contains("resources")) {
    return;
  }
  Json& resources = document["resources"];
  Json entry = {{"name", "serviceaccounts/token"}, {"singularName", ""},       {"namespaced", true},
                {"group", "authentication.k8s.io"}, {"version", "v1"},         {"kind", "TokenRequest"},
                {"verbs", Json::array({"create"})}};
  // Stops at the first name that sorts after the new entry, which keeps a sorted list sorted:
  // "serviceaccounts", "serviceaccounts/token", "services". Without such a name the entry goes
  // last.
  auto after = resources.begin();
  while (after != resources.end() && (*after)["name"].get<std::string>() <= "serviceaccounts/token") {
    ++after;
  }
  resources.insert(after, std::move(entry));
  reply.response.body = internal::DumpJson(document);
}

// Tokens issued earlier stay in issuedTokens, and AcceptsBearer does not look at this flag, so
// they keep working until they expire.
void ApiServer::ServeTokenApi(bool served) {
  std::lock_guard lock(state_->mu);
  state_->tokenApi = served;
}

// Affects later requests only, because each expiry is fixed at issue. An empty optional lets the
// request choose again.
void ApiServer::SetTokenLifetime(std::optional<std::chrono::seconds> lifetime) {
  std::lock_guard lock(state_->mu);
  state_->tokenLifetime = lifetime;
}

// Expired tokens still count, since expiry does not erase them; the configured bearerToken does
// not count.
int ApiServer::TokensIssued() const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(state_->issuedTokens.size());
}

}  // namespace nerova::tests::k8s_apiserver
