/*
 * Checks how a single rule is converted to IP sets, without going through a scanner's user counts.
 * A table pairs rules with the ID lists and the ordered sets that RuleToParsedRule must return, a
 * second test reads the fields and text of individual IPSetData records, and the last recomputes
 * set IDs in Python. The table builds its expected IDs with helpers from the C++ code, so the
 * Python comparison is what ties the ID format to an outside computation.
 */
#include "tovak/calc/rule_scanner.h"

#include "lib/hash/hash.h"
#include "lib/selector/selector.h"
#include "lib/std/errors/panic.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tovak/calc/rule_scanner_testing.h"
#include "tovak/proto/messages.h"

#include <absl/strings/str_split.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::tovak::calc {
namespace {

using namespace rulescannertesting;  // NOLINT: the fixtures of this test
namespace model = backend::model;
using api::numorstring::Port;
using api::numorstring::Protocol;
using Proto = labelindex::ipsetmember::Protocol;

std::string Svc(std::string_view service) { return hash::MakeUniqueID("svc", service); }
// The prefix differs from the one above, so a service used as both source and destination gives
// two sets with separate IDs.
std::string SvcNoPort(std::string_view service) { return hash::MakeUniqueID("svcnoport", service); }

// Every way a rule's selectors, named ports and services become IP sets, one row each: the ID
// lists of the parsed rule, and the sets in their order.
TEST(RuleScanner, RulesBecomeIPSetIDs) {
  // Lists left out of a row default to empty and are still compared, so a row also proves that no
  // other ID list was filled.
  struct Row {
    std::string name;
    model::Rule rule;
    Strings src{}, dst{}, dstIPPort{}, notSrc{}, notDst{}, srcNamed{}, dstNamed{}, notSrcNamed{}, notDstNamed{};
    std::vector<Port> dstPorts{};
    // The IDs of the sets returned, in order.
    Strings sets{};
  };
  const std::string a = "a == 'x'";
  const std::string b = "b == 'y'";
  // The folded form of a selector and its negated partner. IDs come from the parsed selector, so
  // this spelling matches the fold although its quotes and brackets differ from the canonical
  // text.
  const std::string aNotB = "a == 'x' && !(b == 'y')";
  // A selector's set is dropped when its side has only named ports. With dstSelector a and ports
  // 80 and http, the sets are the named-port set and then a's own, which port 80 needs; with http
  // alone only the first remains. Negated named ports do not cause a drop. In the last row the
  // source has just the named port sp, so src holds only the service, while port 443 keeps the
  // destination's set. The dns row lists one ID twice, because repeats are not removed at this
  // stage.
  const Row rows[] = {
      {.name = "no selectors, ports or services", .rule = {.action = "allow"}},
      {.name = "selector and negated selector fold into one",
       .rule = {.action = "allow", .srcSelector = a, .notSrcSelector = b},
       .src = {Sel(aNotB)},
       .sets = {Sel(aNotB)}},
      {.name = "negated selector alone stays negated",
       .rule = {.action = "allow", .notSrcSelector = b},
       .notSrc = {Sel(b)},
       .sets = {Sel(b)}},
      {.name = "destination side folds the same way",
       .rule = {.action = "allow", .dstSelector = a, .notDstSelector = b},
       .dst = {Sel(aNotB)},
       .sets = {Sel(aNotB)}},
      {.name = "numeric plus named port keeps the selector set",
       .rule = {.action = "allow", .dstSelector = a, .dstPorts = std::vector{Port::Single(80), Named("http")}},
       .dst = {Sel(a)},
       .dstNamed = {NP(a, "any", "http")},
       .dstPorts = {Port::Single(80)},
       .sets = {NP(a, "any", "http"), Sel(a)}},
      {.name = "named port alone: the named-port set carries the selector",
       .rule = {.action = "allow", .dstSelector = a, .dstPorts = std::vector{Named("http")}},
       .dstNamed = {NP(a, "any", "http")},
       .sets = {NP(a, "any", "http")}},
      {.name = "named port without a selector uses all()",
       .rule = {.action = "allow",
                .protocol = Protocol::FromName("UDP"),
                .srcPorts = std::vector{Named("dns")},
                .dstPorts = std::vector{Named("dns")}},
       .srcNamed = {NP("all()", "udp", "dns")},
       .dstNamed = {NP("all()", "udp", "dns")},
       .sets = {NP("all()", "udp", "dns"), NP("all()", "udp", "dns")}},
      {.name = "negated named ports use the positive selector of their side",
       .rule = {.action = "deny",
                .protocol = Protocol::FromNumber(132),
                .srcSelector = a,
                .dstSelector = b,
                .notSrcSelector = b,
                .notSrcPorts = std::vector{Named("s1")},
                .notDstPorts = std::vector{Named("d1"), Port{.minPort = 10, .maxPort = 20, .portName = {}}}},
       .src = {Sel(aNotB)},
       .dst = {Sel(b)},
       .notSrcNamed = {NP(aNotB, "sctp", "s1")},
       .notDstNamed = {NP(b, "sctp", "d1")},
       .sets = {NP(aNotB, "sctp", "s1"), NP(b, "sctp", "d1"), Sel(aNotB), Sel(b)}},
      {.name = "destination service: svc prefix, with ports",
       .rule = {.action = "allow", .dstService = "web", .dstServiceNamespace = "prod"},
       .dstIPPort = {Svc("prod/web")},
       .sets = {Svc("prod/web")}},
      {.name = "source service: svcnoport prefix, after the source selector's set",
       .rule = {.action = "allow", .srcSelector = a, .srcService = "web", .srcServiceNamespace = "prod"},
       .src = {Sel(a), SvcNoPort("prod/web")},
       .sets = {Sel(a), SvcNoPort("prod/web")}},
      {.name = "every kind at once, in the set order",
       .rule = {.action = "allow",
                .protocol = Protocol::FromName("tcp"),
                .srcSelector = a,
                .srcPorts = std::vector{Named("sp")},
                .srcService = "s",
                .srcServiceNamespace = "ns",
                .dstSelector = b,
                .dstPorts = std::vector{Named("dp"), Port::Single(443)},
                .dstService = "d",
                .dstServiceNamespace = "ns",
                .notSrcSelector = "c == 'z'",
                .notDstSelector = "has(d)"},
       .src = {SvcNoPort("ns/s")},
       .dst = {Sel("b == 'y' && !has(d)")},
       .dstIPPort = {Svc("ns/d")},
       .srcNamed = {NP("a == 'x' && !(c == 'z')", "tcp", "sp")},
       .dstNamed = {NP("b == 'y' && !has(d)", "tcp", "dp")},
       .dstPorts = {Port::Single(443)},
       .sets = {NP("a == 'x' && !(c == 'z')", "tcp", "sp"), NP("b == 'y' && !has(d)", "tcp", "dp"),
                SvcNoPort("ns/s"), Sel("b == 'y' && !has(d)"), Svc("ns/d")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ScannedRule scanned = RuleToParsedRule(row.rule);
    const ParsedRule& p = scanned.rule;
    EXPECT_EQ(p.srcIPSetIDs, row.src);
    EXPECT_EQ(p.dstIPSetIDs, row.dst);
    EXPECT_EQ(p.dstIPPortSetIDs, row.dstIPPort);
    EXPECT_EQ(p.notSrcIPSetIDs, row.notSrc);
    EXPECT_EQ(p.notDstIPSetIDs, row.notDst);
    EXPECT_EQ(p.srcNamedPortIPSetIDs, row.srcNamed);
    EXPECT_EQ(p.dstNamedPortIPSetIDs, row.dstNamed);
    EXPECT_EQ(p.notSrcNamedPortIPSetIDs, row.notSrcNamed);
    EXPECT_EQ(p.notDstNamedPortIPSetIDs, row.notDstNamed);
    // Named ports must be gone from this list, having moved to the named-port IDs: 443 and dp in
    // the rule leave 443 here.
    EXPECT_EQ(p.dstPorts, row.dstPorts);
    Strings sets;
    for (const IPSetData& s : scanned.ipSets) {
      sets.push_back(s.UniqueID());
    }
    // Compares order as well as content: named-port sets, source selector and service, destination
    // selector, destination service, then the negated selectors.
    EXPECT_EQ(sets, row.sets);
    EXPECT_EQ(p.action, row.rule.action);
    // No row sets the original text, so this shows that a notSrcSelector, folded or not, is not
    // written into it.
    EXPECT_EQ(p.originalNotSrcSelector, row.rule.originalNotSrcSelector);
  }
}

// The set records: selector, protocol and port name, service, dataplane type and text form.
TEST(RuleScanner, IPSetDataFields) {
  // The only port is a named one, so the destination selector gets no set of its own. That leaves
  // the named-port set first and the service set second.
  const ScannedRule scanned = RuleToParsedRule(model::Rule{.action = "allow",
                                                           .dstSelector = "app == 'web'",
                                                           .dstPorts = std::vector{Named("http")},
                                                           .dstService = "web",
                                                           .dstServiceNamespace = "prod",
                                                           .notDstSelector = "has(x)"});
  ASSERT_EQ(scanned.ipSets.size(), 2u);
  const IPSetData& np = scanned.ipSets[0];
  // The negated selector has been folded in, and the text is the canonical form with double quotes
  // and outer brackets.
  EXPECT_EQ(np.Selector()->String(), "(app == \"web\" && !has(x))");
  // A rule without a protocol gives kAny. kNone is kept for sets that are not named-port sets.
  EXPECT_EQ(np.NamedPortProtocol(), Proto::kAny);
  EXPECT_EQ(np.NamedPort(), "http");
  EXPECT_EQ(np.DataplaneProtocolType(), pb::IPSetUpdate::IP_AND_PORT);
  // The selector's own quotes are escaped inside the quoted text, while the port name and protocol
  // are written bare.
  EXPECT_EQ(np.String(), "IPSetData{selector:\"(app == \\\"web\\\" && !has(x))\", namedPort:http(any), uniqueID:\"" +
                             np.UniqueID() + "\"}");
  const IPSetData& svc = scanned.ipSets[1];
  // A service set has no selector, so code that handles sets of every kind must test for null
  // before using it.
  EXPECT_EQ(svc.Selector(), nullptr);
  EXPECT_EQ(svc.Service(), "prod/web");
  EXPECT_TRUE(svc.ServiceIncludePorts());
  EXPECT_EQ(svc.DataplaneProtocolType(), pb::IPSetUpdate::IP_AND_PORT);
  EXPECT_EQ(svc.String(), "IPSetData{service:\"prod/web\", serviceIncludePorts=true, uniqueID:\"" + svc.UniqueID() +
                              "\"}");
  // Without ports the members are plain addresses, so the type changes to NET along with the ID
  // prefix.
  EXPECT_EQ(IPSetData::ForService("prod/web", false).DataplaneProtocolType(), pb::IPSetUpdate::NET);
  const IPSetData sel = IPSetData::ForSelector(*selector::Parse("all()"));
  EXPECT_EQ(sel.DataplaneProtocolType(), pb::IPSetUpdate::NET);
  EXPECT_EQ(sel.UniqueID(), (*selector::Parse("all()"))->UniqueID());
  EXPECT_EQ(sel.String(), "IPSetData{selector:\"all()\", uniqueID:\"" + sel.UniqueID() + "\"}");

  // Rule selectors are expected to be validated earlier, so a parse failure here is raised as a
  // Panic and not returned as an error.
  EXPECT_THROW(RuleToParsedRule(model::Rule{.action = "allow", .srcSelector = "a == "}), Panic)
      << "a selector that does not parse was never validated";
}

// The set IDs equal an independent computation with hashlib: "<prefix>:" and the unpadded
// URL-safe base64 SHA-224 of "<prefix>:<content>", the content of a named-port set being the
// selector's ID, the protocol and the port name joined by ",".
TEST(RuleScanner, SetIDsMatchHashlib) {
  const std::string python = tests::PythonWith({"hashlib", "base64"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  // A named-port set hashes the selector's ID and not its text. This ID is taken from the C++
  // side, so Python recomputes only the outer hash for those sets.
  const std::string selID = Sel("app == 'web'");
  // Each set is paired with the script's input line, a prefix and the content separated by a
  // space. For "svc prod/web" the script hashes "svc:prod/web" and prints "svc:" followed by the
  // encoded digest.
  const std::vector<std::pair<IPSetData, std::string>> sets = {
      {IPSetData::ForNamedPort(*selector::Parse("app == 'web'"), Proto::kTCP, "http"), "n " + selID + ",tcp,http"},
      {IPSetData::ForNamedPort(*selector::Parse("app == 'web'"), Proto::kAny, "dns"), "n " + selID + ",any,dns"},
      {IPSetData::ForService("prod/web", true), "svc prod/web"},
      {IPSetData::ForService("prod/web", false), "svcnoport prod/web"},
  };
  std::string input;
  for (const auto& [set, line] : sets) {
    input += line + "\n";
  }
  // Splitting at the first space only keeps the content whole. A SHA-224 digest has 28 bytes,
  // which base64 encodes as 40 characters including two padding signs, so 38 remain after the
  // strip.
  const char* script = R"(
import sys, hashlib, base64
for line in sys.stdin.read().splitlines():
    prefix, content = line.split(' ', 1)
    text = prefix + ':' + content
    print(prefix + ':' + base64.urlsafe_b64encode(hashlib.sha224(text.encode()).digest()).decode().rstrip('='))
)";
  NEROVA_ASSERT_OK_AND_ASSIGN(tests::ProcessResult run,
                              tests::RunProcess({python, "-c", script}, {.stdinText = input}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The output ends with a newline, which would otherwise add an empty fifth entry to the four
  // IDs.
  Strings want = absl::StrSplit(run.out, '\n', absl::SkipEmpty());
  // The script prints one ID per input line in the same order, so equal sizes let the loop match
  // the two lists by index.
  ASSERT_EQ(want.size(), sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i].first.UniqueID(), want[i]) << sets[i].second;
  }
}

}  // namespace
}  // namespace nerova::tovak::calc
