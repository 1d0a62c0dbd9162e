/*
 * Drives SimulatedRegistry through its public interface and judges failures mainly by the Windows
 * code they carry. The fixture gives each of its tests a new temporary root; tests that need the
 * record key build it first, then open their own handles to it. Sharing is checked in two ways: by
 * a second SimulatedRegistry on the same root, and by a second process running the helper test,
 * which finds the root through SIM_ROOT and reports through its exit code. The fault test arms
 * knobs through one registry object and watches them act on handles from another.
 */
#include "platform/windows/registry.h"

#include "platform/os/helper_process_testing.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace nerova::platform::windows {
namespace {

using os::testing_helper::ChildProcess;

// Spelled "Software" although the registry starts with "SOFTWARE"; opening it relies on names
// matching without regard to case.
constexpr const char* kRecordKey = "Software\\harnel\\nerova\\PodDeleted";

// Not a test: the body of the helper process of RegistryKeys.ConcurrentProcessesLoseNoValue.
// Role "writer" sets the values child-0 .. child-49 on kRecordKey under $SIM_ROOT.
TEST(RegistryHelper, Run) {
  // In an ordinary run of the test binary no helper role is set, so the test skips here and the
  // _Exit calls below cannot end the whole run.
  if (!os::testing_helper::HelperRole()) {
    GTEST_SKIP() << "runs only as a helper process";
  }
  // Each failing step has its own exit code: 2 for opening the registry, 3 for opening the key, 4
  // for a failed set. The parent expects 0, so a mismatch in its output names the step that
  // failed.
  auto registry = SimulatedRegistry::Open(std::getenv("SIM_ROOT"));
  if (!registry) {
    std::_Exit(2);
  }
  auto key = (*registry)->OpenKey(kRecordKey, kSetValue);
  if (!key) {
    std::_Exit(3);
  }
  for (int i = 0; i < 50; ++i) {
    if (!(*key)->SetStringValue("child-" + std::to_string(i), "2024-01-01T00:00:00Z")) {
      std::_Exit(4);
    }
  }
  // _Exit ends the process at once, without destructors or gtest's own reporting, so the status
  // the parent sees is exactly this number.
  std::_Exit(0);
}

// Fixture: a simulated registry in a fresh root, with the deleted-pod record key created
// the way maintenance creates it.
class RegistryKeys : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests can use registry_ without
  // checking it for null.
  void SetUp() override {
    auto opened = SimulatedRegistry::Open(root_.Path().string());
    ASSERT_TRUE(opened) << opened.error();
    registry_ = std::move(*opened);
  }

  // Each parent is opened with kCreateSubKey alone, the one right CreateSubKey needs. The handles
  // close on return, so tests reopen the key with the rights they want to try. ASSERT_TRUE leaves
  // only this function, not the calling test; a failure here shows up there as a missing key.
  void CreateRecordKey() {
    auto software = registry_->OpenKey("Software", kCreateSubKey);
    ASSERT_TRUE(software) << software.error();
    auto nerova = (*software)->CreateSubKey("harnel\\nerova", kCreateSubKey);
    ASSERT_TRUE(nerova) << nerova.error();
    auto record = (*nerova)->CreateSubKey("PodDeleted", kQueryValue | kSetValue);
    ASSERT_TRUE(record) << record.error();
  }

  // ASSERT macros need a void function, so this one records the failure with EXPECT and returns
  // null. Callers must check for null before using the key.
  KeyPtr Open(std::string_view path, KeyAccess access) {
    auto key = registry_->OpenKey(path, access);
    EXPECT_TRUE(key) << key.error();
    return key ? std::move(*key) : nullptr;
  }

  // Declared before registry_ so that it is destroyed after it: the registry object is gone before
  // its directory object.
  tests::TempDir root_;
  std::unique_ptr<SimulatedRegistry> registry_;
};

// What a table row does once its key is open; kOpen stops after the open itself.
enum class Op { kOpen, kRead, kSet, kDelete, kList, kCreate };

// One table row: open keyPath with access, then run op with arg. wantCode is compared with
// whichever step failed, the open or the operation.
struct OpCase {
  const char* name;
  Op op;
  const char* keyPath;
  KeyAccess access;
  const char* arg;  // value name or subkey path
  uint32_t wantCode;  // 0: success
};

// Each operation answers with the Windows code callers branch on: 2 for a missing key or
// value, 5 for a right the key was not opened with, 161 for a path that is not valid.
TEST_F(RegistryKeys, OperationsAndErrorCodes) {
  CreateRecordKey();
  ASSERT_TRUE(registry_->StoreValueForTest(kRecordKey, "abc", {kRegSz, "2024-01-01T00:00:00Z"}));
  // The explicit length keeps all four bytes; built from the bare literal, the string would end at
  // the first zero and hold one byte.
  ASSERT_TRUE(registry_->StoreValueForTest(kRecordKey, "count", {kRegDword, std::string("\x01\0\0\0", 4)}));
  constexpr KeyAccess kRw = kQueryValue | kSetValue;
  // The rows run in order against one registry, so what a row stores stays for the rows after it.
  // Rows that expect code 5 open the key successfully with some other right: "create without
  // right" holds query and set, yet lacks kCreateSubKey.
  const OpCase cases[] = {
      {"open existing", Op::kOpen, kRecordKey, kQueryValue, "", 0},
      {"open any case", Op::kOpen, "SOFTWARE\\HARNEL\\Nerova\\poddeleted", kQueryValue, "", 0},
      {"open missing key", Op::kOpen, "Software\\harnel\\other", kQueryValue, "", kErrorFileNotFound},
      {"open empty path", Op::kOpen, "", kQueryValue, "", kErrorBadPathname},
      {"open empty segment", Op::kOpen, "Software\\\\harnel", kQueryValue, "", kErrorBadPathname},
      {"open leading separator", Op::kOpen, "\\Software", kQueryValue, "", kErrorBadPathname},
      {"open trailing separator", Op::kOpen, "Software\\", kQueryValue, "", kErrorBadPathname},
      {"open dot-dot", Op::kOpen, "Software\\..\\..\\etc", kQueryValue, "", kErrorBadPathname},
      {"open dot", Op::kOpen, "Software\\.", kQueryValue, "", kErrorBadPathname},
      {"read", Op::kRead, kRecordKey, kQueryValue, "abc", 0},
      {"read any case", Op::kRead, kRecordKey, kQueryValue, "ABC", 0},
      {"read missing value", Op::kRead, kRecordKey, kQueryValue, "nope", kErrorFileNotFound},
      {"read non-string", Op::kRead, kRecordKey, kQueryValue, "count", kErrorUnsupportedType},
      {"read without right", Op::kRead, kRecordKey, kSetValue, "abc", kErrorAccessDenied},
      {"set", Op::kSet, kRecordKey, kSetValue, "new", 0},
      {"set without right", Op::kSet, kRecordKey, kQueryValue, "new", kErrorAccessDenied},
      {"delete missing value", Op::kDelete, kRecordKey, kRw, "nope", kErrorFileNotFound},
      {"delete without right", Op::kDelete, kRecordKey, kQueryValue, "abc", kErrorAccessDenied},
      {"list", Op::kList, kRecordKey, kQueryValue, "", 0},
      {"list without right", Op::kList, kRecordKey, kSetValue, "", kErrorAccessDenied},
      {"create", Op::kCreate, "Software", kCreateSubKey, "a\\b", 0},
      {"create without right", Op::kCreate, "Software", kRw, "a", kErrorAccessDenied},
      {"create dot-dot", Op::kCreate, "Software", kCreateSubKey, "..\\x", kErrorBadPathname},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = registry_->OpenKey(c.keyPath, c.access);
    // Starts as success and is overwritten by the first failure, so one check after the switch
    // serves every operation.
    Result<void> result = Ok();
    if (!key) {
      result = std::move(key).error();
    } else {
      switch (c.op) {
        case Op::kOpen:
          break;
        case Op::kRead: {
          auto got = (*key)->GetStringValue(c.arg);
          // Both rows whose read succeeds name the value "abc", in different case, so one expected
          // text fits them.
          if (got) {
            EXPECT_EQ(*got, "2024-01-01T00:00:00Z");
          } else {
            result = std::move(got).error();
          }
          break;
        }
        case Op::kSet:
          result = (*key)->SetStringValue(c.arg, "v");
          break;
        case Op::kDelete:
          result = (*key)->DeleteValue(c.arg);
          break;
        case Op::kList:
          if (auto names = (*key)->ReadValueNames(); !names) {
            result = std::move(names).error();
          }
          break;
        case Op::kCreate:
          if (auto sub = (*key)->CreateSubKey(c.arg, kQueryValue); !sub) {
            result = std::move(sub).error();
          }
          break;
      }
    }
    if (c.wantCode == 0) {
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    // Must stop the test when the operation succeeded, because the lines below take
    // result.error().
    ASSERT_FALSE(result);
    EXPECT_EQ(RegistryErrorCode(result.error()), c.wantCode) << result.error();
    EXPECT_EQ(IsNotFound(result.error()), c.wantCode == kErrorFileNotFound);
  }
  // Carries the same wording as code 2 but no RegistryError, so a check that compared message text
  // would wrongly accept it.
  EXPECT_FALSE(IsNotFound(Error::New("The system cannot find the file specified."))) << "typed, not by text";
}

// Values list in the order first set; setting again replaces in place; names keep their
// case; the state is shared with a second registry on the same root; a closed key fails
// with code 6.
TEST_F(RegistryKeys, ValuesOrderPersistenceAndClose) {
  CreateRecordKey();
  KeyPtr key = Open(kRecordKey, kQueryValue | kSetValue);
  ASSERT_NE(key, nullptr);
  for (const char* name : {"zeta", "Alpha", "mid"}) {
    ASSERT_TRUE(key->SetStringValue(name, std::string("t-") + name));
  }
  // Matches "Alpha" without regard to case: the data changes, while the position and the first
  // spelling stay. With "mid" deleted and "last" appended, the listing becomes zeta, Alpha, last.
  ASSERT_TRUE(key->SetStringValue("ALPHA", "replaced"));
  ASSERT_TRUE(key->DeleteValue("Mid"));
  ASSERT_TRUE(key->SetStringValue("last", ""));

  auto other = SimulatedRegistry::Open(root_.Path().string());
  ASSERT_TRUE(other) << other.error();
  auto seen = (*other)->OpenKey(kRecordKey, kQueryValue);
  ASSERT_TRUE(seen) << seen.error();
  auto names = (*seen)->ReadValueNames();
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"zeta", "Alpha", "last"}));
  EXPECT_EQ((*seen)->GetStringValue("alpha").value_or("?"), "replaced");
  // An empty value is still a stored value: the read succeeds with "", whereas a missing one would
  // give the fallback "?".
  EXPECT_EQ((*seen)->GetStringValue("last").value_or("?"), "");

  key->Close();
  key->Close();
  auto closed = key->GetStringValue("zeta");
  ASSERT_FALSE(closed);
  EXPECT_EQ(RegistryErrorCode(closed.error()), kErrorInvalidHandle);
  // The message shows the key path in the spelling used to open it, not the stored "SOFTWARE".
  EXPECT_EQ(closed.error().Message(), std::string("read HKLM\\") + kRecordKey + " value \"zeta\": The handle is invalid.");
}

// Key names holding '/', '%' or dots are stored inside the registry folder: nothing is ever
// created outside it, and different names never share a folder.
TEST_F(RegistryKeys, KeyNamesStayInsideRegistryFolder) {
  auto software = registry_->OpenKey("SOFTWARE", kCreateSubKey);
  ASSERT_TRUE(software) << software.error();
  // Only '\' separates segments, so each entry is a single key name. Joined unescaped below
  // "<root>/registry/SOFTWARE", the first would resolve to "<root>/escape". "x/y" and "x%2Fy" form
  // a pair that would collide if '/' were written as %2F while '%' was left as it is.
  const char* names[] = {"a/../../../escape", "..%2F..", ".hidden", "%2E%2E", "x/y", "x%2Fy", "...", ".lock"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto created = (*software)->CreateSubKey(name, kSetValue | kQueryValue);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE((*created)->SetStringValue("who", name));
  }
  // Reading waits until every name has been written. If two names shared a folder, the later write
  // would have replaced "who", and the earlier name would read back the wrong text here.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    KeyPtr key = Open(std::string("SOFTWARE\\") + name, kQueryValue);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetStringValue("who").value_or("?"), name) << "each name has its own key";
  }
  std::set<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(root_.Path())) {
    top.insert(entry.path().filename().string());
  }
  EXPECT_EQ(top, std::set<std::string>{"registry"});
  EXPECT_FALSE(std::filesystem::exists(root_.Path().parent_path() / "escape"));
}

// Two processes setting values on one key at the same time lose none of them.
TEST_F(RegistryKeys, ConcurrentProcessesLoseNoValue) {
  CreateRecordKey();
  // Started before the parent's own writes so the two loops can overlap. The record key must
  // already exist, or the child would exit with 3.
  auto child = ChildProcess::StartSelf("RegistryHelper.Run", "writer", {"SIM_ROOT=" + root_.Path().string()});
  KeyPtr key = Open(kRecordKey, kQueryValue | kSetValue);
  ASSERT_NE(key, nullptr);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(key->SetStringValue("parent-" + std::to_string(i), "2024-01-01T00:00:00Z"));
  }
  // Listing before the child has ended could miss values it had not yet written.
  ASSERT_EQ(child.Wait(), 0);
  auto names = key->ReadValueNames();
  ASSERT_TRUE(names) << names.error();
  // 50 parent names plus 50 child names make 100. The set's size reveals a lost value; the
  // vector's size, checked next, also reveals a name listed twice.
  const std::set<std::string> unique(names->begin(), names->end());
  EXPECT_EQ(unique.size(), 100u);
  EXPECT_EQ(names->size(), 100u);
}

// Every fault knob: an open failing with a chosen code, transient read failures, a value
// visible only after k reads, failing set, delete, list and create, and stored values of
// any type or content. Faults are seen by every registry on the root and ClearFaults
// disarms them.
TEST_F(RegistryKeys, FaultKnobs) {
  CreateRecordKey();
  auto other = SimulatedRegistry::Open(root_.Path().string());  // stands for another process
  ASSERT_TRUE(other) << other.error();
  SimulatedRegistry& peer = **other;

  ASSERT_TRUE(registry_->AddFault({RegistryOp::kOpen, kRecordKey, "", kErrorAccessDenied, 0}));
  EXPECT_TRUE(peer.OpenKey(kRecordKey, kQueryValue)) << "a fault for 0 calls fails none";
  ASSERT_TRUE(registry_->AddFault({RegistryOp::kOpen, "software\\HARNEL\\nerova\\PodDeleted", "", 1630, 1}));
  auto refused = peer.OpenKey(kRecordKey, kQueryValue);
  ASSERT_FALSE(refused);
  EXPECT_EQ(RegistryErrorCode(refused.error()), 1630u);
  KeyPtr key = Open(kRecordKey, kQueryValue | kSetValue);
  ASSERT_NE(key, nullptr) << "a fault armed for one call fails one call";

  ASSERT_TRUE(key->SetStringValue("id", "2024-01-01T00:00:00Z"));
  // The fault covers two reads of "id": both loop passes get code 21, and the later read of "id"
  // finds the count used up and succeeds.
  ASSERT_TRUE(registry_->AddFault({RegistryOp::kRead, kRecordKey, "id", 21, 2}));
  for (int i = 0; i < 2; ++i) {
    auto got = key->GetStringValue("id");
    ASSERT_FALSE(got);
    EXPECT_EQ(RegistryErrorCode(got.error()), 21u);
  }
  EXPECT_TRUE(key->GetStringValue("other-id").error().Message().find("cannot find") != std::string::npos)
      << "a fault on one value leaves the others alone";
  EXPECT_EQ(key->GetStringValue("id").value_or("?"), "2024-01-01T00:00:00Z");

  // Applies only to values set afterwards, so "id" stays listed while "late" is hidden. The
  // listing does not count as a read: three reads still fail after it, and the fourth returns the
  // value.
  ASSERT_TRUE(peer.SetVisibilityDelay(kRecordKey, 3));
  ASSERT_TRUE(key->SetStringValue("late", "2024-01-02T00:00:00Z"));
  EXPECT_EQ(key->ReadValueNames().value_or(std::vector<std::string>{}), std::vector<std::string>{"id"});
  for (int i = 0; i < 3; ++i) {
    auto got = key->GetStringValue("late");
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsNotFound(got.error())) << got.error();
  }
  EXPECT_EQ(key->GetStringValue("late").value_or("?"), "2024-01-02T00:00:00Z");
  ASSERT_TRUE(peer.SetVisibilityDelay(kRecordKey, 0));

  // A count of -1 never runs out, which is why the loop below tries each operation twice.
  ASSERT_TRUE(registry_->AddFault({RegistryOp::kSet, kRecordKey, "", kErrorAccessDenied, -1}));
  ASSERT_TRUE(registry_->AddFault({RegistryOp::kDelete, kRecordKey, "", kErrorAccessDenied, -1}));
  ASSERT_TRUE(registry_->AddFault({RegistryOp::kList, kRecordKey, "id", 1009, 1}));  // a value name cannot narrow a list
  // A create fault is matched against the full path of the key being created, not the parent on
  // which CreateSubKey is called.
  ASSERT_TRUE(registry_->AddFault({RegistryOp::kCreate, "Software\\harnel\\new", "", kErrorAccessDenied, 1}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RegistryErrorCode(key->SetStringValue("id", "changed").error()), kErrorAccessDenied);
    EXPECT_EQ(RegistryErrorCode(key->DeleteValue("id").error()), kErrorAccessDenied);
  }
  EXPECT_EQ(RegistryErrorCode(key->ReadValueNames().error()), 1009u);
  KeyPtr harnel = Open("Software\\harnel", kCreateSubKey);
  ASSERT_NE(harnel, nullptr);
  EXPECT_EQ(RegistryErrorCode(harnel->CreateSubKey("new", kQueryValue).error()), kErrorAccessDenied);
  EXPECT_EQ(key->GetStringValue("id").value_or("?"), "2024-01-01T00:00:00Z") << "failed sets change nothing";

  // The set and delete faults have no end of their own, so the DeleteValue below can succeed only
  // because they were disarmed here.
  ASSERT_TRUE(registry_->ClearFaults());
  ASSERT_TRUE(key->DeleteValue("id"));
  EXPECT_TRUE(harnel->CreateSubKey("new", kQueryValue));

  // The length is given because the data begins with a zero byte; without it the string would be
  // empty.
  const std::string binary("\x00\xff not text", 10);
  ASSERT_TRUE(peer.StoreValueForTest(kRecordKey, "bad-time", {kRegSz, "yesterday"}));
  ASSERT_TRUE(peer.StoreValueForTest(kRecordKey, "nul", {kRegSz, binary}));
  ASSERT_TRUE(peer.StoreValueForTest(kRecordKey, "blob", {kRegBinary, binary}));
  // The key does not exist yet; storing creates it, which the OpenKey at the end confirms.
  ASSERT_TRUE(peer.StoreValueForTest("Software\\seeded", "x", {kRegSz, "y"}));
  EXPECT_EQ(key->GetStringValue("bad-time").value_or("?"), "yesterday");
  EXPECT_EQ(key->GetStringValue("nul").value_or("?"), binary);
  EXPECT_EQ(RegistryErrorCode(key->GetStringValue("blob").error()), kErrorUnsupportedType);
  // GetStringValue refuses this type, so the stored type and bytes are checked through the raw
  // load.
  auto stored = registry_->LoadValueForTest(kRecordKey, "blob");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->type, kRegBinary);
  EXPECT_EQ(stored->data, binary);
  KeyPtr seeded = Open("Software\\seeded", kQueryValue);
  ASSERT_NE(seeded, nullptr);
  EXPECT_EQ(seeded->GetStringValue("x").value_or("?"), "y");
}

}  // namespace
}  // namespace nerova::platform::windows
