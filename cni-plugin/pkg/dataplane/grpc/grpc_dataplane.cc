/*
 * Forwards a pod's add and delete to a service over gRPC, and turns its answers into the plugin's
 * own results and errors. NewGrpcDataplane picks the string options and the socket out of the
 * configuration; DoNetworking and CleanUpNamespace each fill a request and pass it to Call, which
 * opens a channel, bounds the wait and maps a failed status. A failure can arrive at two levels:
 * the call itself may fail, or it may succeed with a reply that says the work was not done.
 */
#include "cni-plugin/pkg/dataplane/grpc/grpc_dataplane.h"

#include "cni-plugin/internal/pkg/rawconf/rawconf.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/format.h"
#include "platform/etcd/client.h"

#include <cnibackend.grpc.pb.h>
#include <cnibackend.pb.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace nerova::cni_plugin::dataplane::grpc {
namespace {

using stdx::gofmt::Errorf;

// The call's failure in the words of the rest of the system: a deadline or an ended request
// context named as the context's error.
Error CallError(const ::grpc::Status& status, const Context& ctx) {
  // The library's own text is kept unless the deadline passed or the context ended, where the
  // context's wording replaces it so that callers see one stable message.
  std::string desc = status.error_message();
  if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
    desc = stdx::context::DeadlineExceeded().Message();
  } else if (status.error_code() == ::grpc::StatusCode::CANCELLED && ctx.Err()) {
    desc = ctx.Err()->Message();
  }
  // The cast carries the number across, so the two enumerations must agree on their values:
  // DEADLINE_EXCEEDED is 4 in gRPC and has to be 4 in StatusCode as well.
  return Error::Make<platform::etcd::StatusError>(static_cast<platform::etcd::StatusCode>(status.error_code()),
                                                  std::move(desc));
}

// One unary call bounded by kCallTimeout and by ctx (its deadline and its end).
template <class Request, class Reply, class Method>
Result<Reply> Call(const Context& ctx, const std::string& socket, const platform::log::Entry& logger,
                   const Request& request, Method method) {
  logger.Infof("Connecting to GRPC backend server at %s", socket);
  std::shared_ptr<::grpc::Channel> channel = ::grpc::CreateChannel(TargetOf(socket), ::grpc::InsecureChannelCredentials());
  if (channel == nullptr) {
    return Errorf("cannot connect to grpc dataplane: %v", "no channel for " + socket);
  }
  auto stub = ::cni::CniDataplane::NewStub(channel);
  ::grpc::ClientContext call;
  // gRPC takes a system clock deadline while the context keeps a steady clock one, so the
  // context's remaining time is added to the system clock's now. With 2 s left on the context the
  // call ends after 2 s; with 60 s left, kCallTimeout's 5 s wins.
  auto deadline = std::chrono::system_clock::now() + kCallTimeout;
  if (std::optional<stdx::context::SteadyTime> ctxDeadline = ctx.Deadline()) {
    deadline = std::min(deadline, std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                                          *ctxDeadline - std::chrono::steady_clock::now()));
  }
  call.set_deadline(deadline);
  // The callback holds call by reference. Declared after call, the registration is destroyed
  // before it, and that order must be kept.
  const stdx::context::Registration stop = ctx.OnDone([&call] { call.TryCancel(); });
  Reply reply;
  // The method is a pointer to a stub member, which lets Add and Del share this path. The call
  // blocks until a reply, a failure, the deadline or a cancel.
  const ::grpc::Status status = ((*stub).*method)(&call, request, &reply);
  if (!status.ok()) {
    Error err = CallError(status, ctx);
    logger.Errorf("request to grpc dataplane failed : %v", err);
    return err;
  }
  return reply;
}

// Entries are added to the target or overwrite the same key there; other keys already in it stay.
void CopyMap(const std::map<std::string, std::string>& from, google::protobuf::Map<std::string, std::string>& to) {
  for (const auto& [key, value] : from) {
    to[key] = value;
  }
}

}  // namespace

std::string TargetOf(const std::string& socket) {
  if (socket.rfind("unix:", 0) == 0) {
    return socket;
  }
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:5000"
  // splits at index 5 into "[::1]" and "5000". The brackets come off for parsing and are put back
  // in the target, giving "ipv6:[::1]:5000".
  const size_t colon = socket.rfind(':');
  if (colon == std::string::npos) {
    return socket;
  }
  std::string host = socket.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::optional<net::IP> ip = net::ParseIP(host);
  if (!ip) {
    return socket;  // a host name: the default resolver
  }
  const std::string port = socket.substr(colon + 1);
  return ip->Size() == 4 ? "ipv4:" + host + ":" + port : "ipv6:[" + host + "]:" + port;
}

GrpcDataplane::GrpcDataplane(std::string socket, bool allowIPForwarding, int64_t mtu, platform::log::Entry logger,
                             std::map<std::string, std::string> options)
    : socket_(std::move(socket)),
      allowIPForwarding_(allowIPForwarding),
      mtu_(mtu),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

Result<Networked> GrpcDataplane::DoNetworking(const Context& ctx, clientv3::Interface& /*client*/,
                                              const platform::cni::CmdArgs& args,
                                              platform::cni::ResultCurrent& result,
                                              const std::string& desiredHostIfName,
                                              const std::vector<net::IPNet>& routes,
                                              const apis::internalapi::WorkloadEndpoint& endpoint,
                                              const std::map<std::string, std::string>& annotations,
                                              bool /*skipHostRoutes*/) {
  ::cni::AddRequest request;
  request.set_interface_name(args.ifName);
  request.set_netns(args.netns);
  request.set_desired_host_interface_name(desiredHostIfName);
  request.mutable_settings()->set_allow_ip_forwarding(allowIPForwarding_);
  request.mutable_settings()->set_mtu(static_cast<int32_t>(mtu_));
  for (const platform::cni::IPConfig& ip : result.ips) {
    ::cni::IPConfig* added = request.add_container_ips();
    added->set_address(ip.address);
    // An address without a gateway is sent as the text "<nil>" instead of an empty field, so the
    // service has to expect that word.
    added->set_gateway(ip.gateway.empty() ? "<nil>" : ip.gateway);
  }
  for (const net::IPNet& route : routes) {
    request.add_container_routes(route.String());
  }
  ::cni::WorkloadIDs* workload = request.mutable_workload();
  workload->set_name(endpoint.metadata.name);
  workload->set_namespace_(endpoint.metadata.namespaceName);
  for (const auto& [key, value] : endpoint.metadata.labels) {
    (*workload->mutable_labels())[key] = value;
  }
  CopyMap(annotations, *workload->mutable_annotations());
  workload->set_endpoint(endpoint.spec.endpoint);
  workload->set_node(endpoint.spec.node);
  workload->set_orchestrator(endpoint.spec.orchestrator);
  workload->set_pod(endpoint.spec.pod);
  // Unset ports count as an empty list. The vector value_or returns is a copy that lives until the
  // loop ends, so port may refer into it.
  for (const apis::internalapi::WorkloadEndpointPort& port : endpoint.spec.ports.value_or(
           std::vector<apis::internalapi::WorkloadEndpointPort>{})) {
    ::cni::Port* added = workload->add_ports();
    added->set_name(port.name);
    added->set_protocol(port.protocol.String());
    added->set_port(port.port);
    added->set_host_port(port.hostPort);
    added->set_host_ip(port.hostIP);
  }
  // The full option map goes along, "type" and "socket" included.
  CopyMap(options_, *request.mutable_dataplane_options());

  NEROVA_TRY(::cni::AddReply reply, (Call<::cni::AddRequest, ::cni::AddReply>(
                                        ctx, socket_, logger_, request, &::cni::CniDataplane::Stub::Add)));
  // An OK status says only that the service answered; whether the pod was wired is in the reply,
  // and the names below are read after that check.
  if (!reply.successful()) {
    return Errorf("grpc dataplane error: %s", reply.error_message());
  }
  return Networked{.hostIfName = reply.host_interface_name(), .containerMac = reply.container_mac()};
}

Result<void> GrpcDataplane::CleanUpNamespace(const platform::cni::CmdArgs& args) {
  ::cni::DelRequest request;
  request.set_interface_name(args.ifName);
  request.set_netns(args.netns);
  CopyMap(options_, *request.mutable_dataplane_options());
  // The interface passes no context to a delete, so kCallTimeout alone bounds this call, and the
  // end of an add's context cannot stop the cleanup.
  NEROVA_TRY(::cni::DelReply reply, (Call<::cni::DelRequest, ::cni::DelReply>(
                                        Context::Background(), socket_, logger_, request,
                                        &::cni::CniDataplane::Stub::Del)));
  if (!reply.successful()) {
    return Errorf("grpc dataplane error: %s", reply.error_message());
  }
  return Ok();
}

Result<std::unique_ptr<GrpcDataplane>> NewGrpcDataplane(const types::NetConf& conf,
                                                        const platform::log::Entry& logger) {
  std::map<std::string, std::string> options;
  if (conf.dataplaneOptions) {
    for (const auto& [key, value] : *conf.dataplaneOptions) {
      // Values that are not strings are dropped, so {"socket":7} ends in the same "not configured"
      // error as a missing socket.
      if (std::optional<std::string> text = rawconf::StringOf(value)) {
        options.emplace(key, std::move(*text));
      }
    }
  }
  auto socket = options.find("socket");
  if (socket == options.end()) {
    return Error::New("GRPC dataplane socket not configured");
  }
  // The socket text is an element of the very map being moved. Moving a map hands over its nodes,
  // so the reference stays valid whichever constructor parameter is built first.
  return std::make_unique<GrpcDataplane>(socket->second, conf.containerSettings.allowIPForwarding, conf.mtu, logger,
                                         std::move(options));
}

}  // namespace nerova::cni_plugin::dataplane::grpc
