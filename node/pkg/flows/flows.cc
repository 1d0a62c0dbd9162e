#include "node/pkg/flows/flows.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/context/context.h"
#include "lumivale/pkg/server/server.h"
#include "lumivale/proto/messages.h"
#include "platform/log/log.h"
#include "platform/log/stream.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nerova::node::flows {

namespace log = platform::log;
namespace pb = ::lumivale;
namespace server = lumivale::server;
using namespace std::chrono_literals;

namespace {

// The write end of the pipe the signal handler wakes its watcher through; -1 when none.
std::atomic<int> signalPipe{-1};

extern "C" void OnShutdownSignal(int) {
  const int saved = errno;
  if (const int fd = signalPipe.load(); fd >= 0) {
    const char byte = 's';
    (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

// SIGINT and SIGTERM into a context, from construction until Stop (or destruction), after
// which both signals have their previous dispositions again. One at a time per process. A handler and a pipe rather than
// blocked signals, so that the signals reach it whichever thread the kernel picks.
class ShutdownSignals {
 public:
  ShutdownSignals() : ctx_(stdx::context::WithCancel(Context::Background())) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      log::WithField("error", std::strerror(errno)).Warn("Failed to watch for shutdown signals");
      fds_[0] = fds_[1] = -1;
      return;
    }
    // The handler must never block: a full pipe already holds a wake-up.
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    signalPipe.store(fds_[1]);
    struct sigaction action {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    watcher_ = std::jthread([this] { Watch(); });
  }
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals() { Stop(); }

  const Context& Ctx() const { return ctx_.ctx; }

  /// Restores both signals' dispositions and ends the watcher; the context stays as it is.
  void Stop() {
    if (fds_[1] < 0) {
      return;
    }
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    signalPipe.store(-1);
    const char byte = 'q';
    while (::write(fds_[1], &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
      std::this_thread::yield();  // the watcher drains the pipe
    }
    watcher_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
  }

 private:
  void Watch() {
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(fds_[0], &byte, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || byte == 'q') {
        return;
      }
      ctx_.cancel();
    }
  }

  stdx::context::CancelableContext ctx_;
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::jthread watcher_;
};

std::string_view EndpointTypeName(pb::EndpointType type) {
  switch (type) {
    case pb::WorkloadEndpoint:
      return "wep";
    case pb::HostEndpoint:
      return "hep";
    case pb::NetworkSet:
      return "ns";
    case pb::Network:
      return "net";
    case pb::EndpointTypeUnspecified:
    default:  // an open enumeration: values from newer peers
      return "unknown";
  }
}

std::string HitList(const google::protobuf::RepeatedPtrField<pb::PolicyHit>& hits) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  for (const pb::PolicyHit& hit : hits) {
    std::string text;
    printer.PrintToString(hit, &text);
    // The single-line form ends in a blank after its last field.
    while (!text.empty() && text.back() == ' ') {
      text.pop_back();
    }
    out += "  - ";
    out += text;
  }
  return out;
}

}  // namespace

std::string FlowToString(const lumivale::types::Flow& flow) {
  const lumivale::types::FlowKey empty;
  const lumivale::types::FlowKey& key = flow.Key != nullptr ? *flow.Key : empty;
  const pb::PolicyTrace trace = lumivale::types::FlowLogPolicyToProto(key.Policies());
  const auto start = stdx::clock::WallTime(std::chrono::seconds(flow.StartTime));
  return fmt::format(
      "- Time={} Reporter={} Action={}\n"
      "  Src={{{}({}/{})}} Dst={{{}({}/{}) Svc:{}/{}}} Proto={{{}({}) Svc:{}/{}}}\n"
      "  Counts={{Ingress: {}Pkts/{}Bytes Egress:{}Pkts/{}Bytes}} Connections={{Started:{} Completed:{} Live:{}}}\n"
      "  Enforced:\n{}\n"
      "  Pending:\n{}\n",
      logrusr::TimeString(start), lumivale::proto::EnumText(key.Reporter()), lumivale::proto::EnumText(key.Action()),
      EndpointTypeName(key.SourceType()), key.SourceNamespace(), key.SourceName(), EndpointTypeName(key.DestType()),
      key.DestNamespace(), key.DestName(), key.DestServiceNamespace(), key.DestServiceName(), key.Proto(),
      key.DestPort(), key.DestServicePortName(), key.DestServicePort(), flow.PacketsIn, flow.BytesIn, flow.PacketsOut,
      flow.BytesOut, flow.NumConnectionsStarted, flow.NumConnectionsCompleted, flow.NumConnectionsLive,
      HitList(trace.enforced_policies()), HitList(trace.pending_policies()));
}

Result<void> StartAndWatch(int64_t num) { return StartAndWatch(num, *log::StdoutWriter()); }

Result<void> StartAndWatch(int64_t num, log::Writer& out) {
  ShutdownSignals signals;
  server::FlowServerPtr srv = server::NewFlowServer(server::SocketDir());
  if (auto ran = srv->Run(); !ran) {
    log::WithField("error", ran.error()).Error("Failed to start local flow server");
    return ran;
  }
  srv->Watch(signals.Ctx(), num, 1s, [&out](const lumivale::types::FlowPtr& flow) {
    (void)out.Write(FlowToString(*flow));
  });
  srv->Stop();
  signals.Stop();
  return Ok();
}

void RunFlowsCmd(int64_t num) {
  log::StandardLogger().SetOutput(log::StderrWriter());
  const Result<void> watched = StartAndWatch(num);
  std::_Exit(watched ? 0 : 1);
}

}  // namespace nerova::node::flows
