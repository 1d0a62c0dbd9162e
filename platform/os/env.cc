/*
 * Gives access to environment variables, either those of the process or a set kept in memory by
 * FakeEnv. In both, a change first passes internal::CheckVariable and then takes the object's
 * mutex, and lookups return copies made under that mutex.
 */
#include "platform/os/env.h"

#include "lib/std/gofmt/format.h"

#include <cstdlib>

// A null-terminated array of "NAME=value" strings, which POSIX leaves to the program to declare.
extern char** environ;

namespace nerova::platform::os {

namespace {

// getenv and setenv race with each other; every access from this program goes through here.
class ProcessEnvironment final : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    const std::string key(name);
    std::lock_guard lock(mu_);
    // The pointer leads into storage that a later setenv may change, so the text is copied before
    // the lock is released. A variable set to nothing gives an empty string, not nullopt.
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  }

  Result<void> Set(std::string_view name, std::string_view value) override {
    NEROVA_CHECK(internal::CheckVariable(name, value));
    const std::string key(name);
    const std::string text(value);
    std::lock_guard lock(mu_);
    // The final 1 replaces a value that is already there.
    if (::setenv(key.c_str(), text.c_str(), 1) != 0) {
      return Error::New(stdx::gofmt::Sprintf("setenv %s: failed", key));
    }
    return Ok();
  }

  Result<void> Unset(std::string_view name) override {
    NEROVA_CHECK(internal::CheckVariable(name, ""));
    const std::string key(name);
    std::lock_guard lock(mu_);
    if (::unsetenv(key.c_str()) != 0) {
      return Error::New(stdx::gofmt::Sprintf("unsetenv %s: failed", key));
    }
    return Ok();
  }

  std::vector<std::string> Environ() const override {
    std::vector<std::string> entries;
    std::lock_guard lock(mu_);
    for (char** e = environ; *e != nullptr; ++e) {
      entries.emplace_back(*e);
    }
    return entries;
  }

 private:
  mutable std::mutex mu_;
};

}  // namespace

namespace internal {

// Guards the "NAME=value" form: name "A=B" with value "C" would be stored as "A=B=C" and read back
// as A holding "B=C". A NUL byte would end the C string early and silently cut the text.
Result<void> CheckVariable(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Error::New(stdx::gofmt::Sprintf("setenv: invalid variable name %q", name));
  }
  if (value.find('\0') != std::string_view::npos) {
    return Error::New(stdx::gofmt::Sprintf("setenv %s: the value holds a NUL byte", name));
  }
  return Ok();
}

}  // namespace internal

Env& ProcessEnv() {
  // One shared object also means one mutex for all users of the process environment.
  static ProcessEnvironment* const env = new ProcessEnvironment();  // never destroyed: used at exit
  return *env;
}

std::optional<std::string> FakeEnv::Lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) {
    return std::nullopt;
  }
  return it->second;
}

Result<void> FakeEnv::Set(std::string_view name, std::string_view value) {
  NEROVA_CHECK(internal::CheckVariable(name, value));
  std::lock_guard lock(mu_);
  // The name and value are checked first, so an invalid one reports its own error even while
  // failures are switched on. The stored error is returned on each change, and the variables stay
  // as they were.
  if (failChanges_) {
    return *failChanges_;
  }
  vars_.insert_or_assign(std::string(name), std::string(value));
  return Ok();
}

Result<void> FakeEnv::Unset(std::string_view name) {
  NEROVA_CHECK(internal::CheckVariable(name, ""));
  std::lock_guard lock(mu_);
  if (failChanges_) {
    return *failChanges_;
  }
  auto it = vars_.find(name);
  // Removing a name that is not set succeeds, as unsetenv does.
  if (it != vars_.end()) {
    vars_.erase(it);
  }
  return Ok();
}

// An error makes later Set and Unset calls fail until nullopt is passed; Lookup and Environ go on
// working.
void FakeEnv::FailChangesForTest(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  failChanges_ = std::move(err);
}

std::vector<std::string> FakeEnv::Environ() const {
  std::vector<std::string> entries;
  std::lock_guard lock(mu_);
  for (const auto& [name, value] : vars_) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

}  // namespace nerova::platform::os
