#pragma once
// platform/os/env.h: environment variables behind an interface, so tests give each case its
// own environment instead of changing the process's.
//
//   Env& env = ProcessEnv();
//   if (env.Get("CONTAINER_SANDBOX_MOUNT_POINT").empty()) { ... }
//   FakeEnv fake({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}});

#include "lib/std/errors/errors.h"

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::os {

/// A set of environment variables. Implementations are safe to use from several threads.
class Env {
 public:
  virtual ~Env() = default;
  /// The value of name, or nothing when it is not set (set to "" is a value).
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  /// Sets name to value. Fails on an empty name or one holding '=' or a NUL byte, and on a
  /// value holding a NUL byte.
  virtual Result<void> Set(std::string_view name, std::string_view value) = 0;
  /// Removes name; removing a variable that is not set succeeds.
  virtual Result<void> Unset(std::string_view name) = 0;
  /// Every variable as "NAME=value", as a child process receives them; a consistent snapshot
  /// even while other threads change the environment.
  virtual std::vector<std::string> Environ() const = 0;

  /// The value of name, or "" when it is not set.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(std::string()); }
};

/// The process's own environment. Changes are seen by the whole process and by every child
/// it starts afterwards.
Env& ProcessEnv();

/// An environment held in memory, for tests.
class FakeEnv final : public Env {
 public:
  FakeEnv() = default;
  explicit FakeEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  // Env
  std::optional<std::string> Lookup(std::string_view name) const override;
  Result<void> Set(std::string_view name, std::string_view value) override;
  Result<void> Unset(std::string_view name) override;
  std::vector<std::string> Environ() const override;

  /// Makes every later Set and Unset fail with err (none: succeed again).
  void FailChangesForTest(std::optional<Error> err);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;  // guarded by mu_
  std::optional<Error> failChanges_;                     // guarded by mu_
};

namespace internal {
/// The checks shared by every Env on a name and a value.
Result<void> CheckVariable(std::string_view name, std::string_view value);
}  // namespace internal

}  // namespace nerova::platform::os
