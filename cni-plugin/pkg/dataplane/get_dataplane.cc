/*
 * Picks the dataplane implementation from the parsed configuration and hands it back behind the
 * Dataplane interface, so callers never name a concrete type.
 */
#include "cni-plugin/pkg/dataplane/get_dataplane.h"

#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"

#include "cni-plugin/internal/pkg/rawconf/rawconf.h"
#include "cni-plugin/pkg/dataplane/grpc/grpc_dataplane.h"
#include "lib/std/gofmt/format.h"

#include <optional>
#include <string>

namespace nerova::cni_plugin::dataplane {

Result<DataplanePtr> GetDataplane(const types::NetConf& conf, const platform::log::Entry& logger) {
  if (!conf.dataplaneOptions) {
    return windows::NewWindowsDataplane(conf, logger);
  }
  auto type = conf.dataplaneOptions->find("type");
  if (type == conf.dataplaneOptions->end()) {
    return windows::NewWindowsDataplane(conf, logger);
  }
  // StringOf gives nothing for a value that is not a JSON string, so {"type":5} matches no case
  // and the error falls back to the raw JSON text, "5".
  const std::optional<std::string> text = rawconf::StringOf(type->second);
  if (text == "grpc") {
    NEROVA_TRY(std::unique_ptr<grpc::GrpcDataplane> dp, grpc::NewGrpcDataplane(conf, logger));
    return DataplanePtr(std::move(dp));
  }
  return stdx::gofmt::Errorf("invalid dataplane type: %s", text ? *text : type->second.text);
}

}  // namespace nerova::cni_plugin::dataplane
