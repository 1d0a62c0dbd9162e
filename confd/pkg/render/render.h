#pragma once
// confd/pkg/render/render.h: template resources and the render cycle.
//
//   Config               what the run loop hands the cycle: the folders, the switches, the cache
//   TemplateResource     one resource file: its template, destination, keys and commands
//   NewTemplateResource  a resource file read and prepared (keys expanded, shell found)
//   Process              every resource rendered once; the last error
//   WatchProcessor       one task per resource, rendering again whenever its keys change
//   SameConfig           whether a stage file and a destination agree (owner, mode, MD5)
//
//   render::Config config{.confDir = dir, .configDir = dir + "/conf.d",
//                         .templateDir = dir + "/templates", .storeClient = cache};
//   NEROVA_TRY_VOID(Process(config));
//
// A render: the file mode, the keys snapshot from the cache, the template executed into a new
// stage file beside the destination, the compare, then (when they differ) the check command,
// the rename onto the destination and the reload command. Commands run as
// "powershell.exe -c <command>", found on the search path; they have no time bound, so a
// check or reload that hangs blocks its own resource (and no other).

#include "confd/pkg/store/store.h"
#include "confd/pkg/template/template.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/gotemplate/value.h"
#include "platform/os/env.h"
#include "platform/os/process.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nerova::confd::render {

/// The shell every check and reload command runs in.
inline constexpr char kShell[] = "powershell.exe";
/// What is appended to PATH when the shell is not found on it.
inline constexpr char kPowershellPathAppend[] = ";C:/Windows/System32/WindowsPowerShell/v1.0/";
/// The most bytes one template execution may write; more fails the render.
inline constexpr size_t kMaxTemplateOutputBytes = 64 << 20;

/// The render configuration the run loop builds.
struct Config {
  /// The configuration root; must exist for any resource to load.
  std::string confDir{};
  /// Searched for resource files (confDir joined with "conf.d").
  std::string configDir{};
  /// Stage files stay instead of being removed.
  bool keepStageFile = false;
  /// Compare only; never change a destination.
  bool noop = false;
  /// When non-empty, replaces every resource's prefix.
  std::string prefix{};
  /// The datastore cache; shared by every resource task (it locks itself).
  std::shared_ptr<store::StoreClient> storeClient{};
  /// Never run check or reload commands.
  bool syncOnly = false;
  /// Template sources (confDir joined with "templates").
  std::string templateDir{};

  // What the cycle takes from its process; the process's own unless a test replaces them.
  /// Where PATH is read and appended to; children get its variables.
  platform::os::Env* env = &platform::os::ProcessEnv();
  /// Runs the shell; a SubprocessRunner when null.
  std::shared_ptr<platform::os::ProcessRunner> runner{};
  /// The retry and re-watch waits.
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  /// The node name put in place of "//NODENAME"; NODENAME as read at process start when unset.
  std::optional<std::string> nodeName{};
};

/// One template resource. Its prefix, keys, source and function map never change once loaded;
/// a render's state (key store, stage file) belongs to the one task that renders it.
class TemplateResource {
 public:
  // Read from the resource file's table "template".
  std::string checkCmd;
  std::string dest;
  /// The effective mode, set before every render.
  uint32_t fileMode = 0;
  int gid = -1;
  std::vector<std::string> keys;
  std::string mode;
  std::string prefix;
  std::string reloadCmd;
  /// After loading: templateDir joined with the file's src.
  std::string src;
  /// The stage file of the current render.
  std::string stageFile;
  int uid = -1;
  /// The full key paths, computed once.
  std::vector<std::string> expandedKeys;

  /// Renders once: SetFileMode, SetVars, CreateStageFile, Sync; key is the key that changed
  /// (empty for the one-time pass).
  Result<void> Process(std::string_view key);
  Result<void> SetFileMode();
  Result<void> SetVars();
  Result<void> CreateStageFile();
  Result<void> Sync(std::string_view key);
  Result<void> Check();
  Result<void> Reload();

  /// Whether a reload is owed: the destination was replaced or written and no reload has
  /// succeeded since.
  bool ReloadPendingForTest() const { return reloadPending_; }

 private:
  friend Result<std::unique_ptr<TemplateResource>> NewTemplateResource(const std::string& path, const Config& config);

  /// What a shell command printed (both streams) and why it failed, when it did.
  struct ShellRun {
    std::string output;
    std::optional<Error> error;
  };
  ShellRun RunShell(std::string_view command);
  void RemoveStageFile();

  platform::gotemplate::FuncMap funcMap_;
  bool keepStageFile_ = false;
  bool noop_ = false;
  std::shared_ptr<tmpl::KeyStore> store_ = std::make_shared<tmpl::KeyStore>();
  std::shared_ptr<store::StoreClient> storeClient_;
  bool syncOnly_ = false;
  std::string shell_ = kShell;
  platform::os::Env* env_ = nullptr;
  std::shared_ptr<platform::os::ProcessRunner> runner_;
  bool reloadPending_ = false;
};
using TemplateResourcePtr = std::unique_ptr<TemplateResource>;

/// Reads the resource file at path (TOML, table "template"). Errors: "a valid StoreClient is
/// required", "cannot process template resource %s - %s", "empty src template", and the two
/// shell look-up failures. When the shell is not on PATH, kPowershellPathAppend is appended to
/// the PATH of config.env before looking again.
Result<TemplateResourcePtr> NewTemplateResource(const std::string& path, const Config& config);

/// The resources found under a configuration folder, and the last load failure.
struct FoundResources {
  std::vector<TemplateResourcePtr> resources;
  std::optional<Error> lastError;
};

/// The resources under config.configDir (files, not folders, whose names end in "toml", in
/// lexical walk order); a file that fails to load is skipped, the others still loaded. A
/// missing confDir gives none and no error.
FoundResources GetTemplateResources(const Config& config);

/// The one-time pass: every resource rendered once, in order, the next one still rendered
/// after a failure; the last error. Finding the resources or registering their prefixes stops
/// it at once.
Result<void> Process(const Config& config);

/// Whether stage and dest have the same owner, mode and contents; a missing dest differs.
Result<bool> SameConfig(const std::string& stage, const std::string& dest);

/// The error queue the run loop reads.
using ErrorQueue = stdx::chans::Channel<Error>;

/// The continuous pass: one task per resource, each rendering at once and then whenever the
/// cache reports a change under its keys. Every task ends once stop is closed, also while it
/// waits to retry or to hand an error over.
class WatchProcessor {
 public:
  WatchProcessor(Config config, store::StopQueue stop, store::StopQueue done, ErrorQueue errors)
      : config_(std::move(config)), stop_(std::move(stop)), done_(std::move(done)), errors_(std::move(errors)) {}

  /// Runs until every resource task has ended, then closes done. A resource that fails to
  /// load, or prefixes the cache refuses, end the process (fatal log).
  void Process();

 private:
  void MonitorPrefix(TemplateResource& resource);
  /// Whether stop has been closed.
  bool Stopped() const;
  /// Waits d or until stop; false when stopped.
  bool Sleep(stdx::clock::Duration d);
  /// Hands err to the run loop, unless stop comes first.
  void Report(Error err);

  Config config_;
  store::StopQueue stop_;
  store::StopQueue done_;
  ErrorQueue errors_;
};

namespace internal {
/// Go's path.Join of prefix and key after "//NODENAME" is put in place in key.
std::string ExpandKey(std::string_view prefix, std::string_view key, std::string_view nodeName);
/// A resource's prefix: the config's when set, "/" in front when missing, "//NODENAME"
/// replaced once.
std::string ResourcePrefix(std::string_view configPrefix, std::string_view filePrefix, std::string_view nodeName);
/// Go's symbolic form of a file mode's permission bits ("-rw-r--r--").
std::string ModeText(uint32_t mode);
/// The retry waits of a failing render: 250 ms doubling, at most 5 s.
stdx::clock::Duration NextRetryDelay(stdx::clock::Duration delay);
}  // namespace internal

}  // namespace nerova::confd::render
