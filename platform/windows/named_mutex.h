#pragma once
// platform/windows/named_mutex.h: host-wide named mutexes, such as the CNI plugin's network
// mutex "HarnelNerovaCNINetworkMutex" that keeps concurrent plugin processes from changing
// HNS networks and endpoints at the same time.
//
//   NEROVA_TRY(auto mutexes, SimulatedNamedMutexes::OpenFromEnv(os::ProcessEnv()));
//   NEROVA_TRY(auto held, mutexes->Acquire({.name = "HarnelNerovaCNINetworkMutex"}));
//   ...                     // every other process waits in Acquire
//   held->Release();        // or let the releaser go out of scope
//
// A mutex is tried every retry delay until it is free or the time-out has passed by the
// wall clock; there is no cancellation. The system releases a mutex whose holder dies.
//
// On machines without Windows, SimulatedNamedMutexes holds an exclusive lock on the file
// "<root>/locks/<name>" (FileLock) and appends every acquire and release to the access log
// "<root>/named-mutex-access.log", one line "<pid> <RFC 3339 time> <acquire|release> <name>"
// written while the mutex is held, so tests can check that holders never overlap.

#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "lib/std/gofmt/rfc3339.h"
#include "platform/os/env.h"
#include "platform/os/file_lock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::windows {

/// Which mutex to take and how long to try.
struct MutexSpec {
  /// The mutex's name. Names holding '/' or '\', or that are empty, "." or "..", are refused.
  std::string name;
  /// The pause between two attempts.
  std::chrono::nanoseconds retryDelay = std::chrono::milliseconds(50);
  /// Give up once this much wall time has passed since the first attempt.
  std::chrono::nanoseconds timeout = std::chrono::seconds(90);
};

/// The error of Acquire when the mutex stayed taken for the whole time-out.
class MutexTimeoutError : public stdx::errors::ErrorInfo {
 public:
  MutexTimeoutError(std::string name, std::chrono::nanoseconds timeout) : name_(std::move(name)), timeout_(timeout) {}
  /// timed out after <timeout> waiting for named mutex "<name>"
  std::string Message() const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::chrono::nanoseconds timeout_;
};

/// A held mutex. Destroying it releases the mutex if Release was not called.
class MutexReleaser {
 public:
  virtual ~MutexReleaser() = default;
  /// Frees the mutex; later calls do nothing.
  virtual void Release() = 0;
};
using MutexReleaserPtr = std::unique_ptr<MutexReleaser>;

/// The host's named mutexes. Safe to use from several threads; a mutex held by one releaser
/// excludes every other Acquire, in this process or another.
class NamedMutexes {
 public:
  virtual ~NamedMutexes() = default;
  /// Tries spec.name every spec.retryDelay until it is free (a releaser) or spec.timeout has
  /// passed (MutexTimeoutError). The releaser may outlive this object.
  virtual Result<MutexReleaserPtr> Acquire(const MutexSpec& spec) = 0;
};
using NamedMutexesPtr = std::unique_ptr<NamedMutexes>;

/// One line of the simulated mutexes' access log.
struct MutexAccessRecord {
  int pid = 0;
  stdx::gofmt::TimeNs time;
  std::string operation;  // "acquire" or "release"
  std::string name;
};

/// Named mutexes as lock files under a simulation root, shared by every process using it.
class SimulatedNamedMutexes final : public NamedMutexes {
 public:
  /// Waits d; tests pass one that moves a fake clock instead.
  using SleepFunc = std::function<void(std::chrono::nanoseconds)>;

  /// Mutexes under root (its "locks" folder is created when missing). clock gives the wall
  /// time for the time-out and the log, and must outlive every releaser handed out; sleep
  /// waits between attempts (by default a sleep on clock).
  static Result<std::unique_ptr<SimulatedNamedMutexes>> Open(std::string root,
                                                             stdx::clock::Clock& clock = stdx::clock::RealClock(),
                                                             SleepFunc sleep = nullptr);
  /// Open(SimulationRoot(env)).
  static Result<std::unique_ptr<SimulatedNamedMutexes>> OpenFromEnv(const os::Env& env);

  // NamedMutexes
  Result<MutexReleaserPtr> Acquire(const MutexSpec& spec) override;

  /// The access log's path under root.
  static std::string AccessLogPath(std::string_view root);
  /// Every record of root's access log, in the order written.
  static Result<std::vector<MutexAccessRecord>> ReadAccessLog(std::string_view root);

 private:
  class Releaser;
  SimulatedNamedMutexes(std::string root, stdx::clock::Clock& clock, SleepFunc sleep)
      : root_(std::move(root)), clock_(clock), sleep_(std::move(sleep)) {}

  std::string root_;
  stdx::clock::Clock& clock_;
  SleepFunc sleep_;
};

}  // namespace nerova::platform::windows
