#pragma once
// tovak/collector/lumivale/reporter.h: the "lumivale" flow-log dispatcher, which pushes every
// flow log it is handed, as a flow record, to the flow aggregation service.
//
//   NEROVA_TRY(auto reporter, NewReporter("flows.example:443", cert, key, ca));
//   reporter->Start();                            // connects once, for the process's life
//   reporter->Report(std::any(flowlog::FlowLogsPtr(logs)));
//
// Report never waits for the network: a full client queue drops the flow (flow client). It is
// called from the flow-log reporter's run task; Start is safe from several tasks.

#include "lib/std/errors/errors.h"
#include "lumivale/pkg/client/client.h"
#include "tovak/collector/types/metric_update.h"

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nerova::tovak::collector::lumivale {

class LumivaleReporter final : public types::Reporter {
 public:
  LumivaleReporter(std::string address, ::nerova::lumivale::client::FlowClientPtr client);

  /// Converts and pushes each flow log; the value must hold a flowlog::FlowLogsPtr.
  Result<void> Report(const std::any& value) override;
  /// The first call connects the client under a context that never ends.
  Result<void> Start() override;

  const std::string& Address() const { return address_; }
  ::nerova::lumivale::client::FlowClient& Client() { return *client_; }

 private:
  std::string address_;
  ::nerova::lumivale::client::FlowClientPtr client_;
  std::once_flag once_;
};

/// A reporter for the service at address; TLS with the three files, plain text when all are
/// empty. The flow client's error when it cannot be built.
Result<std::unique_ptr<LumivaleReporter>> NewReporter(std::string_view address, std::string_view certFile,
                                                      std::string_view keyFile, std::string_view caFile);

}  // namespace nerova::tovak::collector::lumivale
