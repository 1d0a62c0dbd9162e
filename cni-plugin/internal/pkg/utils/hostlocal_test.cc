// The host-local rewrite, each successful result then handed to the real host-local plugin.
#include "cni-plugin/internal/pkg/utils/hostlocal.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/context/context.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/cni/result.h"
#include "platform/os/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/require.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nerova::cni_plugin::utils {
namespace {

// The plugin binary the rewritten configurations are run against; its parent folder also serves as
// CNI_PATH below.
constexpr const char* kHostLocal = "/usr/lib/cni/host-local";

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text is not expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// How many subnet keywords text holds, in any letter case.
int Keywords(std::string_view text) {
  // Lowercased because the rewrite matches keywords in any letter case. The IPv6 keyword begins
  // with the IPv4 one, so searching for the shorter text counts each of them once.
  const std::string lower = stdx::ascii::ToLower(text);
  int n = 0;
  for (size_t at = lower.find("usepodcidr"); at != std::string::npos; at = lower.find("usepodcidr", at + 1)) {
    ++n;
  }
  return n;
}

// What the plugin should do with the rewritten configuration: kSkip checks the rewrite alone,
// kTakes expects an ADD that hands out firstAddress, and kRefuses expects an ADD error containing
// firstAddress.
enum class HostLocal { kSkip, kTakes, kRefuses };

// One row of the rewrite table. When fails is set, want is the complete error message and the
// plugin is not run, so the last two members keep their defaults.
struct Case {
  const char* name;
  const char* ipam;  // the "ipam" member; @DATA@ stands for the row's data folder
  PodCIDRs cidrs;
  const char* want;   // the rewritten "ipam" member, or the error text
  bool fails = false;
  HostLocal hostLocal = HostLocal::kTakes;
  const char* firstAddress = "";  // what host-local hands out first, or its refusal
};

const PodCIDRs kPod = {.v4 = "10.244.1.0/24", .v6 = "fd00:1::/64"};
const PodCIDRs kPlaceholders = {.v4 = "0.0.0.0/24", .v6 = "::/120"};

const Case kCases[] = {
    {"keyword in capitals, no range keys",
     R"({"type":"host-local","dataDir":"@DATA@","subnet":"USEPODCIDR"})", kPod,
     R"({"dataDir":"@DATA@","rangeEnd":"10.244.1.254","rangeStart":"10.244.1.3","subnet":"10.244.1.0/24","type":"host-local"})",
     false, HostLocal::kTakes, "10.244.1.3/24"},
    {"start raised, end lowered",
     R"({"type":"host-local","dataDir":"@DATA@","subnet":"usePodCidr","rangeStart":"10.244.1.2","rangeEnd":"10.244.1.255"})",
     kPod,
     R"({"dataDir":"@DATA@","rangeEnd":"10.244.1.254","rangeStart":"10.244.1.3","subnet":"10.244.1.0/24","type":"host-local"})",
     false, HostLocal::kTakes, "10.244.1.3/24"},
    {"narrower bounds kept",
     R"({"type":"host-local","dataDir":"@DATA@","subnet":"usepodcidr","rangeStart":"10.244.1.50","rangeEnd":"10.244.1.60"})",
     kPod,
     R"({"dataDir":"@DATA@","rangeEnd":"10.244.1.60","rangeStart":"10.244.1.50","subnet":"10.244.1.0/24","type":"host-local"})",
     false, HostLocal::kTakes, "10.244.1.50/24"},
    {"bounds of another subnet replaced",
     R"({"type":"host-local","dataDir":"@DATA@","subnet":"10.244.1.0/24","rangeStart":"10.9.9.9","rangeEnd":"10.9.9.10"})",
     kPod,
     R"({"dataDir":"@DATA@","rangeEnd":"10.244.1.254","rangeStart":"10.244.1.3","subnet":"10.244.1.0/24","type":"host-local"})",
     false, HostLocal::kTakes, "10.244.1.3/24"},
    {"host bits set in a plain subnet",
     R"({"type":"host-local","dataDir":"@DATA@","subnet":"10.244.1.77/24"})", kPod,
     R"({"dataDir":"@DATA@","rangeEnd":"10.244.1.254","rangeStart":"10.244.1.3","subnet":"10.244.1.77/24","type":"host-local"})",
     false, HostLocal::kRefuses, "Network has host bits set"},
    {"a /30 gives a start above its end",
     R"({"type":"host-local","dataDir":"@DATA@","subnet":"10.0.0.0/30"})", kPod,
     R"({"dataDir":"@DATA@","rangeEnd":"10.0.0.2","rangeStart":"10.0.0.3","subnet":"10.0.0.0/30","type":"host-local"})",
     false, HostLocal::kRefuses, "RangeStart 10.0.0.3 not in network 10.0.0.0/30"},
    {"IPv6 keyword, no range",
     R"({"type":"host-local","dataDir":"@DATA@","subnet":"usePodCidrIPv6"})", kPod,
     R"({"dataDir":"@DATA@","subnet":"fd00:1::/64","type":"host-local"})", false, HostLocal::kTakes,
     "fd00:1::2/64"},
    {"no subnet: unchanged, members and numbers kept",
     R"({"type":"host-local","dataDir":"@DATA@","ranges":[[{"subnet":"10.5.0.0/24"}]],"big":123456789012345678901234567890})",
     kPod,
     R"({"big":123456789012345678901234567890,"dataDir":"@DATA@","ranges":[[{"rangeEnd":"10.5.0.254","rangeStart":"10.5.0.3","subnet":"10.5.0.0/24"}]],"type":"host-local"})",
     false, HostLocal::kTakes, "10.5.0.3/24"},
    {"every range of every set",
     R"({"type":"host-local","dataDir":"@DATA@","ranges":[[{"subnet":"usePodCidr","rangeStart":"10.244.1.9"}],[{"subnet":"usePodCidrIPv6"}]]})",
     kPod,
     R"({"dataDir":"@DATA@","ranges":[[{"rangeEnd":"10.244.1.254","rangeStart":"10.244.1.9","subnet":"10.244.1.0/24"}],[{"subnet":"fd00:1::/64"}]],"type":"host-local"})",
     false, HostLocal::kTakes, "10.244.1.9/24"},
    {"placeholders on DEL replace bounds outside them",
     R"({"type":"host-local","dataDir":"@DATA@","subnet":"usePodCidr","rangeStart":"10.244.1.50","rangeEnd":"0.0.0.100"})",
     kPlaceholders,
     R"({"dataDir":"@DATA@","rangeEnd":"0.0.0.100","rangeStart":"0.0.0.3","subnet":"0.0.0.0/24","type":"host-local"})",
     false, HostLocal::kSkip},
    {"no IPv4 pod CIDR", R"({"subnet":"usePodCidr"})", {.v6 = "fd00:1::/64"},
     "usePodCidr found but there is no IPv4 CIDR configured", true},
    {"no IPv6 pod CIDR", R"({"subnet":"usePodCidrIPv6"})", {.v4 = "10.244.1.0/24"},
     "usePodCidrIPv6 found but there is no IPv6 CIDR configured", true},
    {"ipam not an object", R"("host-local")", kPod,
     R"(failed to parse host-local IPAM data; was expecting a dict, not: "host-local")", true},
    {"ranges an object", R"({"ranges":{"subnet":"usePodCidr"}})", kPod,
     R"(failed to parse host-local IPAM ranges section; was expecting a list, not: {"subnet":"usePodCidr"})", true},
    {"a range set an object", R"({"ranges":[{"subnet":"usePodCidr"}]})", kPod,
     R"(failed to parse host-local IPAM range set; was expecting a list, not: {"subnet":"usePodCidr"})", true},
    {"a range not an object", R"({"ranges":[[7]]})", kPod,
     "failed to parse host-local IPAM data; was expecting a dict, not: 7", true},
    {"a bound that is no address", R"({"subnet":"10.0.0.0/24","rangeStart":"ten"})", kPod,
     "range contains invalid ip", true},
    {"a subnet that is no CIDR", R"({"subnet":"10.0.0.0/33"})", kPod, "invalid CIDR address: 10.0.0.0/33", true},
};

// Runs each row through the rewrite, compares the resulting text, and then, unless the row fails
// or skips the plugin, performs a real ADD with it. This ties the expected JSON to what host-local
// accepts and to the address it hands out first.
TEST(ReplaceHostLocalIPAMPodCIDRs, RewritesAndTheRealPluginTakesIt) {
  NEROVA_REQUIRE(std::filesystem::exists(kHostLocal), kHostLocal, "containernetworking-plugins");
  tests::LogCapture logs;
  tests::TempDir dir;
  platform::os::SubprocessRunner runner;
  platform::cni::invoke::DefaultExec exec(runner, nullptr);
  for (const Case& c : kCases) {
    // host-local keeps its reservations under dataDir. A folder for each row keeps the first
    // address predictable, although the rows share one network name and container ID; row names
    // must therefore stay unique and usable as folder names.
    const std::string dataDir = (dir / c.name).string();
    // The members around "ipam" are bystanders; mtu is checked later to show that the rewrite
    // leaves its neighbours alone.
    const std::string conf =
        R"({"cniVersion":"1.0.0","name":"net1","type":"nerova","mtu":1450,"ipam":)" + Replace(c.ipam, "@DATA@", dataDir) + "}";
    Result<rawconf::Object> object = rawconf::ParseObject(conf);
    ASSERT_TRUE(object) << c.name << ": " << object.error();
    // The rewrite changes the object in place, so the original has to be copied beforehand for the
    // comparison on failure.
    const rawconf::Object before = *object;
    int asked = 0;
    const PodCIDRSource source = [&] {
      ++asked;
      return Result<PodCIDRs>(c.cidrs);
    };
    Result<void> rewritten = ReplaceHostLocalIPAMPodCIDRs(platform::log::WithField("test", c.name), *object, source);
    if (c.fails) {
      ASSERT_FALSE(rewritten) << c.name;
      EXPECT_EQ(rewritten.error().Message(), c.want) << c.name;
      // Position 1 is just after the opening brace, so this picks the rows whose first member is a
      // keyword subnet. They fail for want of a CIDR, before anything is set or encoded. Other
      // failing rows may already have had their "ipam" text encoded again, so equality is not
      // asked of them.
      if (std::string_view(c.ipam).find("\"subnet\":\"usePodCidr") == 1) {
        EXPECT_EQ(*object, before) << c.name << ": the subnet is left as it was";
      }
      continue;
    }
    ASSERT_TRUE(rewritten) << c.name << ": " << rewritten.error();
    EXPECT_EQ((*object)["ipam"].text, Replace(c.want, "@DATA@", dataDir)) << c.name;
    EXPECT_EQ((*object)["mtu"].text, "1450") << c.name;
    // The row with one keyword in each of two range sets expects 2 calls, and a row with a plain
    // subnet expects 0.
    EXPECT_EQ(asked, Keywords(c.ipam)) << c.name << ": the source is asked once per keyword";

    if (c.hostLocal == HostLocal::kSkip) {
      continue;
    }
    Result<std::string> text = rawconf::EncodeObject(*object);
    ASSERT_TRUE(text) << text.error();
    // The parameters a CNI plugin reads from its environment. host-local only manages addresses
    // and does not enter the network namespace, so the CNI_NETNS path need not exist.
    const std::vector<std::string> environ = {"CNI_CONTAINERID=ctr-rewrite", "CNI_NETNS=/var/run/netns/test",
                                              "CNI_IFNAME=eth0", "CNI_ARGS=IgnoreUnknown=1",
                                              "CNI_PATH=" + std::filesystem::path(kHostLocal).parent_path().string()};
    auto added = platform::cni::invoke::DelegateAdd(Context::Background(), "host-local", *text, exec, environ);
    if (c.hostLocal == HostLocal::kRefuses) {
      ASSERT_FALSE(added) << c.name << ": host-local took " << *text;
      EXPECT_NE(added.error().Message().find(c.firstAddress), std::string::npos) << c.name << ": " << added.error();
      continue;
    }
    ASSERT_TRUE(added) << c.name << ": " << added.error() << "\n" << *text;
    auto current = platform::cni::ToCurrentResult(*added);
    // The list must be known to be non-empty before front() is called on the next line.
    ASSERT_TRUE(current && !current->ips.empty()) << c.name;
    EXPECT_EQ(current->ips.front().address, c.firstAddress) << c.name;
  }
}

// Covers both keyword branches, which log different messages before returning the source's error
// unchanged, and a configuration with no "ipam" at all.
TEST(ReplaceHostLocalIPAMPodCIDRs, ASourceErrorIsReturnedAndLogged) {
  tests::LogCapture logs;
  rawconf::Object conf = *rawconf::ParseObject(R"({"ipam":{"subnet":"usePodCidr"}})");
  const PodCIDRSource failing = [] { return Result<PodCIDRs>(Error::New("node has no pod CIDR")); };
  Result<void> r = ReplaceHostLocalIPAMPodCIDRs(platform::log::WithField("t", 1), conf, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "node has no pod CIDR");
  rawconf::Object v6 = *rawconf::ParseObject(R"({"ipam":{"subnet":"usePodCidrIPv6"}})");
  EXPECT_FALSE(ReplaceHostLocalIPAMPodCIDRs(platform::log::WithField("t", 1), v6, failing));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Failed to getPodCidrs"));
  EXPECT_TRUE(logs.Logged(platform::log::Level::kError, "Failed to ipv6 getPodCidrs"));
  // The missing member is refused before the source is asked, so the error is the parse message
  // and not that of the failing source.
  rawconf::Object missing = *rawconf::ParseObject(R"({"name":"x"})");
  Result<void> none = ReplaceHostLocalIPAMPodCIDRs(platform::log::WithField("t", 1), missing, failing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to parse host-local IPAM data; was expecting a dict, not: <nil>");
  // The lookup must not insert an empty "ipam" as a side effect of failing.
  EXPECT_EQ(missing.count("ipam"), 0u);
}

TEST(ValidateRangeOrSetDefault, PicksTheNarrowerBound) {
  const net::IPNet subnet = net::MustParseCIDR("10.244.1.0/24");
  // The default "x" is rejected although the configured text is empty, which pins the order of the
  // two checks.
  EXPECT_EQ(ValidateRangeOrSetDefault("", "x", subnet, true).error().Message(), "expRange contains invalid ip");
  // The IPv4-mapped form is compared as four bytes, so .70 counts as later than .3, and the result
  // is printed in dotted form.
  EXPECT_EQ(ValidateRangeOrSetDefault("::ffff:10.244.1.70", "10.244.1.3", subnet, true).value_or(""), "10.244.1.70");
  EXPECT_EQ(ValidateRangeOrSetDefault("10.244.1.254", "10.244.1.254", subnet, false).value_or(""), "10.244.1.254");
  EXPECT_EQ(GetIPRanges(net::MustParseCIDR("10.244.1.77/24")),
            (std::pair<std::string, std::string>{"10.244.1.3", "10.244.1.254"}));
  // A mask that ends inside the second byte: 16 with its four host bits set is 31, and the later
  // bytes become 255 before 1 is taken off the last.
  EXPECT_EQ(GetIPRanges(net::MustParseCIDR("172.16.0.0/12")),
            (std::pair<std::string, std::string>{"172.16.0.3", "172.31.255.254"}));
}

}  // namespace
}  // namespace nerova::cni_plugin::utils
