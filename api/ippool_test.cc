/*
 * Tests the pool checks, the two ways of filling defaults, the JSON forms and the readers of the
 * allocatable condition, and also the checks on reserved networks. Check cases start from a spec
 * with the definition's defaults and alter only the fields a case is about, so a failure can be
 * traced to that change. Failed messages are compared as whole vectors: an extra message, a
 * missing one or a different order fails the test just as a changed wording does. The cases share
 * no mutable state and can run in any order.
 */
#include "api/ippool.h"

#include "api/crd_check_testing.h"
#include "api/ipreservation.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;

using crdchecktesting::FailedMessages;

// The block size stays 0 and the uses stay absent after these defaults. Size checks therefore fall
// back to 26 or 122, and the rules on particular uses apply only to cases that list uses
// themselves.
IPPoolSpec Pool(std::string cidr) {
  IPPoolSpec spec{.cidr = std::move(cidr)};
  SetIPPoolDefinitionDefaults(spec);
  return spec;
}

// Takes the spec by value, so a shared one such as `stored` is never altered. The change runs
// after the defaults and can override them. Because the parameter is a plain function pointer,
// only lambdas without captures can be passed.
IPPoolSpec With(IPPoolSpec spec, void (*change)(IPPoolSpec&)) {
  change(spec);
  return spec;
}

std::vector<IPPoolAllowedUse> Uses(std::initializer_list<std::string_view> uses) {
  // The range constructor builds each string from its view directly; std::string allows that
  // conversion only explicitly.
  return std::vector<IPPoolAllowedUse>(uses.begin(), uses.end());
}

// An empty failures list means the spec must pass every check; otherwise it names the expected
// messages in the order of kIPPoolChecks.
struct PoolCase {
  std::string_view name;
  IPPoolSpec spec;
  std::vector<std::string> failures;
};

// Every pool check, applied to pools that break none, one or several of them.
TEST(IPPoolChecks, AcceptAndRejectWithTheDefinitionsMessages) {
  // These two texts serve several cases and must match the messages in kIPPoolChecks character for
  // character.
  const std::string tooSmall =
      "IP pool size is too small for use with Nerova IPAM. It must be equal to or greater than the block size.";
  const std::string blockRange =
      "blockSize must be between 20 and 32 for IPv4 pools, and between 116 and 128 for IPv6 pools";
  const PoolCase cases[] = {
      {"plain IPv4", Pool("10.0.0.0/16"), {}},
      {"plain IPv6", Pool("fd00::/48"), {}},
      {"undefaulted IPv4", IPPoolSpec{.cidr = "10.0.0.0/16"}, {}},
      {"IPIP on IPv6",
       With(Pool("fd00::/48"), [](IPPoolSpec& s) { s.ipipMode = "Always"; }),
       {"IPIP is not supported on IPv6 pools"}},
      {"host bits set", Pool("10.0.0.1/24"), {"IPPool CIDR must be strictly masked"}},
      {"smaller than a block", Pool("10.0.0.0/27"), {tooSmall}},
      {"smaller than a block but disabled", With(Pool("10.0.0.0/27"), [](IPPoolSpec& s) { s.disabled = true; }), {}},
      {"block size fits a small pool", With(Pool("10.0.0.0/27"), [](IPPoolSpec& s) { s.blockSize = 28; }), {}},
      {"IPv6 smaller than a default block", Pool("fd00::/123"), {tooSmall}},
      {"LoadBalancer alone",
       With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.allowedUses = Uses({"LoadBalancer"}); }),
       {}},
      {"LoadBalancer with Workload",
       With(Pool("10.0.0.0/16"),
            [](IPPoolSpec& s) {
              // Both uses are known and distinct, so the format check on uses passes and only the
              // rule on combining them fails.
              s.allowedUses = Uses({"LoadBalancer", "Workload"});
            }),
       {"LoadBalancer cannot be combined with Workload or Tunnel allowed uses"}},
      {"both encapsulations",
       With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.ipipMode = s.vxlanMode = "Always"; }),
       {"ipipMode and vxlanMode cannot both be enabled"}},
      {"CrossSubnet and Never", With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.ipipMode = "CrossSubnet"; }), {}},
      {"LoadBalancer with VXLAN",
       With(Pool("10.0.0.0/16"),
            [](IPPoolSpec& s) {
              s.allowedUses = Uses({"LoadBalancer"});
              // "CrossSubnet" counts as encapsulation being on. The other mode stays "Never",
              // which keeps the rule against two encapsulations from failing too.
              s.vxlanMode = "CrossSubnet";
            }),
       {"LoadBalancer IP pool cannot have IPIP or VXLAN enabled"}},
      {"LoadBalancer without BGP export",
       With(Pool("10.0.0.0/16"),
            [](IPPoolSpec& s) {
              s.allowedUses = Uses({"LoadBalancer"});
              s.disableBGPExport = true;
            }),
       {"LoadBalancer IP pools cannot disable BGP export"}},
      {"LoadBalancer on some nodes",
       With(Pool("10.0.0.0/16"),
            [](IPPoolSpec& s) {
              s.allowedUses = Uses({"LoadBalancer"});
              // The check compares the selector's text with "all()" and does not work out which
              // nodes it selects.
              s.nodeSelector = "has(edge)";
            }),
       {"IP Pool with AllowedUse LoadBalancer must have nodeSelector set to all()"}},
      {"Tunnel with a namespace selector",
       With(Pool("10.0.0.0/16"),
            [](IPPoolSpec& s) {
              s.allowedUses = Uses({"Tunnel"});
              // Even a selector that reads "all()" is refused here, because the rule asks for an
              // empty namespace selector.
              s.namespaceSelector = "all()";
            }),
       {"IP Pool with AllowedUse Tunnel cannot have namespaceSelector"}},
      {"Workload with a namespace selector",
       With(Pool("10.0.0.0/16"),
            [](IPPoolSpec& s) {
              s.allowedUses = Uses({"Workload"});
              // The same field is accepted here because the uses do not include Tunnel.
              s.namespaceSelector = "team == 'a'";
            }),
       {}},
      {"global() node selector",
       With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.nodeSelector = "global()"; }),
       {"global() selector is not valid for IPPool nodeSelector"}},
      {"global() namespace selector",
       With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.namespaceSelector = "a == 'b' && global()"; }),
       {"global() selector is not valid for IPPool namespaceSelector"}},
      {"inside IPv4 link local",
       Pool("169.254.1.0/24"),
       {"IPPool CIDR overlaps with IPv4 link local range 169.254.0.0/16"}},
      {"around IPv4 link local",
       Pool("169.0.0.0/8"),
       {"IPPool CIDR overlaps with IPv4 link local range 169.254.0.0/16"}},
      {"beside IPv4 link local", Pool("169.255.0.0/16"), {}},
      {"inside IPv6 link local", Pool("fe80::/64"), {"IPPool CIDR overlaps with IPv6 link local range fe80::/10"}},
      {"around IPv6 link local", Pool("fe00::/8"), {"IPPool CIDR overlaps with IPv6 link local range fe80::/10"}},
      {"IPv4 block size too small", With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.blockSize = 19; }), {blockRange}},
      {"IPv4 block size too large", With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.blockSize = 116; }), {blockRange}},
      {"IPv6 block size in range", With(Pool("fd00::/48"), [](IPPoolSpec& s) { s.blockSize = 116; }), {}},
      {"block size beyond 128",
       With(Pool("fd00::/48"), [](IPPoolSpec& s) { s.blockSize = 129; }),
       {"spec.blockSize in body should be less than or equal to 128", blockRange}},
      {"not a CIDR", Pool("10.0.0.0"), {"spec.cidr in body must be of type cidr"}},
      {"NUL inside the address", Pool(std::string("10.0.0.0\0junk/16", 16)), {"spec.cidr in body must be of type cidr"}},
      {"unknown mode",
       With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.vxlanMode = "Sometimes"; }),
       {"spec.vxlanMode in body should be one of [Never Always CrossSubnet]"}},
      {"repeated use",
       With(Pool("10.0.0.0/16"),
            [](IPPoolSpec& s) {
              // Unknown and repeated uses share one check, so this gives a single message.
              s.allowedUses = Uses({"Workload", "Workload"});
            }),
       {"spec.allowedUses in body should hold distinct values of [Workload Tunnel LoadBalancer]"}},
      {"unknown assignment mode",
       With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.assignmentMode = "Sometimes"; }),
       {"spec.assignmentMode in body should be one of [Automatic Manual]"}},
      {"long selector",
       With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.nodeSelector = std::string(1025, 'a'); }),
       {"spec.nodeSelector in body should be at most 1024 chars long"}},
  };
  for (const PoolCase& c : cases) {
    // Adds the case's name to any failure reported in this pass of the loop; without it a mismatch
    // would not show which row it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailedMessages<IPPoolSpec>(kIPPoolChecks, c.spec), c.failures);
  }
}

// The cidr and the block size of a stored pool may not change; other fields may.
TEST(IPPoolChecks, UpdateKeepsCIDRAndBlockSize) {
  // The size is set explicitly because Pool leaves it 0, and the update check compares raw values:
  // going from 0 to 26 would count as a change although 26 is the IPv4 default.
  const IPPoolSpec stored = With(Pool("10.0.0.0/16"), [](IPPoolSpec& s) { s.blockSize = 26; });
  auto failures = [&](const IPPoolSpec& updated) {
    std::vector<std::string> failed;
    for (const CrdTransitionCheck<IPPoolSpec>& check : kIPPoolUpdateChecks) {
      // The stored spec comes first and the update second, as in the lambdas of
      // kIPPoolUpdateChecks.
      if (!check.holds(stored, updated)) {
        failed.emplace_back(check.message);
      }
    }
    return failed;
  };
  EXPECT_TRUE(failures(With(stored, [](IPPoolSpec& s) { s.natOutgoing = true; })).empty());
  EXPECT_EQ(failures(With(stored, [](IPPoolSpec& s) { s.cidr = "10.1.0.0/16"; })),
            std::vector<std::string>{"CIDR cannot be changed; follow IP pool migration guide to avoid corruption."});
  EXPECT_EQ(
      failures(With(stored, [](IPPoolSpec& s) { s.blockSize = 27; })),
      std::vector<std::string>{"Block size cannot be changed; follow IP pool migration guide to avoid corruption."});
}

// The definition fills only the modes, the node selector and the assignment mode; the resource
// client also fills the family's block size and the two default uses; set values stay.
TEST(IPPoolDefaults, DefinitionAndClientDefaults) {
  IPPoolSpec definition{.cidr = "10.0.0.0/16"};
  SetIPPoolDefinitionDefaults(definition);
  // The block size and the uses are missing from the text because the definition's defaults leave
  // them at 0 and absent, and the codec omits both.
  EXPECT_EQ(json::Encode(definition).value(),
            R"j({"cidr":"10.0.0.0/16","vxlanMode":"Never","ipipMode":"Never","nodeSelector":"all()",)j"
            R"j("assignmentMode":"Automatic"})j");

  IPPoolSpec v6{.cidr = "fd00::/48"};
  SetIPPoolDefaults(v6);
  EXPECT_EQ(json::Encode(v6).value(),
            R"j({"cidr":"fd00::/48","vxlanMode":"Never","ipipMode":"Never","blockSize":122,"nodeSelector":"all()",)j"
            R"j("allowedUses":["Workload","Tunnel"],"assignmentMode":"Automatic"})j");

  // A CIDR that does not parse leaves a pool without block size as it is; with a block size,
  // the other defaults still apply.
  IPPoolSpec unparsable{.cidr = "10.0.0.0/33"};
  // A prefix of 33 exceeds the 32 bits of IPv4, so the parse fails and the function returns before
  // writing anything. Comparing the whole spec would expose even a partial fill.
  SetIPPoolDefaults(unparsable);
  EXPECT_EQ(unparsable, (IPPoolSpec{.cidr = "10.0.0.0/33"}));
  // A nonzero size skips the parse, so the same bad CIDR no longer stops the remaining defaults.
  unparsable.blockSize = 26;
  SetIPPoolDefaults(unparsable);
  EXPECT_EQ(unparsable.nodeSelector, "all()");
  EXPECT_EQ(unparsable.blockSize, 26);

  // Every field that SetIPPoolDefaults can fill is set here except ipipMode, which is therefore
  // the only one it should change.
  IPPoolSpec set{.cidr = "10.0.0.0/16",
                 .vxlanMode = "Always",
                 .blockSize = 28,
                 .nodeSelector = "has(a)",
                 .allowedUses = Uses({"LoadBalancer"}),
                 .assignmentMode = "Manual"};
  const IPPoolSpec before = set;
  SetIPPoolDefaults(set);
  EXPECT_EQ(set.ipipMode, "Never");
  // Undoes the one expected change, so that the comparison with the copy covers all the other
  // fields at once.
  set.ipipMode.clear();
  EXPECT_EQ(set, before);
}

// A pool's status is left out when absent and written as {} when present without conditions;
// an all-default spec writes only "cidr" (and a present assignment mode).
TEST(IPPoolJson, StatusAndEmptySpecForms) {
  // No defaults are applied, so the empty modes and selectors, the zero size and the false flags
  // are all left out of the text.
  IPPool pool{.spec = {.cidr = "10.0.0.0/16"}};
  EXPECT_EQ(json::Encode(pool).value(), R"j({"metadata":{"creationTimestamp":null},"spec":{"cidr":"10.0.0.0/16"}})j");
  pool.status = IPPoolStatus{};
  EXPECT_EQ(json::Encode(pool).value(),
            R"j({"metadata":{"creationTimestamp":null},"spec":{"cidr":"10.0.0.0/16"},"status":{}})j");
  // For an optional field, only absence leaves it out; a present empty string is still written,
  // while the plain string fields are dropped when empty.
  pool.spec.assignmentMode = "";
  EXPECT_EQ(json::Encode(pool.spec).value(), R"j({"cidr":"10.0.0.0/16","assignmentMode":""})j");
}

// "Marked allocatable" reads the first "Allocatable" condition only; "marked not allocatable"
// any of them; other statuses and other types count for neither.
TEST(IPPoolAllocatable, MarkedAndNotMarked) {
  using platform::k8s::meta::Condition;
  // Two separate expectations are needed because the two readers are not opposites: both can be
  // true, and both can be false.
  struct Case {
    const char* name;
    std::optional<std::vector<Condition>> conditions;
    bool marked;
    bool markedNot;
  };
  // In "false then true" the first condition settles the first reader as false, while the second
  // reader finds the "False" and returns true. The "true" case puts a "False" of another type in
  // front, which neither reader may pick up.
  const Case cases[] = {
      {"no status", std::nullopt, false, false},
      {"other type", std::vector<Condition>{{.type = "Other", .status = "True"}}, false, false},
      {"true", std::vector<Condition>{{.type = "Other", .status = "False"}, {.type = "Allocatable", .status = "True"}},
       true, false},
      {"false", std::vector<Condition>{{.type = "Allocatable", .status = "False"}}, false, true},
      {"unknown", std::vector<Condition>{{.type = "Allocatable", .status = "Unknown"}}, false, false},
      {"true then false",
       std::vector<Condition>{{.type = "Allocatable", .status = "True"}, {.type = "Allocatable", .status = "False"}},
       true, true},
      {"false then true",
       std::vector<Condition>{{.type = "Allocatable", .status = "False"}, {.type = "Allocatable", .status = "True"}},
       false, true},
  };
  for (const Case& c : cases) {
    IPPool pool;
    // A case without conditions leaves the pool with no status at all, not with an empty one.
    if (c.conditions) {
      pool.status = IPPoolStatus{.conditions = c.conditions};
    }
    EXPECT_EQ(IPPoolMarkedAllocatable(pool), c.marked) << c.name;
    EXPECT_EQ(IPPoolMarkedNotAllocatable(pool), c.markedNot) << c.name;
  }
}

// Reserved networks must be CIDRs and may not repeat.
TEST(IPReservationChecks, FormatAndRepeats) {
  auto failures = [](std::vector<std::string> cidrs) {
    return FailedMessages<IPReservationSpec>(kIPReservationChecks,
                                             IPReservationSpec{.reservedCIDRs = std::move(cidrs)});
  };
  // A full-width prefix such as /32 reserves a single address and is a valid CIDR; the next line
  // shows that an omitted list passes as well.
  EXPECT_TRUE(failures({"10.0.0.1/32", "fd00::/120"}).empty());
  EXPECT_TRUE(FailedMessages<IPReservationSpec>(kIPReservationChecks, IPReservationSpec{}).empty());
  // A bare address without a prefix length does not count as a CIDR, even though it names one
  // address.
  EXPECT_EQ(failures({"10.0.0.1"}), std::vector<std::string>{"spec.reservedCIDRs in body must be of type cidr"});
  // Both entries are well formed, so only the repeat is reported.
  EXPECT_EQ(failures({"10.0.0.0/24", "10.0.0.0/24"}),
            std::vector<std::string>{"spec.reservedCIDRs in body shouldn't contain duplicates"});
}

}  // namespace
}  // namespace nerova::api
