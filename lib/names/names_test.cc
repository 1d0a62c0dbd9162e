// Tests of workload-endpoint names, CIDR resource names and the host's name.

#include "lib/names/names.h"

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "platform/log/faulty_writer.h"
#include "platform/log/log.h"
#include "platform/os/hostname.h"
#include "tests/support/go_reference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::names {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Ids = WorkloadEndpointIdentifiers;

// The one field of an ErrorValidation, as the tests expect it.
struct FieldFailure {
  // The segment's label from SegmentsOf, so for the third segment it depends on the orchestrator:
  // "pod", "containerID" or "workload".
  std::string field;
  std::optional<std::string> value;  // absent: the field carries no value
  std::string reason;
};

// Must return void, because the ASSERT macros leave a function with a plain return. They leave
// only this helper, so a caller carries on after a failure here. The size check comes before
// front(), which is undefined on an empty list.
void ExpectFieldFailure(const Error& err, const FieldFailure& want) {
  const auto* validation = errors::As<errors::ErrorValidation>(err);
  ASSERT_NE(validation, nullptr) << "not an ErrorValidation: " << err;
  ASSERT_EQ(validation->ErroredFields().size(), 1u) << err;
  const errors::ErroredField& got = validation->ErroredFields().front();
  EXPECT_EQ(got.name, want.field);
  EXPECT_EQ(got.reason, want.reason);
  // An absent value and an empty text are different expectations. The empty node is reported with
  // a default AnyValue, while other empty segments are reported with an empty std::string, so
  // their rows say "" and not std::nullopt.
  if (!want.value) {
    EXPECT_FALSE(got.value.HasValue()) << "unexpected value " << got.value.String();
    return;
  }
  const auto* text = got.value.Get<std::string>();
  // Stops here on null, since the next line dereferences the pointer and would crash the test
  // program instead of failing one test.
  ASSERT_NE(text, nullptr) << "the value should be present and a text";
  EXPECT_EQ(*text, *want.value);
}

// These repeat the reason texts of names.cc, which sit in an unnamed namespace there and cannot be
// reached from a test. A change of wording has to be made in both places. The rows wrap them in
// std::string(...) because that conversion from a string_view is explicit.
constexpr std::string_view kUnassigned = "field should be assigned";
constexpr std::string_view kLeading = "field must not begin with a '-'";
constexpr std::string_view kTrailing = "field must not end with a '-'";

// One call of CalculateWorkloadEndpointName and its outcome. The rows fill the members by
// position, so reordering them breaks the table.
struct NameCase {
  std::string label;
  Ids ids;
  bool allowPrefix;
  std::optional<std::string> name;  // absent: fails with failure
  // Has a default so that rows expecting a name can leave it out; it is read only when name is
  // absent.
  FieldFailure failure{};
};

// Each orchestrator's segments, dash escaping, prefix mode and every failure with its field.
TEST(CalculateWorkloadEndpointName, NamesPrefixesAndFailures) {
  // Segments are checked in name order and the first problem ends the call, which decides several
  // rows. With pod "-p" and no endpoint the leading dash is reported, as the pod comes third and
  // the gap fourth. Pod "p-" fails even in prefix mode for the same reason. A lone "-" breaks both
  // dash rules but gets the leading reason, because front() is tested before back(). Escaping
  // doubles each dash by itself, so container "abc--1" becomes "abc----1".
  const std::vector<NameCase> cases = {
      {"k8s escapes dashes",
       {.node = "n-1", .orchestrator = "k8s", .endpoint = "eth0", .pod = "a-b"},
       false,
       "n--1-k8s-a--b-eth0"},
      {"k8s ignores workload and container",
       {.node = "n", .orchestrator = "k8s", .endpoint = "e", .workload = "w", .pod = "p", .containerID = "c"},
       false,
       "n-k8s-p-e"},
      {"cni uses the container",
       {.node = "n", .orchestrator = "cni", .endpoint = "eth0", .pod = "p", .containerID = "abc--1"},
       false,
       "n-cni-abc----1-eth0"},
      {"libnetwork repeats itself",
       {.node = "n", .orchestrator = "libnetwork", .endpoint = "ep", .workload = "w"},
       false,
       "n-libnetwork-libnetwork-ep"},
      {"other orchestrator uses the workload",
       {.node = "n", .orchestrator = "openstack", .endpoint = "tap-1", .workload = "w-1"},
       false,
       "n-openstack-w--1-tap--1"},
      {"capitals are another orchestrator",
       {.node = "n", .orchestrator = "K8S", .endpoint = "eth0", .workload = "w", .pod = "p"},
       false,
       "n-K8S-w-eth0"},
      {"a complete name has no trailing dash in prefix mode",
       {.node = "n", .orchestrator = "k8s", .endpoint = "eth0", .pod = "p"},
       true,
       "n-k8s-p-eth0"},
      {"prefix of the node alone", {.node = "node1"}, true, "node1-"},
      {"prefix of an escaped node", {.node = "n-1", .endpoint = "eth0"}, true, "n--1-"},
      {"prefix stops at the pod", {.node = "n", .orchestrator = "k8s", .endpoint = "eth0"}, true, "n-k8s-"},
      {"prefix stops at the endpoint", {.node = "n", .orchestrator = "k8s", .pod = "p-q"}, true, "n-k8s-p--q-"},
      {"prefix of the libnetwork name", {.node = "n", .orchestrator = "libnetwork"}, true, "n-libnetwork-libnetwork-"},
      {"empty node",
       {.orchestrator = "k8s", .endpoint = "eth0", .pod = "p"},
       false,
       std::nullopt,
       {"node", std::nullopt, std::string(kUnassigned)}},
      {"empty node in prefix mode", {}, true, std::nullopt, {"node", std::nullopt, std::string(kUnassigned)}},
      {"node alone without prefix",
       {.node = "node1"},
       false,
       std::nullopt,
       {"orchestrator", "", std::string(kUnassigned)}},
      {"k8s without a pod",
       {.node = "n", .orchestrator = "k8s", .endpoint = "eth0", .workload = "w"},
       false,
       std::nullopt,
       {"pod", "", std::string(kUnassigned)}},
      {"cni without a container",
       {.node = "n", .orchestrator = "cni", .endpoint = "eth0", .pod = "p"},
       false,
       std::nullopt,
       {"containerID", "", std::string(kUnassigned)}},
      {"other without a workload",
       {.node = "n", .orchestrator = "x", .endpoint = "eth0"},
       false,
       std::nullopt,
       {"workload", "", std::string(kUnassigned)}},
      {"no endpoint",
       {.node = "n", .orchestrator = "k8s", .pod = "p"},
       false,
       std::nullopt,
       {"endpoint", "", std::string(kUnassigned)}},
      {"pod begins with a dash",
       {.node = "n", .orchestrator = "k8s", .endpoint = "eth0", .pod = "-p"},
       false,
       std::nullopt,
       {"pod", "-p", std::string(kLeading)}},
      {"pod ends with a dash",
       {.node = "n", .orchestrator = "k8s", .endpoint = "eth0", .pod = "p-"},
       false,
       std::nullopt,
       {"pod", "p-", std::string(kTrailing)}},
      {"a lone dash begins with one",
       {.node = "n", .orchestrator = "k8s", .endpoint = "eth0", .pod = "-"},
       false,
       std::nullopt,
       {"pod", "-", std::string(kLeading)}},
      {"node begins with a dash",
       {.node = "-n", .orchestrator = "k8s", .endpoint = "eth0", .pod = "p"},
       false,
       std::nullopt,
       {"node", "-n", std::string(kLeading)}},
      {"orchestrator ends with a dash",
       {.node = "n", .orchestrator = "x-", .endpoint = "eth0", .workload = "w"},
       false,
       std::nullopt,
       {"orchestrator", "x-", std::string(kTrailing)}},
      {"libnetwork's repeat is checked as the orchestrator",
       {.node = "n", .orchestrator = "libnetwork", .endpoint = "ep-"},
       false,
       std::nullopt,
       {"endpoint", "ep-", std::string(kTrailing)}},
      {"the first bad segment wins",
       {.node = "n", .orchestrator = "k8s", .pod = "-p"},
       false,
       std::nullopt,
       {"pod", "-p", std::string(kLeading)}},
      {"prefix mode still checks the segments before the gap",
       {.node = "n", .orchestrator = "k8s", .pod = "p-"},
       true,
       std::nullopt,
       {"pod", "p-", std::string(kTrailing)}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = c.ids.CalculateWorkloadEndpointName(c.allowPrefix);
    if (c.name) {
      // The streamed text is evaluated only when the assertion fails, so error() is asked for only
      // when there is no name. The check for an unexpected name below relies on the same thing to
      // read *got.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.name);
      continue;
    }
    ASSERT_FALSE(got) << "unexpected name " << *got;
    ExpectFieldFailure(got.error(), c.failure);
  }
}

// The failure texts: a field without a value, and one with an empty value in quotes.
TEST(CalculateWorkloadEndpointName, FailureTexts) {
  // Prefix mode does not excuse an empty node: without one the prefix would be a bare "-", which
  // says nothing about whose endpoints are wanted.
  auto noNode = Ids{}.CalculateWorkloadEndpointName(true);
  ASSERT_FALSE(noNode);
  EXPECT_EQ(noNode.error().Message(), "error with field node (field should be assigned)");
  // Needs allowPrefix false, since with true the same identifiers give the prefix "node1-" and no
  // failure.
  auto noOrchestrator = Ids{.node = "node1"}.CalculateWorkloadEndpointName(false);
  ASSERT_FALSE(noOrchestrator);
  EXPECT_EQ(noOrchestrator.error().Message(), "error with field orchestrator = '' (field should be assigned)");
  auto dash =
      Ids{.node = "n", .orchestrator = "k8s", .endpoint = "eth0", .pod = "-p"}.CalculateWorkloadEndpointName(false);
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().Message(), "error with field pod = '-p' (field must not begin with a '-')");
}

// One split request. An empty parts list means that the name was refused, whether for its length,
// its number of parts or an n of zero; the function does not tell these apart.
struct SplitCase {
  std::string name;
  size_t n;
  std::vector<std::string> parts;
};

// Escaped dashes, the first-byte rule, a trailing separator and the length and count checks.
TEST(ExtractDashSeparatedParms, SplitsIntoExactlyN) {
  // In "a---b" the scan meets the dash at index 1, sees another at 2 and skips the pair; the dash
  // at 3 is followed by "b" and separates, leaving "a--", which unescapes to "a-". In "--a" the
  // scan starts at index 1, so the first dash belongs to the part and the second one separates.
  // "ab-" has just the three bytes that n = 2 needs, so its empty last part is returned. The huge
  // n must be refused by the length check, because reserving that many strings would throw.
  const std::vector<SplitCase> cases = {
      {"n--1-k8s-a--b-eth0", 4, {"n-1", "k8s", "a-b", "eth0"}},
      {"-a-b", 2, {"-a", "b"}},
      {"ab-", 2, {"ab", ""}},
      {"a-", 2, {}},  // the split gives "a" and "", but three bytes are needed
      {"a---b", 2, {"a-", "b"}},
      {"--a", 2, {"-", "a"}},
      {"a----b", 1, {"a--b"}},
      {"a-b-c-d", 4, {"a", "b", "c", "d"}},
      {"a-b-c", 4, {}},      // shorter than seven bytes
      {"a-b-c-d-e", 4, {}},  // five parts
      {"abcdefg", 4, {}},    // one part
      {"ab-cd-ef", 4, {}},   // long enough, three parts
      {"a", 1, {"a"}},
      {"", 1, {}},
      {"a-b", 0, {}},
      {"a", SIZE_MAX / 2 + 2, {}},  // 2n - 1 wraps around to 1
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name + " into " + std::to_string(c.n));
    // For rows with no parts this requires an empty result, so refusals and splits share one
    // check.
    EXPECT_THAT(ExtractDashSeparatedParms(c.name, c.n), ElementsAreArray(c.parts));
  }
}

struct MatchCase {
  std::string name;
  bool matches;
};

// Set identifiers must equal their part; empty ones match anything; the name needs four parts.
TEST(NameMatches, ComparesSetSegments) {
  // Several names tried against the same identifiers, so that a matching name stands beside near
  // misses.
  struct Group {
    Ids ids;
    std::vector<MatchCase> cases;
  };
  // "a-b-c" and "a-b--c" have five and six bytes and fall to the minimum of seven, the length of
  // four one-byte parts and three dashes. "n-k8s-a" has exactly seven and is refused for having
  // three parts. "n-1-k8s-a--b" does have four parts, but its first is "n" and not "n-1". The last
  // group shows that matching does not apply the dash rules of building: workload "w-" could not
  // be built into a name, yet it equals the part "w--" once unescaped.
  const std::vector<Group> groups = {
      {{.node = "n", .orchestrator = "k8s"},
       {{"n-k8s-a-eth0", true},
        {"n-k8s-a", false},
        {"m-k8s-a-eth0", false},
        {"n-cni-a-eth0", false},
        {"n-k8s-a-b-c", false},
        {"n-k8s-a--b-c", true}}},
      {{.node = "n-1", .orchestrator = "k8s", .endpoint = "eth0", .pod = "a-b"},
       {{"n--1-k8s-a--b-eth0", true},
        {"n--1-k8s-a-b-eth0", false},
        {"n--1-k8s-a--b-eth1", false},
        {"n-1-k8s-a--b", false}}},
      {{.node = "a"}, {{"a-b-c-d", true}, {"a-b-c", false}, {"a-b--c", false}, {"b-a-c-d", false}}},
      {{.node = "n", .orchestrator = "libnetwork", .endpoint = "ep"},
       {{"n-libnetwork-libnetwork-ep", true}, {"n-libnetwork-other-ep", false}}},
      {{.node = "n", .orchestrator = "other", .workload = "w-"}, {{"n-other-w---ep", true}}},
  };
  for (const Group& group : groups) {
    for (const MatchCase& c : group.cases) {
      SCOPED_TRACE(group.ids.node + "/" + group.ids.orchestrator + ": " + c.name);
      auto got = group.ids.NameMatches(c.name);
      // A Result<bool> tested by itself says only that the call succeeded; the answer is *got on
      // the next line. Testing got alone would let every mismatch pass.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.matches);
    }
  }
}

// An empty node is the naming failure, whatever the name.
TEST(NameMatches, EmptyNodeFails) {
  // The name is well formed and agrees with the orchestrator, so the missing node is the one thing
  // that can make this fail.
  auto got = Ids{.orchestrator = "k8s"}.NameMatches("n-k8s-a-eth0");
  ASSERT_FALSE(got);
  ExpectFieldFailure(got.error(), {"node", std::nullopt, std::string(kUnassigned)});
}

// One name and what it parses into. The error text is compared in full, so it has to follow the
// wording in names.cc.
struct ParseCase {
  std::string name;
  std::optional<Ids> ids;  // absent: fails with error
  std::string error{};
};

// The fields each orchestrator selects, short names, and the two failures.
TEST(ParseWorkloadEndpointName, SelectsFieldsByOrchestrator) {
  // For "n-libnetwork-other-ep" the second part first sets the orchestrator to "libnetwork", which
  // points the third part at that same field; "other" then overwrites it and the workload stays
  // empty. "a-" splits into "a" and an empty part, giving a node alone: parsing has no minimum
  // length, whereas ExtractDashSeparatedParms refuses the same name for n = 2.
  const std::vector<ParseCase> cases = {
      {"n", Ids{.node = "n"}},
      {"n-k8s", Ids{.node = "n", .orchestrator = "k8s"}},
      {"n-k8s-p", Ids{.node = "n", .orchestrator = "k8s", .pod = "p"}},
      {"n--1-k8s-a--b-eth0", Ids{.node = "n-1", .orchestrator = "k8s", .endpoint = "eth0", .pod = "a-b"}},
      {"n-cni-c1-eth0", Ids{.node = "n", .orchestrator = "cni", .endpoint = "eth0", .containerID = "c1"}},
      {"n-libnetwork-libnetwork-ep", Ids{.node = "n", .orchestrator = "libnetwork", .endpoint = "ep"}},
      {"n-libnetwork-other-ep", Ids{.node = "n", .orchestrator = "other", .endpoint = "ep"}},
      {"n-K8S-w-eth0", Ids{.node = "n", .orchestrator = "K8S", .endpoint = "eth0", .workload = "w"}},
      {"n-openstack-w--1-tap", Ids{.node = "n", .orchestrator = "openstack", .endpoint = "tap", .workload = "w-1"}},
      {"a-", Ids{.node = "a"}},
      {"n-k8s-a-b-c", std::nullopt, "Error parsing n-k8s-a-b-c, verify that WorkloadEndpoint name is correct"},
      {"", std::nullopt, "Cannot parse empty string"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseWorkloadEndpointName(c.name);
    if (c.ids) {
      ASSERT_TRUE(got) << got.error();
      // The defaulted comparison covers every field, so a value that lands in the wrong one, such
      // as a pod name in workload, fails as well.
      EXPECT_EQ(*got, *c.ids);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(errors::As<errors::ErrorValidation>(got.error()), nullptr) << "parse failures are plain errors";
  }
}

// Random identifiers with dashes inside (never at an end): the built name parses back into
// them, matches them and splits into their four values.
TEST(WorkloadEndpointNames, RoundTrip) {
  // The fixed seed makes a failing round come back on the next run. The distributions may map the
  // same engine output differently in another standard library, so the values can differ between
  // platforms.
  std::mt19937 rng(20261219);
  const std::string alphabet = "ab-Z09._-";  // dashes twice as likely as another letter
  // Returns a text of 1 to maxLength bytes. It holds rng by reference, so each call moves the
  // shared sequence on; a copy would yield the same values again.
  auto value = [&](size_t maxLength) {
    std::uniform_int_distribution<size_t> length(1, maxLength);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text;
    const size_t n = length(rng);
    for (size_t i = 0; i < n; ++i) {
      text.push_back(alphabet[pick(rng)]);
    }
    // Overwriting both ends keeps dashes inside, as a segment with one at either end cannot be
    // built. The length must be at least 1, since front() is undefined on an empty string. With
    // length 1 both writes hit the same byte and the text is "y".
    text.front() = 'x';
    text.back() = 'y';
    return text;
  };
  for (int round = 0; round < 2000; ++round) {
    // Braced initialisers are evaluated from left to right, so the node is drawn before the
    // endpoint and the sequence does not depend on the compiler.
    Ids ids{.node = value(12), .endpoint = value(6)};
    std::string third = value(10);
    switch (round % 4) {
      case 0:
        ids.orchestrator = "k8s";
        ids.pod = third;
        break;
      case 1:
        ids.orchestrator = "cni";
        ids.containerID = third;
        break;
      case 2:
        ids.orchestrator = "libnetwork";
        // The name repeats the orchestrator as its third segment, so the drawn value is replaced
        // by what the split below must return. Parsing writes that part back into the
        // orchestrator, which is why the identifiers still compare equal.
        third = ids.orchestrator;
        break;
      default:
        ids.orchestrator = value(5);  // never one of the three: they hold letters not in the alphabet
        ids.workload = third;
    }
    // With complete identifiers allowPrefix must make no difference. The orchestrator turns over
    // every four rounds and this flag every four rounds within eight, so each of the four kinds is
    // built both ways: rounds 0 to 3 with the flag, 4 to 7 without.
    auto name = ids.CalculateWorkloadEndpointName(round % 8 < 4);
    ASSERT_TRUE(name) << name.error();
    SCOPED_TRACE(*name);
    auto parsed = ParseWorkloadEndpointName(*name);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, ids);
    auto matches = ids.NameMatches(*name);
    ASSERT_TRUE(matches) << matches.error();
    EXPECT_TRUE(*matches);
    EXPECT_THAT(ExtractDashSeparatedParms(*name, 4),
                ElementsAreArray(std::vector<std::string>{ids.node, ids.orchestrator, third, ids.endpoint}));
    // With the later fields unset the prefix normally stops after the orchestrator, as
    // "<node>-<orchestrator>-". For "libnetwork" the third segment is already known, so the prefix
    // runs on through the repeated orchestrator.
    auto prefix = Ids{.node = ids.node, .orchestrator = ids.orchestrator}.CalculateWorkloadEndpointName(true);
    ASSERT_TRUE(prefix) << prefix.error();
    // Searching backwards from position 0 can match only at the very start, so the result is 0 for
    // a prefix and npos otherwise.
    EXPECT_EQ(name->rfind(*prefix, 0), 0u) << "the node and orchestrator prefix begins the name";
  }
}

// One conversion. The failures share one error text, which is why the label is needed to tell
// which requirement a row is about.
struct ConvertCase {
  std::string label;
  backend::model::ResourceKey key;
  std::optional<backend::model::WorkloadEndpointKey> want;  // absent: fails
};

// The namespace joins the workload part; four parts and a namespace are required; the kind is
// not looked at.
TEST(ConvertWorkloadEndpointV3KeyToV1Key, BuildsTheV1Key) {
  using backend::model::ResourceKey;
  using backend::model::WorkloadEndpointKey;
  // The namespace is joined as it stands, while the parts of the name are unescaped: "ns-2" keeps
  // its dash and "a--b" becomes "a-b", giving "ns-2/a-b". "n-k-p" is refused by length, with five
  // bytes where four parts need seven; "n-k8s-pod" is long enough and fails on its three parts.
  // The row without a namespace has a name that splits correctly, so only the namespace can make
  // it fail.
  const std::vector<ConvertCase> cases = {
      {"pod", ResourceKey{.name = "n-k8s-p-eth0", .namespaceName = "ns1", .kind = "WorkloadEndpoint"},
       WorkloadEndpointKey{.hostname = "n", .orchestratorID = "k8s", .workloadID = "ns1/p", .endpointID = "eth0"}},
      {"escaped dashes",
       ResourceKey{.name = "n--1-k8s-a--b-eth--0", .namespaceName = "ns-2", .kind = "WorkloadEndpoint"},
       WorkloadEndpointKey{
           .hostname = "n-1", .orchestratorID = "k8s", .workloadID = "ns-2/a-b", .endpointID = "eth-0"}},
      {"any kind", ResourceKey{.name = "n-cni-c1-eth0", .namespaceName = "ns1", .kind = "NetworkPolicy"},
       WorkloadEndpointKey{.hostname = "n", .orchestratorID = "cni", .workloadID = "ns1/c1", .endpointID = "eth0"}},
      {"no namespace", ResourceKey{.name = "n-k8s-p-eth0", .kind = "WorkloadEndpoint"}, std::nullopt},
      {"three parts", ResourceKey{.name = "n-k8s-pod", .namespaceName = "ns1", .kind = "WorkloadEndpoint"},
       std::nullopt},
      {"five parts", ResourceKey{.name = "n-k8s-p-eth0-x", .namespaceName = "ns1", .kind = "WorkloadEndpoint"},
       std::nullopt},
      {"too short", ResourceKey{.name = "n-k-p", .namespaceName = "ns1", .kind = "WorkloadEndpoint"}, std::nullopt},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ConvertWorkloadEndpointV3KeyToV1Key(c.key);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want) << got->String();
      continue;
    }
    ASSERT_FALSE(got) << got->String();
    EXPECT_EQ(got.error().Message(), "not enough information provided to create v1 Workload Endpoint Key");
  }
}

// Sets the process logger's level for one test.
class ScopedLogLevel {
 public:
  // The old level is read in the initialiser list, before the body changes it; the other order
  // would save the new level and the destructor would restore nothing.
  explicit ScopedLogLevel(platform::log::Level level) : saved_(platform::log::GetLevel()) {
    platform::log::SetLevel(level);
  }
  ~ScopedLogLevel() { platform::log::SetLevel(saved_); }

 private:
  platform::log::Level saved_;
};

struct CIDRCase {
  net::IPNet cidr;
  std::string name;
};

// IPv4, IPv6 in the RFC 5952 form, an address that is not the network's first, and the
// mapped form, each with its first three dots, seven colons and the slash replaced.
TEST(CIDRToName, ReplacesSeparators) {
  // Of two equally long zero runs the first is shortened, so the third address prints as
  // "2001:db8::1:0:0:1" and keeps its later zeros. The mapped network prints as IPv4, its prefix
  // reduced by the 96 leading bits: 120 becomes 24. "::/0" turns into two dashes for the colons
  // and one for the slash. The last row is built from an address and a mask, so its host bits stay
  // in the text and in the name.
  const std::vector<CIDRCase> cases = {
      {net::MustParseCIDR("10.0.0.0/26"), "10-0-0-0-26"},
      {net::MustParseCIDR("fd00:1::/122"), "fd00-1---122"},
      {net::MustParseCIDR("2001:db8:0:0:1:0:0:1/128"), "2001-db8--1-0-0-1-128"},
      {net::MustParseCIDR("2001:db8:1:2:3:4:5:6/128"), "2001-db8-1-2-3-4-5-6-128"},
      {net::MustParseCIDR("::/0"), "---0"},
      {net::MustParseCIDR("FD00:0:0:0:0:0:0:0/8"), "fd00---8"},
      {net::MustParseCIDR("::ffff:10.1.2.0/120"), "10-1-2-0-24"},
      {net::IPNet(net::IP::V4(10, 0, 0, 5), *net::IPMask::CIDRMask(24, 32)), "10-0-0-5-24"},
  };
  for (const CIDRCase& c : cases) {
    SCOPED_TRACE(c.cidr.String());
    EXPECT_EQ(CIDRToName(c.cidr), c.name);
  }
}

// The debug line carries the name and the network.
TEST(CIDRToName, LogsAtDebugLevel) {
  // Created before either call, so that the first check also proves the silence at info level.
  platform::log::LogCapture capture;
  {
    // The block ends this object's life before the debug level is set below, so the two levels
    // never overlap and the second object saves the level the process had at the start.
    ScopedLogLevel info(platform::log::Level::kInfo);
    CIDRToName(net::MustParseCIDR("10.0.0.0/26"));
    EXPECT_EQ(capture.Lines(), "") << "nothing at info level";
  }
  ScopedLogLevel debug(platform::log::Level::kDebug);
  CIDRToName(net::MustParseCIDR("10.0.0.0/26"));
  const std::string lines = capture.Lines();
  EXPECT_THAT(lines, HasSubstr("Converted IPNet to resource name"));
  // The network is logged as a value of its own type, so this also checks that the logger prints
  // it as "address/prefix".
  EXPECT_THAT(lines, HasSubstr("IPNet=10.0.0.0/26"));
  // The key and its value are looked for separately, so the test does not depend on what the log
  // format puts between them, such as quotes.
  EXPECT_THAT(lines, HasSubstr("Name="));
  EXPECT_THAT(lines, HasSubstr("10-0-0-0-26"));
}

// Generated IPv4 and IPv6 networks (zero runs of every length, mapped and unmasked text)
// named as Go's net package prints them.
TEST(CIDRToName, MatchesGoNetText) {
  NEROVA_REQUIRE_GO();
  // A fixed seed again, and both sides read the same generated text, so the comparison holds
  // whatever values are drawn.
  std::mt19937 rng(5952);
  std::vector<std::string> corpus = {"10.0.0.0/26", "fd00:1::/122",       "::/0",
                                     "::1/128",     "::ffff:1.2.3.4/104", "1:0:0:1::/64"};
  std::uniform_int_distribution<int> byte(0, 255);
  // Three draws in four give a zero group, which makes runs of zeros frequent; evenly drawn 16-bit
  // groups would hardly ever contain one.
  std::uniform_int_distribution<int> coin(0, 3);
  for (int i = 0; i < 300; ++i) {
    std::ostringstream text;
    if (i % 2 == 0) {
      // The remainder keeps the prefix length within 0 to 32; the IPv6 branch uses 129 for 0 to
      // 128. The address is not masked, so most texts carry host bits.
      text << byte(rng) << "." << byte(rng) << "." << byte(rng) << "." << byte(rng) << "/" << (byte(rng) % 33);
    } else {
      text << std::hex;
      for (int group = 0; group < 8; ++group) {
        // Two bytes make one group of at most 255 * 256 + 255 = 65535, which is "ffff" in
        // hexadecimal and so fits the four digits a group may have.
        text << (group == 0 ? "" : ":") << (coin(rng) == 0 ? byte(rng) * 256 + byte(rng) : 0);
      }
      // The stream stays in hexadecimal until told otherwise. Without std::dec a prefix length of
      // 64 would be written as "40", and 122 as "7a", which is no number in a CIDR.
      text << std::dec << "/" << (byte(rng) % 129);
    }
    corpus.push_back(text.str());
  }
  std::string input;
  std::string ours;
  for (const std::string& text : corpus) {
    input += text + "\n";
    auto parsed = net::ParseCIDR(text);
    // Writes exactly one line for each text, also for one that does not parse. The Go program has
    // to answer in the same form and order, because the two outputs are compared as whole strings.
    ours += parsed ? "ok " + CIDRToName(parsed->net) + "\n" : "err\n";
  }
  auto go = tests::RunGoReferenceFile("lib/names/testdata/cidr_names.go", input);
  ASSERT_TRUE(go) << go.error();
  EXPECT_EQ(ours, *go);
}

struct HostCase {
  std::string reported;
  std::string name;
};

// The reported name without surrounding white space, in lower case.
TEST(Hostname, TrimsAndLowerCases) {
  // Only white space at the ends goes: the space in "WIN-AB12 CD" stays. A name of nothing but
  // spaces becomes an empty name and not an error, so a caller that needs a name has to check for
  // that.
  const std::vector<HostCase> cases = {
      {"node1", "node1"},
      {" Node-1\n", "node-1"},
      {"\t\r\nMyHost.Example.COM  ", "myhost.example.com"},
      {"WIN-AB12 CD", "win-ab12 cd"},
      {"  ", ""},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.reported);
    platform::os::FakeHostName source(c.reported);
    auto got = Hostname(source);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.name);
  }
}

// The source's error comes back as it is; the system source gives a usable name.
TEST(Hostname, PassesErrorsAndReadsTheSystem) {
  const Error injected = Error::New("no host name");
  platform::os::FakeHostName broken(injected);
  auto got = Hostname(broken);
  ASSERT_FALSE(got);
  // Compares with the injected error itself and not just its text, so wrapping or replacing it
  // with an unrelated error of the same wording is not what is being accepted here.
  EXPECT_TRUE(errors::Is(got.error(), injected));

  // Uses the default argument, so the result depends on the machine that runs the test.
  auto system = Hostname();
  ASSERT_TRUE(system) << system.error();
  EXPECT_FALSE(system->empty());
  // Stricter than Hostname, which leaves inner white space alone: a machine whose name has a space
  // in the middle would fail here.
  EXPECT_EQ(system->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ \t\r\n"), std::string::npos) << *system;
}

}  // namespace
}  // namespace nerova::names
