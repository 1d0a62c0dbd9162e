/*
 * Runs CNI plugins as child processes and turns what they print into results or errors. A Delegate
 * call finds the plugin on the CNI_PATH of the environment it was given, sets CNI_COMMAND in a
 * copy of that environment and hands both to ExecPluginWithResult or ExecPluginWithoutResult.
 * These go through the Exec interface, so a caller can put its own lookup and execution in place
 * of DefaultExec. Only ADD has its output decoded, at the version the result names or else at the
 * configuration's.
 */
#include "platform/cni/invoke/invoke.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"
#include "platform/os/env.h"

#include <absl/strings/ascii.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

namespace nerova::platform::cni::invoke {

namespace {

namespace json = stdx::json;

// The error object a failed plugin prints.
struct ErrorObject {
  uint32_t code = 0;
  std::string msg{};
  std::string details{};

  static constexpr auto JsonFields() {
    return json::Fields("Error", json::Field("code", &ErrorObject::code), json::Field("msg", &ErrorObject::msg),
                        json::Field("details", &ErrorObject::details));
  }
};

// The one member read to learn a configuration's or a result's version.
struct VersionOnly {
  std::string cniVersion{};

  static constexpr auto JsonFields() {
    return json::Fields("", json::Field("cniVersion", &VersionOnly::cniVersion));  // Go reads into an unnamed struct
  }
};

// Any JSON value, kept as its text: a member of a result read before its version is known.
// Named as Go names the type it reads into, for the error texts.
struct AnyValue {
  static constexpr std::string_view kJsonTypeName = "interface {}";
  std::string text;
};

Result<void> JsonDecode(const json::Value& node, AnyValue& value) {
  // With JsonEncode below, this lets ExecPluginWithResult change one member of a result and write
  // the others back from their own text, whatever their types.
  json::RawJson raw;
  NEROVA_CHECK(json::DecodeValue(node, raw));
  value.text = std::move(raw.text);
  return Ok();
}

void JsonEncode(json::Writer& w, const AnyValue& value) { w.Write(json::RawJson{value.text}); }

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because access with X_OK also succeeds on a folder that may be searched.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string ListText(const std::vector<std::string>& items) {
  // Gives the form in which Go prints a slice: "/a" and "/b" become "[/a /b]", and an empty list
  // "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i > 0 ? " " : "") + items[i];
  }
  return out + "]";
}

// An entry without "=" is its own name, since substr then takes all of it.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string EnvValue(const std::vector<std::string>& environ, std::string_view name) {
  std::string value;
  for (const std::string& entry : environ) {
    if (EnvName(entry) == name) {
      // Only the first "=" splits, so "A=b=c" has the value "b=c". A name that is absent and one
      // set to nothing both end as the empty string.
      const size_t equals = entry.find('=');
      value = equals == std::string::npos ? "" : entry.substr(equals + 1);  // a later entry wins
    }
  }
  return value;
}

std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> paths;
  // An empty list means no folders, not one folder with an empty name; FindInPath has a separate
  // error for that.
  if (list.empty()) {
    return paths;
  }
  size_t start = 0;
  for (;;) {
    // "/a::/b" gives "/a", "" and "/b", and a trailing colon gives a last empty item. FindInPath
    // skips the empty ones.
    const size_t end = std::min(list.find(':', start), list.size());
    paths.emplace_back(list.substr(start, end - start));
    if (end == list.size()) {
      return paths;
    }
    start = end + 1;
  }
}

void WriteToStandardError(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with what is left, and a call
    // interrupted by a signal is tried again.
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // nowhere left to copy it to
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

os::ProcessRunner& SharedSubprocessRunner() {
  // Built once, on first use, and shared by each DefaultExec made without a runner; those keep a
  // pointer to it, so it has to be static.
  static os::SubprocessRunner runner;
  return runner;
}

// How a program's end is told: "exit status 3", "signal: killed".
std::string EndText(const os::ProcessResult& ran) {
  if (ran.signal == 0) {
    return stdx::gofmt::Sprintf("exit status %d", ran.exitCode);
  }
  const char* description = ::sigdescr_np(ran.signal);
  // sigdescr_np gives null for a number it does not know, and the text then falls back to the
  // number itself.
  if (description == nullptr) {
    return stdx::gofmt::Sprintf("signal: signal %d", ran.signal);
  }
  std::string text = description;
  // "Killed" reads "killed", but "CPU time limit exceeded" and "I/O possible" stay.
  if (text.size() > 1 && absl::ascii_isupper(static_cast<unsigned char>(text[0])) &&
      absl::ascii_islower(static_cast<unsigned char>(text[1]))) {
    text[0] = absl::ascii_tolower(static_cast<unsigned char>(text[0]));
  }
  return "signal: " + text;
}

// The error of a plugin that ended with a non-zero status; standardError is the start of
// what it wrote there.
Error PluginFailure(const os::ProcessResult& ran, const std::string& standardError) {
  // Standard output decides first, because a CNI plugin prints its error object there. Standard
  // error is quoted only when standard output is empty, and the exit status is told only when both
  // are. If the plugin prints {"code":7,"msg":"x"} and exits with 1, the error has code 7, not 1.
  const std::string& standardOutput = ran.standardOutput;
  if (standardOutput.empty() && standardError.empty()) {
    return Error::Make<CniError>(kErrUnknown, "netplugin failed with no error message: " + EndText(ran));
  }
  if (standardOutput.empty()) {
    return Error::Make<CniError>(kErrUnknown,
                                 stdx::gofmt::Sprintf("netplugin failed: %q", stdx::gofmt::ExcerptOf{standardError}));
  }
  auto object = json::Decode<ErrorObject>(standardOutput);
  if (!object) {
    return Error::Make<CniError>(
        kErrUnknown, stdx::gofmt::Sprintf("netplugin failed but error parsing its diagnostic message %q: %s",
                                          stdx::gofmt::ExcerptOf{standardOutput}, object.error().Message()));
  }
  return Error::Make<CniError>(object->code, std::move(object->msg), std::move(object->details));
}

// The path of plugin on environ's CNI_PATH; fills delegateEnv with the command's environment.
Result<std::string> Delegate(std::string_view command, std::string_view plugin, Exec& exec,
                             const std::vector<std::string>& environ, std::vector<std::string>& delegateEnv) {
  // The folders come from the environ passed in, the same list the plugin will get, and not from
  // this process's own environment. If the lookup fails, delegateEnv stays as it was.
  NEROVA_TRY(std::string pluginPath, exec.FindInPath(plugin, SplitPathList(EnvValue(environ, "CNI_PATH"))));
  delegateEnv = DelegateEnv(environ, command);
  return pluginPath;
}

}  // namespace

Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths) {
  if (plugin.empty()) {
    return Error::New("no plugin name provided");
  }
  if (plugin.find('/') != std::string_view::npos) {
    // A name is looked up, never taken as a path: "../x" must not leave the folders.
    return Error::New(stdx::gofmt::Sprintf("invalid plugin name: %s", plugin));
  }
  if (paths.empty()) {
    return Error::New("no paths provided");
  }
  // A NUL byte would end the name early: "host-local\0x" must not find "host-local".
  const bool cut = plugin.find('\0') != std::string_view::npos;
  // A name with a NUL byte is tried in no folder at all and so ends in the ordinary not-found
  // error below.
  for (const std::string& dir : cut ? std::vector<std::string>{} : paths) {
    if (dir.empty() || dir.front() != '/') {
      continue;  // a relative folder would search the current one
    }
    // "/opt/bin" and "/opt/bin/" both lead to the same candidate. The first folder that holds an
    // executable file of this name wins, so the order of paths matters.
    std::string candidate = dir;
    if (candidate.back() != '/') {
      candidate += '/';
    }
    candidate += plugin;
    if (IsExecutableFile(candidate)) {
      return candidate;
    }
  }
  // The message lists the paths as they were given, including those the loop skipped.
  return Error::New(stdx::gofmt::Sprintf("failed to find plugin %q in path %s", plugin, ListText(paths)));
}

Result<PluginInfo> DecodeVersionInfo(std::string_view jsonBytes) {
  auto info = json::Decode<PluginInfo>(jsonBytes);
  if (!info) {
    return Error::WithCause("decoding version info: " + info.error().Message(), info.error());
  }
  if (info->cniVersion.empty()) {
    return Error::New("decoding version info: missing field cniVersion");
  }
  if (info->supportedVersions.empty()) {
    // An answer with only "cniVersion":"0.2.0" is accepted and given the two versions below; the
    // same answer with "0.3.0" is an error.
    if (info->cniVersion != "0.2.0") {
      return Error::New("decoding version info: missing field supportedVersions");
    }
    info->supportedVersions = {"0.1.0", "0.2.0"};  // answers of that version did not list them
  }
  return std::move(info).value();
}

DefaultExec::DefaultExec() : DefaultExec(SharedSubprocessRunner(), WriteToStandardError) {}

DefaultExec::DefaultExec(os::ProcessRunner& runner, std::function<void(std::string_view)> stderrSink)
    : runner_(&runner), stderrSink_(std::move(stderrSink)) {}

Result<PluginInfo> DefaultExec::Decode(std::string_view jsonBytes) { return DecodeVersionInfo(jsonBytes); }

Result<std::string> DefaultExec::FindInPath(std::string_view plugin, const std::vector<std::string>& paths) {
  return invoke::FindInPath(plugin, paths);
}

Result<std::string> DefaultExec::ExecPlugin(const Context& ctx, const std::string& pluginPath,
                                            std::string_view stdinData, const std::vector<std::string>& environ) {
  std::string errorText;  // the start of its standard error, for the failure's message
  os::Command command{
      .path = pluginPath,
      .args = {},
      .env = environ,
      .replaceEnv = true,
      .stdinData = std::string(stdinData),
      .stderrMode = os::StderrMode::kStream,
      .onStderr =
          [&](std::string_view chunk) {
            // Only the text kept for the message is capped: with room for 2 more bytes, a chunk of
            // 5 adds its first 2. The sink still gets the whole chunk. The lambda holds errorText
            // by reference, so it must not be called after this function returns.
            if (errorText.size() < kMaxErrorTextBytes) {
              errorText.append(chunk.substr(0, kMaxErrorTextBytes - errorText.size()));
            }
            if (stderrSink_) {
              stderrSink_(chunk);
            }
          },
      .maxOutputBytes = kMaxOutputBytes,
  };
  auto ran = runner_->Execute(ctx, command);
  // Two kinds of failure are kept apart: a plugin that could not be run gives an ExecError with
  // the runner's error as its cause, while one that ran and ended badly gives a CniError from
  // PluginFailure.
  if (!ran) {
    return Error::Make<ExecError>("netplugin failed with no error message: " + ran.error().Message(), ran.error());
  }
  // Both fields are tested, so a plugin ended by a signal has failed whatever its exit code says.
  if (ran->exitCode != 0 || ran->signal != 0) {
    return PluginFailure(*ran, errorText);
  }
  return std::move(ran->standardOutput);
}

std::vector<std::string> ProcessEnviron() { return os::ProcessEnv().Environ(); }

std::vector<std::string> DelegateEnv(std::vector<std::string> environ, std::string_view command) {
  const std::string entry = "CNI_COMMAND=" + std::string(command);
  bool replaced = false;
  for (std::string& have : environ) {
    // Each CNI_COMMAND entry is replaced, not just the first, so a list with duplicates cannot
    // keep an old command. environ is a copy, and the caller's list does not change.
    if (EnvName(have) == "CNI_COMMAND") {
      have = entry;
      replaced = true;
    }
  }
  if (!replaced) {
    environ.push_back(entry);
  }
  return environ;
}

Result<AnyResult> ExecPluginWithResult(const Context& ctx, const std::string& pluginPath, std::string_view netconf,
                                       const std::vector<std::string>& environ, Exec& exec) {
  // The version is read before the plugin starts, so a configuration that cannot be decoded fails
  // here and nothing is allocated for it.
  auto conf = json::Decode<VersionOnly>(netconf);
  if (!conf) {
    return Error::WithCause("decoding version from network config: " + conf.error().Message(), conf.error());
  }
  NEROVA_TRY(std::string output, exec.ExecPlugin(ctx, pluginPath, netconf, environ));
  std::map<std::string, AnyValue> members;  // null reads as no members
  if (auto read = json::DecodeInto(output, members); !read) {
    return Error::WithCause("failed to unmarshal raw result: " + read.error().Message(), read.error());
  }
  if (auto named = members.find("cniVersion"); named != members.end()) {
    // The member is kept as JSON text, quotes included ("0.4.0" in its quotes), so it must be
    // decoded to get the bare version. A number fails this decoding and falls through to the
    // configuration's version.
    auto version = json::Decode<std::string>(named->second.text);
    if (version && !version->empty()) {
      // A result that names its version is decoded from the plugin's own output, not from the
      // re-encoded members.
      return DecodeResult(*version, output);
    }
  }
  // A result naming no version (or an empty or non-text one) is read at the configuration's,
  // which replaces its cniVersion member.
  const std::string version = conf->cniVersion.empty() ? "0.1.0" : conf->cniVersion;
  NEROVA_TRY(std::string versionJson, json::Encode(version));
  // Adds the member or overwrites it. With "0.4.0" in the configuration, the output {"ips":[]} is
  // decoded as {"cniVersion":"0.4.0","ips":[]}.
  members["cniVersion"] = AnyValue{std::move(versionJson)};
  NEROVA_TRY(std::string fixed, json::Encode(members));
  return DecodeResult(version, fixed);
}

Result<void> ExecPluginWithoutResult(const Context& ctx, const std::string& pluginPath, std::string_view netconf,
                                     const std::vector<std::string>& environ, Exec& exec) {
  // The output is dropped unread, so whatever a successful plugin prints here cannot cause an
  // error.
  NEROVA_TRY([[maybe_unused]] std::string output, exec.ExecPlugin(ctx, pluginPath, netconf, environ));
  return Ok();
}

namespace {

// Runs plugin for a command that answers nothing (CHECK, DEL); only its failure matters.
Result<void> DelegateWithoutResult(std::string_view command, const Context& ctx, std::string_view plugin,
                                   std::string_view netconf, Exec& exec, const std::vector<std::string>& environ) {
  std::vector<std::string> env;
  // Delegate must come first, because it fills env for the run below. A plugin that cannot be
  // found is therefore an error for DEL as well as for CHECK.
  NEROVA_TRY(std::string path, Delegate(command, plugin, exec, environ, env));
  return ExecPluginWithoutResult(ctx, path, netconf, env, exec);
}

}  // namespace

Result<AnyResult> DelegateAdd(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec,
                              const std::vector<std::string>& environ) {
  std::vector<std::string> env;
  // The command goes into env and not into the arguments; a plugin learns what to do from
  // CNI_COMMAND.
  NEROVA_TRY(std::string path, Delegate("ADD", plugin, exec, environ, env));
  return ExecPluginWithResult(ctx, path, netconf, env, exec);
}

Result<AnyResult> DelegateAdd(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec) {
  // Without an environ the process's own is used, so CNI_PATH and the container's variables must
  // be set there, as they are when this program itself runs as a plugin. The DelegateCheck and
  // DelegateDel overloads below do the same.
  return DelegateAdd(ctx, plugin, netconf, exec, ProcessEnviron());
}

Result<void> DelegateCheck(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec,
                           const std::vector<std::string>& environ) {
  return DelegateWithoutResult("CHECK", ctx, plugin, netconf, exec, environ);
}

Result<void> DelegateCheck(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec) {
  return DelegateCheck(ctx, plugin, netconf, exec, ProcessEnviron());
}

Result<void> DelegateDel(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec,
                         const std::vector<std::string>& environ) {
  return DelegateWithoutResult("DEL", ctx, plugin, netconf, exec, environ);
}

Result<void> DelegateDel(const Context& ctx, std::string_view plugin, std::string_view netconf, Exec& exec) {
  return DelegateDel(ctx, plugin, netconf, exec, ProcessEnviron());
}

}  // namespace nerova::platform::cni::invoke
