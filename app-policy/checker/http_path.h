#pragma once
// app-policy/checker/http_path.h: the request path and principal forms rules compare against.
//
//   NormalizeHTTPPath("/api;a=1/../v1?x")   // {"/v1", true}
//   ParseSpiffeID("spiffe://cluster.local/ns/prod/sa/web")   // peer web in namespace prod

#include "app-policy/types/flow.h"
#include "lib/std/errors/errors.h"

#include <string>
#include <string_view>
#include <utility>

namespace nerova::app_policy::checker {

/// A service account named by a principal, with the labels the checker gives it.
struct Peer {
  std::string Name;
  std::string Namespace;
  types::Labels Labels;
};

/// The request path cut at "?" or "#", percent-decoded as one URL path segment, refused when
/// it still holds an encoded dot, slash or backslash or a NUL byte, backslashes made slashes,
/// refused unless absolute, matrix parameters stripped and the path cleaned lexically; false
/// when it cannot be normalised.
std::pair<std::string, bool> NormalizeHTTPPath(std::string_view path);

/// The namespace and service account of "spiffe://<domain>/ns/<ns>/sa/<name>"; the empty text
/// gives an empty peer; any other text "expected match <pattern>, got <text>".
Result<Peer> ParseSpiffeID(std::string_view principal);

}  // namespace nerova::app_policy::checker
