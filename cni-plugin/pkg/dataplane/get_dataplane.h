#pragma once
// cni-plugin/pkg/dataplane/get_dataplane.h: the dataplane a network configuration asks for.
//
//   NEROVA_TRY(DataplanePtr dp, GetDataplane(conf, logger));
//
// "dataplane_options"."type" absent: the Windows HNS dataplane; "grpc": the gRPC dataplane.

#include "cni-plugin/pkg/dataplane/dataplane.h"
#include "cni-plugin/pkg/types/types.h"
#include "platform/log/log.h"

#include <memory>

namespace nerova::cni_plugin::dataplane {

using DataplanePtr = std::unique_ptr<Dataplane>;

/// The dataplane of conf: the Windows HNS dataplane (windows::NewWindowsDataplane, over the host
/// the process's environment names) when "dataplane_options" names no "type", the gRPC
/// dataplane for the JSON string "grpc", else "invalid dataplane type: %s" with the value.
Result<DataplanePtr> GetDataplane(const types::NetConf& conf, const platform::log::Entry& logger);

}  // namespace nerova::cni_plugin::dataplane
