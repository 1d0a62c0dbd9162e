/*
 * Connects the generated gRPC service to the PolicySyncServer interface. Constructing an
 * UnimplementedPolicySyncServer also creates a ForwardingService that refers back to it, and
 * RegisterPolicySyncServer gives that service to the builder. A call then goes from gRPC through
 * ForwardingService to the virtual method, which is either the derived override or the base's
 * UNIMPLEMENTED answer.
 */
#include "tovak/proto/policy_sync.h"

#include "tovakbackend.grpc.pb.h"

namespace nerova::tovak::proto {

namespace {

class WriterStream final : public SyncStream {
 public:
  WriterStream(grpc::ServerContext& ctx, grpc::ServerWriter<pb::ToDataplane>& writer) : ctx_(ctx), writer_(writer) {}

  // SyncStream
  bool Send(const pb::ToDataplane& msg) override { return writer_.Write(msg); }
  grpc::ServerContext& Context() override { return ctx_; }

 private:
  grpc::ServerContext& ctx_;
  grpc::ServerWriter<pb::ToDataplane>& writer_;
};

// The generated service: gRPC decodes the request and calls these on a server thread.
class ForwardingService final : public pb::PolicySync::Service {
 public:
  explicit ForwardingService(PolicySyncServer& impl) : impl_(impl) {}

  // pb::PolicySync::Service
  grpc::Status Sync(grpc::ServerContext* ctx, const pb::SyncRequest* request,
                    grpc::ServerWriter<pb::ToDataplane>* writer) override {
    // The stream lives on this call's stack and refers to gRPC's own context and writer, so an
    // implementation must not use it after its Sync returns.
    WriterStream stream(*ctx, *writer);
    return impl_.Sync(*request, stream);
  }
  grpc::Status Report(grpc::ServerContext* ctx, const pb::DataplaneStats* stats, pb::ReportResult* result) override {
    return impl_.Report(*ctx, *stats, *result);
  }

 private:
  PolicySyncServer& impl_;
};

}  // namespace

// Only a reference to *this is stored here. No virtual method runs through it until a server
// dispatches a call, by which time the derived object must be fully built.
UnimplementedPolicySyncServer::UnimplementedPolicySyncServer()
    : service_(std::make_unique<ForwardingService>(*this)) {}

UnimplementedPolicySyncServer::~UnimplementedPolicySyncServer() = default;

grpc::Status UnimplementedPolicySyncServer::Report(grpc::ServerContext&, const pb::DataplaneStats&,
                                                   pb::ReportResult&) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method Report not implemented");
}

grpc::Status UnimplementedPolicySyncServer::Sync(const pb::SyncRequest&, SyncStream&) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method Sync not implemented");
}

void RegisterPolicySyncServer(grpc::ServerBuilder& builder, UnimplementedPolicySyncServer& impl) {
  // The builder receives a raw pointer and ownership stays with impl, so destroying impl also
  // destroys the service the server calls.
  builder.RegisterService(impl.service_.get());
}

}  // namespace nerova::tovak::proto
