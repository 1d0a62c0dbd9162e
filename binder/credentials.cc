/*
 * Decodes credentials files and keeps one process-wide table from a call's context address to its
 * credentials. A CallerScope adds the entry and erases it on destruction; CallerFromContext finds
 * it only in between. One mutex guards every access, since calls of different workloads share the
 * table.
 */
#include "binder/credentials.h"

#include "lib/std/json/json.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace nerova::binder {

namespace {

// The calls that carry credentials, by their context: the peer information of each call on a
// workload's socket.
struct Callers {
  std::mutex mu;
  absl::flat_hash_map<const grpc::ServerContext*, Credentials> byCall;  // guarded by mu
};

Callers& TheCallers() {
  static Callers* callers = new Callers();  // never destroyed: calls may end during exit
  return *callers;
}

}  // namespace

Result<Credentials> ReadCredentials(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error::New(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return Error::New(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  }
  return stdx::json::Decode<Credentials>(text.str());
}

std::optional<Credentials> CallerFromContext(const grpc::ServerContext& ctx) {
  Callers& callers = TheCallers();
  std::lock_guard lock(callers.mu);
  auto it = callers.byCall.find(&ctx);
  if (it == callers.byCall.end()) {
    return std::nullopt;
  }
  // Returned as a copy made under the lock: a reference into the map could dangle once another
  // call inserts or erases.
  return it->second;
}

CallerScope::CallerScope(const grpc::ServerContext& ctx, Credentials creds) : ctx_(&ctx) {
  Callers& callers = TheCallers();
  std::lock_guard lock(callers.mu);
  // Keyed by address, so a second scope on the same context would replace this entry, and the
  // first to end would erase it for both.
  callers.byCall.insert_or_assign(ctx_, std::move(creds));
}

CallerScope::~CallerScope() {
  Callers& callers = TheCallers();
  std::lock_guard lock(callers.mu);
  callers.byCall.erase(ctx_);
}

}  // namespace nerova::binder
