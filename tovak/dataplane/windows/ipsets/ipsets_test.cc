#include "tovak/dataplane/windows/ipsets/ipsets.h"

#include "lib/std/errors/panic.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::dataplane::windows::ipsets {
namespace {

using ::testing::UnorderedElementsAreArray;
using tovak::ipsets::IPFamily;
using tovak::ipsets::IPSetMetadata;
using tovak::ipsets::IPSetType;
using Texts = std::vector<std::string>;

class WindowsIPSets : public ::testing::Test {
 protected:
  WindowsIPSets() : sets_(config_) {
    sets_.SetCallback([this](std::string_view id) { callbacks_.emplace_back(id); });
  }
  Texts Members(std::string_view id) const { return sets_.GetIPSetMembers(id).value_or(Texts{"<absent>"}); }

  IPVersionConfig config_{.family = IPFamily("inet")};
  IPSets sets_;
  Texts callbacks_;
};

// Only members of the set's family are kept; for address-port members only the address part
// decides, although the port part holds ":".
TEST_F(WindowsIPSets, KeepsMembersOfItsFamily) {
  struct Row {
    const char* type;
    Texts given;
    Texts kept;
  };
  const Row rows[] = {
      {"hash:net", {"10.0.0.0/8", "fd00::/8"}, {"10.0.0.0/8"}},
      {"hash:ip", {"10.0.0.1", "10.0.0.1", "::ffff:10.0.0.2"}, {"10.0.0.1"}},
      {"hash:ip,port", {"10.0.0.1,tcp:80", "fd00::1,udp:53"}, {"10.0.0.1,tcp:80"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    sets_.AddOrReplaceIPSet({.setID = "s", .type = IPSetType(row.type)}, row.given);
    EXPECT_THAT(Members("s"), UnorderedElementsAreArray(row.kept));
  }
  EXPECT_EQ(callbacks_, (Texts{"s", "s", "s"})) << "a replacement calls back even when nothing changed";

  IPVersionConfig v6{.family = IPFamily("inet6")};
  IPSets sixes(v6);
  sixes.AddOrReplaceIPSet({.setID = "s", .type = IPSetType("hash:ip,port")}, Texts{"10.0.0.1,tcp:80", "fd00::1,udp:53"});
  EXPECT_EQ(sixes.GetIPSetMembers("s"), (Texts{"fd00::1,udp:53"}));
  EXPECT_EQ(sixes.GetIPFamily(), IPFamily("inet6"));
}

// Deltas add and remove members of the family and call back only when something was retained;
// a removal of something the set lacks still counts.
TEST_F(WindowsIPSets, DeltasAndCallbacks) {
  sets_.AddOrReplaceIPSet({.setID = "s", .type = IPSetType("hash:ip")}, Texts{"10.0.0.1"});
  callbacks_.clear();
  sets_.AddMembers("s", Texts{});
  sets_.AddMembers("s", Texts{"fd00::1"});
  EXPECT_TRUE(callbacks_.empty()) << "nothing of the family was added";
  sets_.AddMembers("s", Texts{"10.0.0.2", "fd00::2"});
  sets_.RemoveMembers("s", Texts{"10.0.0.1", "10.9.9.9"});
  EXPECT_EQ(callbacks_, (Texts{"s", "s"}));
  EXPECT_EQ(Members("s"), (Texts{"10.0.0.2"}));
  sets_.RemoveMembers("s", Texts{"10.0.0.2"});
  EXPECT_EQ(Members("s"), (Texts{"<absent>"})) << "a set without members reads as absent";
}

// A set never created is left as it is: deltas are ignored with a warning, a removal calls
// back all the same.
TEST_F(WindowsIPSets, UnknownSets) {
  tests::LogCapture logs;
  sets_.AddMembers("ghost", Texts{"10.0.0.1"});
  sets_.RemoveMembers("ghost", Texts{"10.0.0.1"});
  EXPECT_TRUE(callbacks_.empty());
  EXPECT_EQ(Members("ghost"), (Texts{"<absent>"}));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Ignoring members added to an unknown IP set"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kWarning, "Ignoring members removed from an unknown IP set"));
  sets_.RemoveIPSet("ghost");
  EXPECT_EQ(callbacks_, (Texts{"ghost"}));
  sets_.AddOrReplaceIPSet({.setID = "s", .type = IPSetType("hash:ip")}, Texts{"10.0.0.1"});
  sets_.RemoveIPSet("s");
  EXPECT_EQ(Members("s"), (Texts{"<absent>"}));
}

TEST_F(WindowsIPSets, ReadsOfferedOnlyToOtherDataplanesArePanics) {
  EXPECT_THROW((void)sets_.GetTypeOf("s"), Panic);
  EXPECT_THROW((void)sets_.GetDesiredMembers("s"), Panic);
  EXPECT_FALSE(sets_.ApplyDeletions());
}

}  // namespace
}  // namespace nerova::tovak::dataplane::windows::ipsets
