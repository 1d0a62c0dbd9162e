#pragma once
// platform/k8s/client/token_request.h: service-account token requests
// (authentication.k8s.io/v1 TokenRequest, posted to serviceaccounts/{name}/token).
//
//   TokenRequest request;
//   request.spec.expirationSeconds = 3600;
//   NEROVA_TRY(TokenRequest issued, CreateToken(ctx, core, "kube-system", "nerova-cni", request));
//   issued.status.token.Reveal()   // the credential; its printed forms are "<redacted>"
//
// The issued token is in status.token, a secret string: its JSON form is the token, as the
// server sends it, and every printed or logged form is "<redacted>".

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"
#include "lib/std/secret/secret_string.h"
#include "platform/k8s/client/rest_client.h"
#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/time.h"
#include "platform/k8s/meta/type_meta.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::k8s::client {

inline constexpr std::string_view kAuthenticationGroupVersion = "authentication.k8s.io/v1";

/// The object the token is bound to; it stops being valid when that object goes.
struct BoundObjectReference {
  std::string kind{};
  std::string apiVersion{};
  std::string name{};
  std::string uid{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("BoundObjectReference", json::Field("kind", &BoundObjectReference::kind, json::kOmitEmpty),
                        json::Field("apiVersion", &BoundObjectReference::apiVersion, json::kOmitEmpty),
                        json::Field("name", &BoundObjectReference::name, json::kOmitEmpty),
                        json::Field("uid", &BoundObjectReference::uid, json::kOmitEmpty));
  }
};

struct TokenRequestSpec {
  /// Who the token is for; empty means the server's own audience.
  std::vector<std::string> audiences{};
  std::optional<int64_t> expirationSeconds{};
  std::optional<BoundObjectReference> boundObjectRef{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("TokenRequestSpec", json::Field("audiences", &TokenRequestSpec::audiences),
                        json::Field("expirationSeconds", &TokenRequestSpec::expirationSeconds, json::kOmitEmpty),
                        json::Field("boundObjectRef", &TokenRequestSpec::boundObjectRef, json::kOmitEmpty));
  }
};

struct TokenRequestStatus {
  /// The issued token: a credential.
  WireSecretString token{};
  meta::Time expirationTimestamp{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("TokenRequestStatus", json::Field("token", &TokenRequestStatus::token),
                        json::Field("expirationTimestamp", &TokenRequestStatus::expirationTimestamp));
  }
};

struct TokenRequest {
  meta::TypeMeta typeMeta{.kind = "TokenRequest", .apiVersion = std::string(kAuthenticationGroupVersion)};
  meta::ObjectMeta metadata{};
  TokenRequestSpec spec{};
  TokenRequestStatus status{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("TokenRequest", json::Inline(&TokenRequest::typeMeta),
                        json::Field("metadata", &TokenRequest::metadata), json::Field("spec", &TokenRequest::spec),
                        json::Field("status", &TokenRequest::status));
  }
};

/// POST of request to namespaceName/serviceaccounts/serviceAccount/token through core (a
/// RestClient of "/api", "v1"). The answer's decode error never quotes the answer.
Result<TokenRequest> CreateToken(const Context& ctx, const RestClient& core, std::string_view namespaceName,
                                 std::string_view serviceAccount, const TokenRequest& request);

}  // namespace nerova::platform::k8s::client
