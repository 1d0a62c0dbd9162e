// Address management end to end: each scenario runs on the in-memory backend in both modes, on
// a real etcd and on the Kubernetes backend over the test API server in both backing groups.
// Each run writes a transcript of what the engine answered and of the stored records read back
// through the backend; every backend's transcript must equal the in-memory one of its datastore,
// and the two datastores' transcripts must agree but for the lines of the differences table.

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/keys.h"
#include "lib/errors/errors.h"
#include "lib/ipam/ipam_client.h"
#include "lib/net/ip.h"
#include "lib/net/prefix.h"
#include "tests/ipam/backends.h"
#include "tests/support/ipam/fakes.h"
#include "tests/support/ipam/invariants.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace nerova::ipam {
namespace {

namespace model = backend::model;
using tests::ipam::ScenarioBackend;
using tests::ipam::ScenarioBackendKind;

// Handed to the engine and backend calls throughout, including those ClaimRace makes from several
// threads at once. It is a background context, so it sets no deadline of its own.
const Context kCtx = Context::Background();

// Where the datastores differ by design. A transcript line of one of these starts with "~" and
// its entry's name; such lines are left out when the two datastores are compared.
enum class Difference {
  kIPAMHostKey,         // stored on etcd, unsupported on Kubernetes
  kAffinityListNoType,  // a list with no field set: "host" only on etcd, every type on Kubernetes
  kBlockListVersion,    // Kubernetes block lists ignore the IP version
  kMarkedBlocks,        // Kubernetes block lists hold blocks marked deleted
  kHandleCase,          // Kubernetes stores handle names lower-cased
};

// The name becomes the tag after "~" in a transcript line, so two entries must not share one. The
// switch has no default and handles each enumerator, which leaves "?" for a value outside the
// enum.
std::string_view DifferenceName(Difference d) {
  switch (d) {
    case Difference::kIPAMHostKey:
      return "ipam host key";
    case Difference::kAffinityListNoType:
      return "affinity list without a type";
    case Difference::kBlockListVersion:
      return "block list by IP version";
    case Difference::kMarkedBlocks:
      return "blocks marked deleted";
    case Difference::kHandleCase:
      return "handle name case";
  }
  return "?";
}

// Names the dynamic type behind err.Info(), because typeid applied to a reference to a polymorphic
// object looks at the object itself. Two errors with the same text but different types therefore
// give different transcript lines.
std::string ErrorKind(const Error& err) {
  const char* mangled = typeid(err.Info()).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A failed demangle falls back to the raw type name, which still tells types apart.
  std::string out = status == 0 && demangled != nullptr ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc, so it has to go back through free. The text
  // is already copied into out, and freeing a null pointer after a failure does nothing.
  std::free(demangled);
  return out;
}

// A datastore's not-found error carries that datastore's own cause ("<nil>" from etcd, the API
// server's status on Kubernetes); the kind and what was looked up are compared.
std::string Show(const Error& err) {
  std::string message = err.Message();
  if (dynamic_cast<const errors::ErrorResourceDoesNotExist*>(&err.Info()) != nullptr) {
    // Cuts the cause off, so "x with error: y" becomes "x". Without that marker find gives npos
    // and substr keeps the whole message.
    message = message.substr(0, message.find(" with error: "));
  }
  return fmt::format("error {}: {}", ErrorKind(err), message);
}
std::string Show(const Result<void>& r) { return r ? "ok" : Show(r.error()); }
std::string Show(const std::optional<Error>& err) { return err ? Show(*err) : "ok"; }

// Addresses keep the order the engine returned them in, so a backend that yields the same set in
// another order fails the comparison.
std::string Show(const std::vector<net::IP>& ips) {
  std::vector<std::string> out;
  for (const net::IP& ip : ips) {
    out.push_back(ip.String());
  }
  return "[" + absl::StrJoin(out, " ") + "]";
}

std::string Show(const std::vector<net::IPNet>& nets) {
  std::vector<std::string> out;
  for (const net::IPNet& n : nets) {
    out.push_back(n.String());
  }
  return "[" + absl::StrJoin(out, " ") + "]";
}

// Entries follow the map's own iteration order and are not sorted here, so equal maps must iterate
// alike for transcripts to agree. An empty map gives "{}", the same text callers write by hand
// where a map is absent.
template <class M>
std::string ShowMap(const M& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) {
    out.push_back(fmt::format("{}={}", k, v));
  }
  return "{" + absl::StrJoin(out, ",") + "}";
}

// Addresses, messages and the error all go into one line, so a request that got some addresses and
// also failed shows both. An absent v4 part reads "none", while an absent v6 part adds nothing.
std::string Show(const AutoAssignResult& got) {
  std::string out = "v4=";
  out += got.v4 ? Show(got.v4->ips) + " msgs=[" + absl::StrJoin(got.v4->msgs, "; ") + "]" : "none";
  out += got.v6 ? " v6=" + Show(got.v6->ips) : "";
  return out + " " + Show(got.error);
}

// Holds one backend's lines in the order they were added, and that order is compared too. Lines()
// is for comparing backends of one datastore, Common() for comparing the two datastores.
class Transcript {
 public:
  // A line passed here must not begin with "~", or Common() would drop it as a known difference.
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  // For example, kHandleCase with "handle stored as X" gives "~handle name case: handle stored as
  // X". Such a line is still compared between backends of the same datastore, through Lines().
  void Differs(Difference d, std::string line) { lines_.push_back(fmt::format("~{}: {}", DifferenceName(d), line)); }
  const std::vector<std::string>& Lines() const { return lines_; }
  // The lines both datastores give. Errors about a handle name the handle's object on
  // Kubernetes ("IPAMHandle(<id in lower case>)") and its key on etcd ("IPAMHandleKey(id=<id>)"):
  // the handle-name entry of the table; both read as "handle(<id in lower case>)" here.
  std::vector<std::string> Common() const {
    // Group 1 holds the id from the Kubernetes form and group 2 the id from the etcd form, and a
    // match sets exactly one of them. The id ends at the first ")", so handle names in scenarios
    // should not contain one. Being static, the expression is compiled once.
    static const std::regex kHandleNames(R"(IPAMHandle\(([^)]*)\)|IPAMHandleKey\(id=([^)]*)\))");
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line[0] == '~') {
        continue;
      }
      std::string common;
      auto last = line.cbegin();
      // last marks the end of the text already copied. "held by IPAMHandleKey(id=Web-Zero) now" is
      // built from "held by ", then "handle(web-zero)", then " now" after the loop.
      for (std::sregex_iterator it(line.begin(), line.end(), kHandleNames), end; it != end; ++it) {
        common.append(last, (*it)[0].first);
        std::string id = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
        // The unsigned char parameter matters: passing a negative char to std::tolower is
        // undefined.
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
        common += "handle(" + id + ")";
        last = (*it)[0].second;
      }
      // Copies what follows the last match, which is the whole line when nothing matched.
      common.append(last, line.cend());
      out.push_back(std::move(common));
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

// The stored IPAM records, read back through the backend.
void DumpStore(ScenarioBackend& b, const std::vector<std::string>& hosts, Transcript& t) {
  const bool k8s = b.GetDatastore() == tests::backend::Datastore::kKubernetes;
  Result<model::KVPairList> blocks = b.Client().List(kCtx, model::BlockListOptions{}, "");
  // A failed list becomes a transcript line and ends the dump. It is not a test failure by itself:
  // the comparison reports it when the reference transcript did not fail in the same way.
  if (!blocks) {
    t.Add("blocks: " + Show(blocks.error()));
    return;
  }
  std::vector<std::string> lines;
  for (const auto& kv : blocks->kvPairs) {
    const auto* key = kv->key.Get<model::BlockKey>();
    const auto* block = kv->value.Get<model::AllocationBlock>();
    // Get gives null when the key or value is of another type. The entry still leaves a line, so a
    // stray record shows up as a difference instead of vanishing.
    if (key == nullptr || block == nullptr) {
      lines.push_back("an entry that is no block");
      continue;
    }
    // This line goes straight into the transcript in list order, ahead of the sorted block lines
    // below, and the block's contents are left out.
    if (block->deleted) {
      t.Differs(Difference::kMarkedBlocks, "block " + key->cidr.String() + " marked deleted");
      continue;
    }
    // The sequence number starts from the clock, so only its presence is compared.
    std::string line =
        fmt::format("block {} affinity={} numbered={} free={}", key->cidr.String(), block->affinity.value_or("-"),
                    block->sequenceNumber != 0, block->unallocated ? block->unallocated->size() : 0);
    // Each position in allocations is an address's ordinal in the block and holds an index into
    // attributes, or nothing when free. Allocations of 0, none, 0 with attribute 0 owned by pod-1
    // add entries for ordinals 0 and 2, both naming pod-1.
    if (block->allocations) {
      for (size_t ordinal = 0; ordinal < block->allocations->size(); ++ordinal) {
        const std::optional<int64_t>& index = (*block->allocations)[ordinal];
        // Skips free ordinals and guards the access to attributes below. The cast turns a negative
        // index into a very large one, so the same bound rejects it.
        if (!index || !block->attributes || static_cast<size_t>(*index) >= block->attributes->size()) {
          continue;
        }
        const model::AllocationAttribute& a = (*block->attributes)[static_cast<size_t>(*index)];
        line += fmt::format(" {}:{}", ordinal, a.handleID.value_or("-"));
        if (a.activeOwnerAttrs) {
          line += ShowMap(*a.activeOwnerAttrs);
        }
        // The "/alt" prefix keeps an alternate owner from reading like an active one. An alternate
        // owner that is set but empty still shows, as "/alt{}".
        if (a.alternateOwnerAttrs) {
          line += "/alt" + ShowMap(*a.alternateOwnerAttrs);
        }
      }
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  for (std::string& l : lines) {
    t.Add(std::move(l));
  }
  // The scenarios' pools are all IPv4, so a list that honours the version counts no blocks here,
  // while one that ignores it counts the IPv4 blocks.
  Result<model::KVPairList> v6 = b.Client().List(kCtx, model::BlockListOptions{.ipVersion = 6}, "");
  t.Differs(Difference::kBlockListVersion,
            v6 ? fmt::format("{} blocks listed for IPv6", v6->kvPairs.size()) : Show(v6.error()));

  // The strings were moved into the transcript but the vector still has its elements. Without the
  // clear they would come out again among the handle lines.
  lines.clear();
  Result<model::KVPairList> handles = b.Client().List(kCtx, model::IPAMHandleListOptions{}, "");
  if (!handles) {
    t.Add("handles: " + Show(handles.error()));
    return;
  }
  for (const auto& kv : handles->kvPairs) {
    const auto* key = kv->key.Get<model::IPAMHandleKey>();
    const auto* handle = kv->value.Get<model::IPAMHandle>();
    // Unlike a block, a handle marked deleted is passed over without any line, so it cannot make
    // the datastores differ.
    if (key == nullptr || handle == nullptr || handle->deleted) {
      continue;
    }
    std::string id = key->handleID;
    if (k8s) {
      // Compared by their lower-case form; the stored case is the table's.
      std::string lower = id;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower != id) {
        t.Differs(Difference::kHandleCase, "handle stored as " + id);
      }
    }
    // Done for both datastores: a handle made as "web-Zero" reads "web-zero" in this line whether
    // or not the datastore kept its case.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    // The map pairs each block with the handle's count in it, so these lines can be read against
    // the ordinals in the block lines above.
    lines.push_back(fmt::format("handle {} {}", id, handle->block ? ShowMap(*handle->block) : "{}"));
  }
  std::sort(lines.begin(), lines.end());
  for (std::string& l : lines) {
    t.Add(std::move(l));
  }

  lines.clear();
  // Each type is asked for by name, because a list without a type means different things on the
  // two datastores. If one type fails to list, its error is recorded and the other is still read.
  for (std::string_view type : {kAffinityTypeHost, kAffinityTypeVirtual}) {
    Result<model::KVPairList> listed =
        b.Client().List(kCtx, model::BlockAffinityListOptions{.affinityType = std::string(type)}, "");
    if (!listed) {
      t.Add(fmt::format("{} affinities: {}", type, Show(listed.error())));
      continue;
    }
    for (const auto& kv : listed->kvPairs) {
      const auto* key = kv->key.Get<model::BlockAffinityKey>();
      const auto* value = kv->value.Get<model::BlockAffinity>();
      if (key == nullptr || value == nullptr || value->deleted) {
        continue;
      }
      lines.push_back(fmt::format("affinity {}:{} {} {}", type, key->host, key->cidr.String(), value->state));
    }
  }
  std::sort(lines.begin(), lines.end());
  for (std::string& l : lines) {
    t.Add(std::move(l));
  }
  // Just the count is recorded, and as a known difference, so it is checked between backends of
  // one datastore but not across the two.
  Result<model::KVPairList> untyped = b.Client().List(kCtx, model::BlockAffinityListOptions{}, "");
  t.Differs(
      Difference::kAffinityListNoType,
      untyped ? fmt::format("{} affinities listed with no field set", untyped->kvPairs.size()) : Show(untyped.error()));

  // Reads the host keys of the hosts in the setup, whether or not the scenario touched them. A key
  // that is found reads "stored" without its value.
  for (const std::string& host : hosts) {
    Result<model::KVPair> got = b.Client().Get(kCtx, model::IPAMHostKey{.host = host}, "");
    t.Differs(Difference::kIPAMHostKey, "ipam host " + host + ": " + (got ? std::string("stored") : Show(got.error())));
  }
}

// The handle doubles as the pod name in the owner attributes, so a scenario can name an address's
// owner from its handle alone, as MoveToAnotherHandle does. It is copied, not moved, because it is
// used twice.
AutoAssignArgs Pod(std::string host, std::string handle, int64_t num = 1) {
  return {.num4 = num,
          .handleID = handle,
          .attrs = OwnerAttributes{{"namespace", "default"}, {"pod", handle}},
          .hostname = std::move(host),
          .hostReservedAttrIPv4s = WindowsHostReservedAttr(),
          .intendedUse = std::string(api::kIPPoolAllowedUseWorkload)};
}

// The first address a request got, or the unspecified address when it got none.
net::IP First(const AutoAssignResult& got) { return got.v4 && !got.v4->ips.empty() ? got.v4->ips[0].ip : net::IP{}; }

// Fields can be replaced one at a time: ClaimRace sets pools and keeps both hosts. The default
// pool holds 256 addresses, which is four /26 blocks of 64.
struct Setup {
  std::vector<std::string> hosts = {"node-a", "node-b"};
  std::vector<std::pair<std::string, std::string>> pools = {{"default-ipv4", "10.0.0.0/24"}};
};

// Fails naming each line where got and want part.
void ExpectSameLines(const std::vector<std::string>& got, const std::vector<std::string>& want,
                     const std::string& what) {
  if (got == want) {
    return;
  }
  std::string shown;
  // Runs to the longer of the two lists, with "(none)" standing in on the shorter side. Lines are
  // paired by position, so one extra line early on shifts all that follow, and the first
  // difference reported is the one to look at.
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "(none)";
    const std::string w = i < want.size() ? want[i] : "(none)";
    if (g != w) {
      shown += fmt::format("\n  line {}:\n    got  {}\n    want {}", i, g, w);
    }
  }
  // A non-fatal failure, so the comparisons after this one still run.
  ADD_FAILURE() << what << ":" << shown;
}

using Scenario = std::function<void(ScenarioBackend&, Transcript&)>;

// Runs the scenario on every backend, each over an empty datastore, and compares.
void RunEverywhere(const Setup& setup, const Scenario& scenario) {
  std::map<ScenarioBackendKind, Transcript> transcripts;
  for (ScenarioBackendKind kind : tests::ipam::AllScenarioBackendKinds()) {
    SCOPED_TRACE(std::string(tests::ipam::ScenarioBackendName(kind)));
    Result<std::unique_ptr<ScenarioBackend>> made = tests::ipam::MakeScenarioBackend(kind);
    // When a missing etcd has skipped the test, the returned error is not reported as a failure as
    // well. Either way the function returns before any comparison, so transcripts already taken
    // are dropped.
    if (!made) {
      if (!::testing::Test::IsSkipped()) {
        ADD_FAILURE() << made.error();
      }
      return;
    }
    // The backend lives until the end of this iteration. Transcripts outlive it because they hold
    // plain strings, and a scenario must not keep an engine or a reference to b beyond its own
    // call.
    ScenarioBackend& b = **made;
    for (const std::string& host : setup.hosts) {
      // ASSERT_TRUE returns from RunEverywhere, so a failed setup also ends the run for the
      // remaining backends.
      ASSERT_TRUE(b.AddNode(host)) << host;
    }
    for (const auto& [name, cidr] : setup.pools) {
      ASSERT_TRUE(b.AddPool(tests::ipam::Pool(name, cidr))) << name;
    }
    Transcript& t = transcripts[kind];
    scenario(b, t);
    // Separates the engine's answers from the stored records, so a reported line can be placed on
    // one side or the other.
    t.Add("-- stored");
    DumpStore(b, setup.hosts, t);
    // Uses the default options, with none of the allowances for cut requests that the outage tests
    // pass, since each scenario has finished its calls by now.
    EXPECT_TRUE(tests::ipam::IPAMInvariantsHold(b.Client()));
  }
  auto reference = [&](ScenarioBackendKind kind) {
    return tests::ipam::ScenarioDatastore(kind) == tests::backend::Datastore::kEtcdV3
               ? ScenarioBackendKind::kInMemoryEtcd
               : ScenarioBackendKind::kInMemoryKubernetes;
  };
  // The in-memory transcripts meet themselves here and pass trivially. The lookup relies on both
  // in-memory kinds having run: operator[] would otherwise insert an empty transcript and compare
  // against that.
  for (const auto& [kind, t] : transcripts) {
    ExpectSameLines(t.Lines(), transcripts[reference(kind)].Lines(),
                    std::string(tests::ipam::ScenarioBackendName(kind)) + " against the in-memory reference");
  }
  // Comparing the two in-memory transcripts is enough, because the loop above has already held
  // each real backend to its own reference.
  ExpectSameLines(transcripts[ScenarioBackendKind::kInMemoryKubernetes].Common(),
                  transcripts[ScenarioBackendKind::kInMemoryEtcd].Common(),
                  "the Kubernetes datastore against etcd, but for the table");
}

// The last request cannot be met in full. pod-2 ties one of the pool's four blocks to node-b, and
// under strict affinity node-a is left with at most three, or 192 addresses, some of them taken or
// reserved, against the 200 asked for. The transcript records how the shortfall is reported.
TEST(IPAMScenarios, AssignmentRoad) {
  RunEverywhere({}, [](ScenarioBackend& b, Transcript& t) {
    auto engine = b.NewEngine();
    AutoAssignResult first = engine->AutoAssign(kCtx, Pod("node-a", "pod-1", 3));
    t.Add("assign pod-1: " + Show(first));
    t.Add("assign pod-2: " + Show(engine->AutoAssign(kCtx, Pod("node-b", "pod-2", 2))));
    Result<std::vector<net::IP>> byHandle = engine->IPsByHandle(kCtx, "pod-1");
    t.Add("pod-1 holds " + (byHandle ? Show(*byHandle) : Show(byHandle.error())));
    // A handle that was never assigned, so the transcript includes an error naming a handle, the
    // kind of text Common() brings to one form.
    Result<std::vector<net::IP>> none = engine->IPsByHandle(kCtx, "nobody");
    t.Add("nobody holds " + (none ? Show(*none) : Show(none.error())));
    Result<model::AllocationAttribute> attrs = engine->GetAssignmentAttributes(kCtx, First(first));
    t.Add("attributes: " +
          (attrs ? attrs->handleID.value_or("-") + (attrs->activeOwnerAttrs ? ShowMap(*attrs->activeOwnerAttrs) : "{}")
                 : Show(attrs.error())));
    // More than one block holds: the host claims further blocks, then the pool runs out.
    t.Add("assign big: " + Show(engine->AutoAssign(kCtx, Pod("node-a", "big", 200))));
  });
}

TEST(IPAMScenarios, ExplicitAssignmentIntoMissingBlock) {
  RunEverywhere({}, [](ScenarioBackend& b, Transcript& t) {
    auto engine = b.NewEngine();
    AssignIPArgs args{.ip = net::MustParseIP("10.0.0.200"),
                      .handleID = std::string("explicit"),
                      .attrs = OwnerAttributes{{"pod", "explicit"}},
                      .hostname = "node-a",
                      .hostReservedAttr = WindowsHostReservedAttr()};
    t.Add("assign 10.0.0.200: " + Show(engine->AssignIP(kCtx, args)));
    t.Add("again: " + Show(engine->AssignIP(kCtx, args)));
    // The first address of the block the earlier call used, asked for while hostReservedAttr is
    // set.
    args.ip = net::MustParseIP("10.0.0.192");
    t.Add("reserved 10.0.0.192: " + Show(engine->AssignIP(kCtx, args)));
    args.ip = net::MustParseIP("192.168.9.9");
    t.Add("outside every pool: " + Show(engine->AssignIP(kCtx, args)));
  });
}

// Several engines of one host assign at once into a pool of one block: one claim wins and
// every request gets its own address.
TEST(IPAMScenarios, ClaimRace) {
  // The pool is a single /26 of 64 addresses, so six requests fit, but there is just one block for
  // the engines to compete for.
  RunEverywhere({.pools = {{"small", "10.1.0.0/26"}}}, [](ScenarioBackend& b, Transcript& t) {
    constexpr int kTasks = 6;
    // Sized before the threads start and not resized after, so each thread can write its own slot
    // without a lock.
    std::vector<AutoAssignResult> got(kTasks);
    {
      // Leaving this scope joins the threads, which must happen before got is read below.
      std::vector<std::jthread> tasks;
      for (int i = 0; i < kTasks; ++i) {
        tasks.emplace_back(
            [&, i] { got[i] = b.NewEngine()->AutoAssign(kCtx, Pod("node-a", fmt::format("race-{}", i))); });
      }
    }
    std::set<std::string> addresses;
    int failed = 0;
    for (const AutoAssignResult& r : got) {
      failed += r.error ? 1 : 0;
      if (r.v4 && r.v4->ips.size() == 1) {
        addresses.insert(r.v4->ips[0].ip.String());
      }
    }
    // Counts are recorded instead of addresses, because which request gets which address changes
    // from run to run. A duplicate would shrink the set and show as fewer than six.
    t.Add(fmt::format("{} distinct addresses, {} failures", addresses.size(), failed));
    // The race's winners are arbitrary; releasing them leaves what is comparable.
    auto engine = b.NewEngine();
    for (int i = 0; i < kTasks; ++i) {
      t.Add(fmt::format("release race-{}: ", i) + Show(engine->ReleaseByHandle(kCtx, fmt::format("race-{}", i))));
    }
  });
}

// Strict affinity puts the pods of node-a and node-b in different blocks, so the single ReleaseIPs
// call has to work across blocks and report on all of its entries together.
TEST(IPAMScenarios, GuardedReleaseAcrossBlocks) {
  RunEverywhere({}, [](ScenarioBackend& b, Transcript& t) {
    auto engine = b.NewEngine();
    const net::IP a = First(engine->AutoAssign(kCtx, Pod("node-a", "pod-a")));
    const net::IP b2 = First(engine->AutoAssign(kCtx, Pod("node-b", "pod-b")));
    const net::IP c = First(engine->AutoAssign(kCtx, Pod("node-b", "pod-c")));
    // Four cases in one call: a matching handle, a handle that does not own the address, no handle
    // at all, and an address the scenario did not ask for by name.
    const std::vector<ReleaseOptions> options = {{.address = a.String(), .handle = "pod-a"},
                                                 {.address = b2.String(), .handle = "someone-else"},
                                                 {.address = c.String()},
                                                 {.address = "10.0.0.130"}};
    ReleaseIPsResult released = engine->ReleaseIPs(kCtx, options);
    std::vector<std::string> shown;
    for (const ReleaseOptions& r : released.released) {
      shown.push_back(r.address + "/" + r.handle);
    }
    // Sorting hides the order in which the engine reports releases. The unallocated list goes in
    // as returned, so its order is compared.
    std::sort(shown.begin(), shown.end());
    t.Add("unallocated " + Show(released.unallocated) + " released [" + absl::StrJoin(shown, " ") + "] " +
          Show(released.error));
  });
}

// The capital in "web-Zero" brings the datastores' handling of handle case into play. web-one is
// not released, so the stored records also show whether the release stayed within its own handle.
TEST(IPAMScenarios, ReleaseByHandle) {
  RunEverywhere({}, [](ScenarioBackend& b, Transcript& t) {
    auto engine = b.NewEngine();
    t.Add("assign: " + Show(engine->AutoAssign(kCtx, Pod("node-a", "web-Zero", 2))));
    t.Add("assign other: " + Show(engine->AutoAssign(kCtx, Pod("node-a", "web-one", 1))));
    Result<std::vector<net::IP>> held = engine->IPsByHandle(kCtx, "web-Zero");
    t.Add("web-Zero holds " + (held ? Show(*held) : Show(held.error())));
    t.Add("release: " + Show(engine->ReleaseByHandle(kCtx, "web-Zero")));
    t.Add("again: " + Show(engine->ReleaseByHandle(kCtx, "web-Zero")));
  });
}

// The two guarded moves that should be refused come first, and the good move then needs the
// address still under vm-old. A refusal that changed the record would show in the later lines.
TEST(IPAMScenarios, MoveToAnotherHandle) {
  RunEverywhere({}, [](ScenarioBackend& b, Transcript& t) {
    auto engine = b.NewEngine();
    const net::IP ip = First(engine->AutoAssign(kCtx, Pod("node-a", "vm-old")));
    // A live migration: the same owner, now on another node, under the target's handle.
    const MoveOptions move{.toHandle = "vm-new",
                           .attrs = OwnerAttributes{{"namespace", "default"}, {"pod", "vm-old"}, {"node", "node-b"}},
                           .expectedOwner = AttributeOwner{"default", "vm-old"}};
    // A copy of move with one field changed, so the answer can be put down to that field alone.
    MoveOptions wrongHandle = move;
    wrongHandle.expectedHandle = "nobody";
    t.Add("wrong expected handle: " + Show(engine->MoveIPToHandle(kCtx, ip, wrongHandle)));
    MoveOptions wrongOwner = move;
    wrongOwner.expectedOwner = AttributeOwner{"default", "someone"};
    t.Add("wrong expected owner: " + Show(engine->MoveIPToHandle(kCtx, ip, wrongOwner)));
    t.Add("move: " + Show(engine->MoveIPToHandle(kCtx, ip, move)));
    Result<std::vector<net::IP>> oldHeld = engine->IPsByHandle(kCtx, "vm-old");
    Result<std::vector<net::IP>> newHeld = engine->IPsByHandle(kCtx, "vm-new");
    t.Add("vm-old holds " + (oldHeld ? Show(*oldHeld) : Show(oldHeld.error())));
    t.Add("vm-new holds " + (newHeld ? Show(*newHeld) : Show(newHeld.error())));
    t.Add("unassigned: " + Show(engine->MoveIPToHandle(kCtx, net::MustParseIP("10.0.0.240"), move)));
  });
}

// Two writers set the alternate owner, each requiring it empty: the second finds it taken.
TEST(IPAMScenarios, OwnerChangeAgainstAConcurrentWriter) {
  // The calls run one after the other on one thread, which fixes the outcome and keeps the
  // transcript comparable. The stored block line then shows whose write held: "/alt{pod=target}"
  // is the second writer's.
  RunEverywhere({}, [](ScenarioBackend& b, Transcript& t) {
    auto first = b.NewEngine();
    auto second = b.NewEngine();
    const net::IP ip = First(first->AutoAssign(kCtx, Pod("node-a", "vmi")));
    const OwnerAttributePreconditions emptyAlternate{.verifyAlternateOwnerEmpty = true};
    t.Add("second writer: " +
          Show(second->SetOwnerAttributes(kCtx, ip, "vmi", {.alternateOwnerAttrs = OwnerAttributes{{"pod", "target"}}},
                                          emptyAlternate)));
    t.Add("first writer: " +
          Show(first->SetOwnerAttributes(kCtx, ip, "vmi", {.alternateOwnerAttrs = OwnerAttributes{{"pod", "other"}}},
                                         emptyAlternate)));
    // No precondition is passed, so the handle is the one guard on this call. Were it ignored, the
    // alternate owner would be gone from the stored record.
    t.Add("wrong handle: " +
          Show(first->SetOwnerAttributes(kCtx, ip, "not-vmi", {.clearAlternateOwner = true}, std::nullopt)));
  });
}

// node-a asks for a /25, which is two /26 blocks, and node-b then asks for the whole /24 of four.
// Two of node-b's four overlap node-a's, so its result has both claimed and failed entries.
TEST(IPAMScenarios, AffinitiesAndHostRemoval) {
  RunEverywhere({}, [](ScenarioBackend& b, Transcript& t) {
    auto engine = b.NewEngine();
    const AffinityConfig a{.affinityType = std::string(kAffinityTypeHost), .host = "node-a"};
    const AffinityConfig bHost{.affinityType = std::string(kAffinityTypeHost), .host = "node-b"};
    ClaimAffinityResult claimed = engine->ClaimAffinity(kCtx, net::MustParseCIDR("10.0.0.0/25"), a);
    t.Add("claim a: " + Show(claimed.claimed) + " failed " + Show(claimed.failed) + " " + Show(claimed.error));
    claimed = engine->ClaimAffinity(kCtx, net::MustParseCIDR("10.0.0.0/24"), bHost);
    t.Add("claim b: " + Show(claimed.claimed) + " failed " + Show(claimed.failed) + " " + Show(claimed.error));
    t.Add("upgrade a: " + Show(engine->UpgradeHost(kCtx, "node-a")));
    t.Add("assign on a: " + Show(engine->AutoAssign(kCtx, Pod("node-a", "pod-a"))));
    // The last argument demands an empty block. pod-a's address sits in one of node-a's two
    // blocks, so this call and the next meet one block in use and one empty.
    t.Add("release a's first, must be empty: " +
          Show(engine->ReleaseAffinity(kCtx, net::MustParseCIDR("10.0.0.0/26"), "node-a", true)));
    t.Add("release a's second: " +
          Show(engine->ReleaseAffinity(kCtx, net::MustParseCIDR("10.0.0.64/26"), "node-a", true)));
    t.Add("release b's: " + Show(engine->ReleaseHostAffinities(kCtx, bHost, false)));
    // DumpStore reads both hosts' keys after the scenario, so on etcd the effect of these removals
    // shows in the "~ipam host key" lines.
    t.Add("remove host a: " + Show(engine->RemoveIPAMHost(kCtx, a)));
    t.Add("remove host b: " + Show(engine->RemoveIPAMHost(kCtx, bHost)));
  });
}

// The second pool, a /25 of 128 addresses, gives the utilization report more than one pool to list
// and something for the pool filter to choose.
TEST(IPAMScenarios, EnsureBlockAndUtilization) {
  RunEverywhere(
      {.pools = {{"default-ipv4", "10.0.0.0/24"}, {"second", "10.2.0.0/25"}}}, [](ScenarioBackend& b, Transcript& t) {
        auto engine = b.NewEngine();
        const BlockArgs args{.hostname = "node-a", .hostReservedAttrIPv4s = WindowsHostReservedAttr()};
        // The second round asks again once node-a already has a block, so the transcript shows
        // whether the same block comes back or another is claimed.
        for (int round = 0; round < 2; ++round) {
          Result<EnsureBlockResult> ensured = engine->EnsureBlock(kCtx, args);
          t.Add("ensure: " + (ensured ? (ensured->v4 ? ensured->v4->String() : "none") : Show(ensured.error())));
        }
        t.Add("assign: " + Show(engine->AutoAssign(kCtx, Pod("node-b", "pod-b", 5))));
        // The first arguments name no pool and the second name one, so both the unfiltered and the
        // filtered report are recorded.
        for (const GetUtilizationArgs& u : {GetUtilizationArgs{}, GetUtilizationArgs{.pools = {"second"}}}) {
          Result<std::vector<PoolUtilization>> got = engine->GetUtilization(kCtx, u);
          if (!got) {
            t.Add("utilization: " + Show(got.error()));
            continue;
          }
          // Pools and their blocks are written in the order the engine returns them, unsorted, so
          // that order is part of what the backends must agree on.
          for (const PoolUtilization& p : *got) {
            t.Add(fmt::format("pool {} {} capacity={} inUse={} reserved={} available={}", p.name, p.cidr.String(),
                              p.capacity, p.inUse, p.reserved, p.available));
            for (const BlockUtilization& bu : p.blocks) {
              t.Add(fmt::format("  block {} capacity={} inUse={} reserved={} available={}", bu.cidr.String(),
                                bu.capacity, bu.inUse, bu.reserved, bu.available));
            }
          }
        }
      });
}

}  // namespace
}  // namespace nerova::ipam
