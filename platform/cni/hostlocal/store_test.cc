/*
 * Tests the store in two ways. The plain tests write files by hand into a temporary folder and
 * check how Store names, sorts, reads and removes them. The RealHostLocal fixture runs the
 * installed plugin through the invoke functions and then looks at its files through Store, which
 * shows that both agree on layout and locking. Conf and StoreDir must stay in step, since the
 * plugin builds its folder from the dataDir and network name that Conf gives.
 */
#include "platform/cni/hostlocal/store.h"

#include "platform/cni/invoke/invoke.h"
#include "platform/os/file.h"
#include "tests/support/go_reference.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace nerova::platform::cni::hostlocal {
namespace {

// Env puts this file's folder on CNI_PATH, and the tests ask for the plugin by the last part of
// this path.
constexpr const char* kHostLocal = "/usr/lib/cni/host-local";

// Opening creates the folder and the lock file; entries are classified by name and sorted.
TEST(Store, OpenAndEntries) {
  tests::TempDir dir;
  // Neither "data" nor "net1" exists yet and the path ends in a slash, so this covers creating
  // parents as well as trimming.
  auto store = Store::Open((dir / "data/net1/").string());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->Dir(), (dir / "data/net1").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "data/net1/lock"));
  // The three allocation files differ on purpose: this one has a carriage return and no final
  // newline, the next has spaces around the ID and no interface line, and the third ends both
  // lines with "\r\n".
  dir.Write("data/net1/10.0.0.9", "ctr-b\r\neth0");
  dir.Write("data/net1/10.0.0.10", "  ctr-a \n");
  dir.Write("data/net1/fd00::2", "ctr-c\r\neth1\r\n");
  dir.Write("data/net1/last_reserved_ip.0", "10.0.0.10");
  std::filesystem::create_directories(dir / "data/net1/sub");
  // The name looks like an address, but a symbolic link is kOther whatever it points to. The link
  // is not followed, so its target need not exist.
  std::filesystem::create_symlink("/etc/hostname", dir / "data/net1/10.0.0.11");

  auto entries = store->Entries();
  ASSERT_TRUE(entries) << entries.error();
  const std::vector<Entry> want = {{"10.0.0.10", EntryKind::kAllocation}, {"10.0.0.11", EntryKind::kOther},
                                   {"10.0.0.9", EntryKind::kAllocation},  {"fd00::2", EntryKind::kAllocation},
                                   {"last_reserved_ip.0", EntryKind::kLastReserved}, {"lock", EntryKind::kLock},
                                   {"sub", EntryKind::kOther}};
  EXPECT_EQ(*entries, want);

  struct Case {
    std::string name;
    Allocation want;
  };
  const Case kCases[] = {{"10.0.0.9", {"ctr-b", "eth0"}}, {"10.0.0.10", {"ctr-a", ""}}, {"fd00::2", {"ctr-c", "eth1"}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto allocation = store->ReadAllocation(c.name);
    ASSERT_TRUE(allocation) << allocation.error();
    EXPECT_EQ(*allocation, c.want);
  }
}

// Names are entry names only; removing is idempotent; a missing allocation is ENOENT.
TEST(Store, NamesRemovalAndMissingFiles) {
  tests::TempDir dir;
  auto store = Store::Open((dir / "net").string());
  ASSERT_TRUE(store) << store.error();
  // This file lies beside the store's folder, so "../secret" would reach it if names were joined
  // to the path unchecked. The exists check after the loop shows that Remove left it alone.
  dir.Write("secret", "outside\n");
  for (const std::string name : {"../secret", "", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(store->ReadAllocation(name));
    EXPECT_FALSE(store->Remove(name));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "secret"));
  dir.Write("net/10.0.0.2", "ctr\n");
  EXPECT_TRUE(store->Remove("10.0.0.2"));
  // The second call meets ENOENT in unlink, which Remove counts as success.
  EXPECT_TRUE(store->Remove("10.0.0.2")) << "already gone";
  auto missing = store->ReadAllocation("10.0.0.2");
  ASSERT_FALSE(missing);
  // Reading, unlike removing, reports a missing file, and the errno must survive inside the
  // PathError so that callers can tell this case from others.
  const auto* pathError = errors::As<os::PathError>(missing.error());
  ASSERT_NE(pathError, nullptr) << missing.error();
  EXPECT_EQ(pathError->ErrnoValue(), ENOENT);

  dir.Write("file", "x");
  // The stat of "file/net" fails, so MakeFolders turns to the parent "file", finds a regular file
  // there and gives ENOTDIR.
  EXPECT_FALSE(Store::Open((dir / "file/net").string())) << "a file where a folder must be";
}

// Runs the real host-local IPAM plugin in a temporary data folder through our delegation.
class RealHostLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    NEROVA_REQUIRE(std::filesystem::exists(kHostLocal), kHostLocal, "containernetworking-plugins");
  }
  std::string Conf() const {
    // The dataDir lies in the test's own temporary folder, so no run touches the plugin's usual
    // one. The "name" member is the last folder of StoreDir.
    return R"({"cniVersion":"0.4.0","name":"k8s-pod-network","type":"nerova","ipam":{"type":"host-local",)"
           R"("subnet":"10.22.0.0/24","dataDir":")" +
           (dir_ / "data").string() + R"("}})";
  }
  std::vector<std::string> Env(const std::string& containerID) const {
    // CNI_COMMAND is left out because the delegation adds it. CNI_PATH starts with a folder that
    // does not exist, so the lookup has to pass over it to reach the real one.
    return {"CNI_CONTAINERID=" + containerID, "CNI_NETNS=/var/run/netns/test", "CNI_IFNAME=eth0",
            "CNI_ARGS=IgnoreUnknown=1", "CNI_PATH=/nonexistent:" + std::filesystem::path(kHostLocal).parent_path().string()};
  }
  std::string StoreDir() const { return (dir_ / "data/k8s-pod-network").string(); }

  tests::TempDir dir_;
  std::string stderr_;
  os::SubprocessRunner runner_;
  // Declared last because it keeps a pointer to runner_ and its callback writes to stderr_:
  // members are destroyed in reverse order, so both outlive it.
  invoke::DefaultExec exec_{runner_, [this](std::string_view chunk) { stderr_ += chunk; }};
};

// ADD allocates an address recorded under our container ID, CHECK passes and DEL removes
// the allocation file again.
TEST_F(RealHostLocal, AddCheckDel) {
  const Context ctx = Context::Background();
  auto added = invoke::DelegateAdd(ctx, "host-local", Conf(), exec_, Env("ctr-one"));
  ASSERT_TRUE(added) << added.error() << "\n" << stderr_;
  auto current = ToCurrentResult(*added);
  ASSERT_TRUE(current) << current.error();
  ASSERT_EQ(current->ips.size(), 1u);
  EXPECT_EQ(current->ips[0].address, "10.22.0.2/24");
  EXPECT_EQ(current->ips[0].gateway, "10.22.0.1");

  auto store = Store::Open(StoreDir());
  ASSERT_TRUE(store) << store.error();
  auto entries = store->Entries();
  ASSERT_TRUE(entries) << entries.error();
  const std::vector<Entry> afterAdd = {{"10.22.0.2", EntryKind::kAllocation},
                                       {"last_reserved_ip.0", EntryKind::kLastReserved},
                                       {"lock", EntryKind::kLock}};
  EXPECT_EQ(*entries, afterAdd);
  auto allocation = store->ReadAllocation("10.22.0.2");
  ASSERT_TRUE(allocation) << allocation.error();
  EXPECT_EQ(*allocation, (Allocation{"ctr-one", "eth0"}));

  auto checked = invoke::DelegateCheck(ctx, "host-local", Conf(), exec_, Env("ctr-one"));
  EXPECT_TRUE(checked) << checked.error();
  auto deleted = invoke::DelegateDel(ctx, "host-local", Conf(), exec_, Env("ctr-one"));
  ASSERT_TRUE(deleted) << deleted.error();
  entries = store->Entries();
  ASSERT_TRUE(entries) << entries.error();
  // DEL takes away just the allocation; the last-reserved marker and the lock file stay.
  EXPECT_EQ(*entries, (std::vector<Entry>{{"last_reserved_ip.0", EntryKind::kLastReserved}, {"lock", EntryKind::kLock}}));

  // A malformed configuration: the plugin's own CNI error object comes back.
  auto bad = invoke::DelegateAdd(ctx, "host-local", R"({"cniVersion":"0.4.0","name":"n","ipam":{}})", exec_,
                                 Env("ctr-two"));
  ASSERT_FALSE(bad);
  // A plugin that could not be found would give a plain error here, with no CniError in it.
  ASSERT_NE(FindCniError(bad.error()), nullptr) << bad.error();
}

// While we hold the store's lock the real plugin's ADD waits, and finishes once we let go.
TEST_F(RealHostLocal, LockExcludesThePlugin) {
  // Open creates the folder and the lock file itself, so the lock can be taken before the plugin
  // has ever run here.
  auto store = Store::Open(StoreDir());
  ASSERT_TRUE(store) << store.error();
  auto lock = store->Lock();
  ASSERT_TRUE(lock) << lock.error();

  // Atomic because the main thread reads it while the adder still runs. The result in added is a
  // plain object and is read only after the join.
  std::atomic<bool> finished = false;
  std::optional<Result<AnyResult>> added;
  std::jthread adder([&] {
    added = invoke::DelegateAdd(Context::Background(), "host-local", Conf(), exec_, Env("ctr-locked"));
    finished = true;
  });
  // Gives the plugin time to start and reach the lock. A slow start cannot make the next check
  // fail; it only makes it prove less.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(finished) << "the plugin allocated while the store was locked";
  auto early = store->Entries();
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->size(), 1u) << "only the lock file";
  ASSERT_TRUE(lock->Unlock());
  adder.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(added.has_value());
  ASSERT_TRUE(*added) << added->error() << "\n" << stderr_;
  auto allocation = store->ReadAllocation("10.22.0.2");
  ASSERT_TRUE(allocation) << allocation.error();
  EXPECT_EQ(allocation->containerID, "ctr-locked");
}

}  // namespace
}  // namespace nerova::platform::cni::hostlocal
