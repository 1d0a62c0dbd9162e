/*
 * Moves a node's host-local address files into the IPAM behind the resource client, as a sequence
 * that can be run again after a failure. Run fixes the order and stops at the first error; the
 * cluster information that DisableReadiness returns is carried through to EnableReadiness, which
 * writes it back. In between, MigrateUnderLock holds the store lock while MapPods builds a map
 * from pod IP to pod and MigrateEntry looks each file name up in it. Each claim is made before its
 * file is removed, and the folder goes last, so an interrupted run leaves enough on disk for the
 * next one to continue.
 */
#include "cni-plugin/pkg/upgrade/upgrade.h"

#include "api/cluster_information.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/internal/pkg/utils/workload.h"
#include "lib/apis/internalapi/node.h"
#include "lib/backend/api/client.h"
#include "lib/backend/k8s/kube_client.h"
#include "lib/errors/errors.h"
#include "lib/ipam/interface.h"
#include "lib/net/ip.h"
#include "lib/std/gofmt/format.h"
#include "platform/cni/hostlocal/store.h"
#include "platform/k8s/client/clientset.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/k8s/core/node.h"
#include "platform/k8s/core/pod.h"
#include "platform/log/log.h"
#include "platform/os/file.h"
#include "platform/os/file_lock.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace nerova::cni_plugin::upgrade {
namespace {

namespace log = platform::log;
namespace hostlocal = platform::cni::hostlocal;
namespace k8score = platform::k8s::core;
using stdx::gofmt::Errorf;
using namespace std::chrono_literals;

// The network whose pods the host-local folder served; pod handles are under its name.
constexpr std::string_view kNetworkName = "k8s-pod-network";
// The node name is appended, so node-1 claims its tunnel address under the handle
// "ipip-tunnel-addr-node-1".
constexpr std::string_view kTunnelHandlePrefix = "ipip-tunnel-addr-";
constexpr std::string_view kTunnelAddressType = "ipipTunnelAddress";
// Counts tries, not retries: five conflicting updates have four one-second pauses between them,
// and none after the last.
constexpr int kUpdateAttempts = 5;

bool IsConflict(const Error& err) { return errors::As<errors::ErrorResourceUpdateConflict>(err) != nullptr; }
bool IsAlreadyExists(const Error& err) { return errors::As<errors::ErrorResourceAlreadyExists>(err) != nullptr; }

// unlink that takes an absent file as removed.
Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::Make<platform::os::PathError>("remove", path, errno);
  }
  return Ok();
}

class Migration {
 public:
  // ctx, client and options are kept as references and must outlive the object, while the node
  // name is copied. The data folder is read from the paths once, so every step of a run works on
  // the same folder.
  Migration(const Context& ctx, clientv3::Interface& client, std::string_view nodeName, const MigrateOptions& options)
      : ctx_(ctx), client_(client), nodeName_(nodeName), options_(options), dataDir_(utils::Paths().hostLocalDataDir) {}

  Result<void> Run();

 private:
  // Both pauses and step hooks can fail, and callers pass that error on, so a sleep that returns
  // an error ends the run at that point.
  Result<void> Sleep(stdx::clock::Duration d) const {
    return options_.sleep ? options_.sleep(ctx_, d) : stdx::clock::RealClock().Sleep(ctx_, d);
  }
  Result<void> After(Step step) const { return options_.afterStep ? options_.afterStep(step) : Ok(); }

  // The Kubernetes client set behind the resource client.
  Result<platform::k8s::client::Clientset*> ClientSet() const;

  Result<void> EnsureTunnelAddress();
  Result<void> StoreTunnelAddress(const std::string& address);
  // True when the folder has an entry; an empty folder is removed (and the run then ends).
  Result<bool> FolderHasEntries();
  Result<api::ClusterInformation> DisableReadiness();
  Result<void> RemoveBinaries();
  Result<void> MigrateUnderLock(const hostlocal::Store& store);
  Result<std::map<std::string, k8score::Pod>> MapPods();
  Result<void> MigrateEntry(const hostlocal::Store& store, const std::string& name,
                            const std::map<std::string, k8score::Pod>& pods);
  Result<void> EnableReadiness(api::ClusterInformation info);
  void RemoveFolder();

  const Context& ctx_;
  clientv3::Interface& client_;
  const std::string nodeName_;
  const MigrateOptions& options_;
  const std::string dataDir_;
};

// Reaches the client set by casting the resource client to its backend accessor and that backend
// to the Kubernetes one. Another datastore, or a client set that was never filled in, gives an
// error. The returned pointer is borrowed from the backend, so callers must not delete it.
Result<platform::k8s::client::Clientset*> Migration::ClientSet() const {
  auto* accessor = dynamic_cast<backend::api::BackendAccessor*>(&client_);
  auto* kube = accessor == nullptr ? nullptr : dynamic_cast<backend::k8s::KubeClient*>(accessor->Backend().get());
  if (kube == nullptr || kube->ClientSet == nullptr) {
    return Error::New("the host-local migration needs the Kubernetes datastore");
  }
  return kube->ClientSet.get();
}

Result<void> Migration::Run() {
  log::Info("checking host-local IPAM data dir existence...");
  struct stat st {};
  // Only a missing folder means there is nothing to do. Other stat failures, such as a denied
  // permission, do not count as absence, and the run goes on.
  if (::stat(dataDir_.c_str(), &st) != 0 && errno == ENOENT) {
    log::Info("host-local IPAM data dir not found; no migration necessary, successfully exiting...");
    return Ok();
  }

  // Comes before the empty check, so a node whose folder exists but holds nothing still gets its
  // tunnel address.
  NEROVA_CHECK(EnsureTunnelAddress());
  NEROVA_CHECK(After(Step::kTunnelAddress));

  NEROVA_TRY(const bool hasEntries, FolderHasEntries());
  // Nothing to move: the run ends as a success before the cluster-wide readiness flag or the
  // executables are touched.
  if (!hasEntries) {
    return Ok();
  }
  NEROVA_CHECK(After(Step::kCheckEmpty));

  NEROVA_TRY(api::ClusterInformation info, DisableReadiness());
  NEROVA_CHECK(After(Step::kReadinessOff));

  NEROVA_CHECK(RemoveBinaries());
  NEROVA_CHECK(After(Step::kRemoveBinaries));

  // Removing an executable does not stop a process already started from it. The pause gives such a
  // process five seconds to finish before this run takes the lock and reads the files.
  NEROVA_CHECK(Sleep(5s));
  NEROVA_CHECK(After(Step::kPause));

  log::Info("acquiring lock on host-local IPAM");
  Result<hostlocal::Store> store = hostlocal::Store::Open(dataDir_);
  if (!store) {
    return Errorf("failed to initialize host-local IPAM: %s", store.error());
  }
  NEROVA_CHECK(MigrateUnderLock(*store));
  NEROVA_CHECK(After(Step::kUnlock));

  NEROVA_CHECK(EnableReadiness(std::move(info)));
  NEROVA_CHECK(After(Step::kReadinessOn));

  // Must stay after EnableReadiness. If the folder went first and the readiness update then
  // failed, the next run would find no folder, return success at once and leave the datastore
  // marked not ready.
  RemoveFolder();
  return Ok();
}

Result<void> Migration::EnsureTunnelAddress() {
  log::Info("retrieving node for IPIP tunnel address");
  Result<apis::internalapi::Node> node = client_.Nodes()->Get(ctx_, nodeName_, {});
  if (!node) {
    return Errorf("failed to get nerova node resource: %s", node.error());
  }
  // An address already on the node is kept as it is, which also makes this step a no-op on later
  // runs.
  if (node->spec.bgp && !node->spec.bgp->ipv4IPIPTunnelAddr.empty()) {
    return Ok();
  }
  log::Info("IPIP tunnel address not found, assigning...");
  NEROVA_TRY(platform::k8s::client::Clientset * clients, ClientSet());
  Result<k8score::Node> k8sNode = clients->Nodes().Get(ctx_, nodeName_);
  if (!k8sNode) {
    return Errorf("failed to get k8s node resource: %s", k8sNode.error());
  }
  const std::string& podCIDR = k8sNode->spec.podCIDR;
  Result<net::ParsedCIDR> parsed = net::ParseCIDR(podCIDR);
  if (!parsed) {
    return Errorf("PodCIDR %s did not parse successfully: %s", podCIDR, parsed.error());
  }
  if (parsed->net.Version() != 4) {
    log::Info("IPv6 podCIDR - no need to migrate IPIP address");
    return Ok();
  }
  const net::IP base = parsed->ip.To4();
  if (base.IsEmpty()) {
    return Errorf("cannot pick an IPv4 tunnel address from the given CIDR: %s", podCIDR);
  }
  const std::span<const uint8_t> bytes = base.Bytes();
  const net::IP tunnel = net::IP::V4(bytes[0], bytes[1], bytes[2], static_cast<uint8_t>(bytes[3] + 1));

  const ipam::OwnerAttributes attrs = {{"type", std::string(kTunnelAddressType)}, {"node", nodeName_}};
  Result<void> assigned = client_.IPAM()->AssignIP(
      ctx_, ipam::AssignIPArgs{.ip = tunnel,
                               .handleID = std::string(kTunnelHandlePrefix) + nodeName_,
                               .attrs = attrs,
                               .hostname = nodeName_});
  if (!assigned) {
    // An earlier run may have claimed the address and stopped before storing it on the node.
    // Taking "already exists" as success lets this run go on to the store step instead of failing
    // here each time.
    if (!IsAlreadyExists(assigned.error())) {
      return Errorf("failed to get add IPIP tunnel addr %s: %s", tunnel.String(), assigned.error());
    }
    log::Info("IPIP tunnel address already assigned in IPAM, continuing...");
  }
  NEROVA_CHECK(StoreTunnelAddress(tunnel.String()));
  log::WithField("ip", tunnel.String()).Info("Assigned IPIP tunnel address to node");
  return Ok();
}

Result<void> Migration::StoreTunnelAddress(const std::string& address) {
  std::optional<Error> conflict;
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    // The node is read again on every try, so the address is set on the latest copy and the change
    // that caused the conflict is not overwritten.
    Result<apis::internalapi::Node> node = client_.Nodes()->Get(ctx_, nodeName_, {});
    if (!node) {
      return Errorf("failed to get nerova node resource: %s", node.error());
    }
    if (!node->spec.bgp) {
      node->spec.bgp.emplace();
    }
    node->spec.bgp->ipv4IPIPTunnelAddr = address;
    clientv3::ObjectResult<apis::internalapi::Node> updated = client_.Nodes()->Update(ctx_, *node, {});
    if (updated) {
      return Ok();
    }
    // Only conflicts are worth another try; a different update error is returned at once. The loop
    // therefore runs out only when every try conflicted, and conflict is set when it is
    // dereferenced below.
    if (!IsConflict(*updated.error)) {
      return Errorf("failed to update node: %s", *updated.error);
    }
    log::Info("Encountered update conflict, retrying...");
    conflict = *updated.error;
    if (attempt + 1 < kUpdateAttempts) {
      NEROVA_CHECK(Sleep(1s));
    }
  }
  // The address is claimed in IPAM but not on the node: a later run stores it.
  return Errorf("failed to update node: %s", *conflict);
}

Result<bool> Migration::FolderHasEntries() {
  log::Info("checking if host-local IPAM data dir is empty...");
  DIR* dir = ::opendir(dataDir_.c_str());
  if (dir == nullptr) {
    return Errorf("failed to open host-local IPAM data dir dir: %s",
                  Error::Make<platform::os::PathError>("open", dataDir_, errno));
  }
  // readdir returns null both at the end of the folder and on an error, and only errno tells them
  // apart, so it has to be zero before the loop.
  errno = 0;
  const dirent* entry = nullptr;
  while ((entry = ::readdir(dir)) != nullptr) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      break;
    }
  }
  // Saved before closedir can change errno. A found entry counts as no error, whatever errno
  // holds.
  const int readErrno = entry == nullptr ? errno : 0;
  if (entry == nullptr && readErrno == 0) {
    ::closedir(dir);
    log::Info("host-local IPAM data dir empty; no migration necessary...");
    log::Info("removing host-local IPAM data directory...");
    // rmdir refuses a folder that is not empty, so a file created since the listing is not lost:
    // the run fails and the next one sees the file.
    if (::rmdir(dataDir_.c_str()) != 0 && errno != ENOENT) {
      Error err = Error::Make<platform::os::PathError>("remove", dataDir_, errno);
      log::WithField("error", err).Error("failed to remove host-local IPAM data dir directory");
      return err;
    }
    log::Info("successfully removed host-local IPAM data directory!");
    return false;
  }
  const bool closed = ::closedir(dir) == 0;
  const Error closeErr = Error::Make<platform::os::PathError>("close", dataDir_, closed ? 0 : errno);
  if (readErrno != 0) {
    const Error readErr = Error::Make<platform::os::PathError>("readdirent", dataDir_, readErrno);
    if (!closed) {
      return Errorf("failed to close host-local IPAM data dir directory on read failure: %s", readErr);
    }
    return Errorf("failed to read host-local IPAM data dir names: %s", readErr);
  }
  log::Info("host-local IPAM data dir is not empty, migrating...");
  if (!closed) {
    return Errorf("failed to close host-local IPAM data dir directory: %s", closeErr);
  }
  return true;
}

Result<api::ClusterInformation> Migration::DisableReadiness() {
  log::Info("setting datastore readiness to false");
  // The object step 12 writes back: the one this run stored, else the last one read that
  // someone else had already marked not ready.
  std::optional<api::ClusterInformation> current;
  std::optional<Error> conflict;
  for (int attempt = 0; attempt < kUpdateAttempts; ++attempt) {
    Result<api::ClusterInformation> info = client_.ClusterInformation()->Get(ctx_, "default", {});
    if (!info) {
      return Errorf("failed to fetch cluster information: %s", info.error());
    }
    // An unset flag counts as ready, so only an explicit false, for instance one left by an
    // earlier failed run, skips the update.
    if (info->spec.datastoreReady.has_value() && !*info->spec.datastoreReady) {
      current = std::move(*info);
      continue;
    }
    info->spec.datastoreReady = false;
    clientv3::ObjectResult<api::ClusterInformation> updated = client_.ClusterInformation()->Update(ctx_, *info, {});
    if (updated) {
      // EnableReadiness writes this object back without a fresh read, so the copy returned by the
      // update is preferred to the one sent; the sent copy is the fallback when none comes back.
      current = updated.object ? std::move(*updated.object) : std::move(*info);
      break;
    }
    if (!IsConflict(*updated.error)) {
      return Errorf("failed to disable cluster: %s", *updated.error);
    }
    log::Info("Encountered update conflict, retrying...");
    conflict = *updated.error;
    if (attempt + 1 < kUpdateAttempts) {
      NEROVA_CHECK(Sleep(1s));
    }
  }
  if (!current) {
    // Every attempt conflicted: nothing says the datastore is marked not ready.
    return Errorf("failed to disable cluster: %s", *conflict);
  }
  log::Info("successfully set datastore readiness to false");
  return std::move(*current);
}

Result<void> Migration::RemoveBinaries() {
  log::Info("removing cni binaries...");
  const std::string& binDir = utils::Paths().hostCNIBinDir;
  // An executable that is already gone counts as removed, so a rerun after a later failure passes
  // this step. If the first removal fails, the second is not tried.
  for (const std::string& binary : {binDir + "/nerova", binDir + "/host-local"}) {
    if (Result<void> removed = RemoveFile(binary); !removed) {
      return Errorf("failed to remove binary %s: %s", binary, removed.error());
    }
    log::WithField("binary", binary).Info("successfully removed cni binary!");
  }
  return Ok();
}

// Holds the store lock from before the pods are listed until the last file is handled. Once it is
// taken, each exit passes through release, directly or through failed, so a new early return here
// must do the same.
Result<void> Migration::MigrateUnderLock(const hostlocal::Store& store) {
  Result<platform::os::FileLock> lock = store.Lock(ctx_);
  if (!lock) {
    return Errorf("failed to acquire lock on host-local IPAM: %s", lock.error());
  }
  log::Info("successfully acquired lock on host-local IPAM");
  // A failed unlock is only logged: it neither replaces the error being returned nor turns a
  // finished migration into a failure.
  auto release = [&lock] {
    if (Result<void> unlocked = lock->Unlock(); !unlocked) {
      log::WithField("error", unlocked.error()).Error("failed to release lock on host local backend");
    } else {
      log::Info("successfully released lock on host-local backend!");
    }
  };
  auto failed = [&release](Error err) -> Result<void> {
    log::Info("releasing lock on host-local backend...");
    release();
    return err;
  };
  if (Result<void> done = After(Step::kLock); !done) {
    return failed(done.error());
  }

  Result<std::map<std::string, k8score::Pod>> pods = MapPods();
  if (!pods) {
    return failed(pods.error());
  }
  if (Result<void> done = After(Step::kMapPods); !done) {
    return failed(done.error());
  }

  log::Info("reading files from host-local IPAM data dir...");
  Result<std::vector<hostlocal::Entry>> entries = store.Entries();
  if (!entries) {
    return failed(Errorf("failed to read path %s: %s", store.Dir(), entries.error()));
  }
  if (Result<void> done = After(Step::kReadFiles); !done) {
    return failed(done.error());
  }

  for (const hostlocal::Entry& entry : *entries) {
    if (Result<void> migrated = MigrateEntry(store, entry.name, *pods); !migrated) {
      return failed(migrated.error());
    }
  }
  if (Result<void> done = After(Step::kMigrateFiles); !done) {
    return failed(done.error());
  }
  release();
  return Ok();
}

Result<std::map<std::string, k8score::Pod>> Migration::MapPods() {
  log::Info("mapping pod ips to pods...");
  NEROVA_TRY(platform::k8s::client::Clientset * clients, ClientSet());
  // The empty namespace lists pods of all namespaces, and the field selector narrows them to those
  // scheduled on this node.
  Result<k8score::PodList> list = clients->Pods("").List(ctx_, {.fieldSelector = "spec.nodeName=" + nodeName_});
  if (!list) {
    return Errorf("failed to list pods: %s", list.error());
  }
  std::map<std::string, k8score::Pod> pods;
  for (k8score::Pod& pod : list->items.value_or(std::vector<k8score::Pod>{})) {
    log::WithFields({{"pod", pod.metadata.name}, {"IP", pod.status.podIP}, {"namespace", pod.metadata.namespaceName}})
        .Info("mapping in pod");
    // Copied out first because the pod itself is moved into the map on the next line. Pods without
    // an IP share the empty key, which no file name matches; for a repeated IP the last pod listed
    // wins.
    std::string ip = pod.status.podIP;
    pods.insert_or_assign(std::move(ip), std::move(pod));
  }
  log::Info("successfully mapped pod ips to pods!");
  return pods;
}

Result<void> Migration::MigrateEntry(const hostlocal::Store& store, const std::string& name,
                                     const std::map<std::string, k8score::Pod>& pods) {
  log::WithField("file", name).Info("processing file...");
  const std::string path = store.PathOf(name);
  auto remove = [&]() -> Result<void> {
    if (Result<void> removed = store.Remove(name); !removed) {
      return Errorf("failed to remove file %s: %s", path, removed.error());
    }
    return Ok();
  };
  // Matches names such as last_reserved_ip.0. An address cannot contain these letters, so no
  // allocation file is dropped here.
  if (name.find("last") != std::string::npos) {
    log::Info("skipping and removing last reserved ip file...");
    NEROVA_CHECK(remove());
    log::Info("removed last reserved ip file");
    return Ok();
  }
  // The lock is held on this file during the loop, so it must stay. It also keeps the folder from
  // being empty: after a failure later in the run, the next one still gets past FolderHasEntries
  // and can turn readiness back on.
  if (name == hostlocal::kLockFileName) {
    log::Info("skipping the lock...");
    return Ok();
  }
  Result<net::ParsedCIDR> parsed = net::ParseCIDR(name + "/32");
  if (!parsed) {
    // A stray file must not stop every node's CNI for good: the folder's removal takes it.
    log::WithFields({{"file", name}, {"error", Errorf("failed to parse IP %s: %s", name, parsed.error())}})
        .Error("host-local IPAM data dir entry is not an address, skipping");
    return Ok();
  }
  // Read before the pod lookup, so an unreadable file ends the run even when its pod is gone.
  Result<hostlocal::Allocation> allocation = store.ReadAllocation(name);
  if (!allocation) {
    return Errorf("failed to read file %s: %s", path, allocation.error());
  }
  const auto pod = pods.find(name);
  if (pod == pods.end()) {
    log::WithField("ip", name).Info("pod not found for IP, deleting and continuing");
    return remove();
  }
  log::Info("assigning pod IP to Nerova IPAM...");
  const ipam::OwnerAttributes attrs = {
      {"node", nodeName_}, {"pod", pod->second.metadata.name}, {"namespace", pod->second.metadata.namespaceName}};
  // The container ID comes from the allocation file, not from the pod listed by Kubernetes, so the
  // claim is tied to the container that was given the address.
  const std::string handle = utils::GetHandleID(kNetworkName, allocation->containerID, pod->second.metadata.name);
  Result<void> assigned = client_.IPAM()->AssignIP(
      ctx_, ipam::AssignIPArgs{.ip = parsed->ip, .handleID = handle, .attrs = attrs, .hostname = nodeName_});
  if (!assigned) {
    // An address claimed by a run that stopped before removing the file comes back as already
    // assigned, seen either by error type or by message text. It is not a failure: control falls
    // through and the file is removed.
    if (!IsAlreadyExists(assigned.error()) &&
        assigned.error().Message().find("already assigned") == std::string::npos) {
      return Errorf("failed to assign IP to nerova backend: %s", assigned.error());
    }
    log::WithField("ip", name).Warning("pod IP already assigned, skipping");
  }
  log::Info("pod IP assigned in Nerova IPAM");
  log::Info("removing host-local allocation file");
  // Only after the claim. In the other order, a stop between the two would lose the sole record
  // that the address is in use.
  NEROVA_CHECK(remove());
  log::Info("successfully removed file");
  return Ok();
}

// Takes the object by value, sets the flag and updates once, without reading again or retrying.
// Any update error, a conflict included, ends the run with the folder still in place.
Result<void> Migration::EnableReadiness(api::ClusterInformation info) {
  log::Info("setting Nerova datastore readiness to true...");
  info.spec.datastoreReady = true;
  clientv3::ObjectResult<api::ClusterInformation> updated = client_.ClusterInformation()->Update(ctx_, info, {});
  if (!updated) {
    return Errorf("failed to re-enable cluster: %s", *updated.error);
  }
  log::Info("successfully set Nerova datastore readiness to true!");
  return Ok();
}

// Takes the lock file and any stray files with it. The datastore is already ready again, so a
// failure is logged and the run still succeeds; the error_code overload reports it without
// throwing.
void Migration::RemoveFolder() {
  log::Info("removing host-local IPAM data directory");
  std::error_code ec;
  std::filesystem::remove_all(dataDir_, ec);
  if (ec) {
    log::WithField("error", Error::Make<platform::os::PathError>("remove", dataDir_, ec.value()))
        .Error("failed to remove host-local IPAM data dir directory");
    return;
  }
  log::Info("successfully removed host-local IPAM data directory!");
}

}  // namespace

Result<void> Migrate(const Context& ctx, clientv3::Interface& client, std::string_view nodeName) {
  // Migration keeps a reference to the options; this temporary lives until the call returns, which
  // is long enough because the run finishes inside it.
  return Migrate(ctx, client, nodeName, MigrateOptions{});
}

Result<void> Migrate(const Context& ctx, clientv3::Interface& client, std::string_view nodeName,
                     const MigrateOptions& options) {
  return Migration(ctx, client, nodeName, options).Run();
}

}  // namespace nerova::cni_plugin::upgrade
