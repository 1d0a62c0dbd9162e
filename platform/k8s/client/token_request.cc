// platform/k8s/client/token_request.cc: posting a token request.

#include "platform/k8s/client/token_request.h"

#include "lib/std/json/json.h"

namespace nerova::platform::k8s::client {

// Asks the API server for a service account token: it checks the two names, encodes the request,
// posts it to the account's token subresource and decodes the answer into a new TokenRequest. The
// caller's request is left unchanged, and the first step that fails ends the call with its error.
Result<TokenRequest> CreateToken(const Context& ctx, const RestClient& core, std::string_view namespaceName,
                                 std::string_view serviceAccount, const TokenRequest& request) {
  // Both names are checked before encoding, so an empty one fails without a request being sent.
  if (namespaceName.empty()) {
    return Error::New("a token request needs the service account's namespace");
  }
  if (serviceAccount.empty()) {
    return Error::New("resource name may not be empty");
  }
  NEROVA_TRY(std::string body, stdx::json::Encode(request));
  NEROVA_TRY(std::string answer, core.Create(ctx,
                                             {.namespaceName = namespaceName,
                                              .resource = "serviceaccounts",
                                              .name = serviceAccount,
                                              .subresource = "token"},
                                             body));
  auto issued = stdx::json::Decode<TokenRequest>(answer);
  if (!issued) {
    // Decode errors name fields, not values, so the token cannot leak through them.
    return Error::Wrap(std::move(issued).error(), "decoding the token request answer");
  }
  return std::move(issued).value();
}

}  // namespace nerova::platform::k8s::client
