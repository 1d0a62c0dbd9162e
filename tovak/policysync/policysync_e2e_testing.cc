/*
 * Gives the tests two clients of the policy sync service: a scripted child process driven over a
 * pair of pipes, and a gRPC call that is opened and then left unread. Commands go down one pipe;
 * output comes back on the other, is cut into lines by ReadLine, and is sorted by Next into a
 * queue per name. Until builds on Next, so both take lines from the same queues.
 */
#include "tovak/policysync/policysync_e2e_testing.h"

#include "tovakbackend.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nerova::tovak::policysync::testing {

namespace fs = std::filesystem;

PyClient::PyClient(const std::string& python, const std::string& script, const fs::path& generated) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a client that has gone fails instead
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // Parent and child both call setpgid, so the group exists whichever runs first and the
  // destructor can signal it by -pid_.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const char* argv[] = {python.c_str(), script.c_str(), generated.c_str(), nullptr};
    ::execv(python.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
}

PyClient::~PyClient() {
  Command("quit");
  ::close(toChild_);
  ::close(fromChild_);
  // After a failed pipe2, pid_ is still -1, and -pid_ would name process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void PyClient::Command(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(toChild_, text.data(), text.size());
}

std::string PyClient::Next(const std::string& name) {
  for (;;) {
    auto& queue = byName_[name];
    if (!queue.empty()) {
      std::string line = queue.front();
      queue.pop_front();
      return line;
    }
    std::string line = ReadLine();
    if (line.empty()) {
      return "";
    }
    const size_t space = line.find(' ');
    // "A msg InSync" is filed under "A" as "msg InSync". Lines for other names wait in their
    // queues until asked for.
    byName_[line.substr(0, space)].push_back(space == std::string::npos ? "" : line.substr(space + 1));
  }
}

std::vector<std::string> PyClient::Until(const std::string& name, const std::string& last) {
  std::vector<std::string> out;
  for (;;) {
    std::string line = Next(name);
    if (line.empty()) {
      ADD_FAILURE() << name << ": no line starting " << last << " after " << ::testing::PrintToString(out);
      return out;
    }
    out.push_back(line);
    if (line.rfind(last, 0) == 0) {
      return out;
    }
  }
}

std::string PyClient::ReadLine() {
  for (;;) {
    // One read may bring several lines or part of one; what follows the newline stays in buffer_
    // for the next call.
    if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{.fd = fromChild_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 120'000) <= 0) {
      return "";
    }
    char chunk[4096];
    const ssize_t n = ::read(fromChild_, chunk, sizeof(chunk));
    if (n <= 0) {
      return "";
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Members are destroyed in reverse order, so the reader goes before the context it uses.
struct StalledCall::State {
  std::unique_ptr<::tovak::PolicySync::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<::tovak::ToDataplane>> call;
};

StalledCall::StalledCall(const std::string& socket) : state_(std::make_unique<State>()) {
  grpc::ChannelArguments args;
  // With bandwidth probing on, gRPC could enlarge the flow-control window by itself.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  state_->stub = ::tovak::PolicySync::NewStub(
      grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args));
  state_->call = state_->stub->Sync(&state_->ctx, ::tovak::SyncRequest());
}

StalledCall::~StalledCall() { state_->ctx.TryCancel(); }

}  // namespace nerova::tovak::policysync::testing
