// The pod sandbox's delete.
#include "cni-plugin/internal/pkg/utils/deleted_wep.h"
#include "cni-plugin/internal/pkg/utils/ipam.h"
#include "cni-plugin/pkg/k8s/host_internal.h"
#include "cni-plugin/pkg/k8s/k8s.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/json/json.h"

namespace nerova::cni_plugin::k8s {
namespace {

using stdx::gofmt::Errorf;

// Tears down a pod sandbox in a fixed order: record the deletion for dockershim requests, delete
// the stored endpoint, clean up the network namespace, release the addresses. The endpoint is read
// and deleted in a loop that starts over on an update conflict, up to this many attempts. An
// endpoint that is missing, belongs to another container or cannot be deleted by this datastore
// does not stop the cleanup. Other datastore errors return before the namespace and addresses are
// touched.
constexpr int kDeleteAttempts = 6;

}  // namespace

Result<void> CmdDelK8s(const Context& ctx, clientv3::Interface& client, const utils::WEPIdentifiers& ids,
                       platform::cni::CmdArgs& args, const types::NetConf& conf, const platform::log::Entry& logger,
                       const PodHost& host) {
  NEROVA_TRY(dataplane::DataplanePtr dp, host.dataplane(conf, logger));

  if (IsDockerStyle(args.netns)) {
    // The lambda catches the early return of NEROVA_TRY, so that a failure to open the registry is
    // logged like a failed write. The handle must stay in scope while its raw pointer is in use.
    Result<void> recorded = [&]() -> Result<void> {
      NEROVA_TRY(RegistryHandle registry, OpenRegistry(host));
      return utils::RegisterDeletedWep({.registry = registry.get(), .clock = host.clock}, args.containerID);
    }();
    if (!recorded) {
      logger.WithField("error", recorded.error()).Warning("Failed to register pod deletion timestamp.");
      return recorded.error();
    }
  }

  for (int attempt = 1;; ++attempt) {
    // Read again on each attempt, since a retry needs the new resourceVersion.
    Result<apis::internalapi::WorkloadEndpoint> stored =
        client.WorkloadEndpoints()->Get(ctx, ids.namespaceName, ids.wepName, {});
    if (!stored) {
      if (!errors::IsResourceDoesNotExist(stored.error())) {
        return stored.error();
      }
      logger.WithField("WorkloadEndpoint", ids.wepName)
          .Warning("WorkloadEndpoint does not exist in the datastore, moving forward with the clean up");
      break;
    }
    const std::string shown = stdx::json::Encode(*stored).value_or(ids.wepName);
    // The endpoint may already belong to a newer sandbox of the same pod. With c2 stored and c1
    // requested it is kept; an empty stored ID counts as a match.
    if (!stored->spec.containerID.empty() && stored->spec.containerID != args.containerID) {
      logger.WithField("WorkloadEndpoint", shown)
          .Warning("CNI_CONTAINERID does not match WorkloadEndpoint ContainerID, don't delete WEP.");
      break;
    }
    // Version and uid tie the delete to the object just read, so a change in between gives a
    // conflict.
    clientv3::ObjectResult<apis::internalapi::WorkloadEndpoint> deleted = client.WorkloadEndpoints()->Delete(
        ctx, stored->metadata.namespaceName, stored->metadata.name,
        {.resourceVersion = stored->metadata.resourceVersion, .uid = std::string(stored->metadata.uid)});
    if (deleted.ok()) {
      break;
    }
    const Error& err = *deleted.error;
    if (errors::IsOperationNotSupported(err)) {
      logger.WithFields({{"endpoint", shown}, {"error", err}})
          .Warning("Deleting pod returned ErrorOperationNotSupported.");
      break;
    }
    if (errors::IsResourceDoesNotExist(err)) {
      logger.WithField("endpoint", shown).Info("Endpoint object does not exist, no need to clean up.");
      break;
    }
    if (errors::IsResourceUpdateConflict(err)) {
      // Conflicts on attempts 1 to 5 start over; the sixth returns the error.
      if (attempt < kDeleteAttempts) {
        logger.WithField("endpoint", shown).Info("Endpoint was modified before it could be deleted.  Retrying...");
        continue;
      }
      logger.WithField("endpoint", shown).Warning("Endpoint was modified before it could be deleted.  Giving up.");
      return Errorf("error deleting endpoint: endpoint was modified before it could be deleted: %v", err);
    }
    return err;
  }

  logger.Info("Cleaning up netns");
  NEROVA_CHECK(dp->CleanUpNamespace(args));
  logger.Info("Releasing IP address(es)");
  NEROVA_CHECK(utils::DeleteIPAM(ctx, args, conf, logger, *host.env));
  logger.Info("Teardown processing complete.");
  return Ok();
}

}  // namespace nerova::cni_plugin::k8s
