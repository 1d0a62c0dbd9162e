/*
 * Builds the conditions of etcd transactions, words the client's errors and works out the key
 * range that covers a prefix.
 */
#include "platform/etcd/client.h"

#include <fmt/format.h>

#include <array>

namespace nerova::platform::etcd {

// In etcd a key that does not exist has version 0, so a value of 0 makes the condition "not yet
// created".
Compare Compare::VersionEquals(std::string key, int64_t version) {
  return Compare{.key = std::move(key), .target = Target::kVersion, .relation = Relation::kEqual, .value = version};
}

Compare Compare::ModRevisionEquals(std::string key, int64_t revision) {
  return Compare{.key = std::move(key), .target = Target::kModRevision, .relation = Relation::kEqual, .value = revision};
}

std::string StatusCodeName(StatusCode code) {
  // Indexed by the numeric gRPC code, so the order is fixed: 0 is OK and 16 is Unauthenticated.
  // Code 17 would print as Code(17).
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",           "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  const auto n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) {
    return std::string(kNames[n]);
  }
  return fmt::format("Code({})", n);
}

std::string StatusError::Message() const {
  return fmt::format("rpc error: code = {} desc = {}", StatusCodeName(code_), message_);
}

std::string CompactedError::Message() const {
  return fmt::format("etcdserver: mvcc: required revision has been compacted (compacted at revision {})",
                     compactRevision_);
}

std::string WatchCanceledError::Message() const {
  return "etcd watch canceled by the server: " + reason_;
}

std::string LeaseNotFoundError::Message() const {
  return fmt::format("etcd lease {:x} not found", id_);
}

// Gives the first key after all those with the prefix, for use as an exclusive end: "abc" gives
// "abd". A last byte of 0xff cannot grow, so it is dropped and the one before is raised.
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // Nothing was left to raise. etcd reads a single zero byte as "to the end of the key space".
  return std::string(1, '\0');
}

}  // namespace nerova::platform::etcd
