// The binder on the real filesystem, its poll on a fake clock: the credentials folder appearing
// late, sockets made and removed with their files, bad JSON (printed, not read again), a
// leftover socket, a planted link, names that are not plain, a mode failure, a folder that
// briefly cannot be read, and stop requests while idle and while busy. Calls made over the
// sockets by a gRPC client carry the credentials of the socket's workload.

#include "binder/binder.h"

#include "lib/std/clock/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tovak/proto/policy_sync.h"

#include "tovakbackend.grpc.pb.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nerova::binder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers Report with the caller's workload in the result's absence: successful exactly when
// the call carried credentials; records them.
class RecordingService final : public tovak::proto::UnimplementedPolicySyncServer {
 public:
  grpc::Status Report(grpc::ServerContext& ctx, const tovak::pb::DataplaneStats&,
                      tovak::pb::ReportResult& result) override {
    std::optional<Credentials> caller = CallerFromContext(ctx);
    std::lock_guard lock(mu_);
    callers_.push_back(caller ? caller->namespaceName + "/" + caller->workload : "none");
    result.set_successful(caller.has_value());
    return grpc::Status::OK;
  }
  std::vector<std::string> Callers() {
    std::lock_guard lock(mu_);
    return callers_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> callers_;
};

// A transport whose Listen waits at a gate, to hold the binder busy.
class GatedTransport final : public WorkloadTransport {
 public:
  Result<std::unique_ptr<WorkloadSocket>> Listen(const fs::path& mountDir) override {
    {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return inner_->Listen(mountDir);
  }
  Result<std::unique_ptr<WorkloadServer>> NewServer(const Credentials& creds, GrpcServer& services) override {
    return inner_->NewServer(creds, services);
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::unique_ptr<WorkloadTransport> inner_ = NewPosixTransport();
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

class BinderFs : public ::testing::Test {
 protected:
  void Start(std::unique_ptr<WorkloadTransport> transport = nullptr) {
    binder_ = NewBinder({.searchPath = dir_.Path().string(),
                         .clock = &clock_,
                         .print =
                             [this](const std::string& line) {
                               std::lock_guard lock(mu_);
                               lines_.push_back(line);
                             },
                         .transport = std::move(transport),
                         .afterEvent =
                             [this] {
                               std::lock_guard lock(mu_);
                               ++events_;
                               cv_.notify_all();
                             }});
    binder_->Server().RegisterPolicySync(service_);
    task_ = std::jthread([this] { binder_->SearchAndBind(stop_); });
    clock_.WaitForTimers(1);  // the watcher's first sleep
  }

  // One poll: time moves to the watcher's next look, which is then done, and the binder has
  // handled the events it caused (events in all, since the start).
  void Poll(int events = -1) {
    clock_.Advance(kMaxWait);
    clock_.WaitForTimers(1);
    if (events >= 0) {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, 1min, [&] { return events_ >= events; })) << "events handled: " << events_;
    }
  }

  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  void Stop() {
    auto done = std::make_shared<stdx::sync::WaitGroup>();
    done->Add(1);
    ASSERT_TRUE(stop_.Send(done));
    done->Wait();
    task_.join();
  }

  void TearDown() override {
    if (task_.joinable()) {
      Stop();
    }
    binder_.reset();
  }

  void Workload(const std::string& uid, const std::string& json) {
    fs::create_directories(dir_ / "creds");
    fs::create_directories(dir_ / "mount" / uid);
    std::ofstream(dir_ / "creds" / (uid + ".json")) << json;
  }
  static std::string CredsJson(const std::string& uid) {
    return R"({"Uid":")" + uid + R"(","Workload":"web-)" + uid + R"(","Namespace":"prod","ServiceAccount":"sa"})";
  }
  fs::path SocketOf(const std::string& uid) const { return dir_ / "mount" / uid / "socket"; }
  static bool IsSocket(const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }

  // A Report over the socket of uid: the caller the service saw, or the call's error text.
  std::string ReportOver(const std::string& uid) {
    auto channel = grpc::CreateChannel("unix:" + SocketOf(uid).string(), grpc::InsecureChannelCredentials());
    auto stub = tovak::pb::PolicySync::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    tovak::pb::ReportResult result;
    grpc::Status status = stub->Report(&ctx, tovak::pb::DataplaneStats(), &result);
    if (!status.ok()) {
      return "error " + std::to_string(status.error_code());
    }
    return service_.Callers().back();
  }

  static constexpr auto kMaxWait = std::chrono::milliseconds(3200);  // past any back-off

  tests::TempDir dir_;
  stdx::clock::FakeClock clock_;
  RecordingService service_;
  std::unique_ptr<Binder> binder_;
  Channel<StopRequest> stop_ = Channel<StopRequest>::Make(0);
  std::jthread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int events_ = 0;
};

// The folder appears late: the watcher waits silently, then binds a socket of mode 0777 per
// credentials file within one poll; calls on it carry that workload's credentials; a removed
// file closes its socket, and a call then fails.
TEST_F(BinderFs, SocketsFollowCredentialsFiles) {
  Start();
  Poll();
  Poll();
  EXPECT_THAT(TakeLines(), IsEmpty());
  Workload("u1", CredsJson("u1"));
  Workload("u2", CredsJson("u2"));
  std::ofstream(dir_ / "creds" / "notes.txt") << "ignored";
  Poll(2);
  EXPECT_THAT(TakeLines(), ElementsAre("Ready to parse credential directory"));
  ASSERT_TRUE(IsSocket(SocketOf("u1")));
  ASSERT_TRUE(IsSocket(SocketOf("u2")));
  EXPECT_EQ(fs::status(SocketOf("u1")).permissions() & fs::perms::all, fs::perms::all);
  EXPECT_EQ(ReportOver("u1"), "prod/web-u1");
  EXPECT_EQ(ReportOver("u2"), "prod/web-u2");

  fs::remove(dir_ / "creds" / "u1.json");
  Poll(3);
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketOf("u1"))));
  EXPECT_EQ(ReportOver("u1"), "error 14") << "unavailable: nothing listens";
  EXPECT_EQ(ReportOver("u2"), "prod/web-u2");
  EXPECT_THAT(TakeLines(), IsEmpty());
}

// Bad JSON is printed and the file is not read again while it stays; once it goes and comes
// back it is read anew.
TEST_F(BinderFs, BadCredentialsAreNotReadAgain) {
  Workload("u1", "{not json");
  Start();
  Poll(1);
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1],
              ::testing::StartsWith("failed to read credentials at " + (dir_ / "creds" / "u1.json").string() + " "));
  EXPECT_FALSE(fs::exists(SocketOf("u1")));
  std::ofstream(dir_ / "creds" / "u1.json") << CredsJson("u1");  // changed in place
  Poll();
  Poll();
  EXPECT_FALSE(fs::exists(SocketOf("u1")));
  EXPECT_THAT(TakeLines(), IsEmpty());
  fs::remove(dir_ / "creds" / "u1.json");
  Poll(2);
  Workload("u1", CredsJson("u1"));
  Poll(3);
  EXPECT_TRUE(IsSocket(SocketOf("u1")));
}

// A leftover file at the socket path is replaced; a link planted there goes without its target
// being touched; a mount directory that is a link is not followed.
TEST_F(BinderFs, LeftoversAndLinksAreNotFollowed) {
  Workload("left", CredsJson("left"));
  std::ofstream(SocketOf("left")) << "stale";
  Workload("link", CredsJson("link"));
  const fs::path target = dir_ / "precious";
  std::ofstream(target) << "keep";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, SocketOf("link"));
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "creds");
  std::ofstream(dir_ / "creds" / "moved.json") << CredsJson("moved");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "mount" / "moved");
  Start();
  Poll(3);
  EXPECT_TRUE(IsSocket(SocketOf("left")));
  EXPECT_TRUE(IsSocket(SocketOf("link")));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "socket"));
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("failed to listen at " + SocketOf("moved").string()));
}

// ".json", "..json" and "...json" name no plain UID: each is refused with a line, nothing is
// made or removed above the mount directory.
TEST_F(BinderFs, NamesThatAreNotPlainAreRefused) {
  fs::create_directories(dir_ / "mount");
  Workload("ok", CredsJson("ok"));
  for (const char* name : {".json", "..json", "...json"}) {
    std::ofstream(dir_ / "creds" / name) << CredsJson("x");
  }
  std::ofstream(dir_ / "socket") << "above";
  Start();
  Poll(4);
  EXPECT_THAT(TakeLines(), ElementsAre("Ready to parse credential directory",
                                       "refusing credentials for workload UID \"..\": not a plain file name",
                                       "refusing credentials for workload UID \".\": not a plain file name",
                                       "refusing credentials for workload UID \"\": not a plain file name"))
      << "in name order";
  EXPECT_TRUE(IsSocket(SocketOf("ok")));
  EXPECT_FALSE(fs::exists(dir_ / "mount" / "socket"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "socket"));
}

// A mode that cannot be set closes the listener at once: no socket stays, nothing is stored,
// and the file's removal closes nothing.
TEST_F(BinderFs, ModeFailureClosesTheListener) {
  Workload("u1", CredsJson("u1"));
  Start(NewPosixTransport({.chmod = [](int, const char*, mode_t) { return EPERM; }}));
  Poll(1);
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("failed to set permissions at " + SocketOf("u1").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketOf("u1"))));
  fs::remove(dir_ / "creds" / "u1.json");
  Poll(2);
  EXPECT_THAT(TakeLines(), IsEmpty());
}

// A folder that briefly cannot be read is reported once, unbinds nothing, and is read again at
// later polls.
TEST_F(BinderFs, TransientReadErrorKeepsTheWorkloads) {
  Workload("u1", CredsJson("u1"));
  Start();
  Poll(1);
  ASSERT_TRUE(IsSocket(SocketOf("u1")));
  TakeLines();
  fs::rename(dir_ / "creds", dir_ / "creds.away");
  std::ofstream(dir_ / "creds") << "not a folder";
  Poll();
  Poll();
  Poll();
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u) << "printed once";
  EXPECT_THAT(lines[0], ::testing::StartsWith("error reading " + dir_.Path().string() + ": "));
  EXPECT_TRUE(IsSocket(SocketOf("u1")));
  fs::remove(dir_ / "creds");
  fs::rename(dir_ / "creds.away", dir_ / "creds");
  Poll();
  EXPECT_TRUE(IsSocket(SocketOf("u1")));
  fs::remove(dir_ / "creds" / "u1.json");
  Poll(2);
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketOf("u1"))));
}

// A stop taken while idle closes every socket and ends the binder.
TEST_F(BinderFs, StopWhileIdleClosesEverySocket) {
  Workload("u1", CredsJson("u1"));
  Workload("u2", CredsJson("u2"));
  Start();
  Poll(2);
  Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketOf("u1"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketOf("u2"))));
}

// A stop offered without waiting while the binder handles an event is not taken; once the
// binder waits again it is.
TEST_F(BinderFs, StopWhileBusyIsNotTaken) {
  Workload("u1", CredsJson("u1"));
  auto gated = std::make_unique<GatedTransport>();
  GatedTransport* gate = gated.get();
  Start(std::move(gated));
  clock_.Advance(kMaxWait);
  gate->WaitEntered();
  auto done = std::make_shared<stdx::sync::WaitGroup>();
  done->Add(1);
  EXPECT_FALSE(stop_.TrySend(done));
  gate->Open();
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 1min, [&] { return events_ >= 1; }));
  }
  EXPECT_TRUE(IsSocket(SocketOf("u1")));
  Stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(SocketOf("u1"))));
}

// Credentials files decode by their keys exactly, else in any letter case; other keys are
// ignored; a file that is not JSON or not there is an error.
TEST(ReadCredentials, MatchesKeysInAnyCase) {
  tests::TempDir dir;
  struct Row {
    const char* text;
    std::optional<Credentials> want;
  };
  const Row rows[] = {
      {R"({"Uid":"u","Workload":"w","Namespace":"n","ServiceAccount":"s"})", Credentials{"u", "w", "n", "s"}},
      {R"({"uid":"u","WORKLOAD":"w","namespace":"n","serviceaccount":"s","extra":[1]})",
       Credentials{"u", "w", "n", "s"}},
      {R"({"Workload":"w"})", Credentials{"", "w", "", ""}},
      {R"({"Uid":1})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const fs::path path = dir / "c.json";
    std::ofstream(path) << row.text;
    Result<Credentials> got = ReadCredentials(path);
    if (row.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *row.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
  Result<Credentials> missing = ReadCredentials(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace nerova::binder
