/*
 * Settles the node's name, keeps the name and shutdown timestamp files, classifies address texts
 * and sets the early log level. File locations are worked out on each call from the environment,
 * then from the shared FixedPaths object. Failures that leave the node without a usable name or
 * name file go through Terminate and Exit to a replaceable hook, while timestamp failures go back
 * to the caller as a Result. The paths and the hook are process-wide and have no lock, so tests
 * must replace them before other threads use them.
 */
#include "node/pkg/state/state.h"

#include "lib/names/names.h"
#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/rfc3339.h"
#include "lib/std/inet/inet.h"
#include "platform/log/log.h"
#include "platform/os/dirs.h"
#include "platform/os/file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace nerova::node::state {
namespace {

namespace log = platform::log;
namespace os = platform::os;

// The object is never deleted, so references from Paths() stay valid even while static destructors
// run. SetPathsForTest assigns into it, so a reference already held sees the new values.
FixedPaths& MutablePaths() {
  static FixedPaths* paths = new FixedPaths();
  return *paths;
}

void ProcessExit(int code) {
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered
  // output could be lost without this call.
  std::fflush(nullptr);
  std::_Exit(code);
}

std::function<void(int)>& ExitHook() {
  static auto* hook = new std::function<void(int)>(ProcessExit);
  return *hook;
}

std::string PathOr(const os::Env& env, std::string_view variable, const std::string& fallback) {
  std::string path = env.Get(variable);
  return path.empty() ? fallback : path;
}

std::string NodenameFilePath(const os::Env& env) { return PathOr(env, "NEROVA_NODENAME_FILE", Paths().nodenameFile); }

std::string ShutdownTimestampPath(const os::Env& env) {
  return PathOr(env, "NEROVA_SHUTDOWN_TIMESTAMP_FILE", Paths().shutdownTimestampFile);
}

// Only ENOENT counts as missing. Other read errors, such as a folder in the file's place, stay
// real failures for the callers.
bool IsMissing(const Error& err) {
  const auto* pathError = errors::As<os::PathError>(err);
  return pathError != nullptr && pathError->ErrnoValue() == ENOENT;
}

// The address text's 16 bytes, when it is one.
std::optional<stdx::inet::Address> AddressOf(std::string_view text) { return stdx::inet::ParseAddress(text); }

bool HasIPv4Form(const stdx::inet::Address& address) {
  for (int i = 0; i < 10; ++i) {
    if (address.bytes[i] != 0) {
      return false;
    }
  }
  return address.bytes[10] == 0xff && address.bytes[11] == 0xff;
}

}  // namespace

const FixedPaths& Paths() { return MutablePaths(); }

void SetPathsForTest(FixedPaths paths) { MutablePaths() = std::move(paths); }

void Terminate() {
  log::Warn("Terminating");
  Exit(1);
}

void Exit(int code) { ExitHook()(code); }

// A null function is swapped for ProcessExit, so the hook is never empty when Exit calls it.
void SetExitHookForTest(std::function<void(int)> exit) { ExitHook() = exit ? std::move(exit) : ProcessExit; }

std::string DetermineNodeName(const os::Env& env, const os::HostNameSource& host) {
  // Each branch below assigns name before testing it, so a later source is read only when the
  // earlier ones gave nothing. A NODENAME of blanks strips to empty and falls through to the file.
  std::string name(stdx::ascii::StripWhitespace(env.Get("NODENAME")));
  if (!name.empty()) {
    log::Infof("Using NODENAME environment for node name %s", name);
  } else if (name = NodenameFromFile(env); !name.empty()) {
    log::Infof("Using stored node name %s from %s", name, NodenameFilePath(env));
  } else if (name = stdx::ascii::ToLower(stdx::ascii::StripWhitespace(env.Get("HOSTNAME"))); !name.empty()) {
    log::Infof("Using HOSTNAME environment (lowercase) for node name %s", name);
  } else {
    auto hostname = names::Hostname(host);
    if (!hostname) {
      log::WithError(hostname.error()).Error("Unable to determine hostname");
      Terminate();
      return {};
    }
    name = std::move(hostname).value();
    log::Warn(
        "Using auto-detected node name. It is recommended that an explicit value is supplied using the NODENAME "
        "environment variable.");
  }
  log::Infof("Determined node name: %s", name);
  return name;
}

std::string NodenameFromFile(const os::Env& env) {
  const std::string path = NodenameFilePath(env);
  auto content = os::ReadFile(path);
  if (content) {
    return std::move(content).value();
  }
  if (IsMissing(content.error())) {
    log::Debug("File does not exist: " + path);
    return {};
  }
  // Returning an empty name here would let DetermineNodeName move on to HOSTNAME and perhaps run
  // under a name other than the stored one.
  log::WithError(content.error()).Error("Failed to read " + path);
  Terminate();
  return {};
}

void WriteNodeConfig(std::string_view name, const os::Env& env) {
  const std::string path = NodenameFilePath(env);
  log::Debug(fmt::format("Writing {} to {}", name, path));
  // The name goes out without a line feed, because NodenameFromFile would hand one back as part of
  // the name.
  if (auto written = os::WriteFileAtomic(path, name, 0644); !written) {
    log::WithError(written.error()).Error("Unable to write to " + path);
    Terminate();
  }
}

Result<void> SaveShutdownTimestamp(const os::Env& env, const stdx::clock::Clock& clock) {
  const std::string path = ShutdownTimestampPath(env);
  // The text stops at whole seconds: a clock at 00:01:01.5 gives 00:01:01Z.
  const std::string timestamp = stdx::gofmt::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.Now()));
  log::Infof("Writing shutdown timestamp %s to %s", timestamp, path);
  auto written = os::WriteFileAtomic(path, timestamp, 0644);
  if (!written) {
    log::WithError(written.error()).Error("Unable to write to " + path);
  }
  return written;
}

Result<void> RemoveShutdownTimestampFile(const os::Env& env) {
  const std::string path = ShutdownTimestampPath(env);
  auto content = os::ReadFile(path);
  if (!content) {
    if (IsMissing(content.error())) {
      return Ok();
    }
    // No return here: the content is wanted only for the log line, and what cannot be read may
    // still be removable, such as an empty folder.
    log::WithError(content.error()).Error("Failed to read " + path);
  }
  if (auto removed = os::Remove(path); !removed) {
    log::WithError(removed.error()).Error("Failed to remove " + path);
    return removed;
  }
  if (content) {
    log::WithField("timestamp", *content).Info("removed shutdown timestamp");
  } else {
    log::Info("removed shutdown timestamp");
  }
  return Ok();
}

bool IsIPv4String(std::string_view text) {
  auto address = AddressOf(text);
  return address.has_value() && HasIPv4Form(*address);
}

// Text that does not parse is false here and in IsIPv4String, so neither answer can stand for the
// negation of the other.
bool IsIPv6String(std::string_view text) {
  auto address = AddressOf(text);
  return address.has_value() && !HasIPv4Form(*address);
}

void ConfigureLogging(const os::Env& env) {
  log::Level level = log::Level::kInfo;
  if (const std::string text = env.Get("NEROVA_STARTUP_LOGLEVEL"); !text.empty()) {
    auto parsed = log::ParseLevel(text);
    if (parsed) {
      level = *parsed;
    } else {
      log::Error("Failed to parse log level, defaulting to info.");
    }
  }
  // Runs even when the variable is empty, so info replaces any level set earlier. The line after
  // it obeys the new level and does not appear at "warn".
  log::SetLevel(level);
  log::Infof("Early log level set to %v", log::LevelName(level));
}

}  // namespace nerova::node::state
