/*
 * Makes a workload's Unix socket inside its mount directory and runs a gRPC server for the
 * connections it accepts. Listen returns a socket that is bound and listening but accepts nothing
 * until Start launches its thread, which hands each descriptor to the handler given there. Serve
 * feeds such a descriptor to a gRPC server that has no address of its own. Each call then passes
 * through an adapter that attaches the workload's credentials before forwarding to the registered
 * service.
 */
#include "binder/binder.h"
#include "binder/transport.h"
#include "tovak/proto/policy_sync.h"

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <grpc/grpc.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace nerova::binder {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSocketName = "socket";

// Every workload server pings a silent peer and drops it when the pings go unanswered.
constexpr int kKeepaliveTimeMs = 30'000;
// With these values a peer that falls silent is pinged after 30 s and dropped about 10 s later, so
// a dead connection lasts roughly 40 s.
constexpr int kKeepaliveTimeoutMs = 10'000;

std::string Errno(int err) { return std::strerror(err); }

class PosixSocket final : public WorkloadSocket {
 public:
  // Takes over both descriptors; Close releases them. ino identifies the directory entry made by
  // the bind, so that Close can tell it from a later replacement.
  PosixSocket(int dirfd, int fd, ino_t ino, std::string path)
      : dirfd_(dirfd), fd_(fd), ino_(ino), path_(std::move(path)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
    }
  }
  ~PosixSocket() override { Close(); }

  // Does nothing after Close. Call it at most once: assigning to accept_ while it still holds a
  // running thread would terminate the process.
  void Start(ConnectionHandler handler) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    accept_ = std::thread([this, handler = std::move(handler)] { AcceptLoop(handler); });
  }

  // The order matters: the accept thread is woken and joined before fd_ is closed, or it could
  // poll a descriptor number already reused elsewhere. The lock can be held across the join
  // because AcceptLoop never takes mu_. The handler runs on that thread, so it must not call Close
  // itself.
  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    if (wake_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    }
    if (accept_.joinable()) {
      accept_.join();
    }
    ::close(fd_);
    // The entry goes only while it is still the socket made here.
    struct stat st {};
    // If the bind made inode 41 and the name now belongs to inode 57, someone has replaced the
    // entry and it is left alone. dirfd_ must still be open here, as both calls resolve the name
    // through it.
    if (::fstatat(dirfd_, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == ino_ && S_ISSOCK(st.st_mode)) {
      ::unlinkat(dirfd_, kSocketName, 0);
    }
    ::close(dirfd_);
    for (int& end : wake_) {
      if (end >= 0) {
        ::close(end);
        end = -1;
      }
    }
  }

 private:
  void AcceptLoop(const ConnectionHandler& handler) {
    for (;;) {
      pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_[0], .events = POLLIN, .revents = 0}};
      const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // Checked before the listener, so a connection that arrives together with the wake-up byte
      // is not accepted. The byte is never read, since the loop ends here.
      if (fds[1].revents != 0) {
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        // accept4 sets both flags on the new descriptor because Linux does not inherit them from
        // the listener. gRPC drives the connection from its own event loop and so needs it
        // nonblocking. A failed accept, such as a client that has already gone, just leads back to
        // poll.
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn >= 0) {
          handler(conn);
        }
      }
    }
  }

  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  const int dirfd_;
  const int fd_;
  const ino_t ino_;
  const std::string path_;
  int wake_[2] = {-1, -1};
  std::thread accept_;
};

// One workload's service: the shared implementation's calls with the workload's credentials
// attached.
class WorkloadAdapter final : public tovak::proto::UnimplementedPolicySyncServer {
 public:
  WorkloadAdapter(Credentials creds, GrpcServer& services) : creds_(std::move(creds)), services_(services) {}

  grpc::Status Report(grpc::ServerContext& ctx, const tovak::pb::DataplaneStats& stats,
                      tovak::pb::ReportResult& result) override {
    // Looked up on each call, so a service registered after this server started is still found;
    // until then the base class answers the call as unimplemented.
    tovak::proto::PolicySyncServer* impl = services_.PolicySync();
    if (impl == nullptr) {
      return UnimplementedPolicySyncServer::Report(ctx, stats, result);
    }
    // Declared before the scope and so destroyed after it: once the count drops, this call's
    // credentials are already detached.
    Active active(calls_);
    CallerScope caller(ctx, creds_);
    return impl->Report(ctx, stats, result);
  }

  grpc::Status Sync(const tovak::pb::SyncRequest& request, tovak::proto::SyncStream& stream) override {
    tovak::proto::PolicySyncServer* impl = services_.PolicySync();
    if (impl == nullptr) {
      return UnimplementedPolicySyncServer::Sync(request, stream);
    }
    Active active(calls_);
    // The scope lasts until impl->Sync returns, so the credentials stay available for as long as
    // the implementation works on the stream.
    CallerScope caller(stream.Context(), creds_);
    return impl->Sync(request, stream);
  }

  int ActiveCalls() const { return calls_.load(); }

 private:
  struct Active {
    explicit Active(std::atomic<int>& n) : n_(n) { n_.fetch_add(1); }
    ~Active() { n_.fetch_sub(1); }
    std::atomic<int>& n_;
  };

  const Credentials creds_;
  GrpcServer& services_;
  std::atomic<int> calls_{0};
};

class PosixServer final : public WorkloadServer {
 public:
  PosixServer(std::unique_ptr<WorkloadAdapter> adapter, std::unique_ptr<grpc::Server> server)
      : adapter_(std::move(adapter)), server_(std::move(server)) {}
  // The deadline is already reached, so calls still running are cancelled instead of being given
  // time to finish. Destruction still blocks until their handlers return, which keeps the adapter
  // from being destroyed under a running call.
  ~PosixServer() override {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }

  void Serve(int fd) override { grpc::AddInsecureChannelFromFd(server_.get(), fd); }
  int ActiveCalls() const override { return adapter_->ActiveCalls(); }

 private:
  std::unique_ptr<WorkloadAdapter> adapter_;  // outlives the server that calls it
  std::unique_ptr<grpc::Server> server_;
};

class PosixTransport final : public WorkloadTransport {
 public:
  explicit PosixTransport(PosixTransportOptions options) : options_(std::move(options)) {}

  Result<std::unique_ptr<WorkloadSocket>> Listen(const fs::path& mountDir) override {
    const std::string path = (mountDir / kSocketName).string();
    auto listenError = [&path](const std::string& what) {
      return Error::New(fmt::format("failed to listen at {} listen unix {}: {}", path, path, what));
    };
    // O_NOFOLLOW makes the open fail when mountDir itself is a link. Later steps work relative to
    // this descriptor, so they stay in the directory opened here even if the path is changed
    // meanwhile.
    const int dirfd = ::open(mountDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) {
      return listenError(fmt::format("open {}: {}", mountDir.string(), Errno(errno)));
    }
    struct stat st {};
    // Nothing at the name means nothing to remove. unlinkat without flags does not remove
    // directories, so a directory called "socket" ends in this error.
    if (::fstatat(dirfd, kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && ::unlinkat(dirfd, kSocketName, 0) != 0) {
      ::close(dirfd);
      return Error::New(fmt::format("File {} exists and unable to remove.", path));
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(dirfd);
      return listenError("socket: " + Errno(err));
    }
    // Bound through the opened directory, so a link swapped in for the mount directory after
    // it was opened is not followed either.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string bindPath = fmt::format("/proc/self/fd/{}/{}", dirfd, kSocketName);
    // The length does not depend on the mount path: for dirfd 7 it is "/proc/self/fd/7/socket", 22
    // characters plus the terminator, well within the 108 bytes of sun_path on Linux.
    std::memcpy(addr.sun_path, bindPath.c_str(), bindPath.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      const int err = errno;
      ::close(fd);
      ::close(dirfd);
      return listenError("bind: " + Errno(err));
    }
    if (::fstatat(dirfd, kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Without a known inode, 0 is stored; it matches no ordinary entry, so Close will leave the
      // name in place.
      st.st_ino = 0;
    }
    // From here the socket object owns dirfd and fd, so the failure path below calls its Close
    // instead of closing them one by one.
    auto socket = std::make_unique<PosixSocket>(dirfd, fd, st.st_ino, path);
    // Set explicitly because the umask reduces the mode that bind gives the entry. The injected
    // function returns the error number itself, while fchmodat reports it through errno; both end
    // up as 0 or an errno value.
    const int err = options_.chmod ? options_.chmod(dirfd, kSocketName, 0777)
                    : ::fchmodat(dirfd, kSocketName, 0777, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                     : errno;
    if (err != 0) {
      socket->Close();
      return Error::New(fmt::format("failed to set permissions at {} chmod {}: {}", path, path, Errno(err)));
    }
    return std::unique_ptr<WorkloadSocket>(std::move(socket));
  }

  Result<std::unique_ptr<WorkloadServer>> NewServer(const Credentials& creds, GrpcServer& services) override {
    auto adapter = std::make_unique<WorkloadAdapter>(creds, services);
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
    // Allows pings on connections with no call in progress, so idle peers that have died are
    // noticed too.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    tovak::proto::RegisterPolicySyncServer(builder, *adapter);
    // No listening port is added to the builder: the server starts without connections and gets
    // them only through Serve.
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr) {
      return Error::New("the workload's gRPC server did not start");
    }
    return std::unique_ptr<WorkloadServer>(std::make_unique<PosixServer>(std::move(adapter), std::move(server)));
  }

 private:
  PosixTransportOptions options_;
};

}  // namespace

std::unique_ptr<WorkloadTransport> NewPosixTransport(PosixTransportOptions options) {
  return std::make_unique<PosixTransport>(std::move(options));
}

}  // namespace nerova::binder
