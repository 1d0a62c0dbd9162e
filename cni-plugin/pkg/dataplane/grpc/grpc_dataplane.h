#pragma once
// cni-plugin/pkg/dataplane/grpc/grpc_dataplane.h: the dataplane that hands a pod's network work
// to a local service over gRPC (the "cni.CniDataplane" service of cnibackend.proto).
//
//   NEROVA_TRY(auto dp, NewGrpcDataplane(conf, logger));   // "dataplane_options"."socket"
//   NEROVA_TRY(Networked wired, dp->DoNetworking(ctx, client, args, result, "", routes, wep, annotations, false));
//
// Each call opens its own connection (plain text, no authentication: the service listens on
// the host only) and waits at most 5 s for the answer. The target is the socket text: a
// "unix:" address as written, an IP literal with its port as an "ipv4:"/"ipv6:" address, a
// host name through the default resolver.

#include "cni-plugin/pkg/dataplane/dataplane.h"
#include "cni-plugin/pkg/types/types.h"
#include "platform/log/log.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace nerova::cni_plugin::dataplane::grpc {

/// The longest an Add or a Del waits for the service.
inline constexpr std::chrono::seconds kCallTimeout{5};

class GrpcDataplane final : public Dataplane {
 public:
  GrpcDataplane(std::string socket, bool allowIPForwarding, int64_t mtu, platform::log::Entry logger,
                std::map<std::string, std::string> options);

  // Dataplane
  /// Add to the service; its host interface name and container MAC. Errors: the call's
  /// (deadline or the request context's end included), "grpc dataplane error: %s" with the
  /// service's message.
  Result<Networked> DoNetworking(const Context& ctx, clientv3::Interface& client, const platform::cni::CmdArgs& args,
                                 platform::cni::ResultCurrent& result, const std::string& desiredHostIfName,
                                 const std::vector<net::IPNet>& routes,
                                 const apis::internalapi::WorkloadEndpoint& endpoint,
                                 const std::map<std::string, std::string>& annotations, bool skipHostRoutes) override;
  /// Del to the service, on a context of its own.
  Result<void> CleanUpNamespace(const platform::cni::CmdArgs& args) override;

  const std::string& Socket() const { return socket_; }
  const std::map<std::string, std::string>& Options() const { return options_; }

 private:
  std::string socket_;
  bool allowIPForwarding_;
  int64_t mtu_;
  platform::log::Entry logger_;
  std::map<std::string, std::string> options_;
};

/// The dataplane of conf's "dataplane_options": "socket" must be a JSON string ("GRPC dataplane
/// socket not configured" otherwise); every string-valued option is sent along unchanged.
Result<std::unique_ptr<GrpcDataplane>> NewGrpcDataplane(const types::NetConf& conf, const platform::log::Entry& logger);

/// The gRPC target of a socket text (see the file comment).
std::string TargetOf(const std::string& socket);

}  // namespace nerova::cni_plugin::dataplane::grpc
