#pragma once
// platform/etcd/client.h: the etcd v3 operations the datastore backend calls.
//
//   Client         reads (one key or a prefix, optionally as of a revision), puts with an
//                  optional lease, deletes with previous entries, transactions comparing
//                  version or modification revision, lease grant and keep-alive, and
//                  watches from a revision. An abstract interface: the gRPC client
//                  (grpc_client.h) serves real clusters; a scripted stand-in can take its
//                  place in tests.
//   KeyValue ...   plain value types for the requests and responses.
//   StatusError, CompactedError, WatchCanceledError, LeaseNotFoundError, ClientClosedError
//                  the typed failures; a call cut short by its Context fails with an error
//                  that wraps the context's own error (errors::Is finds it).
//
//   TxnRequest txn{.compares = {Compare::VersionEquals(key, 0)},
//                  .success = {PutRequest{.key = key, .value = value}},
//                  .failure = {RangeRequest{.key = key}}};
//   auto done = client.Txn(ctx, txn);
//   if (done && !done->succeeded) { ... the entry exists: read it from done->responses[0] }

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nerova::platform::etcd {

/// One stored entry. Keys and values are bytes held in strings.
struct KeyValue {
  std::string key{};
  std::string value{};
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;  // writes since creation; 0 only for an absent entry
  int64_t lease = 0;    // 0 when attached to no lease

  bool operator==(const KeyValue&) const = default;
};

/// A read of one key, or with prefix of every key that begins with it (an empty key with
/// prefix reads every key).
struct RangeRequest {
  std::string key{};
  bool prefix = false;
  int64_t revision = 0;  // 0: the current state; otherwise the state as of that revision
  int64_t limit = 0;     // 0: no limit
};

struct RangeResponse {
  int64_t revision = 0;        // the cluster revision when the read was served
  std::vector<KeyValue> kvs{};   // ascending by key
  bool more = false;           // a limit cut the result short
  int64_t count = 0;           // entries in the range, the limit aside
};

struct PutRequest {
  std::string key{};
  std::string value{};
  int64_t lease = 0;  // 0: no lease
  bool prevKv = false;
};

struct PutResponse {
  int64_t revision = 0;
  std::optional<KeyValue> prevKv{};  // set when asked for and the key existed
};

/// A delete of one key, or with prefix of every key that begins with it.
struct DeleteRequest {
  std::string key{};
  bool prefix = false;
  bool prevKv = false;
};

struct DeleteResponse {
  int64_t revision = 0;
  int64_t deleted = 0;
  std::vector<KeyValue> prevKvs{};  // the deleted entries, when asked for
};

/// One condition of a transaction on one key. An absent key has version 0 and
/// modification revision 0.
struct Compare {
  enum class Target { kVersion, kModRevision };
  enum class Relation { kEqual, kNotEqual, kGreater, kLess };

  std::string key{};
  Target target = Target::kVersion;
  Relation relation = Relation::kEqual;
  int64_t value = 0;

  /// Holds when key's version equals version (0: the key does not exist).
  static Compare VersionEquals(std::string key, int64_t version);
  /// Holds when key's modification revision equals revision.
  static Compare ModRevisionEquals(std::string key, int64_t revision);
};

using Op = std::variant<RangeRequest, PutRequest, DeleteRequest>;
/// The result of one Op, of the matching alternative.
using OpResponse = std::variant<RangeResponse, PutResponse, DeleteResponse>;

/// When every compare holds, success runs; otherwise failure runs; all in one revision.
struct TxnRequest {
  std::vector<Compare> compares{};
  std::vector<Op> success{};
  std::vector<Op> failure{};
};

struct TxnResponse {
  bool succeeded = false;            // the compares held
  int64_t revision = 0;              // the cluster revision after the transaction
  std::vector<OpResponse> responses{};  // one per op that ran, in order
};

struct LeaseGrantResponse {
  int64_t id = 0;
  int64_t ttl = 0;  // the time to live the server granted, in seconds
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;                     // the entry after the change (for a delete: key and revision)
  std::optional<KeyValue> prevKv{};  // the entry before it, when asked for and known
};

/// A watch of one key, or with prefix of every key that begins with it.
struct WatchRequest {
  std::string key{};
  bool prefix = false;
  int64_t startRevision = 0;  // 0: changes after the current revision
  bool prevKv = false;
};

/// One step of a watch: either changes, in order, or the error that ended it.
struct WatchResponse {
  int64_t revision = 0;
  std::vector<Event> events{};
  /// Set on the last response of a watch that ended badly: CompactedError (the start
  /// revision is gone), WatchCanceledError (the server ended the watch) or the failure of
  /// the stream (StatusError, ClientClosedError).
  std::optional<Error> error{};
};

/// The responses of one watch. Used from one task at a time; must be destroyed before the
/// Client that opened it; destroying it ends the watch.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  /// Blocks for the next response. Empty once the stream has closed: after a response
  /// carrying an error, or once the watch's Context ended (which closes the stream without
  /// an error response).
  virtual std::optional<WatchResponse> Next() = 0;
};
using WatchStreamPtr = std::unique_ptr<WatchStream>;

/// A connection to one etcd cluster. Safe to use from several tasks at once; must outlive
/// the watch streams it hands out. Every call ends when its Context ends: cancellation
/// aborts the call in flight, a deadline becomes the call's deadline.
class Client {
 public:
  virtual ~Client() = default;

  virtual Result<RangeResponse> Range(const Context& ctx, const RangeRequest& request) = 0;
  virtual Result<PutResponse> Put(const Context& ctx, const PutRequest& request) = 0;
  virtual Result<DeleteResponse> DeleteRange(const Context& ctx, const DeleteRequest& request) = 0;
  virtual Result<TxnResponse> Txn(const Context& ctx, const TxnRequest& request) = 0;
  /// A new lease of ttlSeconds (the server may raise a small value to its minimum).
  virtual Result<LeaseGrantResponse> LeaseGrant(const Context& ctx, int64_t ttlSeconds) = 0;
  /// Renews lease id once; its new time to live in seconds, or LeaseNotFoundError when it
  /// has expired or never existed.
  virtual Result<int64_t> LeaseKeepAliveOnce(const Context& ctx, int64_t id) = 0;
  /// Starts a watch that lives until ctx ends, the stream is destroyed or the watch fails.
  /// Returns once the server has registered the watch, so every change made after the
  /// return is reported ("watch, then write" is safe); the wait ends with ctx. Failures
  /// to start arrive as the stream's first response.
  virtual Result<WatchStreamPtr> Watch(const Context& ctx, const WatchRequest& request) = 0;
  /// Releases the connections; later calls fail with ClientClosedError. Idempotent.
  virtual Result<void> Close() = 0;
};
using ClientPtr = std::unique_ptr<Client>;

/// The status codes a call can end with (those of gRPC).
enum class StatusCode {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

/// The code's name as gRPC writes it ("Unavailable"), or "Code(n)" for other numbers.
std::string StatusCodeName(StatusCode code);

/// The server refused a call, or the transport failed it. Unavailable and
/// DeadlineExceeded may pass on a retry; the others repeat.
class StatusError : public stdx::errors::ErrorInfo {
 public:
  /// cause: what the status stands for, when the transport knows it (the failed socket
  /// call of an unavailable server, as an ErrnoError); it adds nothing to the message.
  StatusError(StatusCode code, std::string message, std::optional<stdx::errors::Error> cause = std::nullopt)
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}
  /// "rpc error: code = <name> desc = <message>".
  std::string Message() const override;
  std::span<const stdx::errors::Error> Unwrap() const override {
    return cause_ ? std::span<const stdx::errors::Error>(&*cause_, 1) : std::span<const stdx::errors::Error>();
  }
  StatusCode Code() const { return code_; }
  /// The server's own text, for example "etcdserver: mvcc: required revision has been compacted".
  const std::string& Description() const { return message_; }

 private:
  StatusCode code_;
  std::string message_;
  std::optional<stdx::errors::Error> cause_;
};

/// A watch's start revision has been compacted away; start again from compactRevision or later.
class CompactedError : public stdx::errors::ErrorInfo {
 public:
  explicit CompactedError(int64_t compactRevision) : compactRevision_(compactRevision) {}
  /// "etcdserver: mvcc: required revision has been compacted (compacted at revision <n>)".
  std::string Message() const override;
  int64_t CompactRevision() const { return compactRevision_; }

 private:
  int64_t compactRevision_;
};

/// The server ended a watch for the reason it gave (for example a permission check).
class WatchCanceledError : public stdx::errors::ErrorInfo {
 public:
  explicit WatchCanceledError(std::string reason) : reason_(std::move(reason)) {}
  /// "etcd watch canceled by the server: <reason>".
  std::string Message() const override;
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

/// A keep-alive found the lease gone (expired, revoked or never granted).
class LeaseNotFoundError : public stdx::errors::ErrorInfo {
 public:
  explicit LeaseNotFoundError(int64_t id) : id_(id) {}
  /// "etcd lease <id in hex> not found".
  std::string Message() const override;
  int64_t ID() const { return id_; }

 private:
  int64_t id_;
};

/// A call on a client after Close.
class ClientClosedError : public stdx::errors::ErrorInfo {
 public:
  std::string Message() const override { return "etcd client is closed"; }
};

/// The end of the range that holds every key beginning with prefix: prefix with its last
/// byte below 0xff raised by one (trailing 0xff bytes dropped), or "\0" (no upper bound)
/// when there is no such byte.
std::string PrefixRangeEnd(std::string_view prefix);

}  // namespace nerova::platform::etcd
