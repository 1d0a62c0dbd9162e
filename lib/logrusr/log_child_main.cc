// lib/logrusr/log_child_main.cc: a program the logging tests run as a child process.
//
//   log_child threads <file> <threads> <lines>   logs from several threads through a screen
//                                                 and a file destination, then flushes
//   log_child stall <file> <dropped>              the screen writes into a pipe that is full
//                                                 and not read, so its writer stalls; its
//                                                 queue is overfilled by <dropped> lines,
//                                                 then the pipe is drained to stdout
//   log_child fatal <file> [unread-stdout]        logs a fatal line (exit code 1); with
//                                                 unread-stdout its stdout is a pipe nobody
//                                                 reads, filled up first
//
// Every mode first logs a configuration holding secrets, hidden as a loader hides them.
// It reports its process identifier and the line numbers of its logging calls on standard
// error as "pid=<n> line=<n>" so the test can rebuild the exact lines.

#include "lib/logrusr/background.h"
#include "lib/logrusr/formatter.h"
#include "lib/logrusr/sensitive.h"
#include "platform/log/log.h"
#include "platform/log/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace log = nerova::platform::log;
namespace logrusr = nerova::logrusr;

struct Outputs {
  logrusr::BackgroundHookPtr hook;
  logrusr::DestinationPtr screen;
  std::shared_ptr<logrusr::CountingCounter> dropped = std::make_shared<logrusr::CountingCounter>();
};

// The agent's set-up: a screen and a file destination, the hook on the process logger,
// the logger's own output discarded.
Outputs StartDestinations(log::WriterPtr screen, const std::string& file, std::chrono::milliseconds syncTimeout,
                          bool screenNoDrop = false, bool fileNoDrop = false) {
  logrusr::ConfigureEarlyLoggingFromEnv("tovak");
  log::StandardLogger().SetLevel(log::Level::kInfo);
  auto fileWriter = log::OpenFileWriter(file);
  if (!fileWriter) {
    std::fprintf(stderr, "%s\n", fileWriter.error().Message().c_str());
    std::_Exit(2);
  }
  Outputs out;
  auto screenDest = logrusr::NewStreamDestination(log::Level::kInfo, std::move(screen), {.disableLogDropping = screenNoDrop});
  auto fileDest =
      logrusr::NewStreamDestination(log::Level::kInfo, *fileWriter, {.disableLogDropping = fileNoDrop});
  out.screen = screenDest;
  out.hook = logrusr::NewBackgroundHook(logrusr::FilterLevels(log::Level::kInfo), log::Level::kPanic,
                                        {screenDest, fileDest}, out.dropped,
                                        {.syncWriteTimeout = syncTimeout});
  out.hook->Start();
  log::StandardLogger().AddHook(out.hook);
  log::StandardLogger().SetOutput(std::make_shared<logrusr::NullWriter>());
  return out;
}

// Logs configuration the way a loader does, hiding secret-looking values.
void LogConfiguration() {
  const std::pair<const char*, const char*> params[] = {
      {"LogSeverityScreen", "Info"},
      {"DatastorePassword", "hunter2-secret"},
      {"KubeBearerToken", "Bearer abc.def.ghi"},
      {"TLSKeyFile", "/etc/certs/key.pem"},
  };
  for (const auto& [name, value] : params) {
    const std::string shown = logrusr::IsSensitiveParam(name) ? "<hidden>" : value;
    log::WithField("name", name).WithField("value", shown).Info("Parameter");
  }
}

void ReportLine(int line) { std::fprintf(stderr, "pid=%d line=%d\n", static_cast<int>(::getpid()), line); }

int Threads(const std::string& file, int threads, int lines) {
  // Dropping disabled, so that every line of the storm arrives and can be checked.
  Outputs out = StartDestinations(log::StdoutWriter(), file, std::chrono::seconds(5), true, true);
  LogConfiguration();
  ReportLine(__LINE__ + 6);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t, lines] {
        for (int i = 0; i < lines; ++i) {
          log::WithFields({{"thread", t}, {"seq", i}, {"tag", "a \"q\"\n"}}).Infof("Worker line %d", i);
        }
      });
    }
  }
  log::WithField("__flush__", true).Info("All written");
  return 0;
}

// Fills the pipe behind fd with NUL bytes (which no log line holds) until not one more byte
// fits, so that the next write into it blocks until someone reads.
bool FillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return false;
  }
  const std::string page(4096, '\0');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  while (::write(fd, page.data(), 1) > 0) {
  }
  return errno == EAGAIN && ::fcntl(fd, F_SETFL, flags) == 0;
}

// Copies what arrives on fd to standard output, leaving out the NUL filler, until the end.
void DrainToStdout(int fd) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    std::string text;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\0') {
        text.push_back(buf[i]);
      }
    }
    (void)log::StdoutWriter()->Write(text);
  }
}

int Stall(const std::string& file, int dropped) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return 2;
  }
  // Only the stalled screen may drop; the file keeps every line.
  Outputs out = StartDestinations(std::make_shared<log::FdWriter>(fds[1], "screen pipe"), file,
                                  std::chrono::seconds(5), false, true);
  LogConfiguration();
  log::WithField("__flush__", true).Info("Configuration logged");
  if (!FillPipe(fds[1])) {
    return 2;
  }
  log::Info("Stalled 0");
  // Once the writer has taken this line it is stuck writing it into the full pipe.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.screen->QueuedForTest() != 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      return 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 1; i <= static_cast<int>(logrusr::kQueueLength) + dropped; ++i) {
    log::Infof("Stalled %d", i);
  }
  std::jthread drain([fd = fds[0]] { DrainToStdout(fd); });
  ReportLine(__LINE__ + 1);
  log::WithField("__flush__", true).Info("Recovered");
  ::close(fds[1]);  // nothing more goes to the screen: the drain reaches the end
  drain.join();
  std::fprintf(stderr, "dropped=%llu\n", static_cast<unsigned long long>(out.dropped->Value()));
  return 0;
}

int Fatal(const std::string& file, bool unreadStdout) {
  if (unreadStdout) {
    int fds[2];
    if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
      return 2;
    }
    ::close(fds[1]);  // fds[0] stays open and is never read
  }
  Outputs out = StartDestinations(log::StdoutWriter(), file, std::chrono::seconds(2));
  LogConfiguration();
  if (unreadStdout) {
    // More than a pipe holds, even counting only the lines that fit the queue (the writer
    // task may start late and drop the rest): the screen writer blocks and its queue fills.
    for (int i = 0; i < 2000; ++i) {
      log::WithField("filler", std::string(1000, 'x')).Infof("Filler %d", i);
    }
  }
  ReportLine(__LINE__ + 1);
  log::WithField("reason", "datastore unreachable").Fatal("Cannot continue");
  return 0;  // not reached: the fatal line ends the process with 1
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "threads") {
    return Threads(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  }
  if (args.size() >= 3 && args[0] == "stall") {
    return Stall(args[1], std::atoi(args[2].c_str()));
  }
  if (args.size() >= 2 && args[0] == "fatal") {
    return Fatal(args[1], args.size() >= 3 && args[2] == "unread-stdout");
  }
  std::fprintf(stderr, "usage: log_child threads|stall|fatal <file> ...\n");
  return 2;
}
