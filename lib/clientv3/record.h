#pragma once
// lib/clientv3/record.h: what every per-kind client holds of the resource client.
//
//   ClientRecord   the configuration given to New, the backend client made from it, and the
//                  common resource path over that backend; never changed after New

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/clientv3/resources.h"

#include <memory>

namespace nerova::clientv3 {

struct ClientRecord {
  apiconfig::NerovaAPIConfig config{};
  backend_api::ClientSharedPtr backend{};
  Resources resources;
};

using ClientRecordPtr = std::shared_ptr<const ClientRecord>;

}  // namespace nerova::clientv3
