// A soak worker: assigns, releases and moves addresses through an engine, for its own host and
// for a host every worker shares, journaling each operation, until it is killed or has done
// its share. A counting wrapper around the backend can kill it right after its n-th write, so
// that kills fall between the steps of a protocol.
//
//   soak_worker --etcd=<url> | --kubeconfig=<path>  --worker=<n> --journal=<path> --seed=<s>
//               [--ops=<n>] [--kill-after-writes=<n>] [--live=<n>] [--deadline-ms=<n>]

#include "lib/apiconfig/config.h"
#include "lib/backend/client.h"
#include "lib/ipam/ipam_client.h"
#include "lib/std/context/context.h"
#include "tests/ipam/backends.h"
#include "tests/ipam/soak_journal.h"

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::tests::ipam {
namespace {

namespace api = nerova::backend::api;
namespace model = nerova::backend::model;

// Arguments that are not of the form "--name=value" are dropped without a message, and a repeated
// name keeps its last value. The split is at the first "=", so a value may hold more of them: for
// "--ops=50" eq is 5, the name is the three characters from index 2, "ops", and the value is "50".
std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--") && arg.find('=') != std::string_view::npos) {
      const size_t eq = arg.find('=');
      out[std::string(arg.substr(2, eq - 2))] = std::string(arg.substr(eq + 1));
    }
  }
  return out;
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> flags = Flags(argc, argv);
  const std::string worker = flags["worker"];
  const uint64_t seed = std::stoull(flags.contains("seed") ? flags["seed"] : "1");
  const int64_t ops = flags.contains("ops") ? std::stoll(flags["ops"]) : 0;
  const int64_t killAfter = flags.contains("kill-after-writes") ? std::stoll(flags["kill-after-writes"]) : 0;
  const size_t maxLive = flags.contains("live") ? std::stoul(flags["live"]) : 10;
  // The time each operation may take; none when not given.
  const int64_t deadlineMs = flags.contains("deadline-ms") ? std::stoll(flags["deadline-ms"]) : 0;

  apiconfig::NerovaAPIConfig config;
  if (flags.contains("etcd")) {
    config.spec.datastoreType = "etcdv3";
    config.spec.etcdConfig.etcdEndpoints = flags["etcd"];
  } else {
    config.spec.datastoreType = "kubernetes";
    config.spec.kubeConfig.kubeconfig = flags["kubeconfig"];
    config.spec.kubeConfig.k8sClientQPS = 10000;
    config.spec.kubeConfig.k8sClientBurst = 10000;
  }
  Result<api::ClientPtr> made = nerova::backend::NewClient(config);
  if (!made) {
    std::cerr << "soak worker: " << made.error() << "\n";
    return 2;
  }
  // Dies right after the killAfter-th write has been answered, between two protocol steps.
  api::ClientSharedPtr client = std::make_shared<CountingClient>(std::move(*made), [killAfter](int64_t writes) {
    // A killAfter of 0 turns the kill off. SIGKILL cannot be caught, so no destructor runs and no
    // End is journaled: an operation cut off here stays in the journal as a Begin alone.
    if (killAfter > 0 && writes >= killAfter) {
      ::raise(SIGKILL);
    }
  });
  // The engine gets a plain pointer to this object, so it is declared first and outlives the
  // engine. Its name equals hosts[0] below, which makes that host the worker's own.
  platform::os::FakeHostName hostName(std::string("soak-") + worker);
  nerova::ipam::IPAMClient engine(
      nerova::ipam::IPAMClientOptions{.client = client,
                                      .pools = std::make_shared<BackendPoolAccessor>(client),
                                      .reservations = std::make_shared<BackendReservations>(client),
                                      .hostNames = &hostName});

  // What earlier runs of this worker left live, by handle.
  const std::filesystem::path journalPath = flags["journal"];
  // Read back before the journal is opened for this run, and keyed anew by handle, since releases
  // and moves below look up and replace assignments by handle.
  std::map<std::string, SoakAssignment> live;
  for (const auto& [ip, a] : ReadSoakJournals({journalPath}).live) {
    live[a.handle] = a;
  }
  SoakJournal journal(journalPath);
  std::mt19937_64 random(seed);
  const std::vector<std::string> hosts = {"soak-" + worker, "soak-shared"};

  for (int64_t n = 0; ops == 0 || n < ops; ++n) {
    // Unique within a run because n grows: worker 3 with seed 7 starts at "w3-7-0". Handles are
    // built from it, so a later run on the same journal needs another seed to get fresh ones.
    const std::string id = fmt::format("w{}-{}-{}", worker, seed, n);
    stdx::context::CancelableContext bounded =
        deadlineMs > 0 ? stdx::context::WithTimeout(Context::Background(), std::chrono::milliseconds(deadlineMs))
                       : stdx::context::WithCancel(Context::Background());
    const Context& ctx = bounded.ctx;
    // One draw steers the whole iteration. With room left, 0 to 4 assign, 5 and 6 release by
    // handle, 7 and 8 release by address and 9 moves. Once live holds maxLive entries, 0 to 4
    // release by handle too, which makes that seven draws in ten.
    const int pick = static_cast<int>(random() % 10);
    if (live.size() < maxLive && (live.empty() || pick < 5)) {
      SoakOp op{.id = id, .kind = "assign", .handle = "pod-" + id, .host = hosts[random() % 2]};
      op.pod = op.handle;
      // Begin goes out before the engine is called, so that a kill in mid-operation still leaves a
      // record of what was under way.
      journal.Begin(op);
      nerova::ipam::AutoAssignResult got =
          engine.AutoAssign(ctx, {.num4 = 1,
                                  .handleID = op.handle,
                                  .attrs = nerova::ipam::OwnerAttributes{{"namespace", "soak"}, {"pod", op.pod}},
                                  .hostname = op.host,
                                  .hostReservedAttrIPv4s = nerova::ipam::WindowsHostReservedAttr(),
                                  .intendedUse = std::string(nerova::api::kIPPoolAllowedUseWorkload)});
      // Anything but exactly one address counts as a failure, even without an error, and nothing
      // enters live.
      if (got.error || !got.v4 || got.v4->ips.size() != 1) {
        journal.End(id, "err", got.error ? got.error->Message() : "no address");
        continue;
      }
      const std::string ip = got.v4->ips[0].ip.String();
      journal.End(id, "ok", ip);
      live[op.handle] = {.handle = op.handle, .ip = ip, .pod = op.pod, .host = op.host};
      continue;
    }
    auto it = live.begin();
    std::advance(it, static_cast<long>(random() % live.size()));
    const SoakAssignment a = it->second;
    // Taken out whatever the outcome. An operation that fails may have done part of its work, so
    // this run does not pick that assignment again. The copy in a is needed because erasing ends
    // the life of the map's element.
    live.erase(it);
    SoakOp op{.id = id, .handle = a.handle, .ip = a.ip, .pod = a.pod};
    Result<void> done;
    if (pick < 7) {
      op.kind = "releasehandle";
      journal.Begin(op);
      done = engine.ReleaseByHandle(ctx, a.handle);
    } else if (pick < 9) {
      op.kind = "releaseip";
      journal.Begin(op);
      const nerova::ipam::ReleaseOptions release{.address = a.ip, .handle = a.handle};
      nerova::ipam::ReleaseIPsResult got = engine.ReleaseIPs(ctx, {&release, 1});
      if (got.error) {
        done = *got.error;
      } else if (!got.unallocated.empty()) {
        done = Error::New("address was not allocated");
      }
    } else {
      op.kind = "move";
      op.toHandle = "moved-" + id;
      journal.Begin(op);
      // The address changes handle but stays with its pod, which is also the owner the engine is
      // told to expect. On success it returns to live under the new handle and can be picked
      // again.
      done = engine.MoveIPToHandle(ctx, net::MustParseIP(a.ip),
                                   {.toHandle = op.toHandle,
                                    .attrs = nerova::ipam::OwnerAttributes{{"namespace", "soak"}, {"pod", a.pod}},
                                    .expectedOwner = nerova::ipam::AttributeOwner{"soak", a.pod}});
      if (done) {
        live[op.toHandle] = {.handle = op.toHandle, .ip = a.ip, .pod = a.pod, .host = a.host};
      }
    }
    journal.End(id, done ? "ok" : "err", done ? "" : done.error().Message());
  }
  return 0;
}

}  // namespace
}  // namespace nerova::tests::ipam

int main(int argc, char** argv) { return nerova::tests::ipam::Run(argc, argv); }
