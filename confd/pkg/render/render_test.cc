#include "confd/pkg/render/render.h"

#include "lib/std/chans/select.h"
#include "lib/std/clock/fake_clock.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/powershell_shim.h"
#include "tests/support/results.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace nerova::confd::render {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::log::Level;

// A store client over a map: every Set raises the revision; watches wake on it.
class MapStore final : public store::StoreClient {
 public:
  void Set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    values_[key] = value;
    ++revision_;
    changed_.notify_all();
  }
  /// Later GetValues fail with err (none: succeed again).
  void FailGetValues(std::optional<std::string> err) {
    std::lock_guard lock(mu_);
    failGet_ = std::move(err);
  }
  /// Later WatchPrefix calls with a non-zero revision fail at once.
  void FailWatches(bool fail) {
    std::lock_guard lock(mu_);
    failWatch_ = fail;
  }
  std::vector<std::string> Prefixes() {
    std::lock_guard lock(mu_);
    return prefixes_;
  }
  int Watches() {
    std::lock_guard lock(mu_);
    return watches_;
  }

  // store::StoreClient
  Result<std::shared_ptr<const store::BirdBGPConfig>> GetBirdBGPConfig(int) override {
    return Error::New("no BGP configuration");
  }
  uint64_t GetCurrentRevision() override {
    std::lock_guard lock(mu_);
    return revision_;
  }
  Result<std::map<std::string, std::string>> GetValues(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    if (failGet_) {
      return Error::New(*failGet_);
    }
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : values_) {
      for (const auto& key : keys) {
        if (k.starts_with(key)) {
          out[k] = v;
        }
      }
    }
    return out;
  }
  Result<void> SetPrefixes(const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    prefixes_ = keys;
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }
  Result<std::string> WatchPrefix(std::string_view, const std::vector<std::string>& keys, uint64_t waitIndex,
                                  const store::StopQueue&) override {
    std::unique_lock lock(mu_);
    ++watches_;
    changed_.notify_all();
    if (waitIndex == 0) {
      return std::string();
    }
    if (failWatch_) {
      return Error::New("watch failed");
    }
    changed_.wait(lock, [&] { return stopped_ || revision_ > waitIndex; });
    if (stopped_) {
      return Error::New("client stopped");
    }
    return keys.empty() ? std::string() : keys.front();
  }
  /// Waits until count WatchPrefix calls have been made.
  void WaitForWatches(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return watches_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> prefixes_;
  std::optional<std::string> failGet_;
  bool failWatch_ = false;
  bool stopped_ = false;
  uint64_t revision_ = 1;
  int watches_ = 0;
};

// The error text of a result that must have failed.
template <class T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().Message();
}
#define EXPECT_ERROR_MESSAGE(expr, text) EXPECT_EQ(ErrorText(expr), text)

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Files left beside dest other than dest itself (stage files).
std::vector<std::string> Leftovers(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) {
      names.push_back(e.path().filename().string());
    }
  }
  return names;
}

// A template writing 1 GB: 100^3 times a text of 1000 bytes.
std::string Runaway() {
  std::string list(199, ',');
  for (size_t i = 0; i < list.size(); i += 2) {
    list[i] = 'a';
  }
  list += "a";
  return "{{$s := \"" + std::string(1000, 'x') + "\"}}{{$l := split \"" + list +
         "\" \",\"}}{{range $l}}{{range $l}}{{range $l}}{{$s}}{{end}}{{end}}{{end}}";
}

// A configuration root with one resource "site.toml" rendering "site.tmpl" to out/site.conf.
class RenderTest : public ::testing::Test {
 protected:
  RenderTest() {
    fs::create_directories(root_ / "conf.d");
    fs::create_directories(root_ / "templates");
    fs::create_directories(out_);
    (void)env_.Set("PATH", shell_.PathFirst("/usr/bin:/bin"));
    store_->Set("/nerova/site/name", "alpha");
    WriteTemplate("name {{getv \"/site/name\"}}\n");
  }

  void WriteTemplate(std::string_view text) { root_.Write("templates/site.tmpl", text); }
  void WriteResource(std::string_view extra) {
    root_.Write("conf.d/site.toml", "[template]\nsrc = \"site.tmpl\"\ndest = \"" + dest_.string() +
                                        "\"\nprefix = \"/nerova\"\nkeys = [\"/site\"]\n" + std::string(extra));
  }
  Config MakeConfig() {
    return Config{.confDir = root_.Path().string(),
                  .configDir = (root_ / "conf.d").string(),
                  .storeClient = store_,
                  .templateDir = (root_ / "templates").string(),
                  .env = &env_,
                  .clock = &clock_,
                  .nodeName = "node1"};
  }
  TemplateResourcePtr Load(const Config& config) {
    auto r = NewTemplateResource((root_ / "conf.d/site.toml").string(), config);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(r).value() : nullptr;
  }
  std::vector<std::vector<std::string>> Calls() { return shell_.Calls(); }

  tests::TempDir root_;
  fs::path out_ = root_ / "out";
  fs::path dest_ = out_ / "site.conf";
  tests::PowershellShim shell_;
  platform::os::FakeEnv env_;
  stdx::clock::FakeClock clock_;
  std::shared_ptr<MapStore> store_ = std::make_shared<MapStore>();
};

// Keys join the prefix as slash paths; the daemon's prefix wins; "//NODENAME" takes the node.
TEST(ExpandKey, PrefixesAndNodeName) {
  struct Case {
    std::string configPrefix, filePrefix, key, want;
  } cases[] = {
      {"", "bgp", "/global/as_num", "/bgp/global/as_num"},
      {"/other", "bgp", "/global/as_num", "/other/global/as_num"},
      {"", "", "/host//NODENAME/ip", "/host/node1/ip"},
      {"", "/nerova/", "peers/", "/nerova/peers"},
      {"", "//NODENAME/x", "/a/../b", "/node1/x/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string prefix = internal::ResourcePrefix(c.configPrefix, c.filePrefix, "node1");
    EXPECT_EQ(internal::ExpandKey(prefix, c.key, "node1"), c.want);
  }
}

// Retries wait 250 ms, doubling, at most 5 s.
TEST(NextRetryDelay, DoublesToFiveSeconds) {
  std::vector<stdx::clock::Duration> seen;
  stdx::clock::Duration d = 250ms;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(d);
    d = internal::NextRetryDelay(d);
  }
  EXPECT_EQ(seen, (std::vector<stdx::clock::Duration>{250ms, 500ms, 1s, 2s, 4s, 5s, 5s, 5s}));
}

// Any file below conf.d whose name ends in "toml" is a resource; a folder so named is not; a
// resource without src fails the whole one-time pass before anything renders.
TEST_F(RenderTest, DiscoveryAndLoadFailures) {
  WriteResource("");
  root_.Write("conf.d/sub/notatoml", "[template]\nsrc = \"site.tmpl\"\ndest = \"" + (out_ / "other").string() + "\"\n");
  fs::create_directories(root_ / "conf.d/x.toml");
  FoundResources found = GetTemplateResources(MakeConfig());
  ASSERT_FALSE(found.lastError) << found.lastError->Message();
  ASSERT_EQ(found.resources.size(), 2u);
  EXPECT_EQ(found.resources[0]->dest, dest_.string());
  EXPECT_EQ(found.resources[1]->dest, (out_ / "other").string());
  EXPECT_EQ(found.resources[0]->src, (root_ / "templates/site.tmpl").string());
  EXPECT_EQ(found.resources[0]->expandedKeys, (std::vector<std::string>{"/nerova/site"}));

  root_.Write("conf.d/zz.toml", "[template]\ndest = \"/x\"\n");
  EXPECT_ERROR_MESSAGE(Process(MakeConfig()), "empty src template");
  EXPECT_FALSE(fs::exists(dest_)) << "nothing renders when a resource fails to load";

  root_.Write("conf.d/zz.toml", "[template\n");
  found = GetTemplateResources(MakeConfig());
  ASSERT_TRUE(found.lastError);
  EXPECT_TRUE(found.lastError->Message().starts_with("cannot process template resource " +
                                                     (root_ / "conf.d/zz.toml").string() + " - "));
  EXPECT_EQ(found.resources.size(), 2u) << "the others still load";

  Config noClient = MakeConfig();
  noClient.storeClient = nullptr;
  EXPECT_ERROR_MESSAGE(NewTemplateResource((root_ / "conf.d/site.toml").string(), noClient),
                       "a valid StoreClient is required");

  Config missing = MakeConfig();
  missing.confDir = (root_ / "nope").string();
  found = GetTemplateResources(missing);
  EXPECT_TRUE(found.resources.empty());
  EXPECT_FALSE(found.lastError);
}

// Without the shell on PATH, the Windows folder is appended to PATH (exactly) and the shell is
// looked for again; both failures have their own text.
TEST_F(RenderTest, PowershellSearchPath) {
  WriteResource("");
  (void)env_.Set("PATH", "/usr/bin:/bin");
  EXPECT_ERROR_MESSAGE(NewTemplateResource((root_ / "conf.d/site.toml").string(), MakeConfig()),
                       "cannot find powershell.exe after addding default path to Windows PATH: exec: "
                       "\"powershell.exe\": executable file not found in $PATH");
  EXPECT_EQ(env_.Get("PATH"), "/usr/bin:/bin;C:/Windows/System32/WindowsPowerShell/v1.0/");

  (void)env_.Set("PATH", "/usr/bin");
  env_.FailChangesForTest(Error::New("read-only environment"));
  EXPECT_ERROR_MESSAGE(NewTemplateResource((root_ / "conf.d/site.toml").string(), MakeConfig()),
                       "cannot add powershell to Windows PATH: read-only environment");
  env_.FailChangesForTest(std::nullopt);

  // On PATH already: PATH stays as it is.
  (void)env_.Set("PATH", shell_.PathFirst("/bin"));
  ASSERT_TRUE(Load(MakeConfig()));
  EXPECT_EQ(env_.Get("PATH"), shell_.PathFirst("/bin"));
}

// The mode: a number in the base its prefix says (only the permission bits reach the file);
// a new destination without one is 0600; an existing one keeps its mode; a bad one fails.
TEST_F(RenderTest, FileModes) {
  struct Case {
    std::string mode;
    std::optional<unsigned> existing;
    uint32_t wantFileMode;
    unsigned wantOnDisk;
  } cases[] = {
      {"0644", std::nullopt, 0644, 0644},
      {"644", std::nullopt, 644, 0204},  // decimal 644 is octal 1204
      {"0x1a4", std::nullopt, 0644, 0644},
      {"0o640", std::nullopt, 0640, 0640},
      {"", std::nullopt, 0600, 0600},
      {"", 0640u, 0640, 0640},
      {"0600", 0644u, 0600, 0600},  // a mode-only difference is replaced
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.existing ? " over an existing file" : ""));
    fs::remove(dest_);
    if (c.existing) {
      std::ofstream(dest_) << "name alpha\n";
      fs::permissions(dest_, static_cast<fs::perms>(*c.existing));
    }
    WriteResource(c.mode.empty() ? "" : "mode = \"" + c.mode + "\"\n");
    auto r = Load(MakeConfig());
    ASSERT_TRUE(r);
    EXPECT_OK(r->Process(""));
    EXPECT_EQ(r->fileMode, c.wantFileMode);
    EXPECT_EQ(ModeOf(dest_), c.wantOnDisk);
    EXPECT_EQ(Slurp(dest_), "name alpha\n");
  }

  WriteResource("mode = \"rw\"\n");
  auto r = Load(MakeConfig());
  ASSERT_TRUE(r);
  EXPECT_ERROR_MESSAGE(r->Process(""), "strconv.ParseUint: parsing \"rw\": invalid syntax");
  EXPECT_ERROR_MESSAGE(r->Process(""), "strconv.ParseUint: parsing \"rw\": invalid syntax");
}

// The check command gets the stage path in place of {{.src}}; the reload command is passed to
// the shell as written; an unchanged output runs neither and leaves no stage file.
TEST_F(RenderTest, CheckAndReloadCommands) {
  WriteResource("check_cmd = \"test -f {{.src}} && grep -q name {{.src}}\"\nreload_cmd = \"echo {{.src}} reloaded\"\n");
  auto r = Load(MakeConfig());
  ASSERT_TRUE(r);
  tests::LogCapture logs;
  EXPECT_OK(r->Process(""));
  EXPECT_EQ(Slurp(dest_), "name alpha\n");
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0], "-c");
  const std::string stage = r->stageFile;
  EXPECT_EQ(fs::path(stage).parent_path(), out_);
  EXPECT_TRUE(fs::path(stage).filename().string().starts_with(".site.conf"));
  EXPECT_EQ(calls[0][1], "test -f " + stage + " && grep -q name " + stage);
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-c", "echo {{.src}} reloaded"}));
  EXPECT_TRUE(logs.Logged(Level::kDebug, "Output from reloadcmd: \"{{.src}} reloaded\\n\""));
  EXPECT_TRUE(logs.Logged(Level::kInfo, "Target config " + dest_.string() + " has been updated"));
  EXPECT_TRUE(Leftovers(out_, "site.conf").empty());

  // Unchanged: compared only.
  const auto inode = fs::status(dest_);
  EXPECT_OK(r->Process("/nerova/site/name"));
  EXPECT_EQ(Calls().size(), 2u) << "no check, no reload";
  EXPECT_TRUE(logs.Logged(Level::kDebug, "Target config " + dest_.string() + " in sync"));
  EXPECT_TRUE(Leftovers(out_, "site.conf").empty());
  (void)inode;

  // Changed: the key is named in the log line.
  store_->Set("/nerova/site/name", "beta");
  EXPECT_OK(r->Process("/nerova/site/name"));
  EXPECT_EQ(Slurp(dest_), "name beta\n");
  EXPECT_TRUE(logs.Logged(Level::kInfo, "Target config " + dest_.string() +
                                            " has been updated due to change in key: /nerova/site/name"));
}

// A failing check keeps the old file (and no stage file stays); with no destination yet the
// new file is installed anyway.
TEST_F(RenderTest, FailingCheck) {
  WriteResource("check_cmd = \"cat {{.src}}; exit 3\"\n");
  auto r = Load(MakeConfig());
  ASSERT_TRUE(r);
  tests::LogCapture logs;
  EXPECT_OK(r->Process(""));
  EXPECT_EQ(Slurp(dest_), "name alpha\n");
  EXPECT_TRUE(logs.Logged(Level::kInfo, "Check failed, but file does not yet exist - create anyway"));

  store_->Set("/nerova/site/name", "beta");
  EXPECT_ERROR_MESSAGE(r->Process(""), "Config check failed: exit status 3");
  EXPECT_EQ(Slurp(dest_), "name alpha\n");
  EXPECT_TRUE(Leftovers(out_, "site.conf").empty());
  bool logged = false;
  for (const auto& line : logs.LinesAt(Level::kError)) {
    logged |= line.message.starts_with("Error from checkcmd \"cat ") && line.message.ends_with(": \"name beta\\n\"");
  }
  EXPECT_TRUE(logged) << "the check's output is logged";

  // Standard error is collected with standard output.
  shell_.SetOutput("", "bad config\n");
  shell_.SetExitStatus(1);
  EXPECT_ERROR_MESSAGE(r->Process(""), "Config check failed: exit status 1");
  EXPECT_EQ(logs.Count(Level::kError, "Error from checkcmd \"cat " + fs::path(r->stageFile).string() +
                                          "; exit 3\": \"bad config\\n\""),
            1u);
}

// A reload that fails leaves the new file; the next render finds it in sync and still runs the
// owed reload, until one succeeds.
TEST_F(RenderTest, FailedReloadIsRetried) {
  WriteResource("reload_cmd = \"echo configure\"\n");
  auto r = Load(MakeConfig());
  ASSERT_TRUE(r);
  shell_.SetExitStatus(2);
  shell_.SetOutput("socket gone\n", "");
  EXPECT_ERROR_MESSAGE(r->Process(""), "exit status 2");
  EXPECT_EQ(Slurp(dest_), "name alpha\n");
  EXPECT_TRUE(r->ReloadPendingForTest());
  EXPECT_ERROR_MESSAGE(r->Process(""), "exit status 2");
  EXPECT_EQ(Calls().size(), 2u);

  shell_.SetExitStatus(std::nullopt);
  shell_.SetOutput("", "");
  EXPECT_OK(r->Process(""));
  EXPECT_FALSE(r->ReloadPendingForTest());
  EXPECT_EQ(Calls().size(), 3u);
  EXPECT_OK(r->Process(""));
  EXPECT_EQ(Calls().size(), 3u) << "nothing owed, nothing changed: no reload";
}

// Noop never changes the destination and warns on every render; sync-only never runs
// commands; keep-stage-file leaves the stage file when in sync and none after a replacement.
TEST_F(RenderTest, Switches) {
  WriteResource("check_cmd = \"exit 1\"\nreload_cmd = \"exit 1\"\n");
  tests::LogCapture logs;
  {
    Config config = MakeConfig();
    config.noop = true;
    auto r = Load(config);
    ASSERT_TRUE(r);
    EXPECT_OK(r->Process(""));
    EXPECT_FALSE(fs::exists(dest_));
    std::ofstream(dest_) << "name alpha\n";
    fs::permissions(dest_, static_cast<fs::perms>(0600));
    EXPECT_OK(r->Process(""));
    EXPECT_EQ(logs.Count(Level::kWarning, "Noop mode enabled. " + dest_.string() + " will not be modified"), 2u);
    EXPECT_TRUE(Calls().empty());
    fs::remove(dest_);
  }
  {
    Config config = MakeConfig();
    config.syncOnly = true;
    auto r = Load(config);
    ASSERT_TRUE(r);
    EXPECT_OK(r->Process(""));
    EXPECT_EQ(Slurp(dest_), "name alpha\n");
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(r->ReloadPendingForTest());
    fs::remove(dest_);
  }
  {
    WriteResource("");
    Config config = MakeConfig();
    config.keepStageFile = true;
    auto r = Load(config);
    ASSERT_TRUE(r);
    EXPECT_OK(r->Process(""));
    EXPECT_TRUE(Leftovers(out_, "site.conf").empty()) << "the stage file became the destination";
    EXPECT_OK(r->Process(""));
    EXPECT_EQ(Leftovers(out_, "site.conf"), (std::vector<std::string>{fs::path(r->stageFile).filename().string()}));
    EXPECT_TRUE(logs.Logged(Level::kInfo, "Keeping staged file: " + r->stageFile));
  }
}

// Template failures leave the old file and no stage file: a missing source, a parse error, a
// failing function and output past the budget.
TEST_F(RenderTest, TemplateFailuresKeepTheOldFile) {
  WriteResource("");
  auto r = Load(MakeConfig());
  ASSERT_TRUE(r);
  ASSERT_OK(r->Process(""));
  struct Case {
    std::string name, text, wantPrefix;
  } cases[] = {
      {"parse", "{{if}}", "unable to process template " + (root_ / "templates/site.tmpl").string() + ", "},
      {"missing key", "{{getv \"/nope\"}}", ""},
      {"runaway", Runaway(), "template: site.tmpl:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTemplate(c.text);
    auto done = r->Process("");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().Message().starts_with(c.wantPrefix)) << done.error().Message();
    EXPECT_EQ(Slurp(dest_), "name alpha\n");
    EXPECT_TRUE(Leftovers(out_, "site.conf").empty());
  }
  fs::remove(root_ / "templates/site.tmpl");
  EXPECT_ERROR_MESSAGE(r->Process(""), "Missing template: " + (root_ / "templates/site.tmpl").string());

  WriteTemplate("name {{getv \"/site/name\"}}\n");
  store_->FailGetValues("client stopped");
  EXPECT_ERROR_MESSAGE(r->Process(""), "client stopped");
}

// Prefixes of every resource are registered once each.
TEST_F(RenderTest, OneTimePassRegistersPrefixesAndRendersAll) {
  WriteResource("");
  root_.Write("conf.d/b.toml", "[template]\nsrc = \"site.tmpl\"\ndest = \"" + (out_ / "b").string() +
                                   "\"\nprefix = \"/nerova\"\nkeys = [\"/site\", \"/other\"]\n");
  root_.Write("conf.d/a.toml", "[template]\nsrc = \"missing.tmpl\"\ndest = \"" + (out_ / "a").string() + "\"\n");
  tests::LogCapture logs;
  EXPECT_ERROR_MESSAGE(Process(MakeConfig()), "Missing template: " + (root_ / "templates/missing.tmpl").string());
  EXPECT_EQ(Slurp(out_ / "b"), "name alpha\n") << "the resources after a failing one still render";
  EXPECT_EQ(Slurp(dest_), "name alpha\n");
  auto prefixes = store_->Prefixes();
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"/nerova/other", "/nerova/site"}));
}

// The watch processor, on the fake clock: a failing render retries after 250 ms, 500 ms, ...;
// a failing watch is retried every 2 s; each failure reaches the error queue; closing stop
// ends every task, in its retry wait and while the error queue is full.
class WatchTest : public RenderTest {
 protected:
  void Start(ErrorQueue errors) {
    WriteResource("");
    errors_ = errors;
    processor_ = std::make_unique<WatchProcessor>(MakeConfig(), stop_, done_, errors);
    task_ = std::jthread([this] { processor_->Process(); });
  }
  void StopAndWait() {
    stop_.Close();
    store_->Stop();
    done_.Recv();
    task_.join();
  }
  Error NextError() {
    auto err = errors_.Recv();
    EXPECT_TRUE(err);
    return err ? *err : Error::New("closed");
  }

  store::StopQueue stop_ = store::StopQueue::Make(0);
  store::StopQueue done_ = store::StopQueue::Make(0);
  ErrorQueue errors_;
  std::unique_ptr<WatchProcessor> processor_;
  std::jthread task_;
};

TEST_F(WatchTest, RenderRetriesBackOff) {
  store_->FailGetValues("not ready");
  Start(ErrorQueue::Make(10));
  const stdx::clock::Duration waits[] = {250ms, 500ms, 1s, 2s, 4s, 5s, 5s};
  for (auto wait : waits) {
    EXPECT_ERROR_MESSAGE(Result<void>(NextError()), "not ready");
    clock_.WaitForTimers(1);
    clock_.Advance(wait - 1ms);
    EXPECT_EQ(clock_.ArmedTimers(), 1u) << "still waiting";
    clock_.Advance(1ms);
  }
  EXPECT_ERROR_MESSAGE(Result<void>(NextError()), "not ready");
  store_->FailGetValues(std::nullopt);
  clock_.WaitForTimers(1);
  clock_.Advance(5s);
  store_->WaitForWatches(2);
  EXPECT_EQ(Slurp(dest_), "name alpha\n");

  // A change wakes the task; it renders the new value.
  store_->Set("/nerova/site/name", "beta");
  store_->WaitForWatches(3);
  EXPECT_EQ(Slurp(dest_), "name beta\n");
  StopAndWait();
}

TEST_F(WatchTest, FailingWatchRetriesEveryTwoSeconds) {
  store_->FailWatches(true);
  Start(ErrorQueue::Make(10));
  for (int i = 0; i < 3; ++i) {
    EXPECT_ERROR_MESSAGE(Result<void>(NextError()), "watch failed");
    clock_.WaitForTimers(1);
    clock_.Advance(2s - 1ms);
    EXPECT_EQ(clock_.ArmedTimers(), 1u);
    clock_.Advance(1ms);
  }
  EXPECT_ERROR_MESSAGE(Result<void>(NextError()), "watch failed");
  EXPECT_EQ(Slurp(dest_), "name alpha\n") << "the first render came before the first wait";
  clock_.WaitForTimers(1);
  StopAndWait();
}

// With nobody reading errors, a task blocked on the full queue (or in its retry wait) ends on
// stop.
TEST_F(WatchTest, StopEndsTasksBlockedOnAFullErrorQueue) {
  store_->FailGetValues("not ready");
  Start(ErrorQueue::Make(1));
  clock_.WaitForTimers(1);
  clock_.Advance(250ms);  // the second error blocks: the queue holds the first
  StopAndWait();
}

// A configuration without resources: the processor ends on its own.
TEST(WatchProcessorEmpty, EndsAtOnce) {
  tests::TempDir root;
  fs::create_directories(root / "conf.d");
  auto client = std::make_shared<MapStore>();
  store::StopQueue stop = store::StopQueue::Make(0);
  store::StopQueue done = store::StopQueue::Make(0);
  WatchProcessor processor({.confDir = root.Path().string(), .configDir = (root / "conf.d").string(), .storeClient = client},
                           stop, done, ErrorQueue::Make(10));
  processor.Process();
  EXPECT_FALSE(done.Recv()) << "done closed";
}

}  // namespace
}  // namespace nerova::confd::render
