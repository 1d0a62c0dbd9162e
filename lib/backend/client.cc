/*
 * Chooses a backend by comparing the configured datastore type, case included, with the two known
 * names; NEROVA_TRY returns a constructor's error as it came, and only a type that matches neither
 * reaches the error at the end.
 */
#include "lib/backend/client.h"

#include "lib/backend/etcdv3/client.h"
#include "lib/backend/k8s/connection.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

namespace nerova::backend {

Result<api::ClientPtr> NewClient(apiconfig::NerovaAPIConfig config) {
  const apiconfig::DatastoreType& type = config.spec.datastoreType;
  platform::log::Debugf("Using datastore type '%s'", type);
  if (type == apiconfig::kEtcdV3) {
    NEROVA_TRY(auto etcd, etcdv3::NewEtcdV3Client(config.spec.etcdConfig));
    return api::ClientPtr(std::move(etcd));
  }
  if (type == apiconfig::kKubernetes) {
    NEROVA_TRY(auto kube, k8s::NewKubeClient(config.spec));
    return api::ClientPtr(std::move(kube));
  }
  return Error::New(stdx::gofmt::Sprintf("unknown datastore type: %v", type));
}

}  // namespace nerova::backend
