#pragma once
// cni-plugin/internal/pkg/utils/deleted_wep.h: the record of sandboxes deleted under dockershim,
// and the check that answers the runtime's spurious ADDs.
//
//   RegisterDeletedWep(containerID)          the deletion time, under the record key
//   CheckWepJustDeleted(containerID, 0)      deleted within the last 600 s?
//   NEROVA_TRY(auto answer, CheckForSpuriousDockerAdd(args, conf, ids, storedEndpoint, logger));
//   if (answer) { ... print *answer; no networking for this ADD ... }
//
// The record is the registry key HKLM "Software\harnel\nerova\PodDeleted": one REG_SZ value per
// deleted sandbox, named by its container ID, holding the deletion time as RFC 3339 text in the
// host's zone. A docker-style request is one whose namespace is "none" (the pause container) or
// starts with "container:" (an application container joining it); it prunes the record of
// values older than the timeout (windows_pod_deletion_timestamp_timeout, 0 for 600 s) first,
// creating the key path on a fresh host. Every key handle is closed on every path.

#include "cni-plugin/internal/pkg/utils/workload.h"
#include "cni-plugin/pkg/types/types.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "platform/cni/dispatch.h"
#include "platform/cni/result.h"
#include "platform/log/log.h"
#include "platform/windows/registry.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace nerova::cni_plugin::utils {

/// The record key, under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kPodDeletedKey = "Software\\harnel\\nerova\\PodDeleted";

/// What the record and the check reach on the host.
struct DeletedWepHost {
  platform::windows::Registry* registry = nullptr;
  stdx::clock::Clock* clock = &stdx::clock::RealClock();
  /// Attaches an application container to its sandbox's endpoint.
  std::function<Result<void>(const platform::cni::CmdArgs&)> networkApplicationContainer{};
};

/// Records containerID's deletion now; the value is read back (30 tries, 100 ms apart) before
/// success. A key that cannot be opened is the error.
Result<void> RegisterDeletedWep(const DeletedWepHost& host, std::string_view containerID);

/// Whether containerID was recorded as deleted less than timeoutSeconds (0: 600) ago.
Result<bool> CheckWepJustDeleted(const DeletedWepHost& host, std::string_view containerID, int64_t timeoutSeconds);

/// Removes the values older than timeoutSeconds (0: 600), making the key path when the key
/// does not exist. A value that cannot be read stops it with its error; one that does not parse
/// is left in place, the others are still pruned, and the first parse error is the answer. A
/// key that cannot be opened for another reason ends it quietly.
Result<void> MaintainWepDeletionTimestamps(const DeletedWepHost& host, int64_t timeoutSeconds);

/// Makes "Software\harnel\nerova".
Result<void> EnsureNerovaKey(const DeletedWepHost& host);

/// The answer to a docker-style ADD: a result built from the stored endpoint (lookup only), an
/// error ("endpoint with same ID was recently deleted", or what failed), or none: a normal ADD.
Result<std::optional<platform::cni::ResultCurrent>> CheckForSpuriousDockerAdd(
    const DeletedWepHost& host, const platform::cni::CmdArgs& args, const types::NetConf& conf,
    const WEPIdentifiers& ids, const apis::internalapi::WorkloadEndpoint* endpoint, const platform::log::Entry& logger);

}  // namespace nerova::cni_plugin::utils
