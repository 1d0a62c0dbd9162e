/*
 * Assigns addresses to pod sandboxes on CNI ADD and releases them on DEL, through the IPAM engine
 * of the resource client. Both commands parse the configuration, derive the sandbox's identifiers
 * and pick a handle, the key addresses are recorded under; DEL must arrive at the handle ADD used.
 * ADD first tries to reuse the addresses of a persistent virtual machine, then takes the requested
 * address or draws one per wanted family from pools. Assignment on those two paths and release on
 * DEL run under the host-wide lock, with a deadline that starts once the wait for it is over.
 * Clients and Kubernetes objects come from the context's lookups when present.
 */
#include "cni-plugin/pkg/ipamplugin/ipam.h"

#include "cni-plugin/internal/pkg/utils/ipam.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/ipamplugin/vm.h"
#include "cni-plugin/pkg/k8s/k8s.h"
#include "lib/errors/errors.h"
#include "lib/ipam/handles.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/gotime.h"
#include "lib/winutils/winutils.h"
#include "platform/cni/error.h"
#include "platform/k8s/client/status_error.h"
#include "platform/k8s/client/typed_client.h"
#include "platform/os/dirs.h"
#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

namespace nerova::cni_plugin::ipamplugin {
namespace {

namespace cni = platform::cni;
namespace gofmt = stdx::gofmt;
namespace k8s = platform::k8s;
namespace log = platform::log;
using namespace std::chrono_literals;

// Bounds the engine work done while the host-wide lock is held, so one stuck call cannot keep
// other holders waiting for longer than this.
constexpr auto kEngineDeadline = 90s;
// Bounds each pool resolution, and separately the clean-up after a one-family assignment.
constexpr auto kPoolDeadline = 30s;

// Wall-clock time, not a steady clock, because the value is stored in owner attributes and later
// compared by other ADD runs.
gofmt::TimeNs Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Guards MutableBuilders(). As a function-local static it is built on first use, so it does not
// depend on the initialization order of other globals.
std::mutex& BuildersMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to shared state, so the caller must hold BuildersMutex() for as long as it
// uses it.
KubernetesBuilders& MutableBuilders() {
  // The clients of the configuration's Kubernetes access, as the CNI plugin's pod add makes them.
  static KubernetesBuilders builders{
      .newK8sClient = [](const types::NetConf& conf) { return cni_plugin::k8s::NewK8sClient(conf); },
      .newKubeVirtClient = [](const types::NetConf& conf) { return cni_plugin::k8s::NewKubeVirtClient(conf); },
  };
  return builders;
}

// The IP as the engine's address type.
net::IP ToNetIP(const cni::args::IP& ip) { return net::MustParseIP(ip.String()); }

// The address with a full-length mask ("/32" or "/128").
std::string HostNetwork(const net::IP& ip) { return ip.Network().String(); }

// Renders addresses for the log; a family with no assignment object prints like one with an empty
// list.
std::string ListText(const std::optional<ipam::IPAMAssignments>& got) {
  std::vector<std::string> ips;
  if (got) {
    for (const net::IPNet& ip : got->ips) ips.push_back(ip.String());
  }
  return gofmt::Sprintf("%v", ips);
}

// Releases every address of got, for the failure of the other family.
void ReleaseOneSided(const Context& ctx, ipam::Interface& engine, const ipam::IPAMAssignments& got,
                     std::string_view family, std::string_view otherFamily) {
  log::Infof("Assigned %s addresses but failed to assign %s addresses. Releasing %d %s addresses", family,
             otherFamily, got.ips.size(), family);
  std::vector<ipam::ReleaseOptions> options;
  for (const net::IPNet& ip : got.ips) options.push_back({.address = ip.ip.String()});
  // WithoutCancel detaches the release from the request: if the ADD was cancelled or ran out of
  // time, the addresses still have to be given back. The new timeout keeps the detached call
  // bounded.
  auto [releaseCtx, cancel] = stdx::context::WithTimeout(stdx::context::WithoutCancel(ctx), kPoolDeadline);
  ipam::ReleaseIPsResult released = engine.ReleaseIPs(releaseCtx, options);
  cancel();
  // A failed release is only logged, since the caller goes on to report the assignment failure
  // that led here.
  if (released.error) {
    std::vector<std::string> texts;
    for (const auto& o : options) texts.push_back(gofmt::Sprintf("{Address:%s Handle: SequenceNumber:<nil>}", o.address));
    log::Errorf("Error releasing %s addresses %+v on %s address assignment failure: %s", family, texts, otherFamily,
                *released.error);
  }
}

std::string_view VersionFamily(int version) { return version == 4 ? "IPv4" : "IPv6"; }

}  // namespace

// One shared static value, so that callers can recognize it with SameAs instead of comparing text.
// Del relies on this to treat a deleted pod as success.
const Error& PodNotFoundError() {
  static const Error podNotFound = Error::New("pod not found");
  return podNotFound;
}

// Hands out a copy made under the lock, so a builder runs after the mutex is released and a slow
// client construction does not block SetKubernetesBuilders.
KubernetesBuilders Builders() {
  std::lock_guard lock(BuildersMutex());
  return MutableBuilders();
}

void SetKubernetesBuilders(KubernetesBuilders builders) {
  std::lock_guard lock(BuildersMutex());
  MutableBuilders() = std::move(builders);
}

Result<std::shared_ptr<clientv3::Interface>> NerovaClientFor(const Context& ctx, const types::NetConf& conf) {
  // Prefers the client the context carries, which spares building another one for the same
  // request.
  if (const utils::SandboxLookups* lookups = utils::SandboxLookupsOf(ctx); lookups && lookups->nerovaClient) {
    return lookups->nerovaClient;
  }
  NEROVA_TRY(clientv3::InterfacePtr client, utils::CreateClient(conf));
  return std::shared_ptr<clientv3::Interface>(std::move(client));
}

Result<std::shared_ptr<k8s::client::Clientset>> K8sClientFor(const Context& ctx, const log::Entry&,
                                                             const types::NetConf& conf) {
  if (const utils::SandboxLookups* lookups = utils::SandboxLookupsOf(ctx); lookups && lookups->k8sClient) {
    return lookups->k8sClient;
  }
  // The builders are read at call time, so a replacement made earlier by SetKubernetesBuilders
  // takes effect here.
  return Builders().newK8sClient(conf);
}

Result<std::shared_ptr<const k8s::core::Pod>> GetPod(const Context& ctx, const utils::WEPIdentifiers& ids,
                                                     const log::Entry& logger, const types::NetConf& conf) {
  if (const utils::SandboxLookups* lookups = utils::SandboxLookupsOf(ctx); lookups && lookups->pod) {
    return lookups->pod;
  }
  NEROVA_TRY(std::shared_ptr<k8s::client::Clientset> client, K8sClientFor(ctx, logger, conf));
  Result<k8s::core::Pod> pod = client->Pods(ids.namespaceName).Get(ctx, ids.pod);
  if (!pod) {
    // Only a "not found" answer becomes the shared value. Other API errors pass through unchanged,
    // so an unreachable API server is not mistaken for a deleted pod.
    if (k8s::client::IsNotFound(pod.error())) {
      return PodNotFoundError();
    }
    return std::move(pod).error();
  }
  return std::shared_ptr<const k8s::core::Pod>(std::make_shared<k8s::core::Pod>(std::move(*pod)));
}

Result<std::shared_ptr<const k8s::core::Namespace>> GetNamespace(const Context& ctx, std::string_view name,
                                                                 const log::Entry& logger,
                                                                 const types::NetConf& conf) {
  // An empty name is a success holding a null pointer, so callers must test the pointer as well as
  // the result.
  if (name.empty()) {
    return std::shared_ptr<const k8s::core::Namespace>();
  }
  // The lookups' namespace is returned without comparing it with name; the lookups are expected to
  // belong to the same sandbox.
  if (const utils::SandboxLookups* lookups = utils::SandboxLookupsOf(ctx); lookups && lookups->namespaceObject) {
    return lookups->namespaceObject;
  }
  NEROVA_TRY(std::shared_ptr<k8s::client::Clientset> client, K8sClientFor(ctx, logger, conf));
  NEROVA_TRY(k8s::core::Namespace ns, client->Namespaces().Get(ctx, name));
  return std::shared_ptr<const k8s::core::Namespace>(std::make_shared<k8s::core::Namespace>(std::move(ns)));
}

// The marker file's existence is the whole record of the upgrade. To force another run on this
// host, the file has to be removed.
Result<void> MaybeUpgradeIPAM(const Context& ctx, ipam::Interface& engine, std::string_view nodeName) {
  const std::string& marker = utils::Paths().ipamUpgradedFile;
  struct stat status {};
  if (::stat(marker.c_str(), &status) == 0) {
    return Ok();
  }
  if (Result<void> upgraded = engine.UpgradeHost(ctx, nodeName); !upgraded) {
    return gofmt::Errorf("failed to upgrade IPAM database: %w", upgraded.error());
  }
  // Written after UpgradeHost succeeds: a failed upgrade leaves no marker and is tried again on
  // the next call. If writing the marker itself fails, the upgrade is repeated too.
  if (Result<void> touched = TouchFile(marker); !touched) {
    return gofmt::Errorf("failed to create IPAM upgrade marker file %s: %w", marker, touched.error());
  }
  return Ok();
}

Result<void> TouchFile(std::string_view path) {
  const size_t cut = path.rfind('/');
  // Cuts the folder out of the path: "/a/b/marker" has its last slash at 4 and gives "/a/b". A
  // bare file name, or a file directly under the root (cut is 0), has no folder to create.
  if (cut != std::string_view::npos && cut > 0) {
    if (Result<void> made = platform::os::MkdirAll(path.substr(0, cut), 0755); !made) {
      return gofmt::Errorf("failed to create directory for file %s: %w", path, made.error());
    }
  }
  const std::string file(path);
  // O_TRUNC empties a file that already exists, so this must not be pointed at a file whose
  // content matters.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return gofmt::Errorf("failed to create file %s: %w", path, Error::New(std::strerror(errno)));
  }
  if (::close(fd) != 0) {
    return gofmt::Errorf("failure when closing file %s: %w", path, Error::New(std::strerror(errno)));
  }
  return Ok();
}

std::function<void()> AcquireIPAMLockBestEffort(std::string_view path) {
  log::Info("About to acquire host-wide IPAM lock.");
  const std::string file = path.empty() ? utils::Paths().ipamLockFile : std::string(path);
  const std::string folder = std::filesystem::path(file).parent_path().string();
  if (!folder.empty()) {
    // A failure here is logged and not returned; the lock attempt below then decides whether the
    // caller runs locked.
    if (Result<void> made = platform::os::MkdirAll(folder, 0755); !made) {
      log::WithField("error", made.error()).Error("Failed to make directory for IPAM lock");
    }
  }
  Result<platform::os::FileLock> lock = platform::os::FileLock::Lock(file);
  // Going on without the lock is a deliberate fallback: callers get a callable release either way
  // and need no separate check, but they must not assume exclusive access.
  if (!lock) {
    log::WithField("error", lock.error()).Error("Failed to grab IPAM lock, may contend for datastore updates");
    return [] {};
  }
  log::Info("Acquired host-wide IPAM lock.");
  // std::function needs a copyable callable, so the lock sits behind a shared pointer. Copies of
  // the release function share the one lock and keep it alive.
  auto held = std::make_shared<platform::os::FileLock>(std::move(*lock));
  return [held] {
    if (Result<void> unlocked = held->Unlock(); !unlocked) {
      log::WithField("error", unlocked.error())
          .Warning("Failed to release IPAM lock; ignoring because process is about to exit.");
      return;
    }
    log::Info("Released host-wide IPAM lock.");
  };
}

// Missing attributes, a missing "timestamp" or text that does not parse all lead to false where no
// time can be read, so an owner without a usable time does not block a transfer.
bool ClaimedAfter(const std::optional<ipam::OwnerAttributes>& attrs, gofmt::TimeNs t) {
  std::string text;
  if (attrs) {
    if (const auto it = attrs->find("timestamp"); it != attrs->end()) text = it->second;
  }
  Result<gofmt::TimeNs> claimed = gofmt::ParseTimeString(text);
  // The comparison is strict: a claim stamped exactly at t does not count as later.
  return claimed && *claimed > t;
}

// Reads the current holder, checks that its handle has the form of a pod sandbox on this network
// and that its claim is not newer than this ADD, then asks the engine to move the address. Each
// failed check returns before anything is changed.
Result<void> TransferFromPriorSandbox(const Context& ctx, ipam::Interface& engine, const net::IP& ip,
                                      std::string_view newHandle, const ipam::OwnerAttributes& attrs,
                                      std::string_view networkName, const utils::WEPIdentifiers& ids,
                                      gofmt::TimeNs addStart, const log::Entry& logger) {
  const std::string address = ip.String();
  Result<backend::model::AllocationAttribute> current = engine.GetAssignmentAttributes(ctx, ip);
  if (!current) {
    // A cooldown gets its own message, since the address has no current owner to take it from and
    // may become usable later.
    if (errors::As<errors::ErrorIPInCooldown>(current.error()) != nullptr) {
      return gofmt::Errorf("address %s is still in its IP cooldown period and cannot be reused yet: %w", address,
                           current.error());
    }
    return gofmt::Errorf("could not determine the current owner of address %s: %w", address, current.error());
  }
  if (!current->handleID) {
    return Error::New(gofmt::Sprintf("address %s is allocated to no handle and cannot be transferred", address));
  }
  const std::string fromHandle = *current->handleID;
  // The handle must parse as a pod handle for this network name; an address held under some other
  // kind of handle is left where it is.
  const std::optional<ipam::PodHandleID> prior = ipam::ParsePodHandleID(fromHandle, networkName);
  if (!prior) {
    logger.WithField("fromHandle", fromHandle).Info("Requested address is not held by a pod sandbox");
    return Error::New(gofmt::Sprintf("address %s is not held by a pod sandbox and cannot be transferred", address));
  }
  // Example: this ADD starts at 10:00:00 and waits for the lock, while a second ADD for the same
  // pod stamps its claim at 10:00:05 and gets the address. Since 10:00:05 is later than the start,
  // the older ADD backs off instead of taking the address from the newer sandbox.
  if (ClaimedAfter(current->activeOwnerAttrs, addStart)) {
    logger.WithField("fromHandle", fromHandle)
        .Warning("A newer sandbox of this pod claimed the address while this ADD waited, refusing to take it");
    return cni::NewCniError(
        101, gofmt::Sprintf("address %s was claimed by a newer sandbox of this pod after this ADD started", address));
  }
  logger.WithFields({{"fromHandle", fromHandle}, {"priorContainerID", prior->containerID}})
      .Info("Requested address belongs to a previous sandbox of this pod, transferring it");
  // The checks above do not compare the holder's pod with ids. That condition travels as
  // expectedOwner, and expectedHandle names the holder just read, so the move is tied to the owner
  // that was checked and not to one that arrived in between.
  Result<void> moved =
      engine.MoveIPToHandle(ctx, ip,
                            ipam::MoveOptions{.toHandle = std::string(newHandle),
                                              .attrs = attrs,
                                              .expectedOwner = ipam::AttributeOwner{.namespaceName = ids.namespaceName,
                                                                                    .name = ids.pod},
                                              .expectedHandle = fromHandle});
  // The engine's reason goes to the log; the caller receives a fixed message that names the
  // address.
  if (!moved) {
    logger.WithField("error", moved.error()).Info("Failed to transfer the requested address");
    return Error::New(gofmt::Sprintf("address %s is already allocated and cannot be transferred to this pod", address));
  }
  return Ok();
}

namespace {

// The explicit path: the address CNI_ARGS names.
Result<void> AssignExplicit(const Context& ctx, ipam::Interface& engine, const types::NetConf& conf,
                            const net::IP& ip, const ipam::AssignIPArgs& assignArgs, const utils::WEPIdentifiers& ids,
                            bool vmPersistent, gofmt::TimeNs start, const log::Entry& logger,
                            cni::ResultCurrent& result) {
  logger.Infof("Nerova CNI IPAM request IP: %v", ip.String());
  logger
      .WithField("assignArgs", gofmt::Sprintf("{IP:%s HandleID:%s Attrs:%v Hostname:%s IntendedUse:%s "
                                              "MaxAllocPerIPVersion:%d}",
                                              assignArgs.ip.String(), assignArgs.handleID.value_or(""),
                                              assignArgs.attrs.value_or(ipam::OwnerAttributes{}), assignArgs.hostname,
                                              assignArgs.intendedUse, assignArgs.maxAllocToHandlePerIPVersion))
      .Info("Assigning provided IP");
  // Taken before the timeout is created, so time spent waiting for other plugin runs does not use
  // up the engine's 90 seconds.
  const std::function<void()> unlock = AcquireIPAMLockBestEffort(conf.ipamLockFile);
  const stdx::context::CancelableContext locked = stdx::context::WithTimeout(ctx, kEngineDeadline);
  const Context& lockedCtx = locked.ctx;
  // Each return below this point has to call done() first, or the host-wide lock stays held while
  // the function's caller goes on.
  const auto done = [&] {
    locked.cancel();
    unlock();
  };
  if (Result<void> upgraded = MaybeUpgradeIPAM(lockedCtx, engine, assignArgs.hostname); !upgraded) {
    done();
    return gofmt::Errorf("failed to upgrade IPAM database: %w", upgraded.error());
  }
  Result<void> assigned = engine.AssignIP(lockedCtx, assignArgs);
  if (!assigned) {
    // A transfer makes sense only when the address is taken, the workload is a pod, and it is not
    // a persistent virtual machine. In the other cases the engine's error is returned as it is.
    if (!errors::IsResourceAlreadyExists(assigned.error()) || ids.pod.empty() || vmPersistent) {
      done();
      return assigned;
    }
    // The handle and attributes are dereferenced unchecked, so assignArgs must carry both; Add
    // fills them in. The lock and the deadline of the failed assignment still apply here.
    Result<void> transferred = TransferFromPriorSandbox(lockedCtx, engine, ip, *assignArgs.handleID, *assignArgs.attrs,
                                                        conf.name, ids, start, logger);
    if (!transferred) {
      done();
      // Joins both errors, the transfer's first, so the caller sees why the takeover failed and
      // also the original conflict.
      return gofmt::Errorf("%w: %w", transferred.error(), assigned.error());
    }
  }
  done();
  const std::string address = HostNetwork(ip);
  result.ips.push_back({.address = address});
  logger.WithField("result.IPs", address)
      .Info(ip.Version() == 4 ? "Appending an IPv4 address to the result" : "Appending an IPv6 address to the result");
  return Ok();
}

// The automatic path: one address per wanted family from the configured pools.
Result<void> AssignAutomatic(const Context& ctx, clientv3::Interface& client, ipam::Interface& engine,
                             const types::NetConf& conf, ipam::AutoAssignArgs assignArgs,
                             const utils::WEPIdentifiers& ids, const log::Entry& logger, cni::ResultCurrent& result) {
  // The two defaults differ: IPv4 is requested unless the setting is exactly "false", IPv6 only
  // when it is exactly "true". With neither set the request is one IPv4 and no IPv6 address.
  const int64_t num4 = conf.ipam.assignIPv4.value_or("") == "false" ? 0 : 1;
  const int64_t num6 = conf.ipam.assignIPv6.value_or("") == "true" ? 1 : 0;
  logger.Infof("Nerova CNI IPAM request count IPv4=%d IPv6=%d", num4, num6);
  // Runs before the lock is taken, so slow pool look-ups do not hold up other plugin runs on the
  // host. Each call gets its own deadline, and absent pools are passed on as an empty list.
  const auto resolve = [&](const std::optional<std::vector<std::string>>& pools,
                           bool isv4) -> Result<std::vector<net::IPNet>> {
    const stdx::context::CancelableContext bounded = stdx::context::WithTimeout(ctx, kPoolDeadline);
    Result<std::vector<net::IPNet>> resolved =
        utils::ResolvePools(bounded.ctx, client, pools.value_or(std::vector<std::string>{}), isv4);
    bounded.cancel();
    return resolved;
  };
  NEROVA_TRY(std::vector<net::IPNet> v4Pools, resolve(conf.ipam.ipv4Pools, true));
  NEROVA_TRY(std::vector<net::IPNet> v6Pools, resolve(conf.ipam.ipv6Pools, false));
  logger.Debugf("Nerova CNI IPAM handle=%s", assignArgs.handleID.value_or(""));
  if (conf.windowsUseSingleNetwork) {
    logger.Info("Running in single-HNS-network mode, limiting number of IPAM blocks to 1.");
  }
  // The namespace is fetched only when the configuration points to Kubernetes and the workload has
  // one. A failed read ends the ADD here, before an address has been assigned.
  if ((!conf.kubernetes.kubeconfig.empty() || conf.policy.policyType == "k8s") && !ids.namespaceName.empty()) {
    logger.Debugf("Getting namespace for: %s", ids.namespaceName);
    Result<std::shared_ptr<const platform::k8s::core::Namespace>> ns =
        GetNamespace(ctx, ids.namespaceName, logger, conf);
    if (!ns) {
      logger.WithField("error", ns.error()).Errorf("Failed to get namespace for %s", ids.namespaceName);
      return gofmt::Errorf("failed to get namespace %s: %w", ids.namespaceName, ns.error());
    }
    // GetNamespace can succeed with a null pointer, so the object is copied only when there is
    // one.
    if (*ns) {
      logger.Debugf("Got namespace for %s: %v", ids.namespaceName, (*ns)->metadata.labels);
      assignArgs.namespaceObject = **ns;
    }
  }
  // The pool lists are moved from here on, so the log text below reads them from assignArgs and
  // not from the local variables.
  assignArgs.num4 = num4;
  assignArgs.num6 = num6;
  assignArgs.ipv4Pools = std::move(v4Pools);
  assignArgs.ipv6Pools = std::move(v6Pools);
  assignArgs.maxBlocksPerHost = conf.windowsUseSingleNetwork ? 1 : 0;
  assignArgs.hostReservedAttrIPv4s = ipam::WindowsHostReservedAttr();
  std::vector<std::string> v4Texts;
  std::vector<std::string> v6Texts;
  for (const net::IPNet& pool : assignArgs.ipv4Pools) v4Texts.push_back(pool.String());
  for (const net::IPNet& pool : assignArgs.ipv6Pools) v6Texts.push_back(pool.String());
  logger
      .WithField("assignArgs",
                 gofmt::Sprintf("{Num4:%d Num6:%d HandleID:%s Attrs:%v Hostname:%s IPv4Pools:%v IPv6Pools:%v "
                                "MaxBlocksPerHost:%d IntendedUse:%s MaxAllocPerIPVersion:%d}",
                                num4, num6, assignArgs.handleID.value_or(""),
                                assignArgs.attrs.value_or(ipam::OwnerAttributes{}), assignArgs.hostname, v4Texts,
                                v6Texts, assignArgs.maxBlocksPerHost, assignArgs.intendedUse,
                                assignArgs.maxAllocToHandlePerIPVersion))
      .Info("Auto assigning IP");
  // Declared outside the block so the result outlives the lock: logging, clean-up and error
  // handling below do not need to hold it.
  ipam::AutoAssignResult got;
  {
    const std::function<void()> unlock = AcquireIPAMLockBestEffort(conf.ipamLockFile);
    auto [lockedCtx, cancel] = stdx::context::WithTimeout(ctx, kEngineDeadline);
    got = engine.AutoAssign(lockedCtx, assignArgs);
    cancel();
    unlock();
  }
  logger.Infof("Nerova CNI IPAM assigned addresses IPv4=%v IPv6=%v", ListText(got.v4), ListText(got.v6));
  if (got.error) {
    return *got.error;
  }
  const auto holds = [](const std::optional<ipam::IPAMAssignments>& a) { return a && !a->ips.empty(); };
  // When both families were asked for, getting just one is a failure, and the address that did
  // arrive is handed back so it does not stay allocated to a failed ADD. If both are missing there
  // is nothing to release.
  if (num4 == 1 && num6 == 1) {
    if (!holds(got.v4) && holds(got.v6)) {
      ReleaseOneSided(ctx, engine, *got.v6, "IPv6", "IPv4");
    } else if (!holds(got.v6) && holds(got.v4)) {
      ReleaseOneSided(ctx, engine, *got.v4, "IPv4", "IPv6");
    }
  }
  // IPv4 comes first, so it also comes first in the result. The pointers tell the families apart
  // below, which is why the pairs hold addresses of got's members and not copies.
  for (const auto& [num, assignments] : {std::pair{num4, &got.v4}, std::pair{num6, &got.v6}}) {
    if (num == 0) continue;
    const int version = assignments == &got.v4 ? 4 : 6;
    const size_t have = *assignments ? (*assignments)->ips.size() : 0;
    if (have < static_cast<size_t>(num)) {
      // Prefers the engine's own explanation of the shortfall. The generic text covers a family
      // with no assignment object or one that gives no reason.
      std::optional<Error> partial;
      if (*assignments) partial = (*assignments)->PartialFulfillmentError();
      if (!partial) {
        partial = Error::New(gofmt::Sprintf("Assigned 0 out of %d requested IPv%d addresses", num, version));
      }
      // In the dual-stack case an IPv4 entry may already be in result when IPv6 fails here; Add
      // returns the error and drops the result.
      return gofmt::Errorf("failed to request %s addresses: %w", VersionFamily(version), *partial);
    }
    result.ips.push_back({.address = (*assignments)->ips.front().String()});
  }
  std::vector<std::string> ips;
  for (const auto& ip : result.ips) ips.push_back(ip.address);
  logger.WithField("result.IPs", gofmt::Sprintf("%v", ips)).Debug("IPAM Result");
  return Ok();
}

// The workload ID: "<namespace>.<pod>" for a pod, the container ID otherwise.
std::string WorkloadID(const utils::WEPIdentifiers& ids) {
  // For example, pod "web-0" in namespace "default" gives "default.web-0".
  if (ids.orchestrator == names::kOrchestratorKubernetes) {
    return ids.namespaceName + "." + ids.pod;
  }
  return ids.containerID;
}

// Releases handleID; a missing handle is logged at missingLevel and is no failure.
Result<void> ReleaseHandle(const Context& ctx, ipam::Interface& engine, std::string_view handleID,
                           const log::Entry& missing, log::Level missingLevel, const log::Entry& released,
                           std::string_view releasedMessage) {
  Result<void> done = engine.ReleaseByHandle(ctx, handleID);
  if (!done) {
    // Treating a missing handle as success makes DEL repeatable: a second run for the same sandbox
    // finds nothing and still succeeds. The level lets the caller choose how notable the absence
    // is.
    if (Itself<errors::ErrorResourceDoesNotExist>(done.error())) {
      if (missingLevel == log::Level::kWarning) {
        missing.Warning("Asked to release address but it doesn't exist. Ignoring");
      } else {
        missing.Debug("Asked to release address but it doesn't exist. Ignoring");
      }
      return Ok();
    }
    missing.WithField("error", done.error()).Error("Failed to release address");
    return done;
  }
  released.Info(std::string(releasedMessage));
  return Ok();
}

}  // namespace

Result<cni::AnyResult> Add(const Context& ctx, const cni::CmdArgs& args) {
  // Taken before parsing, look-ups and the wait for the lock, because TransferFromPriorSandbox
  // uses it to spot sandboxes that claimed the address during that time. Reading it later would
  // hide such claims.
  const gofmt::TimeNs start = Now();
  Result<types::NetConf> parsed = types::ParseNetConf(args.stdinData);
  if (!parsed) {
    return gofmt::Errorf("failed to load netconf: %w", parsed.error());
  }
  const types::NetConf& conf = *parsed;
  const std::string nodename = utils::DetermineNodename(conf);
  NEROVA_TRY(std::shared_ptr<clientv3::Interface> client, NerovaClientFor(ctx, conf));
  NEROVA_TRY(utils::WEPIdentifiers ids, utils::GetIdentifiers(args, nodename));
  Result<std::string> wepName = ids.CalculateWorkloadEndpointName(false);
  if (!wepName) {
    return gofmt::Errorf("error constructing WorkloadEndpoint name: %w", wepName.error());
  }
  // Must be set before the handle is computed, since the endpoint name is one of its inputs.
  ids.wepName = *wepName;
  log::Entry logger = log::WithFields({{"Workload", ids.wepName}, {"ContainerID", ids.containerID}});

  NEROVA_TRY(VMBranch vm, DetectVMForAdd(ctx, *client, ids, logger, conf));
  // A persistent virtual machine uses a handle of its own instead of one derived from the
  // container ID, so its addresses can be found again from another sandbox.
  const std::string handleID = vm.persistent ? vm.handleID : utils::GetHandleID(conf.name, ids.containerID, ids.wepName);
  logger = logger.WithField("HandleID", handleID);

  IPAMArgs ipamArgs;
  NEROVA_CHECK(cni::args::LoadArgs(args.args, ipamArgs));

  // The timestamp is what ClaimedAfter reads when a later ADD considers taking this address over,
  // so the key must stay the same in both places.
  ipam::OwnerAttributes attrs{{"node", nodename}, {"timestamp", gofmt::FormatTimeString(Now())}};
  if (!ids.pod.empty()) {
    attrs["pod"] = ids.pod;
    attrs["namespace"] = ids.namespaceName;
  }
  const ipam::InterfacePtr engine = client->IPAM();
  if (vm.persistent) {
    // The machine's attributes have to be added before HandleVirtLauncherPod, which is given attrs
    // to record for the addresses it finds.
    AddVMAttributes(vm, attrs);
    NEROVA_TRY(std::optional<cni::ResultCurrent> reused,
               HandleVirtLauncherPod(ctx, *client, handleID, attrs, logger, vm.IsMigrationTarget()));
    // Existing addresses end the ADD here. An empty optional means the machine has none to reuse,
    // and a normal assignment follows under the same handle.
    if (reused) {
      reused->cniVersion = std::string(cni::kCurrentVersion);
      return cni::ConvertResult(cni::AnyResult(std::move(*reused)), conf.cniVersion);
    }
  }
  // Passes a limit of 1 address per IP version for a persistent machine's handle, which several
  // sandboxes may share; other workloads pass 0.
  const int64_t perHandle = vm.persistent ? 1 : 0;
  cni::ResultCurrent result{.cniVersion = std::string(cni::kCurrentVersion)};
  if (ipamArgs.ip) {
    const net::IP ip = ToNetIP(*ipamArgs.ip);
    const ipam::AssignIPArgs assignArgs{.ip = ip,
                                        .handleID = handleID,
                                        .attrs = attrs,
                                        .hostname = nodename,
                                        .hostReservedAttr = std::nullopt,
                                        .intendedUse = std::string(api::kIPPoolAllowedUseWorkload),
                                        .maxAllocToHandlePerIPVersion = perHandle};
    NEROVA_CHECK(AssignExplicit(ctx, *engine, conf, ip, assignArgs, ids, vm.persistent, start, logger, result));
  } else {
    ipam::AutoAssignArgs assignArgs{.handleID = handleID,
                                    .attrs = attrs,
                                    .hostname = nodename,
                                    .intendedUse = std::string(api::kIPPoolAllowedUseWorkload),
                                    .maxAllocToHandlePerIPVersion = perHandle};
    NEROVA_CHECK(AssignAutomatic(ctx, *client, *engine, conf, std::move(assignArgs), ids, logger, result));
  }
  std::vector<std::string> routes;
  for (const cni::IPConfig& ip : result.ips) {
    result.routes.push_back({.dst = ip.address});
    routes.push_back(ip.address);
  }
  logger.WithField("routes", gofmt::Sprintf("%v", routes)).Debug("Added routes to result");
  // The result is built in the current CNI version and converted last, so the code above deals
  // with a single result type.
  return cni::ConvertResult(cni::AnyResult(std::move(result)), conf.cniVersion);
}

Result<void> Del(const Context& ctx, const cni::CmdArgs& args) {
  Result<types::NetConf> parsed = types::ParseNetConf(args.stdinData);
  if (!parsed) {
    return Error::New(gofmt::Sprintf("failed to load netconf: %v", parsed.error()));
  }
  const types::NetConf& conf = *parsed;
  NEROVA_TRY(std::shared_ptr<clientv3::Interface> client, NerovaClientFor(ctx, conf));
  const std::string nodename = utils::DetermineNodename(conf);
  NEROVA_TRY(utils::WEPIdentifiers ids, utils::GetIdentifiers(args, nodename));
  Result<std::string> wepName = ids.CalculateWorkloadEndpointName(false);
  if (!wepName) {
    return Error::New(gofmt::Sprintf("error constructing WorkloadEndpoint name: %s", wepName.error()));
  }
  ids.wepName = *wepName;
  log::Entry logger = log::WithFields({{"Workload", ids.wepName}, {"ContainerID", ids.containerID}});

  Result<VMBranch> detected = DetectVMForDel(ctx, *client, ids, logger, conf);
  if (!detected) {
    // With the pod gone, DEL reports success without releasing anything; returning the error would
    // make the runtime see a failed DEL.
    if (detected.error().SameAs(PodNotFoundError())) {
      logger.Info("Pod already deleted, nothing to clean up for CNI DEL");
      return Ok();
    }
    return std::move(detected).error();
  }
  const VMBranch& vm = *detected;
  // Computed for persistent machines as well, because that branch releases this handle in addition
  // to the machine's own.
  const std::string sandboxHandle = utils::GetHandleID(conf.name, ids.containerID, ids.wepName);
  const std::string handleID = vm.persistent ? vm.handleID : sandboxHandle;
  logger = logger.WithField("HandleID", handleID);
  logger.Info("Releasing address using handleID");

  // Taken after the look-ups, so the lock covers only the release work.
  const std::function<void()> unlock = AcquireIPAMLockBestEffort(conf.ipamLockFile);
  const stdx::context::CancelableContext locked = stdx::context::WithTimeout(ctx, kEngineDeadline);
  const Context& lockedCtx = locked.ctx;
  const ipam::InterfacePtr engine = client->IPAM();
  // The lambda gathers the early returns of the release steps, so that cancel and unlock below run
  // whichever step fails.
  Result<void> outcome = [&]() -> Result<void> {
    if (vm.persistent) {
      NEROVA_CHECK(ReleaseVM(lockedCtx, *engine, vm, ids, logger));
      // The sandbox's own handle goes too: an ADD that used it (persistence read as off then)
      // must not be stranded by a persistence read that failed now.
      return ReleaseHandle(lockedCtx, *engine, sandboxHandle, logger.WithField("HandleID", sandboxHandle),
                           log::Level::kDebug, logger.WithField("HandleID", sandboxHandle),
                           "Released address using handleID");
    }
    // An error other than a missing handle stops here, and the workload ID below is not tried.
    // Absence is logged as a warning because this is the handle ADD normally records.
    NEROVA_CHECK(ReleaseHandle(lockedCtx, *engine, handleID, logger, log::Level::kWarning, logger,
                               "Released address using handleID"));
    // A second pass over addresses recorded under the plain workload ID. Finding none is expected,
    // hence the debug level.
    const std::string workloadID = WorkloadID(ids);
    logger.Info("Releasing address using workloadID");
    const log::Entry withWorkload = logger.WithField("workloadID", workloadID);
    return ReleaseHandle(lockedCtx, *engine, workloadID, withWorkload, log::Level::kDebug, withWorkload,
                         "Released address using workloadID");
  }();
  locked.cancel();
  unlock();
  return outcome;
}

}  // namespace nerova::cni_plugin::ipamplugin
