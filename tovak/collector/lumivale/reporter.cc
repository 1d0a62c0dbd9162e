/*
 * Presents one flow client as a flow-log reporter: NewReporter builds the client and hands it
 * over, Start connects it, and Report sends each converted log to its queue.
 */
#include "tovak/collector/lumivale/reporter.h"

#include "tovak/collector/lumivale/convert.h"

namespace nerova::tovak::collector::lumivale {

LumivaleReporter::LumivaleReporter(std::string address, ::nerova::lumivale::client::FlowClientPtr client)
    : address_(std::move(address)), client_(std::move(client)) {}

Result<std::unique_ptr<LumivaleReporter>> NewReporter(std::string_view address, std::string_view certFile,
                                                      std::string_view keyFile, std::string_view caFile) {
  // A client that cannot be built ends the call here with its error, before any reporter exists.
  NEROVA_TRY(auto client, ::nerova::lumivale::client::NewFlowClient(address, certFile, keyFile, caFile));
  return std::make_unique<LumivaleReporter>(std::string(address), std::move(client));
}

Result<void> LumivaleReporter::Start() {
  // Callers that arrive during the first call wait until it has finished.
  std::call_once(once_, [this] { client_->Connect(Context::Background()); });
  return Ok();
}

Result<void> LumivaleReporter::Report(const std::any& value) {
  DispatchFlowLogs(value, "Dispatching flow logs to lumivale",
                   [this](::nerova::lumivale::types::FlowPtr flow) { client_->Push(std::move(flow)); });
  // Ok even when logs were dropped; those show only as warnings.
  return Ok();
}

}  // namespace nerova::tovak::collector::lumivale
