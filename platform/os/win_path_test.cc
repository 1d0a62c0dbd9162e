#include "platform/os/win_path.h"

#include <gtest/gtest.h>

namespace nerova::platform::os {
namespace {

struct CleanCase {
  std::string_view in, want;
};

// Cleaning follows the Windows rules: both separators, kept volumes, no climbing above a root.
TEST(WinPathClean, Table) {
  constexpr CleanCase kCases[] = {
      {"", "."},
      {".", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/a//b/./c/..", "C:\\a\\b"},
      {"c:\\etc\\cni\\", "c:\\etc\\cni"},
      {"\\..\\..\\x", "\\x"},
      {"a/../../b", "..\\b"},
      {"../..", "..\\.."},
      {"C:\\a\\..\\..", "C:\\"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"//host/share/x/../y", "\\\\host\\share\\y"},
      {"/var/run/secrets", "\\var\\run\\secrets"},
  };
  for (const CleanCase& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WinPathClean(c.in), c.want);
  }
}

// Joining puts one separator between non-empty elements and keeps a bare drive relative.
TEST(WinPathJoin, Table) {
  EXPECT_EQ(WinPathJoin({"C:\\C\\abc", "\\etc\\cni"}), "C:\\C\\abc\\etc\\cni");
  EXPECT_EQ(WinPathJoin({"C:\\C\\abc\\", "/bin"}), "C:\\C\\abc\\bin");
  EXPECT_EQ(WinPathJoin({"C:\\C\\abc", "etc"}), "C:\\C\\abc\\etc");
  EXPECT_EQ(WinPathJoin({"", "a", "", "b"}), "a\\b");
  EXPECT_EQ(WinPathJoin({"C:", "a"}), "C:a");
  EXPECT_EQ(WinPathJoin({"", ""}), "");
  EXPECT_EQ(WinPathJoin({"C:\\mnt", "..\\..\\x"}), "C:\\x") << "'..' may climb out of the first element";
  EXPECT_EQ(WinPathJoin({"\\", "host\\share\\x"}), "\\host\\share\\x") << "no share made from local paths";
  EXPECT_EQ(WinPathJoin({"/", "host", "share"}), "\\host\\share");
  EXPECT_EQ(WinPathJoin({"\\\\host\\share", "x"}), "\\\\host\\share\\x") << "a share stays a share";
}

// The volume is a drive or a whole UNC share, nothing else.
TEST(WinVolumeName, Table) {
  EXPECT_EQ(WinVolumeName("C:\\x"), "C:");
  EXPECT_EQ(WinVolumeName("\\\\host\\share\\x"), "\\\\host\\share");
  EXPECT_EQ(WinVolumeName("\\\\host"), "");
  EXPECT_EQ(WinVolumeName("1:\\x"), "");
  EXPECT_EQ(WinVolumeName("\\x"), "");
}

}  // namespace
}  // namespace nerova::platform::os
