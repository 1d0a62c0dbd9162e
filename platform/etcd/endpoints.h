#pragma once
// platform/etcd/endpoints.h: the endpoint URLs a client connects to.
//
//   auto endpoints = ParseEndpoints({"https://10.0.0.1:2379", "https://10.0.0.2:2379"});
//   if (endpoints) { ... (*endpoints)[0].hostPort == "10.0.0.1:2379", secure == true }
//
// An endpoint is "http://host:port" or "https://host:port" (a trailing "/" is allowed).
// All endpoints of one client share one scheme, since one connection set carries one kind
// of credentials.

#include "lib/std/errors/errors.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::etcd {

struct Endpoint {
  bool secure = false;   // https
  std::string hostPort{};  // "host:port" as gRPC dials it
  /// The URL form, "http(s)://host:port".
  std::string Url() const;

  bool operator==(const Endpoint&) const = default;
};

/// The endpoints of urls in their order. Empty entries are skipped with a warning. An error
/// for a list with no endpoint left, for an entry that is not an http or https URL with a
/// host and a port (user information, paths and queries are refused too), and for a list
/// that mixes the two schemes. Errors name an entry by its position, not its text, since a
/// malformed entry may carry credentials.
Result<std::vector<Endpoint>> ParseEndpoints(const std::vector<std::string>& urls);

}  // namespace nerova::platform::etcd
