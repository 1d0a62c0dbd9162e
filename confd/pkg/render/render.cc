/*
 * Turns TOML resource files into files on disk. Loading walks the config folder, decodes a
 * resource per file and expands its prefix and keys; the keys of the loaded resources are then
 * registered with the store client before the first render. A render pulls the values into the
 * resource's own key store, executes the template into a stage file, and Sync decides whether that
 * file replaces the destination. The one-time pass does this in a loop, while the watch pass gives
 * a resource its own thread and repeats it on changes. A reload that failed is remembered in the
 * resource, so a later render retries it.
 */
#include "confd/pkg/render/render.h"

#include "confd/pkg/config/config.h"
#include "confd/pkg/tomldecode/tomldecode.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/duration.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/hash/digest.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/path/path.h"
#include "platform/gotemplate/template.h"
#include "platform/log/log.h"
#include "platform/os/dirs.h"
#include "platform/os/file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nerova::confd::render {
namespace {

namespace fs = std::filesystem;
namespace gt = platform::gotemplate;
namespace log = platform::log;
namespace os = platform::os;
using namespace std::chrono_literals;

// The leading slashes belong to the marker, so replacements put one slash back: with node n1,
// "/app//NODENAME/db" becomes "/app/n1/db".
constexpr char kNodeNameMarker[] = "//NODENAME";

// Mirrors the outer level of a resource file, whose settings sit in a table named "template".
struct ResourceFile {
  TemplateResource resource;
};

// Built on the first call and deliberately not deleted, so it stays valid for threads still
// running at process exit.
const tomldecode::Fields<ResourceFile>& ResourceFileFields() {
  static const auto* fields = [] {
    // A member missing from this list cannot be set from a resource file. That keeps computed
    // state such as fileMode, stageFile and expandedKeys out of the file's reach.
    auto resource = tomldecode::Fields<TemplateResource>()
                        .Text("check_cmd", &TemplateResource::checkCmd)
                        .Text("Dest", &TemplateResource::dest)
                        .Int("Gid", &TemplateResource::gid)
                        .TextList("Keys", &TemplateResource::keys)
                        .Text("Mode", &TemplateResource::mode)
                        .Text("Prefix", &TemplateResource::prefix)
                        .Text("reload_cmd", &TemplateResource::reloadCmd)
                        .Text("Src", &TemplateResource::src)
                        .Int("Uid", &TemplateResource::uid);
    return new tomldecode::Fields<ResourceFile>(
        tomldecode::Fields<ResourceFile>().Table("template", &ResourceFile::resource, resource));
  }();
  return *fields;
}

// Later occurrences stay as they are, and a text without the pattern comes back unchanged.
std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Go's path.Join: the non-empty elements joined by "/", cleaned; "" when all are empty.
std::string JoinSlash(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) {
    return "";
  }
  if (a.empty()) {
    return stdx::path::Clean(b);
  }
  if (b.empty()) {
    return stdx::path::Clean(a);
  }
  // Cleaning removes the doubled slash when the second element brings its own: "/app" and "/db"
  // pass through "/app//db" to "/app/db".
  return stdx::path::Clean(std::string(a) + "/" + std::string(b));
}

// The platform's join of a folder and a relative name.
std::string JoinFile(std::string_view dir, std::string_view name) { return (fs::path(dir) / fs::path(name)).string(); }

Error Errno(std::string op, std::string path, int err) { return Error::Make<os::PathError>(std::move(op), std::move(path), err); }

// Every file below dir whose name ends in "toml", walking each folder in lexical order;
// entries that cannot be read are skipped.
void Walk(const fs::path& dir, std::vector<std::string>& found) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // A folder that cannot be opened gives no entries, and an error part way ends the loop with the
  // entries gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // The directory iterator promises no order. Sorting makes the load order, and with it the render
  // order and which load error is the last, repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    std::error_code kindErr;
    // The link itself is examined, not its target, so a link to a folder is not descended into and
    // cannot cause an endless walk. It is matched by name like a file.
    const bool isDir = entry.symlink_status(kindErr).type() == fs::file_type::directory;
    if (kindErr) {
      continue;
    }
    if (isDir) {
      Walk(entry.path(), found);
      continue;
    }
    // The pattern has no dot, so "apptoml" matches as well as "app.toml".
    if (auto match = stdx::path::Match("*toml", entry.path().filename().string()); match && *match) {
      found.push_back(entry.path().string());
    }
  }
}

// A stage file created new beside dest: "." + base name + a random decimal number.
Result<std::pair<int, std::string>> CreateStage(const std::string& dest) {
  // One generator per thread, because resource tasks create stage files at the same time and the
  // generator has no locking of its own.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const fs::path destPath(dest);
  // The stage file shares the destination's folder so that Sync can move it with a rename, which
  // does not work across file systems. A bare file name has no parent, hence ".".
  const fs::path dir = destPath.has_parent_path() ? destPath.parent_path() : fs::path(".");
  for (int attempt = 0;; ++attempt) {
    const std::string name =
        (dir / ("." + destPath.filename().string() + std::to_string(random() % 10'000'000'000ULL))).string();
    // O_EXCL makes the open fail on an existing name instead of reusing that file. The owner-only
    // mode holds until CreateStageFile applies the final one.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return std::pair{fd, name};
    }
    // A name collision leads to another random name, up to 101 tries in all; other errors are
    // returned at once.
    if (errno != EEXIST || attempt >= 100) {
      return Errno("open", name, errno);
    }
  }
}

// A single write may take fewer bytes than asked. If 4 of 10 bytes go out, the view shrinks to the
// remaining 6 and the loop continues.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) {
        continue;
      }
      return Errno("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct FileStatus {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  std::string md5;
};

// A file's owner (always 0 on this platform), permission bits and MD5 digest.
Result<FileStatus> StatusOf(const std::string& path) {
  if (!os::Exists(path)) {
    return Error::New("File not found");
  }
  NEROVA_TRY(std::string content, os::ReadFile(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errno("stat", path, errno);
  }
  // Bits above 0777 are dropped here just as they are when the stage file's mode is set, so they
  // play no part in the comparison.
  return FileStatus{.mode = static_cast<uint32_t>(st.st_mode & 0777),
                    .md5 = stdx::hash::HexEncode(stdx::hash::Md5(content))};
}

}  // namespace

namespace internal {

// The marker has to be replaced before joining, because cleaning would collapse its double slash
// and it would no longer match. With prefix "/app" and node n1, "/nodes//NODENAME" becomes
// "/nodes/n1" and then "/app/nodes/n1".
std::string ExpandKey(std::string_view prefix, std::string_view key, std::string_view nodeName) {
  return JoinSlash(prefix, ReplaceFirst(std::string(key), kNodeNameMarker, "/" + std::string(nodeName)));
}

// With no config prefix, "app" from the file becomes "/app", and two empty prefixes give "/". The
// result is not cleaned, so a trailing slash survives.
std::string ResourcePrefix(std::string_view configPrefix, std::string_view filePrefix, std::string_view nodeName) {
  std::string prefix(configPrefix.empty() ? filePrefix : configPrefix);
  if (!prefix.starts_with('/')) {
    prefix.insert(0, "/");
  }
  return ReplaceFirst(std::move(prefix), kNodeNameMarker, "/" + std::string(nodeName));
}

std::string ModeText(uint32_t mode) {
  std::string text = "-";
  constexpr char kLetters[] = "rwxrwxrwx";
  for (int bit = 8; bit >= 0; --bit) {
    // Bit 8, the owner's read bit, maps to letter 0. For 0640 the set bits are 8, 7 and 5, which
    // gives "-rw-r-----".
    text += (mode & (1u << bit)) != 0 ? kLetters[8 - bit] : '-';
  }
  return text;
}

stdx::clock::Duration NextRetryDelay(stdx::clock::Duration delay) {
  // From 250 ms the waits run 500 ms, 1 s, 2 s, 4 s, then 5 s from there on, since 8 s is cut. The
  // explicit template argument gives both operands of min the same type.
  return std::min<stdx::clock::Duration>(delay * 2, 5s);
}

}  // namespace internal

Result<TemplateResourcePtr> NewTemplateResource(const std::string& path, const Config& config) {
  if (config.storeClient == nullptr) {
    return Error::New("a valid StoreClient is required");
  }
  ResourceFile file;
  log::Debug("Loading template resource from " + path);
  auto text = os::ReadFile(path);
  if (!text) {
    return Error::New(fmt::format("cannot process template resource {} - {}", path, text.error().Message()));
  }
  if (auto decoded = tomldecode::Decode(*text, path, ResourceFileFields(), file); !decoded) {
    return Error::New(fmt::format("cannot process template resource {} - {}", path, decoded.error().Message()));
  }
  auto resource = std::make_unique<TemplateResource>(std::move(file.resource));
  TemplateResource& t = *resource;
  t.keepStageFile_ = config.keepStageFile;
  t.noop_ = config.noop;
  t.syncOnly_ = config.syncOnly;
  t.storeClient_ = config.storeClient;
  t.env_ = config.env;
  t.runner_ = config.runner ? config.runner : std::make_shared<os::SubprocessRunner>();
  t.funcMap_ = tmpl::NewFuncMap();
  // The template functions are given the very store that SetVars refills, which is how a render
  // sees fresh values without a new function map.
  tmpl::AddKeyStoreFuncs(t.funcMap_, t.store_);
  tmpl::AddNerovaFuncs(t.funcMap_);

  // The shell is required even for a resource without commands. The append changes the shared
  // environment, so later resources and the look-up in RunShell see the longer PATH too. The
  // appended text brings its own separator.
  if (!os::LookPath(*config.env, kShell)) {
    if (auto set = config.env->Set("PATH", config.env->Get("PATH") + kPowershellPathAppend); !set) {
      return Error::New(fmt::format("cannot add powershell to Windows PATH: {}", set.error().Message()));
    }
    if (auto again = os::LookPath(*config.env, kShell); !again) {
      return Error::New(fmt::format("cannot find powershell.exe after addding default path to Windows PATH: {}",
                                    again.error().Message()));
    }
  }

  const std::string nodeName = config.nodeName.value_or(config::StartupValues().nodeName);
  // The prefix must be final before the keys are expanded, since ExpandKey puts it in front of
  // them.
  t.prefix = internal::ResourcePrefix(config.prefix, t.prefix, nodeName);
  if (t.src.empty()) {
    return Error::New("empty src template");
  }
  for (const std::string& key : t.keys) {
    t.expandedKeys.push_back(internal::ExpandKey(t.prefix, key, nodeName));
  }
  // Joined after the empty check, because a folder joined with an empty name is no longer empty
  // and the check would miss it.
  t.src = JoinFile(config.templateDir, t.src);
  return resource;
}

FoundResources GetTemplateResources(const Config& config) {
  FoundResources found;
  log::Debug("Loading template resources from confdir " + config.confDir);
  // Only the root is tested here. If the root exists but configDir does not, the walk finds
  // nothing and the result is the "Found no templates" warning.
  if (!os::Exists(config.confDir)) {
    log::Warnf("Cannot load template resources: confdir '%s' does not exist", config.confDir);
    return found;
  }
  std::vector<std::string> paths;
  Walk(config.configDir, paths);
  if (paths.empty()) {
    log::Warn("Found no templates");
  }
  for (const std::string& path : paths) {
    log::Debugf("Found template: %s", path);
    auto resource = NewTemplateResource(path, config);
    if (!resource) {
      // A later failure overwrites an earlier one, so callers learn that something failed but not
      // how many files did.
      found.lastError = std::move(resource).error();
      continue;
    }
    found.resources.push_back(std::move(resource).value());
  }
  return found;
}

namespace {

Result<void> SetClientPrefixes(const Config& config, const std::vector<TemplateResourcePtr>& resources) {
  // The set merges keys that several resources share, so a key is registered once however many
  // templates use it.
  std::set<std::string> keys;
  for (const auto& resource : resources) {
    keys.insert(resource->expandedKeys.begin(), resource->expandedKeys.end());
  }
  return config.storeClient->SetPrefixes(std::vector<std::string>(keys.begin(), keys.end()));
}

}  // namespace

Result<void> Process(const Config& config) {
  FoundResources found = GetTemplateResources(config);
  // One unloadable file stops the pass before anything is rendered, even though the other
  // resources did load.
  if (found.lastError) {
    return std::move(*found.lastError);
  }
  NEROVA_CHECK(SetClientPrefixes(config, found.resources));
  std::optional<Error> last;
  for (const auto& resource : found.resources) {
    if (auto done = resource->Process(""); !done) {
      // Logged here because the caller receives just the last error.
      log::Error(done.error().Message());
      last = std::move(done).error();
    }
  }
  if (last) {
    return std::move(*last);
  }
  return {};
}

// The order matters: CreateStageFile applies the mode from SetFileMode and its template reads the
// values from SetVars, and Sync needs the finished stage file. The first failure ends the render,
// so the destination is not touched by a half-prepared one.
Result<void> TemplateResource::Process(std::string_view key) {
  NEROVA_CHECK(SetFileMode());
  NEROVA_CHECK(SetVars());
  NEROVA_CHECK(CreateStageFile());
  return Sync(key);
}

Result<void> TemplateResource::SetFileMode() {
  if (!mode.empty()) {
    // Base 0 lets the text's own prefix pick the base, as in Go: "0644" is octal, while "644" is
    // decimal and equals octal 01204. Text that is no number or exceeds 32 bits fails the render.
    NEROVA_TRY(uint64_t parsed, stdx::gofmt::ParseUint(mode, 0, 32));
    fileMode = static_cast<uint32_t>(parsed);
    return {};
  }
  if (!os::Exists(dest)) {
    // A new destination without a mode is readable by its owner only: it may hold passwords.
    fileMode = 0600;
    return {};
  }
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) {
    return Errno("stat", dest, errno);
  }
  // Without a configured mode the destination's current permissions carry over, so replacing the
  // file keeps them and they do not count as a difference.
  fileMode = static_cast<uint32_t>(st.st_mode & 0777);
  return {};
}

Result<void> TemplateResource::SetVars() {
  log::Debug("Retrieving keys from store");
  log::Debug("Key prefix set to " + prefix);
  // Fetched before the purge, so a failed fetch leaves the previous values in place.
  NEROVA_TRY(auto values, storeClient_->GetValues(expandedKeys));
  // Emptying the store first makes keys that were deleted from the datastore disappear from the
  // next render.
  store_->Purge();
  for (const auto& [key, value] : values) {
    std::string_view rest = key;
    // Templates use keys relative to the prefix. With prefix "/app", "/app/db/host" is stored as
    // "/db/host"; a prefix of "/app/" leaves "db/host", and the join restores the slash.
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
    }
    store_->Set(JoinSlash("/", rest), value);
  }
  return {};
}

Result<void> TemplateResource::CreateStageFile() {
  log::Debug("Using source template " + src);
  if (!os::Exists(src)) {
    return Error::New("Missing template: " + src);
  }
  log::Debug("Compiling source template " + src);
  NEROVA_TRY(std::string text, os::ReadFile(src));
  gt::Template tpl(fs::path(src).filename().string());
  // Functions must be registered before parsing, because a Go template resolves function names
  // while it parses.
  tpl.Funcs(funcMap_);
  if (auto parsed = tpl.Parse(text); !parsed) {
    return Error::New(fmt::format("unable to process template {}, {}", src, parsed.error().Message()));
  }

  // Created after parsing has succeeded, so a template with a syntax error leaves no stage file
  // behind.
  NEROVA_TRY(auto created, CreateStage(dest));
  const int fd = created.first;
  const std::string name = created.second;
  std::string out;
  // The output is collected in memory first and capped in size, so a runaway template fails here
  // before any byte reaches the disk.
  auto executed = tpl.Execute(out, tmpl::StoreClientValue(storeClient_), {.maxOutputBytes = kMaxTemplateOutputBytes});
  if (executed) {
    executed = WriteAll(fd, out, name);
  }
  if (!executed) {
    ::close(fd);
    ::unlink(name.c_str());
    return std::move(executed).error();
  }
  auto closeStage = [&] {
    if (::close(fd) != 0) {
      log::WithField("error", Errno("close", name, errno)).WithField("filename", name).Error("error closing file");
    }
  };
  // Set through the descriptor because, unlike the mode given to open, it is not reduced by the
  // process umask.
  if (::fchmod(fd, fileMode & 0777) != 0) {
    Error err = Errno("chmod", name, errno);
    log::WithField("error", err).WithField("filename", name).Error("error changing mode");
    closeStage();
    return err;
  }
  closeStage();
  // Assigned once the file is complete; after an earlier failure the member still holds the
  // previous render's name, which is harmless to Sync because Process stops first.
  stageFile = name;
  return {};
}

void TemplateResource::RemoveStageFile() {
  if (::unlink(stageFile.c_str()) == 0) {
    return;
  }
  Error err = Errno("remove", stageFile, errno);
  // The usual outcome after a successful rename, which has already taken the stage name away.
  if (errno == ENOENT) {
    log::Debugf("Ignore not exists err. %s", err.Message());
    return;
  }
  log::WithField("error", err).WithField("filename", stageFile).Error("error removing file");
}

Result<void> TemplateResource::Sync(std::string_view key) {
  // Declared first so that the stage file is removed on whichever return is taken, including noop,
  // failed checks and failed renames. A null pointer turns the removal off.
  struct RemoveOnExit {
    TemplateResource* t;
    ~RemoveOnExit() {
      if (t != nullptr) {
        t->RemoveStageFile();
      }
    }
  } removeOnExit{keepStageFile_ ? nullptr : this};
  if (keepStageFile_) {
    log::Info("Keeping staged file: " + stageFile);
  }

  log::Debug("Comparing candidate config to " + dest);
  bool same = false;
  // A comparison that fails is logged and treated as a difference, so the render goes on to check
  // and replace the destination.
  if (auto compared = SameConfig(stageFile, dest); compared) {
    same = *compared;
  } else {
    log::Error(compared.error().Message());
  }
  if (noop_) {
    log::Warn("Noop mode enabled. " + dest + " will not be modified");
    return {};
  }
  // The pending flag clears when the reload succeeds or none is to be run. If Reload fails, the
  // early return leaves it set: the retry then renders identical content, finds the files the
  // same, and still runs the reload.
  auto reloadIfOwed = [&]() -> Result<void> {
    if (syncOnly_ || reloadCmd.empty()) {
      reloadPending_ = false;
      return {};
    }
    NEROVA_CHECK(Reload());
    reloadPending_ = false;
    return {};
  };
  if (same) {
    log::Debug("Target config " + dest + " in sync");
    // A reload that failed after the last replacement is still owed.
    return reloadPending_ ? reloadIfOwed() : Result<void>{};
  }

  log::Debug("Target config " + dest + " out of sync");
  // The check sees the stage file while the destination is still untouched. Its failure blocks the
  // update of an existing file, but not the creation of a new one.
  if (!syncOnly_ && !checkCmd.empty()) {
    if (auto checked = Check(); !checked) {
      if (os::Exists(dest)) {
        return Error::New("Config check failed: " + checked.error().Message());
      }
      log::Info("Check failed, but file does not yet exist - create anyway");
    }
  }
  log::Debug("Overwriting target config " + dest);
  // Rename swaps the file in one step, so readers see the old or the new contents and not a
  // partial write. The stage file's mode moves with it.
  if (::rename(stageFile.c_str(), dest.c_str()) != 0) {
    // Saved at once, since building the strings for the error could change errno.
    const int renameErr = errno;
    Error err = Errno("rename", stageFile + " " + dest, renameErr);
    // The busy case is recognised by the error's text, so rewording that message would switch the
    // fallback off. A mounted file cannot be renamed over but can be written in place.
    if (err.Message().find("device or resource busy") == std::string::npos) {
      return err;
    }
    log::Debug("Rename failed - target is likely a mount. Trying to write instead");
    // Read before the destination is opened, because opening truncates it and a failed read would
    // otherwise leave it empty.
    NEROVA_TRY(std::string content, os::ReadFile(stageFile));
    const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode & 0777);
    Result<void> written = out < 0 ? Result<void>(Errno("open", dest, errno)) : WriteAll(out, content, dest);
    if (out >= 0) {
      ::close(out);
    }
    if (!written) {
      log::WithField("error", written.error()).WithField("filename", dest).Error("failed to write to file");
      return std::move(written).error();
    }
    // Set before the owner change: the contents are already new, so if that step fails the next
    // render finds matching files and this flag is what still triggers the reload.
    reloadPending_ = true;
    if (auto owned = os::Chown(dest, uid, gid); !owned) {
      log::WithField("error", owned.error()).WithField("filename", dest).Error("failed to change owner");
      return std::move(owned).error();
    }
  }
  reloadPending_ = true;
  NEROVA_CHECK(reloadIfOwed());
  std::string updated = "Target config " + dest + " has been updated";
  if (!key.empty()) {
    updated += fmt::format(" due to change in key: {}", key);
  }
  log::Info(updated);
  return {};
}

TemplateResource::ShellRun TemplateResource::RunShell(std::string_view command) {
  // Looked up on each run, so a PATH changed after loading takes effect.
  auto path = os::LookPath(*env_, shell_);
  if (!path) {
    return {.output = "", .error = std::move(path).error()};
  }
  // The background context is not tied to the watch pass's stop queue. Closing stop does not
  // interrupt a running command; the task ends after the command returns.
  auto ran = runner_->Execute(Context::Background(), {.path = *path,
                                                      .args = {"-c", std::string(command)},
                                                      .env = env_->Environ(),
                                                      .replaceEnv = true,
                                                      .stderrMode = os::StderrMode::kMerge});
  if (!ran) {
    return {.output = "", .error = std::move(ran).error()};
  }
  // Output is kept for failed commands too, so that the callers can log what the shell printed
  // before it failed.
  ShellRun result{.output = std::move(ran->standardOutput), .error = std::nullopt};
  if (ran->signal != 0) {
    result.error = Error::New(fmt::format("signal: {}", ::strsignal(ran->signal)));
  } else if (ran->exitCode != 0) {
    result.error = Error::New(fmt::format("exit status {}", ran->exitCode));
  }
  return result;
}

Result<void> TemplateResource::Check() {
  gt::Template tpl("checkcmd");
  NEROVA_CHECK(tpl.Parse(checkCmd));
  // The check command is itself a template with one value: "check {{.src}}" with stage file
  // "/etc/.app.conf42" runs "check /etc/.app.conf42". The reload command is passed to the shell
  // unexpanded.
  NEROVA_TRY(std::string command, tpl.Execute(gt::Value(gt::Map{{"src", gt::Value(stageFile)}})));
  log::Debug("Running checkcmd: " + command);
  ShellRun ran = RunShell(command);
  if (ran.error) {
    log::Errorf("Error from checkcmd %q: %q", command, ran.output);
    return std::move(*ran.error);
  }
  log::Debugf("Output from checkcmd: %q", ran.output);
  return {};
}

Result<void> TemplateResource::Reload() {
  log::Debug("Running reloadcmd: " + reloadCmd);
  ShellRun ran = RunShell(reloadCmd);
  if (ran.error) {
    log::Errorf("Error from reloadcmd: %q", ran.output);
    return std::move(*ran.error);
  }
  log::Debugf("Output from reloadcmd: %q", ran.output);
  return {};
}

Result<bool> SameConfig(const std::string& stage, const std::string& dest) {
  // A missing destination is a plain difference, whereas a missing stage file is an error from
  // StatusOf.
  if (!os::Exists(dest)) {
    return false;
  }
  NEROVA_TRY(FileStatus d, StatusOf(dest));
  NEROVA_TRY(FileStatus s, StatusOf(stage));
  // The tests are separate so that the log names each difference, not just the first. StatusOf
  // leaves both owners at 0, so mode and digest decide the result.
  if (d.uid != s.uid) {
    log::Debugf("%s has UID %d should be %d", dest, d.uid, s.uid);
  }
  if (d.gid != s.gid) {
    log::Debugf("%s has GID %d should be %d", dest, d.gid, s.gid);
  }
  if (d.mode != s.mode) {
    log::Debugf("%s has mode %s should be %s", dest, internal::ModeText(d.mode), internal::ModeText(s.mode));
  }
  if (d.md5 != s.md5) {
    log::Debugf("%s has md5sum %s should be %s", dest, d.md5, s.md5);
  }
  return d.uid == s.uid && d.gid == s.gid && d.mode == s.mode && d.md5 == s.md5;
}

bool WatchProcessor::Stopped() const {
  bool closed = false;
  // A closed queue is ready to receive at once, and the default case makes this a poll that does
  // not block while the queue is open.
  stdx::chans::Select().Recv(stop_, [&](std::optional<std::monostate>) { closed = true; }).Default().Wait();
  return closed;
}

bool WatchProcessor::Sleep(stdx::clock::Duration d) {
  bool stopped = false;
  auto timer = config_.clock->NewTimer(d);
  stdx::chans::Select()
      .Recv(timer->C())
      .Recv(stop_, [&](std::optional<std::monostate>) { stopped = true; })
      .Wait();
  return !stopped;
}

// The send waits for a reader. Without the stop case, a task could hang here once the run loop no
// longer reads errors, and the join in Process would not finish.
void WatchProcessor::Report(Error err) { stdx::chans::Select().Send(errors_, std::move(err)).Recv(stop_).Wait(); }

void WatchProcessor::MonitorPrefix(TemplateResource& resource) {
  uint64_t revision = 0;
  while (!Stopped()) {
    auto changed = config_.storeClient->WatchPrefix(resource.prefix, resource.expandedKeys, revision, stop_);
    if (!changed) {
      // An error that arrives after stop is a result of shutting down, so it is not reported.
      if (Stopped()) {
        return;
      }
      Report(std::move(changed).error());
      // The pause keeps a failing store from turning this loop into a busy one.
      if (!Sleep(2s)) {
        return;
      }
      continue;
    }
    stdx::clock::Duration delay = 250ms;
    // Retries stay in this loop instead of returning to the watch, because the change was already
    // reported and waiting for another could leave the destination stale.
    for (;;) {
      // Read before rendering on purpose. If revision 7 is read and change 8 arrives during the
      // render, the next watch starts from 7 and can still see it; reading afterwards could skip
      // that change.
      revision = config_.storeClient->GetCurrentRevision();
      auto done = resource.Process(*changed);
      if (done) {
        break;
      }
      log::Debugf("Will retry processing the template in %s", stdx::gofmt::FormatDuration(delay));
      Report(std::move(done).error());
      if (!Sleep(delay)) {
        return;
      }
      delay = internal::NextRetryDelay(delay);
    }
  }
}

void WatchProcessor::Process() {
  // Declared before the tasks, so done closes after they have been joined and a reader of done
  // knows that no render is running.
  struct CloseOnExit {
    store::StopQueue& done;
    ~CloseOnExit() { done.Close(); }
  } closeOnExit{done_};
  FoundResources found = GetTemplateResources(config_);
  if (found.lastError) {
    log::Fatal(found.lastError->Message());
  }
  if (auto set = SetClientPrefixes(config_, found.resources); !set) {
    log::Fatal(set.error().Message());
  }
  std::vector<std::jthread> tasks;
  tasks.reserve(found.resources.size());
  for (auto& resource : found.resources) {
    // The raw pointer stays valid because found is declared before tasks and outlives them. One
    // thread per resource is what lets a resource keep its render state without locks.
    tasks.emplace_back([this, r = resource.get()] { MonitorPrefix(*r); });
  }
  tasks.clear();  // joins every task
}

}  // namespace nerova::confd::render
