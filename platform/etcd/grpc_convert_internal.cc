// platform/etcd/grpc_convert_internal.cc: the etcd client's requests and answers to and from
// their protocol messages, and gRPC statuses and deadlines in the kit's terms.

#include "platform/etcd/grpc_internal.h"

#include "lib/std/errors/errno_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace nerova::platform::etcd::internal {

namespace pb = ::etcdserverpb;

using SystemTime = std::chrono::system_clock::time_point;

namespace {

// d in the system clock's unit: at least 0, at most its largest duration.
template <class Rep, class Period>
std::chrono::system_clock::duration ToSystemDuration(std::chrono::duration<Rep, Period> d) {
  using SystemDuration = std::chrono::system_clock::duration;
  if (d <= d.zero()) {
    return SystemDuration::zero();
  }
  if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(SystemDuration::max())) {
    return SystemDuration::max();
  }
  return std::chrono::duration_cast<SystemDuration>(d);
}

}  // namespace

// ---- Conversions --------------------------------------------------------------------

KeyValue FromProto(const mvccpb::KeyValue& kv) {
  return KeyValue{.key = kv.key(),
                  .value = kv.value(),
                  .createRevision = kv.create_revision(),
                  .modRevision = kv.mod_revision(),
                  .version = kv.version(),
                  .lease = kv.lease()};
}

std::vector<KeyValue> FromProto(const google::protobuf::RepeatedPtrField<mvccpb::KeyValue>& kvs) {
  std::vector<KeyValue> out;
  out.reserve(kvs.size());
  for (const auto& kv : kvs) {
    out.push_back(FromProto(kv));
  }
  return out;
}

pb::RangeRequest ToProto(const RangeRequest& request) {
  pb::RangeRequest out;
  SetRange(out, request.key, request.prefix);
  out.set_revision(request.revision);
  out.set_limit(request.limit);
  return out;
}

pb::PutRequest ToProto(const PutRequest& request) {
  pb::PutRequest out;
  out.set_key(request.key);
  out.set_value(request.value);
  out.set_lease(request.lease);
  out.set_prev_kv(request.prevKv);
  return out;
}

pb::DeleteRangeRequest ToProto(const DeleteRequest& request) {
  pb::DeleteRangeRequest out;
  SetRange(out, request.key, request.prefix);
  out.set_prev_kv(request.prevKv);
  return out;
}

RangeResponse FromProto(const pb::RangeResponse& response) {
  return RangeResponse{.revision = response.header().revision(),
                       .kvs = FromProto(response.kvs()),
                       .more = response.more(),
                       .count = response.count()};
}

PutResponse FromProto(const pb::PutResponse& response) {
  PutResponse out{.revision = response.header().revision(), .prevKv = std::nullopt};
  if (response.has_prev_kv()) {
    out.prevKv = FromProto(response.prev_kv());
  }
  return out;
}

DeleteResponse FromProto(const pb::DeleteRangeResponse& response) {
  return DeleteResponse{
      .revision = response.header().revision(), .deleted = response.deleted(), .prevKvs = FromProto(response.prev_kvs())};
}

pb::Compare ToProto(const Compare& compare) {
  pb::Compare out;
  out.set_key(compare.key);
  switch (compare.relation) {
    case Compare::Relation::kEqual:
      out.set_result(pb::Compare::EQUAL);
      break;
    case Compare::Relation::kNotEqual:
      out.set_result(pb::Compare::NOT_EQUAL);
      break;
    case Compare::Relation::kGreater:
      out.set_result(pb::Compare::GREATER);
      break;
    case Compare::Relation::kLess:
      out.set_result(pb::Compare::LESS);
      break;
  }
  switch (compare.target) {
    case Compare::Target::kVersion:
      out.set_target(pb::Compare::VERSION);
      out.set_version(compare.value);
      break;
    case Compare::Target::kModRevision:
      out.set_target(pb::Compare::MOD);
      out.set_mod_revision(compare.value);
      break;
  }
  return out;
}

void ToProto(const std::vector<Op>& ops, google::protobuf::RepeatedPtrField<pb::RequestOp>* out) {
  for (const Op& op : ops) {
    pb::RequestOp* request = out->Add();
    if (const auto* range = std::get_if<RangeRequest>(&op)) {
      *request->mutable_request_range() = ToProto(*range);
    } else if (const auto* put = std::get_if<PutRequest>(&op)) {
      *request->mutable_request_put() = ToProto(*put);
    } else {
      *request->mutable_request_delete_range() = ToProto(std::get<DeleteRequest>(op));
    }
  }
}

Result<TxnResponse> FromProto(const pb::TxnResponse& response) {
  TxnResponse out{.succeeded = response.succeeded(), .revision = response.header().revision(), .responses = {}};
  for (const pb::ResponseOp& op : response.responses()) {
    switch (op.response_case()) {
      case pb::ResponseOp::kResponseRange:
        out.responses.emplace_back(FromProto(op.response_range()));
        break;
      case pb::ResponseOp::kResponsePut:
        out.responses.emplace_back(FromProto(op.response_put()));
        break;
      case pb::ResponseOp::kResponseDeleteRange:
        out.responses.emplace_back(FromProto(op.response_delete_range()));
        break;
      case pb::ResponseOp::RESPONSE_NOT_SET:
        return Error::New("etcd Txn: the server answered an operation with an unknown result");
    }
  }
  return out;
}

Event FromProto(const mvccpb::Event& event) {
  Event out{.type = event.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut,
            .kv = FromProto(event.kv()),
            .prevKv = std::nullopt};
  if (event.has_prev_kv()) {
    out.prevKv = FromProto(event.prev_kv());
  }
  return out;
}

// ---- Status and deadlines -----------------------------------------------------------

bool IsInvalidToken(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAUTHENTICATED && status.error_message() == kInvalidTokenMessage;
}

namespace {

// The failed socket call behind an unavailable server. gRPC keeps no code, only the
// system's text at the end of its own ("... Failed to connect to remote host: Connection
// refused"), so the text of a few well-known codes is looked for there.
std::optional<Error> SocketCauseOf(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) {
    return std::nullopt;
  }
  const std::string& text = status.error_message();
  for (int code : {ECONNREFUSED, ECONNRESET, ECONNABORTED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, EPIPE}) {
    if (text.find(std::strerror(code)) != std::string::npos) {
      return Error::Make<stdx::errors::ErrnoError>(code == ECONNREFUSED ? "connect" : "", code);
    }
  }
  return std::nullopt;
}

}  // namespace

Error StatusToError(const grpc::Status& status) {
  return Error::Make<StatusError>(static_cast<StatusCode>(status.error_code()), status.error_message(),
                                  SocketCauseOf(status));
}

// The error of a call that failed while or because ctx ended: the context's own error,
// wrapped, so errors::Is finds it. A deadline that gRPC enforced a moment before the
// context's timer fired counts as the context's too.
std::optional<Error> ContextError(const Context& ctx, const grpc::Status& status, std::string_view op) {
  if (auto err = ctx.Err()) {
    return Error::Wrap(*err, fmt::format("etcd {}", op));
  }
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (auto deadline = ctx.Deadline(); deadline && *deadline <= std::chrono::steady_clock::now()) {
      return Error::Wrap(stdx::context::DeadlineExceeded(), fmt::format("etcd {}", op));
    }
  }
  return std::nullopt;
}

// The earlier of ctx's deadline and now + bound (bound 0: none), on the system clock that
// gRPC takes; none when neither applies. Both are compared as remaining times before
// anything is added to now: a deadline practically never reached (the kit saturates huge
// timeouts at the clock's end) yields the bound, or none, and no sum can overflow.
std::optional<SystemTime> CallDeadline(const Context& ctx, std::chrono::milliseconds bound) {
  std::optional<std::chrono::system_clock::duration> remaining;
  if (auto ctxDeadline = ctx.Deadline()) {
    remaining = ToSystemDuration(*ctxDeadline - std::chrono::steady_clock::now());
  }
  if (bound.count() > 0) {
    const auto limit = ToSystemDuration(bound);
    remaining = remaining ? std::min(*remaining, limit) : limit;
  }
  const auto systemNow = std::chrono::system_clock::now();
  if (!remaining || *remaining >= SystemTime::max() - systemNow) {
    return std::nullopt;
  }
  return systemNow + *remaining;
}

}  // namespace nerova::platform::etcd::internal
