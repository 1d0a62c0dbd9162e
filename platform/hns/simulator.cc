/*
 * Keeps the simulated service's state, one SimState, in memory or in a folder that several
 * processes can share, and runs calls against it. Reads and changes go through Transact, which
 * locks, loads and hands the state to a callback; changes to a folder's state last only if that
 * callback also ends in SaveLocked. Run adds what a service call needs on top: the hook, the
 * delay, injected failures, rollback, counting and logging. Snapshot, Mutate, AclsOf and the fault
 * setters use Transact without Run, so they are neither counted nor logged and meet no faults.
 */
#include "platform/hns/simulator.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/context/context.h"
#include "platform/hns/acl/evaluator.h"
#include "platform/hns/errors.h"
#include "platform/hns/simulator_internal.h"
#include "platform/os/file.h"
#include "platform/os/file_lock.h"
#include "platform/os/sim_root.h"

#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

namespace nerova::platform::hns {

namespace json = stdx::json;

using namespace internal;  // NOLINT: the simulator's own helpers

namespace {

// The lock is a file of its own, so saving state.json leaves the file being locked untouched.
constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kLockFile = "hns.lock";

}  // namespace

SimulatedHns::SimulatedHns(std::string stateDir, stdx::clock::Clock& clock)
    : stateDir_(std::move(stateDir)), clock_(clock), v1_(NewV1(*this)), v2_(NewV2(*this)), host_(NewHost(*this)) {}

SimulatedHns::~SimulatedHns() = default;

Result<std::unique_ptr<SimulatedHns>> SimulatedHns::Open(std::string stateDir, stdx::clock::Clock& clock) {
  // An empty folder name is how the class marks in-memory mode, so it is refused here rather than
  // silently giving a state that no other process sees.
  if (stateDir.empty()) {
    return Error::New("simulated hns: the state folder is empty");
  }
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  if (ec) {
    return Error::New(fmt::format("simulated hns: creating state folder {}: {}", stateDir, ec.message()));
  }
  auto sim = std::unique_ptr<SimulatedHns>(new SimulatedHns(std::move(stateDir), clock));
  // Reading once proves the folder is usable and the state file, if any, is whole.
  NEROVA_CHECK(sim->Snapshot());
  return sim;
}

Result<std::unique_ptr<SimulatedHns>> SimulatedHns::OpenFromEnv(const os::Env& env, stdx::clock::Clock& clock) {
  NEROVA_TRY(std::string root, os::SimulationRoot(env));
  return Open(root + "/hns", clock);
}

// Skips the check that Open makes, as there is no folder to read; the state starts as a default
// SimState and ends with the object.
std::unique_ptr<SimulatedHns> SimulatedHns::InMemory(stdx::clock::Clock& clock) {
  return std::unique_ptr<SimulatedHns>(new SimulatedHns("", clock));
}

Hns& SimulatedHns::GetHns() { return *v1_; }
Hcn& SimulatedHns::GetHcn() { return *v2_; }
HostInterfaces& SimulatedHns::Host() { return *host_; }

int64_t SimulatedHns::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

// Needs mu_ and the folder lock held, and a non-empty stateDir_. Only a missing file counts as a
// fresh state; another read error or a document that doesn't decode is returned, so that a later
// save can't overwrite it with defaults.
Result<SimState> SimulatedHns::LoadLocked() {
  const std::string path = stateDir_ + "/" + std::string(kStateFile);
  auto text = os::ReadFile(path);
  if (!text) {
    if (const auto* pe = errors::As<os::PathError>(text.error()); pe && pe->ErrnoValue() == ENOENT) {
      return SimState{};
    }
    return std::move(text).error();
  }
  auto state = json::Decode<SimState>(*text);
  if (!state) {
    return Error::Wrap(std::move(state).error(), fmt::format("simulated hns: reading {}", path));
  }
  return std::move(*state);
}

Result<void> SimulatedHns::SaveLocked(const SimState& state) {
  if (stateDir_.empty()) {
    // In memory mode Transact hands out memory_ itself, so the change is already in place and
    // copying is needed only for some other object.
    if (&state != &memory_) {
      memory_ = state;
    }
    return Ok();
  }
  NEROVA_TRY(std::string text, json::Encode(state));
  return os::WriteFileAtomic(stateDir_ + "/" + std::string(kStateFile), text, 0600);
}

// The body runs with mu_ held, and mu_ isn't recursive, so it must not call Snapshot, Mutate,
// Count or anything else that comes back here. In memory mode it edits the live state, and an
// error from it undoes nothing; in folder mode it edits a decoded copy that is dropped unless the
// body saves it.
Result<void> SimulatedHns::Transact(const std::function<Result<void>(SimState&)>& body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stateDir_.empty()) {
    return body(memory_);
  }
  // The lock file excludes the other processes, mu_ the other threads of this one.
  NEROVA_TRY(const os::FileLock folderLock, os::FileLock::Lock(stateDir_ + "/" + std::string(kLockFile)));
  NEROVA_TRY(SimState state, LoadLocked());
  return body(state);
}

Result<SimState> SimulatedHns::Snapshot() {
  SimState out;
  NEROVA_CHECK(Transact([&](SimState& state) -> Result<void> {
    out = state;
    return Ok();
  }));
  return out;
}

Result<void> SimulatedHns::Mutate(const std::function<void(SimState&)>& change) {
  return Transact([&](SimState& state) -> Result<void> {
    change(state);
    return SaveLocked(state);
  });
}

// Returns one of two kinds of error: the answer of the call itself, which is counted and logged,
// or a failure to lock, load, sleep or save, which takes the place of that answer.
Result<void> SimulatedHns::Run(Call& call, const std::function<Result<void>(SimState&)>& body) {
  {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard<std::mutex> lock(hookMu_);
      // Copied so that the hook runs with no lock held; it may then change the state or replace
      // the hook itself.
      hook = hook_;
    }
    if (hook) {
      hook(call.operation);
    }
  }
  int64_t delayMs = 0;
  NEROVA_CHECK(Transact([&](SimState& state) -> Result<void> {
    const auto& delays = state.faults.delayMs;
    for (const std::string_view key : {call.operation, std::string_view("*")}) {
      if (auto it = delays.find(std::string(key)); it != delays.end()) {
        // The longer of the two delays wins, they are not added: 50 for the operation and 200 for
        // "*" wait 200 ms. Starting from 0 makes negative entries count as none.
        delayMs = std::max(delayMs, it->second);
      }
    }
    return Ok();
  }));
  if (delayMs > 0) {
    // Waited outside the lock: a slow call does not hold up the others.
    NEROVA_CHECK(clock_.Sleep(Context::Background(), std::chrono::milliseconds(delayMs)));
  }
  Result<void> answer;
  // A second transaction loads the state afresh, so the faults and data that count are those
  // present after the wait.
  NEROVA_CHECK(Transact([&](SimState& state) -> Result<void> {
    ++state.counters[std::string(call.operation)];
    answer = Ok();
    for (auto it = state.faults.failures.begin(); it != state.faults.failures.end(); ++it) {
      FailRule& rule = *it;
      if ((rule.operation != "*" && rule.operation != call.operation) ||
          (!rule.object.empty() && !stdx::ascii::EqualsIgnoreCase(rule.object, call.object)) ||
          (!rule.bodyContains.empty() && call.body.find(rule.bodyContains) == std::string::npos)) {
        continue;
      }
      // A skipped match still lets later rules fail this call. With skip 2 and remaining 1, two
      // matching calls lower skip to 0 and the third fails. Rules behind the one that fails a call
      // are not reached, so their skip stays as it was.
      if (rule.skip > 0) {
        --rule.skip;
        continue;
      }
      answer = rule.code != 0 ? Error::Make<HnsError>(rule.code, std::string(call.operation), rule.message)
                              : Error::New(rule.message);
      // Erasing invalidates both the iterator and rule, which is why the answer is built first and
      // the loop is left right after. A negative remaining is never lowered, so such a rule stays.
      if (rule.remaining > 0 && --rule.remaining == 0) {
        state.faults.failures.erase(it);
      }
      break;
    }
    if (answer) {
      // The call works on a copy, so a call that fails half-way changes nothing. The call log,
      // which no call reads, stays out of the copy.
      std::vector<CallRecord> calls = std::exchange(state.calls, {});
      SimState work = state;
      answer = body(work);
      if (answer) {
        state = std::move(work);
      }
      state.calls = std::move(calls);
    }
    state.calls.push_back(CallRecord{static_cast<int64_t>(::getpid()), NowNs(), std::string(call.operation),
                                     call.object, call.body, answer ? "" : answer.error().Message()});
    TrimCallLog(state);
    // Saved for failed calls too, because the counter, the log entry and the used-up skip and
    // remaining numbers must survive them.
    return SaveLocked(state);
  }));
  return answer;
}

// The operation comes from the caller, and it is the name that faults, counters and the log see.
Result<void> SimulatedHns::DeleteEndpoint(std::string_view operation, std::string_view id) {
  Call call{operation, std::string(id), ""};
  return Run(call, [&](SimState& st) -> Result<void> {
    // Checked first because erase_if would quietly remove nothing and report success for an
    // unknown ID.
    if (FindEndpointById(st, id) == nullptr) {
      return EndpointNotFound("id", id);
    }
    std::erase_if(st.endpoints, [&](const SimEndpoint& e) { return stdx::ascii::EqualsIgnoreCase(e.endpoint.id, id); });
    return Ok();
  });
}

// Gives the endpoint's version 1 ACL documents first, then the HCN settings, each group in stored
// order. A policy whose type can't be read is passed over.
Result<std::vector<std::string>> SimulatedHns::AclsOf(std::string_view endpointId) {
  std::vector<std::string> out;
  NEROVA_CHECK(Transact([&](SimState& state) -> Result<void> {
    const SimEndpoint* e = FindEndpointById(state, endpointId);
    if (e == nullptr) {
      return EndpointNotFound("id", endpointId);
    }
    for (const json::RawJson& p : e->endpoint.policies.value_or(std::vector<json::RawJson>{})) {
      if (PolicyType(p.text).value_or("") == kAclType) {
        out.push_back(p.text);
      }
    }
    for (const StoredPolicy& p : e->hcnPolicies) {
      if (p.type == kAclType) {
        out.push_back(p.settings);
      }
    }
    return Ok();
  }));
  return out;
}

// Decodes the endpoint's ACL texts, brings both forms to one shape and evaluates the packet
// against the resulting set. One document that doesn't decode fails the whole verdict, and the
// number in the error is its place in the list from AclsOf.
Result<acl::Verdict> SimulatedHns::Verdict(std::string_view endpointId, const acl::Packet& packet) {
  NEROVA_TRY(const std::vector<std::string> documents, AclsOf(endpointId));
  std::vector<acl::HnsAclPolicy> policies;
  for (size_t i = 0; i < documents.size(); ++i) {
    auto policy = acl::DecodeAclPolicy(documents[i]);
    if (!policy) {
      return Error::Wrap(std::move(policy).error(), fmt::format("endpoint {}: ACL policy {}", endpointId, i));
    }
    // HCN's ACL settings carry no type and name the protocol in "Protocols".
    if (policy->type.empty()) {
      policy->type = std::string(acl::kAclType);
    }
    if (!policy->protocols.empty() && policy->protocol == 0) {
      uint16_t protocol = 0;
      const std::string& text = policy->protocols;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), protocol);
      // Only a text that is wholly one number fitting 16 bits is moved over: "6" becomes protocol
      // 6, while "6,17" stops at the comma and "70000" is out of range, so both stay in protocols.
      if (ec == std::errc() && end == text.data() + text.size()) {
        policy->protocol = protocol;
        policy->protocols.clear();
      }
    }
    policies.push_back(std::move(*policy));
  }
  NEROVA_TRY(const acl::AclSet set, acl::AclSet::New(policies));
  return set.Evaluate(packet);
}

// Failed calls count as well. A result of 0 can also mean that the state couldn't be read.
int64_t SimulatedHns::Count(std::string_view operation) {
  auto state = Snapshot();
  if (!state) {
    return 0;
  }
  auto it = state->counters.find(std::string(operation));
  return it == state->counters.end() ? 0 : it->second;
}

namespace {

// The values follow the declaration order of FailRule; remaining and skip have the same type, so
// swapping them would still compile.
FailRule RuleOf(const HnsFault& fault, int64_t remaining, int64_t skip) {
  return FailRule{std::string(fault.operation),
                  std::string(fault.object),
                  std::string(fault.bodyContains),
                  std::string(fault.message),
                  fault.code,
                  remaining,
                  skip};
}

}  // namespace

Result<void> SimulatedHns::FailNext(const HnsFault& fault, int64_t n) {
  // Must not reach the rule as it is, since a negative remaining means failing every call.
  if (n <= 0) {
    return Ok();
  }
  return Mutate([&](SimState& state) { state.faults.failures.push_back(RuleOf(fault, n, 0)); });
}

Result<void> SimulatedHns::FailNth(const HnsFault& fault, int64_t n) {
  if (n <= 0) {
    return Error::New(
        fmt::format("simulated hns: FailNth of {} needs a call number from 1, not {}", fault.operation, n));
  }
  // The n - 1 earlier matches are let through: n = 3 gives skip 2 and one failure, after which Run
  // removes the rule.
  return Mutate([&](SimState& state) { state.faults.failures.push_back(RuleOf(fault, 1, n - 1)); });
}

Result<void> SimulatedHns::FailAlways(const HnsFault& fault) {
  return Mutate([&](SimState& state) { state.faults.failures.push_back(RuleOf(fault, -1, 0)); });
}

// Replaces an earlier delay of the same operation; 0 ends it, though a delay under "*" still
// applies.
Result<void> SimulatedHns::SetDelay(std::string_view operation, int64_t ms) {
  return Mutate([&](SimState& state) { state.faults.delayMs[std::string(operation)] = ms; });
}

// An empty function removes the hook. A call that has already taken its copy still runs the old
// one.
void SimulatedHns::SetCallHookForTest(std::function<void(std::string_view operation)> hook) {
  std::lock_guard<std::mutex> lock(hookMu_);
  hook_ = std::move(hook);
}

}  // namespace nerova::platform::hns
