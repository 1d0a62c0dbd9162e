#pragma once
// binder/transport.h: how a workload's socket is made and its connections are served, behind
// an interface a Windows build replaces.
//
//   WorkloadSocket      one workload's listening socket: accepts once started, until closed
//   WorkloadServer      the gRPC server of one workload's connections, whose every call
//                       carries that workload's credentials
//   WorkloadTransport   makes both
//   NewPosixTransport   Unix-domain sockets and gRPC servers fed accepted descriptors
//
// The POSIX socket is made relative to the mount directory opened without following links:
// a leftover entry is removed by unlinkat (a planted link goes, its target stays), the mode
// 0777 is set by fchmodat without following links, and any failure after the bind closes the
// listener again. The mount directory S/mount/uid must be reachable by its own workload only:
// the socket's mode lets every process that reaches it connect.

#include "binder/credentials.h"
#include "lib/std/errors/errors.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace nerova::binder {

class GrpcServer;

/// Takes an accepted connection (its descriptor is the taker's to close).
using ConnectionHandler = std::function<void(int fd)>;

class WorkloadSocket {
 public:
  virtual ~WorkloadSocket() = default;
  /// Accepts connections on a task of the socket's own, handing each to handler.
  virtual void Start(ConnectionHandler handler) = 0;
  /// Stops accepting and removes the socket file (when it is still the one made); safe to
  /// call twice. Connections already handed over go on.
  virtual void Close() = 0;
};

class WorkloadServer {
 public:
  virtual ~WorkloadServer() = default;
  /// Serves the calls of one accepted connection (takes the descriptor).
  virtual void Serve(int fd) = 0;
  /// Calls running now.
  virtual int ActiveCalls() const = 0;
};

class WorkloadTransport {
 public:
  virtual ~WorkloadTransport() = default;
  /// The socket "socket" in mountDir, not yet accepting. The error's message is the line the
  /// binder prints: "File %s exists and unable to remove.", "failed to listen at %s %v" or
  /// "failed to set permissions at %s %v".
  virtual Result<std::unique_ptr<WorkloadSocket>> Listen(const std::filesystem::path& mountDir) = 0;
  /// A server whose calls carry creds and go to the services registered on services (read at
  /// each call, so registration may come later).
  virtual Result<std::unique_ptr<WorkloadServer>> NewServer(const Credentials& creds, GrpcServer& services) = 0;
};

struct PosixTransportOptions {
  /// Sets the mode of name in the directory dirfd: fchmodat(dirfd, name, mode,
  /// AT_SYMLINK_NOFOLLOW) when empty; tests inject failures. Returns 0 or an errno value.
  std::function<int(int dirfd, const char* name, mode_t mode)> chmod;
};

std::unique_ptr<WorkloadTransport> NewPosixTransport(PosixTransportOptions options = {});

}  // namespace nerova::binder
